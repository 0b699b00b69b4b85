// The update sequence against the virtual Kestrel. Every assertion is on what
// the device recorded (reports written and answered, its flash) and what the
// window was told; the expected traffic is built independently from the
// protocol's literal bytes.
#include "update/FirmwareUpdater.h"
#include "device/DeviceGlobals.h"
#include "device/DeviceLink.h"
#include "device/virtual/VirtualHidBus.h"
#include "update/FirmwareRelease.h"

#include "RecordingView.h"
#include "UpdateTraffic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::BlockRead;
using test::BlockWrite;
using test::DEFERRED_POSITION;
using test::ExpectedReport;
using test::Kind;
using Event = CRecordingView::Event;

// Short, so that runs whose answers go missing stay fast; the virtual device
// answers at once when it answers at all.
constexpr auto LINK_TIMEOUT = 50ms;
// An answer this late misses its own read but comes within the next one.
constexpr auto LATE = LINK_TIMEOUT * 14 / 10;
// The same for the sweeps, which pay the late answer once per run. Outcomes
// do not hang on the pace: an answer held back is always within the second
// read, however late that read starts.
constexpr auto SWEEP_TIMEOUT = 10ms;
constexpr auto SWEEP_LATE = SWEEP_TIMEOUT * 14 / 10;

constexpr std::uint16_t OLD_RELEASE = 0x0120;
constexpr std::uint32_t TOTAL_BEFORE = 0xDEADBEEF;  // g_checksumTotal left by an earlier run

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

std::string SuccessText(std::uint32_t checksumTotal, unsigned release)
{
    char text[80];
    std::snprintf(text, sizeof text, "Update and Verify OK!\nCheckSum:0x%08X\nRelease:0x%04X", checksumTotal,
                  release);
    return text;
}

// Wrapping sum of the block checksums the device actually answered with.
std::uint32_t SumOfReportedChecksums(const CVirtualKestrel& kestrel)
{
    std::uint32_t sum = 0;
    for (const Report& answer : kestrel.Answered()) {
        if (answer[2] == 0xE5) {                  // the answer echoes the checksum request's frame
            for (std::size_t i = 0; i < 4; ++i) {  // bytes 5-8, little-endian
                sum += static_cast<std::uint32_t>(answer[5 + i]) << (8 * i);
            }
        }
    }
    return sum;
}

bool FlashHoldsImage(const CVirtualKestrel& kestrel, const FirmwarePackage& package)
{
    const std::vector<std::uint8_t> flash = kestrel.Flash();
    return std::ranges::equal(flash, package.image);
}

// Exactly one box, with the busy cursor begun once and ended just before it.
::testing::AssertionResult EndsInOneBox(const CRecordingView& view, const std::string& caption)
{
    const std::vector<Event>& events = view.m_events;
    if (view.m_boxes.size() != 1 || events.size() < 2) {
        return ::testing::AssertionFailure() << view.m_boxes.size() << " message boxes";
    }
    if (view.m_boxes.front().caption != caption) {
        return ::testing::AssertionFailure() << "caption \"" << view.m_boxes.front().caption << "\"";
    }
    if (events.front() != Event::BEGIN_WAIT || view.Count(Event::BEGIN_WAIT) != 1 ||
        view.Count(Event::END_WAIT) != 1 || events[events.size() - 2] != Event::END_WAIT ||
        events.back() != Event::MESSAGE) {
        return ::testing::AssertionFailure() << "busy cursor not begun first and ended right before the box";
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
        bus.Add("/dev/hidraw0", kestrel);
        kestrel->SetRelease(OLD_RELEASE);
        kestrel->SetReleaseAfterUpdate(FILE_RELEASE);
        g_deviceProductCode = 0;
        g_deviceRelease = 0;
        g_checksumTotal = TOTAL_BEFORE;
    }

    // As the Update handler does: a fresh discovery, then the sequence.
    void Run()
    {
        auto session = link.Acquire();
        ASSERT_TRUE(session.FindDevice());
        updater.UpdateFirmware(session, package);
    }

    // The same on a link of its own, so the output buffer starts as the
    // expected traffic assumes.
    void RunOnFreshLink(std::chrono::milliseconds readTimeout)
    {
        CDeviceLink freshLink{bus, readTimeout};
        auto session = freshLink.Acquire();
        ASSERT_TRUE(session.FindDevice());
        updater.UpdateFirmware(session, package);
    }

    const FirmwarePackage& package = EmbeddedFirmware();
    const std::vector<ExpectedReport>& expected = EmbeddedTraffic();
    std::shared_ptr<CVirtualKestrel> kestrel = std::make_shared<CVirtualKestrel>();
    CVirtualHidBus bus;
    CDeviceLink link{bus, LINK_TIMEOUT};
    CRecordingView view;
    CFirmwareUpdater updater{view};
};

TEST(FormatSuccessText, HexWithLeadingZeros)
{
    EXPECT_EQ(FormatSuccessText(0x0000ABCD, 0x0130),
              "Update and Verify OK!\nCheckSum:0x0000ABCD\nRelease:0x0130");
    EXPECT_EQ(FormatSuccessText(0xFFFFFFFF, 0xFFFF),
              "Update and Verify OK!\nCheckSum:0xFFFFFFFF\nRelease:0xFFFF");
}

TEST_F(UpdateFirmwareTest, CompleteRunWritesVerifiesAndFinishes)
{
    Run();

    const std::vector<Report> written = kestrel->Written();
    EXPECT_EQ(kestrel->WriteAttempts(), 1508U);
    EXPECT_EQ(kestrel->ReadAttempts(), 411U);
    EXPECT_EQ(kestrel->Answered().size(), 411U);
    EXPECT_TRUE(TrafficMatches(written, expected, test::TOTAL_WRITES));
    EXPECT_EQ(kestrel->ProtocolErrors(), 0U);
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
    EXPECT_EQ(kestrel->Finishes(), 1U);

    EXPECT_TRUE(FlashHoldsImage(*kestrel, package));
    EXPECT_EQ(view.m_nLower, 0);
    EXPECT_EQ(view.m_nUpper, 137);
    EXPECT_EQ(view.m_nStep, 1);
    EXPECT_EQ(view.m_nPos, 137);
    EXPECT_EQ(view.Count(Event::STEP_IT), 137U);
    EXPECT_EQ(view.m_strVersion, "V1.30");

    // The total is the wrapping sum of what the device reported, which for a
    // verified run is also the wrapping sum of the package's table.
    const std::uint32_t reported = SumOfReportedChecksums(*kestrel);
    std::uint32_t table = 0;
    for (const std::uint32_t checksum : package.checksums) {
        table += checksum;
    }
    EXPECT_EQ(reported, table);
    EXPECT_EQ(g_checksumTotal, reported);
    EXPECT_EQ(g_deviceProductCode, 0x009BU);
    EXPECT_EQ(g_deviceRelease, 0x0130U);
    ASSERT_TRUE(EndsInOneBox(view, "OK"));
    EXPECT_EQ(view.m_boxes.front().text, SuccessText(reported, 0x0130));
}

// The window folds its left and right Shift keys into IsShiftKeyDown.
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
    view.m_bShift = c.shift;

    Run();

    if (c.updated) {
        ASSERT_TRUE(EndsInOneBox(view, "OK"));
        EXPECT_EQ(kestrel->WriteAttempts(), 1508U);
        EXPECT_TRUE(FlashHoldsImage(*kestrel, package));
        EXPECT_EQ(view.m_nPos, 137);
        return;
    }
    ASSERT_TRUE(EndsInOneBox(view, "Error"));
    EXPECT_EQ(view.m_boxes.front().text, "Device version is higher than File version\nCan't be Updated!");
    // Nothing after the read-version request; the bar stays where the range
    // reset put it; the last run's total stands.
    EXPECT_EQ(kestrel->WriteAttempts(), 1U);
    EXPECT_TRUE(TrafficMatches(kestrel->Written(), expected, 1));
    EXPECT_EQ(view.m_nUpper, 137);
    EXPECT_EQ(view.m_nPos, 0);
    EXPECT_EQ(g_checksumTotal, TOTAL_BEFORE);
    EXPECT_TRUE(std::ranges::all_of(kestrel->Flash(), [](std::uint8_t b) { return b == 0xFF; }));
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
    std::size_t index; // write index, answer index, or block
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

    ASSERT_TRUE(EndsInOneBox(view, "Error"));
    EXPECT_EQ(view.m_boxes.front().text, c.message);
    EXPECT_EQ(view.m_nPos, c.progress.value_or(CRecordingView::INITIAL_POS));
    EXPECT_EQ(view.Count(Event::RANGE), c.progress ? 1U : 0U);
    // Nothing is written after the failure.
    EXPECT_EQ(kestrel->WriteAttempts(), c.writeAttempts);
    const std::size_t accepted = c.writeAttempts - (c.fault == Fault::FAIL_WRITE ? 1 : 0);
    EXPECT_TRUE(TrafficMatches(kestrel->Written(), expected, accepted));
    EXPECT_EQ(kestrel->Finishes(), 0U);
    EXPECT_EQ(g_checksumTotal, c.progress ? SumOfReportedChecksums(*kestrel) : TOTAL_BEFORE);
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
    ASSERT_TRUE(EndsInOneBox(view, "Error"));
    const std::vector<std::uint8_t> flash = kestrel->Flash();
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + 512, package.image.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + 0x2000, flash.begin() + 0x2200,
                            [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(kestrel->ReadAttempts(), 5U);
}

// A read that fails leaves its answer queued: an acknowledgement is then
// dropped before the next request, a checksum is read on the second try.
TEST_F(UpdateFirmwareTest, FailedReadsAreNotFailures)
{
    kestrel->FailReadAt(1);                                   // the deferred block's pre-erase
    kestrel->FailReadAt(BlockRead(5, 1));                     // block 5's write
    kestrel->FailReadAt(BlockRead(7, 2));                     // block 7's checksum, read again
    kestrel->FailReadAt(BlockRead(DEFERRED_POSITION, 1) + 1); // the second try moved the rest on
    Run();
    ASSERT_TRUE(EndsInOneBox(view, "OK"));
    EXPECT_EQ(kestrel->ReadAttempts(), 412U);
    EXPECT_EQ(kestrel->Answered().size(), 408U);
    EXPECT_EQ(kestrel->DiscardedAnswers(), 3U);
    EXPECT_TRUE(TrafficMatches(kestrel->Written(), expected, test::TOTAL_WRITES));
    EXPECT_TRUE(FlashHoldsImage(*kestrel, package));
    EXPECT_EQ(view.m_nPos, 137);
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
    std::uint32_t tableSum = 0;
    for (const std::uint32_t checksum : package.checksums) {
        tableSum += checksum;
    }
    for (std::size_t late = 0; late < test::TOTAL_READS && !HasFailure(); ++late) {
        SCOPED_TRACE(::testing::Message() << "answer " << late << " late");
        kestrel->ClearLog();
        kestrel->ClearFaults();
        kestrel->SetRelease(OLD_RELEASE);
        kestrel->DelayAnswer(late, SWEEP_LATE);
        view.Reset();
        RunOnFreshLink(SWEEP_TIMEOUT);
        ASSERT_TRUE(EndsInOneBox(view, "OK"));
        EXPECT_TRUE(FlashHoldsImage(*kestrel, package));
        EXPECT_EQ(view.m_nPos, 137);
        EXPECT_TRUE(TrafficMatches(kestrel->Written(), expected, test::TOTAL_WRITES));
        // The total is the table's: every block's own answer was counted. A
        // late re-read leaves the release of the first check.
        EXPECT_EQ(view.m_boxes.front().text,
                  SuccessText(tableSum, late == test::REREAD_READ ? OLD_RELEASE : FILE_RELEASE));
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
            ASSERT_TRUE(EndsInOneBox(view, "Error"));
            EXPECT_EQ(view.m_boxes.front().text, "Checksum error!");
            // Every block before it verified, then nothing after its
            // checksum request.
            EXPECT_EQ(view.m_nPos, static_cast<int>(position));
            EXPECT_EQ(kestrel->WriteAttempts(), BlockWrite(position, 10) + 1);
            EXPECT_FALSE(FlashHoldsImage(*kestrel, package));
        }
    }
}

// A device that stops answering ends the run in one message, having run out
// no more than two read bounds: the answer it waits for first, and one more
// for the next before the link gives up on it.
struct SilenceCase {
    const char* name;
    std::size_t firstUnanswered; // answer index
    const char* message;
    int progress;
    std::size_t boundsRunOut; // reads that got nothing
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
    ASSERT_TRUE(EndsInOneBox(view, ok ? "OK" : "Error"));
    if (!ok) {
        EXPECT_EQ(view.m_boxes.front().text, c.message);
        EXPECT_EQ(kestrel->Finishes(), 0U);
    }
    EXPECT_EQ(view.m_nPos, c.progress);
    EXPECT_EQ(kestrel->ReadAttempts() - kestrel->Answered().size(), c.boundsRunOut);
}

INSTANTIATE_TEST_SUITE_P(
    Points, SilentDeviceTest,
    ::testing::Values(SilenceCase{"FromTheReleaseCheck", 0, "Device Checksum Read error!", 0, 2},
                      SilenceCase{"FromThePreErase", 1, "Device Checksum Read error!", 0, 2},
                      SilenceCase{"FromBlock0Erase", BlockRead(0, 0), "Device Checksum Read error!", 0, 2},
                      SilenceCase{"FromBlock0Write", BlockRead(0, 1), "Device Checksum Read error!", 0, 2},
                      SilenceCase{"FromBlock0Checksum", BlockRead(0, 2), "Device Checksum Read error!", 0, 2},
                      SilenceCase{"FromBlock117Write", BlockRead(PositionOf(117), 1),
                                  "Device Checksum Read error!", static_cast<int>(PositionOf(117)), 2},
                      SilenceCase{"FromTheDeferredChecksum", BlockRead(DEFERRED_POSITION, 2),
                                  "Device Checksum Read error!", 135, 2},
                      // A re-read without an answer still succeeds, with the release first read.
                      SilenceCase{"FromTheReRead", test::REREAD_READ, "OK", 137, 1}),
    [](const ::testing::TestParamInfo<SilenceCase>& tested) { return std::string(tested.param.name); });

// A late answer to the first release check leaves the values of the last
// identification in force, for the guard as well.
TEST_F(UpdateFirmwareTest, LostFirstReleaseAnswerKeepsThePreviousValues)
{
    g_deviceProductCode = 0x1234;
    g_deviceRelease = 0x0131;
    kestrel->FailReadAt(0);
    Run();
    ASSERT_TRUE(EndsInOneBox(view, "Error"));
    EXPECT_EQ(view.m_boxes.front().text, "Device version is higher than File version\nCan't be Updated!");
    EXPECT_EQ(g_deviceProductCode, 0x1234U);
    EXPECT_EQ(g_deviceRelease, 0x0131U);

    // And the other way round: a newer device goes through on the stale
    // value. The re-read never touches the product code.
    view.Reset();
    kestrel->ClearLog();
    kestrel->ClearFaults();
    kestrel->SetRelease(0x0131);
    kestrel->SetReleaseAfterUpdate(0x0131);
    g_deviceRelease = OLD_RELEASE;
    kestrel->DelayAnswer(0, LATE);
    Run();
    ASSERT_TRUE(EndsInOneBox(view, "OK"));
    EXPECT_EQ(view.m_boxes.front().text, SuccessText(SumOfReportedChecksums(*kestrel), 0x0131));
    EXPECT_EQ(g_deviceProductCode, 0x1234U);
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
    ASSERT_TRUE(EndsInOneBox(view, "OK"));
    EXPECT_EQ(view.m_boxes.front().text, SuccessText(SumOfReportedChecksums(*kestrel), c.shownRelease));
    EXPECT_EQ(view.m_strVersion, c.versionText);
    EXPECT_EQ(view.m_nPos, 137);
    EXPECT_EQ(kestrel->Finishes(), 1U);
    EXPECT_EQ(g_deviceRelease, c.shownRelease);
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
// ends in one "Error" box with nothing written after the failure, and a fresh
// run on the device plugged back in then succeeds: an interrupted update
// never strands the device.
enum class Interruption { FAILED_WRITE, UNPLUG };

std::ostream& operator<<(std::ostream& out, Interruption interruption)
{
    return out << (interruption == Interruption::FAILED_WRITE ? "failed write" : "unplug");
}

class InterruptedRunSweep : public UpdateFirmwareTest, public ::testing::WithParamInterface<Interruption> {
protected:
    const char* MessageFor(std::size_t index) const
    {
        switch (expected[index].kind) {
        case Kind::READ_VERSION:
            return index == 0 ? MSG_VERSION_READ_ERROR : MSG_FIRMWARE_VERSION_ERROR;
        case Kind::ERASE:
            return MSG_ERASE_ERROR;
        case Kind::PACKET:
            return MSG_UPDATE_ERROR;
        case Kind::WRITE:
            return MSG_WRITE_ERROR;
        case Kind::CHECKSUM:
            return MSG_CHECKSUM_READ_ERROR;
        case Kind::FINISH:
            return MSG_FIRMWARE_VERSION_ERROR;
        }
        return "";
    }

    // What the reports before `index` did: answers to read, progress steps
    // (one per verified block, one for the re-read).
    struct Before {
        std::size_t reads = 0;
        int progress = 0;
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
        ASSERT_TRUE(session.FindDevice());
        view.Reset();
        updater.UpdateFirmware(session, package);

        const Before before = Counted(index);
        EXPECT_TRUE(EndsInOneBox(view, "Error"));
        EXPECT_EQ(view.m_boxes.at(0).text, MessageFor(index));
        EXPECT_EQ(view.m_nPos, index == 0 ? CRecordingView::INITIAL_POS : before.progress);
        EXPECT_EQ(kestrel->WriteAttempts(), index + 1);
        EXPECT_EQ(kestrel->ReadAttempts(), before.reads);
        EXPECT_TRUE(TrafficMatches(kestrel->Written(), expected, index));

        kestrel->Unplug();
        kestrel->Plug();
        kestrel->ClearLog();
        kestrel->ClearFaults();
        ASSERT_TRUE(session.FindDevice());
        view.Reset();
        updater.UpdateFirmware(session, package);
        EXPECT_TRUE(EndsInOneBox(view, "OK"));
        EXPECT_EQ(kestrel->WriteAttempts(), test::TOTAL_WRITES);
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
