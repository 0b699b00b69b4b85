// The update sequence against the virtual Kestrel. Every assertion is on what
// the device recorded (reports written and answered, its flash) and what the
// front end was told; the expected traffic is built independently from the
// protocol's literal bytes.
#include "update/FirmwareUpdater.h"
#include "device/DeviceLink.h"
#include "device/KestrelIds.h"
#include "device/Release.h"
#include "device/virtual/VirtualHidBus.h"
#include "update/FirmwareRelease.h"

#include "FlashChecks.h"
#include "RecordingObserver.h"
#include "UpdateTraffic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::BlockRead;
using test::BlockWrite;
using test::DEFERRED_POSITION;
using test::ExpectedReport;
using test::FlashHoldsImage;
using test::Kind;
using test::TableSum;

// The virtual device keeps time on the test's clock: a read bound runs out
// and a late answer comes due exactly when they should, with no real wait
// and whatever the machine's load.
constexpr auto LINK_TIMEOUT = 50ms;
// An answer this late misses its own read but comes within the next one.
constexpr auto LATE = LINK_TIMEOUT * 14 / 10;
// The same for the sweeps, on links of their own.
constexpr auto SWEEP_TIMEOUT = 10ms;
constexpr auto SWEEP_LATE = SWEEP_TIMEOUT * 14 / 10;

constexpr std::uint16_t OLD_RELEASE = 0x0120;

std::string HexDump(const Report& report)
{
    std::ostringstream text;
    for (const std::uint8_t byte : report) {
        text << std::hex << std::setw(2) << std::setfill('0') << unsigned{byte} << ' ';
    }
    return text.str();
}

// The recorded reports equal the first `count` of the expected ones; names
// the first difference instead of dumping a hundred kilobytes.
::testing::AssertionResult TrafficMatches(const std::vector<Report>& written,
                                          const std::vector<ExpectedReport>& expected, std::size_t count)
{
    if (written.size() != count) {
        return ::testing::AssertionFailure() << written.size() << " reports written, expected " << count;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (written[i] != expected[i].bytes) {
            return ::testing::AssertionFailure()
                   << "report " << i << " differs\n  written:  " << HexDump(written[i])
                   << "\n  expected: " << HexDump(expected[i].bytes);
        }
    }
    return ::testing::AssertionSuccess();
}

// Wrapping sum of the block checksums the device actually answered with.
std::uint32_t SumOfReportedChecksums(const CVirtualKestrel& kestrel)
{
    std::uint32_t sum = 0;
    for (const Report& answer : kestrel.State().answered) {
        if (answer[2] == 0xE5) {                   // the answer echoes the checksum request's frame
            for (std::size_t i = 0; i < 4; ++i) {  // bytes 5-8, little-endian
                sum += static_cast<std::uint32_t>(answer[5 + i]) << (8 * i);
            }
        }
    }
    return sum;
}

// The words a front end shows for the result: the success text is checked
// against its literal layout, not against the code that makes it.
std::string SuccessText(std::uint32_t checksumTotal, unsigned release)
{
    char text[80];
    std::snprintf(text, sizeof text, "Update and Verify OK!\nCheckSum:0x%08X\nRelease:0x%04X", checksumTotal,
                  release);
    return text;
}

::testing::AssertionResult EndsIn(const UpdateResult& result, UpdateOutcome outcome, const std::string& text)
{
    if (result.outcome != outcome) {
        return ::testing::AssertionFailure() << "ended in \"" << OutcomeText(result) << "\"";
    }
    if (OutcomeText(result) != text) {
        return ::testing::AssertionFailure() << "text \"" << OutcomeText(result) << "\"";
    }
    if (std::string(OutcomeCaption(result.outcome)) != (outcome == UpdateOutcome::Success ? "OK" : "Error")) {
        return ::testing::AssertionFailure() << "caption " << OutcomeCaption(result.outcome);
    }
    return ::testing::AssertionSuccess();
}

// Built once: every test compares against the same complete run.
const std::vector<ExpectedReport>& EmbeddedTraffic()
{
    static const std::vector<ExpectedReport> traffic = test::ExpectedTraffic(EmbeddedFirmware());
    return traffic;
}

class UpdateFirmwareTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kestrel->UseTestClock();
        bus.Add("/dev/hidraw0", kestrel);
        kestrel->SetRelease(OLD_RELEASE);
        kestrel->SetReleaseAfterUpdate(FILE_RELEASE);
    }

    // As the runner does: a fresh discovery, then the sequence.
    void Run(bool allowOlder = false)
    {
        auto session = link.Acquire();
        ASSERT_TRUE(session.FindDevice().Found());
        result = updater.UpdateFirmware(session, package, allowOlder);
    }

    std::optional<DeviceIdentity> Known() { return link.Acquire().KnownIdentity(); }
    test::CRecordingObserver::Snapshot Seen() const { return view.Recorded(); }
    // The same on a link of its own, so the output buffer starts as the
    // expected traffic assumes.
    void RunOnFreshLink(std::chrono::milliseconds readTimeout)
    {
        CDeviceLink freshLink{bus, readTimeout};
        auto session = freshLink.Acquire();
        ASSERT_TRUE(session.FindDevice().Found());
        result = updater.UpdateFirmware(session, package, false);
    }

    const FirmwarePackage& package = EmbeddedFirmware();
    const std::vector<ExpectedReport>& expected = EmbeddedTraffic();
    std::shared_ptr<CVirtualKestrel> kestrel = std::make_shared<CVirtualKestrel>();
    CVirtualHidBus bus;
    CDeviceLink link{bus, LINK_TIMEOUT};
    test::CRecordingObserver view;
    CFirmwareUpdater updater{view};
    UpdateResult result;
};

TEST_F(UpdateFirmwareTest, CompleteRunWritesVerifiesAndFinishes)
{
    Run();

    const std::vector<Report> written = kestrel->State().written;
    EXPECT_EQ(kestrel->State().writeAttempts, 1508U);
    EXPECT_EQ(kestrel->State().readAttempts, 411U);
    EXPECT_EQ(kestrel->State().answered.size(), 411U);
    EXPECT_TRUE(TrafficMatches(written, expected, test::TOTAL_WRITES));
    EXPECT_EQ(kestrel->State().protocolErrors, 0U);
    ASSERT_EQ(written.size(), 1508U);

    // The deferred block is erased and loaded first, with no write and no
    // checksum request before block 0's erase...
    const auto field = [&](std::size_t index) {
        return std::vector<std::uint8_t>(written[index].begin() + 1, written[index].begin() + 10);
    };
    using Bytes = std::vector<std::uint8_t>;
    EXPECT_EQ(field(1), (Bytes{0xA5, 0xE3, 0x5A, 0x1C, 0x00, 0x20, 0x00, 0x00, 0x10}));
    EXPECT_TRUE(std::equal(written[9].begin() + 1, written[9].end(), package.image.begin() + 0x2000 + 448));
    EXPECT_EQ(field(10), (Bytes{0xA5, 0xE3, 0x5A, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // ...and programmed and verified after block 135.
    EXPECT_EQ(field(BlockWrite(134, 0)), (Bytes{0xA5, 0xE3, 0x5A, 0x1C, 0x00, 0x0E, 0x01, 0x00, 0x87}));
    EXPECT_EQ(field(BlockWrite(DEFERRED_POSITION, 0)),
              (Bytes{0xA5, 0xE3, 0x5A, 0x1C, 0x00, 0x20, 0x00, 0x00, 0x10}));
    EXPECT_EQ(field(BlockWrite(DEFERRED_POSITION, 10)),
              (Bytes{0xA5, 0xE5, 0x5A, 0x1A, 0x00, 0x20, 0x00, 0x00, 0x01}));
    // The finish command is the last report.
    EXPECT_EQ(field(test::FINISH_WRITE)[1], 0xE6);
    EXPECT_EQ(kestrel->State().finishes, 1U);

    EXPECT_TRUE(FlashHoldsImage(*kestrel, package));
    const auto seen = Seen();
    EXPECT_EQ(seen.total, 137U);
    EXPECT_EQ(seen.done, 137U);
    EXPECT_EQ(seen.progressCalls, 138U);  // (0, 137), then one per step
    EXPECT_EQ(seen.deviceRelease, 0x0130);

    // The total is the wrapping sum of what the device reported, which for a
    // verified run is also the wrapping sum of the package's table.
    const std::uint32_t reported = SumOfReportedChecksums(*kestrel);
    EXPECT_EQ(reported, TableSum(package));
    EXPECT_EQ(result.checksumTotal, reported);
    EXPECT_EQ(Known()->productCode, 0x009BU);
    EXPECT_EQ(Known()->release, 0x0130U);
    EXPECT_TRUE(EndsIn(result, UpdateOutcome::Success, SuccessText(reported, 0x0130)));
}

// The window passes "either Shift key down", the command line its flag.
struct DowngradeCase {
    std::uint16_t deviceRelease;
    bool shift;
    bool updated;
};

std::ostream& operator<<(std::ostream& out, const DowngradeCase& c)
{
    return out << "release 0x" << std::hex << c.deviceRelease << (c.shift ? " with Shift" : "");
}

class DowngradeGuardTest : public UpdateFirmwareTest, public ::testing::WithParamInterface<DowngradeCase> {};

TEST_P(DowngradeGuardTest, RefusesANewerDeviceUnlessShiftIsHeld)
{
    const DowngradeCase& c = GetParam();
    kestrel->SetRelease(c.deviceRelease);

    Run(c.shift);

    if (c.updated) {
        EXPECT_EQ(result.outcome, UpdateOutcome::Success);
        EXPECT_EQ(kestrel->State().writeAttempts, 1508U);
        EXPECT_TRUE(FlashHoldsImage(*kestrel, package));
        EXPECT_EQ(Seen().done, 137U);
        return;
    }
    EXPECT_TRUE(EndsIn(result, UpdateOutcome::DowngradeRefused,
                       "Device version is higher than File version\nCan't be Updated!"));
    // Nothing after the read-version request; the bar stays at the start.
    EXPECT_EQ(kestrel->State().writeAttempts, 1U);
    EXPECT_TRUE(TrafficMatches(kestrel->State().written, expected, 1));
    EXPECT_EQ(Seen().total, 137U);
    EXPECT_EQ(Seen().done, 0U);
    EXPECT_EQ(result.checksumTotal, 0U);
    EXPECT_TRUE(std::ranges::all_of(kestrel->State().flash, [](std::uint8_t b) { return b == 0xFF; }));
}

INSTANTIATE_TEST_SUITE_P(
    Releases, DowngradeGuardTest,
    ::testing::Values(DowngradeCase{0x0131, false, false}, DowngradeCase{0x0131, true, true},
                      DowngradeCase{0x0200, false, false}, DowngradeCase{0x0130, false, true},
                      DowngradeCase{0x012F, false, true}, DowngradeCase{0x0000, false, true},
                      DowngradeCase{0xFFFF, false, true}));

enum class Fault { FAIL_WRITE, LOSE_ANSWER, STOP_ANSWERING, CORRUPT_CHECKSUM, FAIL_READ };

struct FaultCase {
    const char* name;
    Fault fault;
    std::size_t index;  // write index, answer index, or block
    const char* message;
    std::optional<int> progress;  // none: the bar was never touched
    std::size_t writeAttempts;
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c)
{
    return out << c.name;
}

class UpdateFaultTest : public UpdateFirmwareTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UpdateFaultTest, EndsInTheStepsMessage)
{
    const FaultCase& c = GetParam();
    switch (c.fault) {
    case Fault::FAIL_WRITE:
        kestrel->FailWriteAt(c.index);
        break;
    case Fault::LOSE_ANSWER:
        kestrel->LoseAnswer(c.index);
        break;
    case Fault::STOP_ANSWERING:
        kestrel->StopAnsweringAt(c.index);
        break;
    case Fault::FAIL_READ:
        kestrel->FailReadAt(c.index);
        break;
    case Fault::CORRUPT_CHECKSUM:
        kestrel->CorruptChecksum(static_cast<unsigned>(c.index));
        break;
    }

    Run();

    EXPECT_EQ(OutcomeText(result), c.message);
    EXPECT_STREQ(OutcomeCaption(result.outcome), "Error");
    // The run stopped in the step its outcome reports on, and a mismatch
    // names the block whose checksum the device got wrong.
    EXPECT_EQ(result.stage, RowOf(result.outcome).stage);
    if (c.fault == Fault::CORRUPT_CHECKSUM) {
        EXPECT_EQ(result.block, std::optional<unsigned>(static_cast<unsigned>(c.index)));
    }
    EXPECT_EQ(Seen().done,
              c.progress ? std::optional<unsigned>(static_cast<unsigned>(*c.progress)) : std::nullopt);
    // Nothing is written after the failure.
    EXPECT_EQ(kestrel->State().writeAttempts, c.writeAttempts);
    const std::size_t accepted = c.writeAttempts - (c.fault == Fault::FAIL_WRITE ? 1 : 0);
    EXPECT_TRUE(TrafficMatches(kestrel->State().written, expected, accepted));
    EXPECT_EQ(kestrel->State().finishes, 0U);
    EXPECT_EQ(result.checksumTotal, SumOfReportedChecksums(*kestrel));
}

constexpr std::size_t BLOCK_3_CHECKSUM_REQUEST = BlockWrite(3, 10);
constexpr std::size_t DEFERRED_CHECKSUM_REQUEST = BlockWrite(DEFERRED_POSITION, 10);

INSTANTIATE_TEST_SUITE_P(
    Steps, UpdateFaultTest,
    ::testing::Values(
        FaultCase{"ReadVersionRequest", Fault::FAIL_WRITE, 0, "Device version Read Error!", std::nullopt, 1},
        FaultCase{"PreEraseRequest", Fault::FAIL_WRITE, 1, "Device Rom Erase error!", 0, 2},
        FaultCase{"PreEraseLastPacket", Fault::FAIL_WRITE, 9, "Device Rom Update error!", 0, 10},
        FaultCase{"EraseRequest", Fault::FAIL_WRITE, BlockWrite(3, 0), "Device Rom Erase error!", 3,
                  BlockWrite(3, 0) + 1},
        FaultCase{"DataPacket", Fault::FAIL_WRITE, BlockWrite(3, 1), "Device Rom Update error!", 3,
                  BlockWrite(3, 1) + 1},
        FaultCase{"WriteRequest", Fault::FAIL_WRITE, BlockWrite(3, 9), "Device Rom Write error!", 3,
                  BlockWrite(3, 9) + 1},
        FaultCase{"ChecksumRequest", Fault::FAIL_WRITE, BLOCK_3_CHECKSUM_REQUEST,
                  "Device Checksum Read error!", 3, BLOCK_3_CHECKSUM_REQUEST + 1},
        FaultCase{"ChecksumAnswerMissing", Fault::LOSE_ANSWER, BlockRead(3, 2), "Device Checksum Read error!",
                  3, BLOCK_3_CHECKSUM_REQUEST + 1},
        // Blocks 117 and 118 both expect 0: the answer left over from block 117
        // must not let block 118 pass.
        FaultCase{"ZeroChecksumAnswerMissing", Fault::LOSE_ANSWER, BlockRead(117, 2),
                  "Device Checksum Read error!", 117, BlockWrite(117, 10) + 1},
        FaultCase{"BlockAfterDeferredErase", Fault::FAIL_WRITE, BlockWrite(16, 0), "Device Rom Erase error!",
                  16, BlockWrite(16, 0) + 1},
        FaultCase{"DeferredErase", Fault::FAIL_WRITE, BlockWrite(DEFERRED_POSITION, 0),
                  "Device Rom Erase error!", 135, BlockWrite(DEFERRED_POSITION, 0) + 1},
        FaultCase{"DeferredDataPacket", Fault::FAIL_WRITE, BlockWrite(DEFERRED_POSITION, 8),
                  "Device Rom Update error!", 135, BlockWrite(DEFERRED_POSITION, 8) + 1},
        FaultCase{"DeferredWrite", Fault::FAIL_WRITE, BlockWrite(DEFERRED_POSITION, 9),
                  "Device Rom Write error!", 135, BlockWrite(DEFERRED_POSITION, 9) + 1},
        FaultCase{"DeferredChecksumRequest", Fault::FAIL_WRITE, DEFERRED_CHECKSUM_REQUEST,
                  "Device Checksum Read error!", 135, DEFERRED_CHECKSUM_REQUEST + 1},
        FaultCase{"DeferredChecksumAnswerMissing", Fault::LOSE_ANSWER, BlockRead(DEFERRED_POSITION, 2),
                  "Device Checksum Read error!", 135, DEFERRED_CHECKSUM_REQUEST + 1},
        FaultCase{"ReReadRequest", Fault::FAIL_WRITE, test::REREAD_WRITE, "Firmware version error!", 136,
                  test::REREAD_WRITE + 1},
        FaultCase{"FinishRequest", Fault::FAIL_WRITE, test::FINISH_WRITE, "Firmware version error!", 137,
                  test::FINISH_WRITE + 1},
        FaultCase{"MismatchOnBlock0", Fault::CORRUPT_CHECKSUM, 0, "Checksum error!", 0,
                  BlockWrite(0, 10) + 1},
        FaultCase{"MismatchOnLastBlock", Fault::CORRUPT_CHECKSUM, 135, "Checksum error!", 134,
                  BlockWrite(134, 10) + 1},
        FaultCase{"MismatchOnDeferredBlock", Fault::CORRUPT_CHECKSUM, DEFERRED_BLOCK, "Checksum error!", 135,
                  DEFERRED_CHECKSUM_REQUEST + 1}),
    [](const ::testing::TestParamInfo<FaultCase>& tested) { return std::string(tested.param.name); });

TEST_F(UpdateFirmwareTest, MismatchOnBlock0LeavesItProgrammedAndTheDeferredBlockErased)
{
    kestrel->CorruptChecksum(0);
    Run();
    ASSERT_EQ(result.outcome, UpdateOutcome::ChecksumError);
    const std::vector<std::uint8_t> flash = kestrel->State().flash;
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + 512, package.image.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + 0x2000, flash.begin() + 0x2200,
                            [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(kestrel->State().readAttempts, 5U);
}

// A read that fails leaves its answer queued: an acknowledgement is then
// dropped before the next request, a checksum is read on the second try.
TEST_F(UpdateFirmwareTest, FailedReadsAreNotFailures)
{
    kestrel->FailReadAt(1);                                    // the deferred block's pre-erase
    kestrel->FailReadAt(BlockRead(5, 1));                      // block 5's write
    kestrel->FailReadAt(BlockRead(7, 2));                      // block 7's checksum, read again
    kestrel->FailReadAt(BlockRead(DEFERRED_POSITION, 1) + 1);  // the second try moved the rest on
    Run();
    ASSERT_EQ(result.outcome, UpdateOutcome::Success);
    EXPECT_EQ(kestrel->State().readAttempts, 412U);
    EXPECT_EQ(kestrel->State().answered.size(), 408U);
    EXPECT_EQ(kestrel->State().discardedAnswers, 3U);
    EXPECT_TRUE(TrafficMatches(kestrel->State().written, expected, test::TOTAL_WRITES));
    EXPECT_TRUE(FlashHoldsImage(*kestrel, package));
    EXPECT_EQ(Seen().done, 137U);
}

// Position of a block in the programming order.
constexpr std::size_t PositionOf(unsigned block)
{
    return block == DEFERRED_BLOCK ? DEFERRED_POSITION : block < DEFERRED_BLOCK ? block : block - 1;
}

// Every answer of a complete run, late in turn: it misses its own read and
// holds back the answers behind it. A late answer must never be taken for a
// later request's, so the run ends as with a device that answers at once,
// judged by the flash; when a block was programmed with one bit wrong, the
// run must stop at that block's checksum, whichever answer was late.
TEST_F(UpdateFirmwareTest, LateAnswerAtEveryAnsweredRequest)
{
    for (std::size_t late = 0; late < test::TOTAL_READS && !HasFailure(); ++late) {
        SCOPED_TRACE(::testing::Message() << "answer " << late << " late");
        kestrel->ClearLog();
        kestrel->ClearFaults();
        kestrel->SetRelease(OLD_RELEASE);
        kestrel->DelayAnswer(late, SWEEP_LATE);
        view.Reset();
        RunOnFreshLink(SWEEP_TIMEOUT);
        EXPECT_TRUE(FlashHoldsImage(*kestrel, package));
        EXPECT_EQ(Seen().done, 137U);
        EXPECT_TRUE(TrafficMatches(kestrel->State().written, expected, test::TOTAL_WRITES));
        // The total is the table's: every block's own answer was counted. A
        // re-read answer that missed its read leaves the release of the
        // first check.
        const bool bOldRelease = late == test::REREAD_READ;
        ASSERT_TRUE(EndsIn(result, UpdateOutcome::Success,
                           SuccessText(TableSum(package), bOldRelease ? OLD_RELEASE : FILE_RELEASE)));
    }
}

TEST_F(UpdateFirmwareTest, WrongBitEndsInChecksumErrorWhicheverAnswerIsLate)
{
    for (const unsigned wrong : {0U, 117U, 118U, DEFERRED_BLOCK}) {
        const std::size_t position = PositionOf(wrong);
        // The late answers that can meet the block's verification: the
        // release check and pre-erase, and those of the block before and of
        // the block itself.
        std::vector<std::size_t> lateAnswers{0, 1};
        for (std::size_t answer = 0; answer < test::READS_PER_BLOCK; ++answer) {
            if (position > 0) {
                lateAnswers.push_back(BlockRead(position - 1, answer));
            }
            lateAnswers.push_back(BlockRead(position, answer));
        }
        for (const std::size_t late : lateAnswers) {
            SCOPED_TRACE(::testing::Message() << "block " << wrong << " wrong, answer " << late << " late");
            kestrel->ClearLog();
            kestrel->ClearFaults();
            kestrel->ProgramWrongBit(wrong);
            kestrel->DelayAnswer(late, SWEEP_LATE);
            view.Reset();
            RunOnFreshLink(SWEEP_TIMEOUT);
            ASSERT_TRUE(EndsIn(result, UpdateOutcome::ChecksumError, "Checksum error!"));
            // Every block before it verified, then nothing after its
            // checksum request.
            EXPECT_EQ(Seen().done, position);
            EXPECT_EQ(kestrel->State().writeAttempts, BlockWrite(position, 10) + 1);
            EXPECT_FALSE(FlashHoldsImage(*kestrel, package));
        }
    }
}

// A device that stops answering ends the run in one message, having run out
// no more than two read bounds: the answer it waits for first, and one more
// for the next before the link gives up on it.
struct SilenceCase {
    const char* name;
    std::size_t firstUnanswered;  // answer index
    const char* message;
    unsigned progress;
    std::size_t boundsRunOut;  // reads that got nothing
};

std::ostream& operator<<(std::ostream& out, const SilenceCase& c)
{
    return out << c.name;
}

class SilentDeviceTest : public UpdateFirmwareTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilentDeviceTest, EndsInOneMessageAfterAtMostTwoBounds)
{
    const SilenceCase& c = GetParam();
    kestrel->StopAnsweringAt(c.firstUnanswered);
    Run();
    const bool ok = c.message == std::string("OK");
    ASSERT_EQ(result.Succeeded(), ok) << OutcomeText(result);
    if (!ok) {
        EXPECT_EQ(OutcomeText(result), c.message);
        EXPECT_EQ(kestrel->State().finishes, 0U);
    }
    EXPECT_EQ(Seen().done, c.progress);
    EXPECT_EQ(kestrel->State().readAttempts - kestrel->State().answered.size(), c.boundsRunOut);
}

INSTANTIATE_TEST_SUITE_P(
    Points, SilentDeviceTest,
    ::testing::Values(SilenceCase{"FromTheReleaseCheck", 0, "Device Checksum Read error!", 0, 2},
                      SilenceCase{"FromThePreErase", 1, "Device Checksum Read error!", 0, 2},
                      SilenceCase{"FromBlock0Erase", BlockRead(0, 0), "Device Checksum Read error!", 0, 2},
                      SilenceCase{"FromBlock0Write", BlockRead(0, 1), "Device Checksum Read error!", 0, 2},
                      SilenceCase{"FromBlock0Checksum", BlockRead(0, 2), "Device Checksum Read error!", 0, 2},
                      SilenceCase{"FromBlock117Write", BlockRead(PositionOf(117), 1),
                                  "Device Checksum Read error!", static_cast<unsigned>(PositionOf(117)), 2},
                      SilenceCase{"FromTheDeferredChecksum", BlockRead(DEFERRED_POSITION, 2),
                                  "Device Checksum Read error!", 135, 2},
                      // A re-read without an answer still succeeds, with the release first read.
                      SilenceCase{"FromTheReRead", test::REREAD_READ, "OK", 137, 1}),
    [](const ::testing::TestParamInfo<SilenceCase>& tested) { return std::string(tested.param.name); });

// A late answer to the first release check leaves the values of the last
// identification in force, for the guards as well.
TEST_F(UpdateFirmwareTest, LostFirstReleaseAnswerKeepsThePreviousValues)
{
    link.Acquire().SetKnownIdentity({DEVICE_PRODUCT_CODE, 0x0131});
    kestrel->FailReadAt(0);
    Run();
    EXPECT_TRUE(EndsIn(result, UpdateOutcome::DowngradeRefused,
                       "Device version is higher than File version\nCan't be Updated!"));
    EXPECT_EQ(Known()->productCode, DEVICE_PRODUCT_CODE);
    EXPECT_EQ(Known()->release, 0x0131U);

    // Known to be another product's: refused on that alone, before anything
    // is erased.
    view.Reset();
    kestrel->ClearLog();
    kestrel->ClearFaults();
    link.Acquire().SetKnownIdentity({0x1234, OLD_RELEASE});
    kestrel->FailReadAt(0);
    Run();
    EXPECT_TRUE(EndsIn(result, UpdateOutcome::NotKestrel, "not a Kestrel: product code 0x1234"));
    EXPECT_EQ(kestrel->State().written.size(), 1U);

    // And the other way round: a newer device goes through on the stale
    // value. The re-read never touches the product code.
    view.Reset();
    kestrel->ClearLog();
    kestrel->ClearFaults();
    kestrel->SetRelease(0x0131);
    kestrel->SetReleaseAfterUpdate(0x0131);
    link.Acquire().SetKnownIdentity({DEVICE_PRODUCT_CODE, OLD_RELEASE});
    kestrel->DelayAnswer(0, LATE);
    kestrel->SetProductCode(0x1234);  // seen only by the re-read
    Run();
    EXPECT_TRUE(
        EndsIn(result, UpdateOutcome::Success, SuccessText(SumOfReportedChecksums(*kestrel), 0x0131)));
    EXPECT_EQ(Known()->productCode, DEVICE_PRODUCT_CODE);
}

struct ReReadCase {
    const char* name;
    std::uint16_t deviceRelease;
    std::uint16_t releaseAfterUpdate;
    std::optional<Fault> fault;  // on the re-read's answer
    unsigned shownRelease;
    const char* versionText;
};

std::ostream& operator<<(std::ostream& out, const ReReadCase& c)
{
    return out << c.name;
}

class ReReadTest : public UpdateFirmwareTest, public ::testing::WithParamInterface<ReReadCase> {};

// A run whose re-read answer is lost still succeeds, with the release of the
// first check (where 0xFFFF was stored as 0); the re-read itself stores the
// release as the device gives it.
TEST_P(ReReadTest, SuccessShowsTheReleaseLastRead)
{
    const ReReadCase& c = GetParam();
    kestrel->SetRelease(c.deviceRelease);
    kestrel->SetReleaseAfterUpdate(c.releaseAfterUpdate);
    if (c.fault == Fault::FAIL_READ) {
        kestrel->FailReadAt(test::REREAD_READ);
    } else if (c.fault == Fault::STOP_ANSWERING) {
        kestrel->StopAnsweringAt(test::REREAD_READ);
    }
    Run();
    EXPECT_TRUE(EndsIn(result, UpdateOutcome::Success,
                       SuccessText(SumOfReportedChecksums(*kestrel), c.shownRelease)));
    ASSERT_TRUE(Seen().deviceRelease.has_value());
    EXPECT_EQ(FormatVersionText(*Seen().deviceRelease), c.versionText);
    EXPECT_EQ(Seen().done, 137U);
    EXPECT_EQ(kestrel->State().finishes, 1U);
    EXPECT_EQ(Known()->release, c.shownRelease);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ReReadTest,
    ::testing::Values(
        ReReadCase{"AnswerFailed", OLD_RELEASE, FILE_RELEASE, Fault::FAIL_READ, OLD_RELEASE, "V1.20"},
        ReReadCase{"AnswerMissing", OLD_RELEASE, FILE_RELEASE, Fault::STOP_ANSWERING, OLD_RELEASE, "V1.20"},
        ReReadCase{"NoReleaseAnswered", 0xFFFF, 0xFFFF, std::nullopt, 0xFFFF, "VFF.FF"},
        ReReadCase{"NoReleaseThenAnswerLost", 0xFFFF, 0xFFFF, Fault::FAIL_READ, 0x0000, "V0.00"}),
    [](const ::testing::TestParamInfo<ReReadCase>& tested) { return std::string(tested.param.name); });

// Every report of a complete run, interrupted in turn. Each interrupted run
// ends in one "Error" box with nothing written after the failure, names the
// block and step of the report that failed and what the system said, and a
// fresh run on the device plugged back in then succeeds: an interrupted
// update never strands the device.
enum class Interruption { FAILED_WRITE, UNPLUG };

std::ostream& operator<<(std::ostream& out, Interruption interruption)
{
    return out << (interruption == Interruption::FAILED_WRITE ? "failed write" : "unplug");
}

class InterruptedRunSweep : public UpdateFirmwareTest, public ::testing::WithParamInterface<Interruption> {
protected:
    // What the virtual bus reports for a write that does not get through.
    const std::string GONE = "write: No such device (error " + std::to_string(ENODEV) + ")";

    // What the reports before `index` did: answers to read, progress steps
    // (one per verified block, one for the re-read).
    struct Before {
        std::size_t reads = 0;
        unsigned progress = 0;
    };
    Before Counted(std::size_t index) const
    {
        Before before;
        for (std::size_t i = 0; i < index; ++i) {
            const Kind kind = expected[i].kind;
            before.reads += kind == Kind::PACKET || kind == Kind::FINISH ? 0 : 1;
            before.progress += kind == Kind::CHECKSUM || (kind == Kind::READ_VERSION && i > 0) ? 1 : 0;
        }
        return before;
    }
};

TEST_P(InterruptedRunSweep, EveryReportIndex)
{
    for (std::size_t index = 0; index < test::TOTAL_WRITES && !HasFailure(); ++index) {
        SCOPED_TRACE(::testing::Message() << "interrupted at write " << index);
        kestrel->ClearLog();
        kestrel->ClearFaults();
        if (GetParam() == Interruption::FAILED_WRITE) {
            kestrel->FailWriteAt(index);
        } else {
            kestrel->UnplugAtWrite(index);
        }
        // A link of its own, so the output buffer starts as the expected
        // traffic assumes.
        CDeviceLink freshLink{bus, LINK_TIMEOUT};
        auto session = freshLink.Acquire();
        ASSERT_TRUE(session.FindDevice().Found());
        view.Reset();
        result = updater.UpdateFirmware(session, package, false);

        const Before before = Counted(index);
        EXPECT_EQ(result.outcome, test::OutcomeForFailedWrite(expected, index));
        EXPECT_EQ(result.block, expected[index].block);
        EXPECT_EQ(FailureContext(result), test::StoppedAt(expected, index) + ": " + GONE);
        EXPECT_EQ(Seen().done, index == 0 ? std::nullopt : std::optional<unsigned>(before.progress));
        EXPECT_EQ(kestrel->State().writeAttempts, index + 1);
        EXPECT_EQ(kestrel->State().readAttempts, before.reads);
        EXPECT_TRUE(TrafficMatches(kestrel->State().written, expected, index));

        kestrel->Unplug();
        kestrel->Plug();
        kestrel->ClearLog();
        kestrel->ClearFaults();
        ASSERT_TRUE(session.FindDevice().Found());
        view.Reset();
        result = updater.UpdateFirmware(session, package, false);
        EXPECT_EQ(result.outcome, UpdateOutcome::Success);
        EXPECT_EQ(kestrel->State().writeAttempts, test::TOTAL_WRITES);
        EXPECT_TRUE(FlashHoldsImage(*kestrel, package));
    }
}

INSTANTIATE_TEST_SUITE_P(Interruptions, InterruptedRunSweep,
                         ::testing::Values(Interruption::FAILED_WRITE, Interruption::UNPLUG),
                         [](const ::testing::TestParamInfo<Interruption>& tested) {
                             return tested.param == Interruption::FAILED_WRITE ? "FailedWrite" : "Unplug";
                         });

}  // namespace
}  // namespace kestrel
