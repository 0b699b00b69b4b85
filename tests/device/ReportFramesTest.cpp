/*
 * Pins the byte layout of the reports exchanged with the device, and the text made from a release
 * number. The encoders run on buffers holding a marker or known data, so a test sees both the
 * bytes written and those that must stay as they were; the decoders read bytes set by hand. A
 * frame takes bytes 1 to 4, a block address bytes 5 to 8 and its index or flag byte 9. Each test
 * builds its own reports, so none depends on another having run.
 */
#include "device/ReportFrames.h"
#include "device/Release.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

namespace kestrel {
namespace {

// Byte 0 gets the marker too, so a zero found there later was written by the encoder.
Report Filled(std::uint8_t value)
{
    Report report;
    report.fill(value);
    return report;
}

TEST(ReportFrames, FrameOfEveryCommandAsLittleEndianWord)
{
    struct Case {
        Command command;
        std::uint32_t word;
    };
    // The low byte of a word goes out first: 0x1E5AE1A5 is A5 E1 5A 1E at bytes 1 to 4, where 5A
    // is the complement of A5 and 1E that of the command byte E1.
    const std::array cases{
        Case{CMD_READ_VERSION, 0x1E5AE1A5}, Case{CMD_KEEP_ALIVE, 0x1D5AE2A5},    Case{CMD_ERASE, 0x1C5AE3A5},
        Case{CMD_WRITE, 0x1B5AE4A5},        Case{CMD_READ_CHECKSUM, 0x1A5AE5A5}, Case{CMD_FINISH, 0x195AE6A5},
    };
    for (const Case& c : cases) {
        Report report = Filled(0xCC);
        PutFrame(report, c.command);
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            // Shifting byte by byte gives the same word whatever the byte order of the host
            // running the test.
            word |= static_cast<std::uint32_t>(report[1 + i]) << (8 * i);
        }
        EXPECT_EQ(word, c.word) << std::hex << static_cast<int>(c.command);
        EXPECT_EQ(report[0], 0x00);
        // Nothing past the frame is touched: the device sees what was there.
        for (std::size_t i = 5; i < REPORT_SIZE; ++i) {
            ASSERT_EQ(report[i], 0xCC) << "byte " << i;
        }
    }
}

TEST(ReportFrames, BlockAddressBytes)
{
    struct Case {
        const char* name;
        Command command;
        std::uint32_t address;
        std::uint8_t indexByte;
        std::array<std::uint8_t, 5> bytes5to9;
    };
    // 0x87 * 512 is 0x00010E00, which is stored low byte first as 00 0E 01 00, followed by the
    // index byte 87.
    const std::array cases{
        Case{"erase of the last block", CMD_ERASE, 0x87 * 512, 0x87, {0x00, 0x0E, 0x01, 0x00, 0x87}},
        Case{"erase of the deferred block", CMD_ERASE, 0x2000, 0x10, {0x00, 0x20, 0x00, 0x00, 0x10}},
        Case{"checksum of the deferred block",
             CMD_READ_CHECKSUM,
             0x2000,
             CHECKSUM_REQUEST_FLAG,
             {0x00, 0x20, 0x00, 0x00, 0x01}},
        Case{"erase of block 0", CMD_ERASE, 0, 0, {0x00, 0x00, 0x00, 0x00, 0x00}},
        Case{"all four address bytes", CMD_ERASE, 0x12345678, 0xAB, {0x78, 0x56, 0x34, 0x12, 0xAB}},
    };
    for (const Case& c : cases) {
        Report report = Filled(0xEE);
        PutFrame(report, c.command);
        PutBlockAddress(report, c.address, c.indexByte);
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(report[5 + i], c.bytes5to9[i]) << c.name << ", byte " << 5 + i;
        }
        EXPECT_EQ(DecodeBlockAddress(report), c.address) << c.name;
        // Bytes 10 and 64 still hold the filler, so the address encoder does not reach past byte
        // 9.
        EXPECT_EQ(report[10], 0xEE) << c.name;
        EXPECT_EQ(report[64], 0xEE) << c.name;
    }
}

TEST(ReportFrames, WriteRequestCarriesTheLastPacketsTail)
{
    std::array<std::uint8_t, PACKET_SIZE> packet{};
    std::iota(packet.begin(), packet.end(), std::uint8_t{0x40});
    Report report{};
    PutDataPacket(report, packet);
    EXPECT_EQ(report[0], 0x00);
    for (std::size_t i = 0; i < PACKET_SIZE; ++i) {
        ASSERT_EQ(report[1 + i], packet[i]);
    }
    // The frame goes over the packet left in the same buffer and replaces only bytes 1 to 4, so
    // byte 5 still holds packet[4], which is 0x44.
    PutFrame(report, CMD_WRITE);
    EXPECT_EQ(report[1], 0xA5);
    EXPECT_EQ(report[2], 0xE4);
    for (std::size_t i = 5; i < REPORT_SIZE; ++i) {
        ASSERT_EQ(report[i], packet[i - 1]) << "byte " << i;
    }
}

TEST(ReportFrames, DecodersUseTheDevicesMixedByteOrder)
{
    Report answer{};
    answer[5] = 0x12;
    answer[6] = 0x34;
    answer[7] = 0x56;
    answer[8] = 0x78;
    // Byte 5 is the high byte of the product code but the lowest of a checksum;
    // byte 8 the low byte of the release but the highest of a checksum.
    EXPECT_EQ(DecodeProductCode(answer), 0x1234);
    EXPECT_EQ(DecodeRelease(answer), 0x5678);
    EXPECT_EQ(DecodeChecksum(answer), 0x78563412U);

    // Bytes with the top bit set must widen without sign extension: FF at byte 8 becomes bits 24
    // to 31 of the checksum and nothing more.
    answer[5] = 0x00;
    answer[6] = 0x9B;
    answer[7] = 0xFF;
    answer[8] = 0xFF;
    EXPECT_EQ(DecodeProductCode(answer), 0x009B);
    EXPECT_EQ(DecodeRelease(answer), 0xFFFF);
    EXPECT_EQ(DecodeChecksum(answer), 0xFFFF9B00U);
}

// The stand-in devices' side: a request is recognised only by a whole,
// valid frame, and answers put their fields in the device's byte order.
TEST(DeviceSide, ParsesFramesAndPutsAnswerFields)
{
    Report request{};
    for (const Command command :
         {CMD_READ_VERSION, CMD_KEEP_ALIVE, CMD_ERASE, CMD_WRITE, CMD_READ_CHECKSUM, CMD_FINISH}) {
        // The request is reused, so each frame has to overwrite the one before it completely.
        PutFrame(request, command);
        EXPECT_EQ(ParseFrame(request), command);
    }
    Report noFrame{};
    noFrame[1] = 0xA5;
    noFrame[2] = 0xE5;
    noFrame[3] = 0x5A;
    noFrame[4] = 0x1B;  // not the complement of 0xE5
    EXPECT_EQ(ParseFrame(noFrame), std::nullopt);
    noFrame[2] = 0xE7;  // a well-formed frame of no command
    noFrame[4] = 0x18;
    EXPECT_EQ(ParseFrame(noFrame), std::nullopt);

    Report answer{};
    PutVersionAnswer(answer, 0x009B, 0x0130);
    EXPECT_EQ((std::array{answer[5], answer[6], answer[7], answer[8]}),
              (std::array<std::uint8_t, 4>{0x00, 0x9B, 0x01, 0x30}));
    // Written over the version answer in the same four bytes, this time low byte first.
    PutChecksumAnswer(answer, 0x1234ABCD);
    EXPECT_EQ((std::array{answer[5], answer[6], answer[7], answer[8]}),
              (std::array<std::uint8_t, 4>{0xCD, 0xAB, 0x34, 0x12}));
}

TEST(Release, VersionText)
{
    struct Case {
        std::uint16_t release;
        const char* text;
    };
    // Both bytes are printed in hexadecimal, the high one without a leading zero and the low one
    // with two digits: 0x0A05 gives VA.05.
    const std::array cases{
        Case{0x0130, "V1.30"}, Case{0x012F, "V1.2F"}, Case{0x0A05, "VA.05"},  Case{0x0125, "V1.25"},
        Case{0x012A, "V1.2A"}, Case{0x0000, "V0.00"}, Case{0xFFFF, "VFF.FF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatVersionText(c.release), c.text);
    }
}

TEST(Release, NoneIsStoredAsZero)
{
    // 0xFFFF becomes 0, while its neighbour 0xFFFE passes unchanged.
    EXPECT_EQ(NormalizeRelease(0xFFFF), 0);
    EXPECT_EQ(NormalizeRelease(0xFFFE), 0xFFFE);
    EXPECT_EQ(NormalizeRelease(0x0130), 0x0130);
}

}  // namespace
}  // namespace kestrel
