// The virtual Kestrel is the yardstick of every update test, so its own
// protocol handling is pinned here.
#include "device/DeviceLink.h"
#include "device/virtual/BlockChecksum.h"
#include "device/virtual/VirtualHidBus.h"
#include "update/FirmwarePackage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <numeric>
#include <optional>
#include <span>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh device, bus and session. The session speaks the protocol through the bus,
// while the test keeps a pointer to the same device to plant faults and read its state.
class VirtualKestrelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The device has to be on the bus before the session searches for it.
        bus.Add("/dev/hidraw0", kestrel);
        ASSERT_TRUE(session.FindDevice().Found());
        // The bytes count up from 1 and wrap from 255 to 0, so neighbouring bytes differ and a
        // shifted copy shows.
        std::iota(block.begin(), block.end(), std::uint8_t{1});
    }

    // Erase, load and program one block, as the updater does.
    void Program(unsigned index)
    {
        // The block is named twice, by address and by index byte, and the two must agree or the
        // device counts a protocol error. The answer is taken at once so that the next Receive
        // does not get it.
        ASSERT_TRUE(session.Send(CMD_ERASE, BlockAddress(index), static_cast<std::uint8_t>(index)));
        ASSERT_TRUE(session.Receive());
        for (std::size_t p = 0; p < PACKETS_PER_BLOCK; ++p) {
            // Data packets are not answered one by one; the single answer after them belongs to
            // CMD_WRITE.
            ASSERT_TRUE(session.SendDataPacket(PacketView(block.data() + p * PACKET_SIZE, PACKET_SIZE)));
        }
        ASSERT_TRUE(session.Send(CMD_WRITE));
        ASSERT_TRUE(session.Receive());
    }

    std::uint32_t ReadChecksum(unsigned index)
    {
        // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
        // function that returns one.
        EXPECT_TRUE(session.Send(CMD_READ_CHECKSUM, BlockAddress(index), CHECKSUM_REQUEST_FLAG));
        EXPECT_TRUE(session.Receive());
        return DecodeChecksum(session.InReport());
    }

    std::shared_ptr<CVirtualKestrel> kestrel = std::make_shared<CVirtualKestrel>();
    // The link refers to the bus and the session comes from the link, so this order of declaration
    // lets each be destroyed before what it uses.
    CVirtualHidBus bus;
    CDeviceLink link{bus, 200ms};
    CDeviceLink::CSession session = link.Acquire();
    std::array<std::uint8_t, BLOCK_SIZE> block{};
};

TEST_F(VirtualKestrelTest, ProgramsALoadedBlockAndReportsItsChecksum)
{
    Program(5);
    const std::vector<std::uint8_t> flash = kestrel->State().flash;
    EXPECT_TRUE(std::equal(block.begin(), block.end(), flash.begin() + 5 * BLOCK_SIZE));
    EXPECT_EQ(ReadChecksum(5), VirtualBlockChecksum(block));
    EXPECT_EQ(kestrel->State().protocolErrors, 0U);
    // A block erased but not programmed reads back erased.
    ASSERT_TRUE(session.Send(CMD_ERASE, BlockAddress(DEFERRED_BLOCK), DEFERRED_BLOCK));
    ASSERT_TRUE(session.Receive());
    // Copied again, because the first copy was taken before the erase.
    const std::vector<std::uint8_t> erased = kestrel->State().flash;
    EXPECT_TRUE(std::all_of(erased.begin() + DEFERRED_BLOCK * BLOCK_SIZE,
                            erased.begin() + (DEFERRED_BLOCK + 1) * BLOCK_SIZE,
                            [](std::uint8_t b) { return b == 0xFF; }));
}

TEST_F(VirtualKestrelTest, FlagsRequestsWhoseFieldsDoNotFit)
{
    // A request with a wrong field is still answered; only the error count tells it from a good
    // one.
    ASSERT_TRUE(session.Send(CMD_ERASE, BlockAddress(7), 8));  // index byte is not the block
    ASSERT_TRUE(session.Receive());
    EXPECT_EQ(kestrel->State().protocolErrors, 1U);
    // These packets add no error, so the count of 2 below comes from the wrong index byte and the
    // absent flag alone.
    for (std::size_t p = 0; p < PACKETS_PER_BLOCK; ++p) {
        ASSERT_TRUE(session.SendDataPacket(PacketView(block.data(), PACKET_SIZE)));
    }
    ASSERT_TRUE(session.Send(CMD_READ_CHECKSUM, BlockAddress(7), 0x00));  // flag missing
    ASSERT_TRUE(session.Receive());
    EXPECT_EQ(kestrel->State().protocolErrors, 2U);
}

TEST_F(VirtualKestrelTest, KeepAliveAndFinishAreNotAnswered)
{
    ASSERT_TRUE(session.Send(CMD_KEEP_ALIVE));
    ASSERT_TRUE(session.Send(CMD_FINISH));
    // One Receive after both requests is enough: an answer to either would have been found by it.
    EXPECT_FALSE(session.Receive());
    EXPECT_EQ(kestrel->State().keepAlives, 1U);
    EXPECT_EQ(kestrel->State().finishes, 1U);
    EXPECT_TRUE(kestrel->State().answered.empty());
}

TEST_F(VirtualKestrelTest, PlantedFaults)
{
    // Only one write is hit: the first Send fails and the next one passes.
    kestrel->FailWriteAt(0);
    EXPECT_FALSE(session.Send(CMD_KEEP_ALIVE));
    EXPECT_TRUE(session.Send(CMD_KEEP_ALIVE));

    kestrel->CorruptChecksum(2);
    Program(2);
    EXPECT_NE(ReadChecksum(2), VirtualBlockChecksum(block));

    Report unsolicited{};
    unsolicited[5] = 0x77;
    // This report arrives with no request sent for it, and the 0x77 at byte 5 identifies it.
    kestrel->InjectAnswer(unsolicited);
    ASSERT_TRUE(session.Receive());
    EXPECT_EQ(session.InReport()[5], 0x77);

    // Attempts are numbered from 0, so after n attempts the next write is number n. Planting the
    // fault at n + 1 lets one Send through and unplugs the device at the second.
    kestrel->UnplugAtWrite(kestrel->State().writeAttempts + 1);
    EXPECT_TRUE(session.Send(CMD_KEEP_ALIVE));
    EXPECT_FALSE(session.Send(CMD_KEEP_ALIVE));
    EXPECT_FALSE(kestrel->IsPlugged());
    EXPECT_FALSE(session.Send(CMD_KEEP_ALIVE));
}

// The pull at an erase comes however many reports went before it, and
// leaves the block as it was: the device was gone before it could erase.
TEST_F(VirtualKestrelTest, UnplugAtEraseLeavesBeforeThatBlockIsErased)
{
    Program(3);
    kestrel->UnplugAtErase(3);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(session.Send(CMD_KEEP_ALIVE));
    }
    Program(2);
    EXPECT_FALSE(session.Send(CMD_ERASE, BlockAddress(3), 3));
    EXPECT_FALSE(kestrel->IsPlugged());
    const std::vector<std::uint8_t> flash = kestrel->State().flash;
    EXPECT_TRUE(std::equal(block.begin(), block.end(), flash.begin() + 3 * BLOCK_SIZE))
        << "block 3 was erased";

    // One pull: plugged in again, the device takes the block.
    kestrel->Plug();
    ASSERT_TRUE(session.FindDevice().Found());
    EXPECT_TRUE(session.Send(CMD_ERASE, BlockAddress(3), 3));
    EXPECT_TRUE(kestrel->IsPlugged());
}

// Every answer is late by the same delay, and still in order.
TEST_F(VirtualKestrelTest, AnswerDelayHoldsEveryAnswer)
{
    kestrel->UseTestClock();
    kestrel->SetAnswerDelay(150ms);
    for (unsigned index = 0; index < 3; ++index) {
        const auto sent = kestrel->Now();
        ASSERT_TRUE(session.Send(CMD_READ_VERSION));
        ASSERT_TRUE(session.Receive());
        EXPECT_EQ(kestrel->Now() - sent, 150ms);
    }
}

TEST_F(VirtualKestrelTest, WrongBitIsInTheFlashAndInTheChecksum)
{
    kestrel->ProgramWrongBit(4);
    Program(4);
    const std::vector<std::uint8_t> flash = kestrel->State().flash;
    const std::span<const std::uint8_t> programmed(flash.data() + 4 * BLOCK_SIZE, BLOCK_SIZE);
    std::size_t differingBits = 0;
    for (std::size_t i = 0; i < BLOCK_SIZE; ++i) {
        // The set bits of the XOR are the bits that differ: 0x05 against 0x04 leaves 0x01, which
        // counts as one.
        differingBits +=
            static_cast<std::size_t>(std::popcount(static_cast<unsigned>(programmed[i] ^ block[i])));
    }
    EXPECT_EQ(differingBits, 1U);
    const std::uint32_t reported = ReadChecksum(4);
    // The checksum is taken over what is in the flash, not over what was sent, so comparing it
    // with the loaded block exposes the wrong bit.
    EXPECT_EQ(reported, VirtualBlockChecksum(programmed));
    EXPECT_NE(reported, VirtualBlockChecksum(block));
    // Other blocks are programmed as loaded.
    Program(5);
    EXPECT_EQ(ReadChecksum(5), VirtualBlockChecksum(block));
}

// Answers go out in order: one held back holds back every later one, and
// none of them counts as arrived input before it is sent.
TEST_F(VirtualKestrelTest, LateAnswerHoldsBackTheLaterOnes)
{
    HidDevicePtr raw = bus.Open(bus.Enumerate().front()).device;
    ASSERT_NE(raw, nullptr);
    // On the device's own clock, which moves only while the host waits: the
    // held answer is not out before the long read, whatever the load.
    kestrel->UseTestClock();
    kestrel->DelayAnswer(1, 150ms);
    Report request{};
    const auto send = [&](Command command) {
        PutFrame(request, command);
        ASSERT_TRUE(raw->WriteReport(request));
    };
    send(CMD_READ_VERSION);  // answer 0, at once
    send(CMD_READ_VERSION);  // answer 1, held back
    send(CMD_KEEP_ALIVE);    // no answer
    send(CMD_READ_VERSION);  // answer 2, behind answer 1
    Report answer{};
    ASSERT_TRUE(raw->ReadReport(answer, 0ms));
    EXPECT_FALSE(raw->ReadReport(answer, 0ms));
    EXPECT_EQ(raw->DiscardPendingInput(), 0U);
    ASSERT_TRUE(raw->ReadReport(answer, 5s));
    ASSERT_TRUE(raw->ReadReport(answer, 0ms));
    using Requests = std::vector<std::optional<std::size_t>>;
    EXPECT_EQ(kestrel->State().answeredRequests, (Requests{0, 1, 3}));
}

TEST_F(VirtualKestrelTest, LostAndWithheldAnswersAreNeverSent)
{
    HidDevicePtr raw = bus.Open(bus.Enumerate().front()).device;
    ASSERT_NE(raw, nullptr);
    // Of four requests, the answer to number 0 is lost and those from number 2 on are withheld,
    // which leaves only the answer to request 1.
    kestrel->LoseAnswer(0);
    kestrel->StopAnsweringAt(2);
    Report request{};
    PutFrame(request, CMD_READ_VERSION);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(raw->WriteReport(request));
    }
    Report answer{};
    ASSERT_TRUE(raw->ReadReport(answer, 0ms));
    EXPECT_FALSE(raw->ReadReport(answer, 50ms));
    using Requests = std::vector<std::optional<std::size_t>>;
    EXPECT_EQ(kestrel->State().answeredRequests, (Requests{1}));
}

TEST_F(VirtualKestrelTest, ReleaseChangesOnceTheDeferredBlockIsProgrammed)
{
    kestrel->SetRelease(0x0120);
    kestrel->SetReleaseAfterUpdate(0x0130);
    // Programming another block first shows that the change hangs on the deferred block, not on
    // the first write.
    Program(0);
    EXPECT_EQ(kestrel->State().release, 0x0120);
    Program(DEFERRED_BLOCK);
    EXPECT_EQ(kestrel->State().release, 0x0130);
}

}  // namespace
}  // namespace kestrel
