/*
 * Converts between typed values and fixed byte positions in a report, for both sides of the
 * exchange: requests are built and parsed here, and so are answers. Nothing keeps state, does I/O
 * or clears a report, so a caller that needs zeros in the untouched bytes must put them there
 * first. PutFrame and PutBlockAddress write separate bytes and may run in either order, while
 * PutDataPacket overwrites what both have written.
 */
#include "device/ReportFrames.h"

#include <algorithm>

namespace kestrel {

void PutFrame(Report& report, Command command) noexcept
{
    const auto code = static_cast<std::uint8_t>(command);
    report[OFFSET_REPORT_ID] = 0x00;
    report[OFFSET_FRAME + 0] = FRAME_SYNC_1;
    report[OFFSET_FRAME + 1] = code;
    report[OFFSET_FRAME + 2] = FRAME_SYNC_2;
    // The code's complement, so CMD_ERASE (0xE3) goes out as A5 E3 5A 1C.
    report[OFFSET_FRAME + 3] = static_cast<std::uint8_t>(0xFF - code);
}

void PutBlockAddress(Report& report, std::uint32_t address, std::uint8_t indexByte) noexcept
{
    for (std::size_t i = 0; i < 4; ++i) {
        report[OFFSET_FIELD + i] = static_cast<std::uint8_t>(address >> (8 * i));
    }
    report[OFFSET_INDEX] = indexByte;
}

void PutDataPacket(Report& report, PacketView packet) noexcept
{
    std::copy(packet.begin(), packet.end(), report.begin() + OFFSET_FRAME);
}

std::uint16_t DecodeProductCode(const Report& report) noexcept
{
    return static_cast<std::uint16_t>((report[OFFSET_FIELD] << 8) | report[OFFSET_FIELD + 1]);
}

std::uint16_t DecodeRelease(const Report& report) noexcept
{
    return static_cast<std::uint16_t>((report[OFFSET_RELEASE] << 8) | report[OFFSET_RELEASE + 1]);
}

namespace {

std::uint32_t FieldLittleEndian32(const Report& report) noexcept
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // Widening before the shift keeps the top byte, moved by 24, out of a signed int.
        value |= static_cast<std::uint32_t>(report[OFFSET_FIELD + i]) << (8 * i);
    }
    return value;
}

}  // namespace

std::uint32_t DecodeChecksum(const Report& report) noexcept
{
    return FieldLittleEndian32(report);
}

std::uint32_t DecodeBlockAddress(const Report& report) noexcept
{
    return FieldLittleEndian32(report);
}

// Looks at the four frame bytes alone. A data packet that happens to begin with A5 E4 5A 1B also
// parses as CMD_WRITE, so the caller must know when a packet is due.
std::optional<Command> ParseFrame(const Report& report) noexcept
{
    const std::uint8_t code = report[OFFSET_FRAME + 1];
    if (report[OFFSET_FRAME] != FRAME_SYNC_1 || report[OFFSET_FRAME + 2] != FRAME_SYNC_2 ||
        report[OFFSET_FRAME + 3] != static_cast<std::uint8_t>(0xFF - code)) {
        return std::nullopt;
    }
    // A range test is enough while the command codes run from 0xE1 to 0xE6 without a gap.
    if (code < static_cast<std::uint8_t>(CMD_READ_VERSION) || code > static_cast<std::uint8_t>(CMD_FINISH)) {
        return std::nullopt;
    }
    return static_cast<Command>(code);
}

void PutVersionAnswer(Report& answer, std::uint16_t productCode, std::uint16_t release) noexcept
{
    answer[OFFSET_FIELD] = static_cast<std::uint8_t>(productCode >> 8U);
    answer[OFFSET_FIELD + 1] = static_cast<std::uint8_t>(productCode);
    answer[OFFSET_RELEASE] = static_cast<std::uint8_t>(release >> 8U);
    answer[OFFSET_RELEASE + 1] = static_cast<std::uint8_t>(release);
}

void PutChecksumAnswer(Report& answer, std::uint32_t checksum) noexcept
{
    for (std::size_t i = 0; i < 4; ++i) {
        answer[OFFSET_FIELD + i] = static_cast<std::uint8_t>(checksum >> (8 * i));
    }
}

}  // namespace kestrel
