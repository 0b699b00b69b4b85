// list and update against virtual Kestrels: what lands in the devices' flash,
// what the user reads, and the exit status scripts act on.
#include "CommandFixture.h"

#include "cli/ExitCodes.h"
#include "cli/OutputText.h"
#include "cli/ResultFormat.h"
#include "cli/StopSignal.h"

#include <cerrno>
#include <csignal>
#include <functional>

namespace kestrel::cli::test {
namespace {

// Runs list and update in-process against virtual boards on a simulated bus, then compares the
// exit status, the printed text or JSON and the boards' own state. A test first puts boards on the
// bus and sets their faults, then adjusts the shared context (JSON output, listener), and only
// then runs the command, since the run reads all of these. Update faults are placed by write
// index, so a board fails at a chosen protocol step and the expected outcome follows from that
// step. One further test drives the stop signal directly, without a bus.
class ListCommandTest : public CommandFixture {};

// Four interfaces give three lines: a readable board, one that refuses to open, and one whose
// product code is not a Kestrel's. Only the refusal decides the exit status; the foreign product
// code is reported in its line and costs nothing.
TEST_F(ListCommandTest, ListsEveryKestrelAndWhyOneCannotBeOpened)
{
    AddKestrel("/dev/hidraw0", 0x0120);
    bus.SetSerialNumber("/dev/hidraw0", "KS-000417");
    AddKestrel("/dev/hidraw1");
    bus.SetOpenable("/dev/hidraw1", false);
    bus.Add("/dev/hidraw2", std::make_shared<CVirtualKestrel>(), 0x046D, 0xC52B);  // somebody's mouse
    // Added like the other boards, so it passes the interface filter and is opened; the wrong
    // product code shows only once the board has answered.
    const std::shared_ptr<CVirtualKestrel> foreignProduct = AddKestrel("/dev/hidraw3", 0x0105);
    foreignProduct->SetProductCode(0x1234);

    EXPECT_EQ(RunList(context), ExitCodeOf(UpdateOutcome::NoAccess));

    const std::string text = Human();
    EXPECT_NE(
        text.find(
            "/dev/hidraw0  serial KS-000417  port unknown  product 0x009B  release V1.20 (image V1.30)\n"),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            "/dev/hidraw1  serial -  port unknown  cannot be opened: open /dev/hidraw1: Permission denied"),
        std::string::npos)
        << text;
    // The remedy for this machine, as the access box gives it, on the lines
    // under the board's; on Linux it is about the udev rule.
    HidFailure denied;
    denied.permissionDenied = true;
    // The expected remedy is built by the same function for the same path and failure, so the
    // check holds on each platform's wording.
    const std::string fix = AccessFix("/dev/hidraw1", denied);
    // Only the first line of the remedy is compared. If it has no line break, find gives npos and
    // substr takes the whole text.
    EXPECT_NE(text.find("Permission denied (error 13)\n    " + fix.substr(0, fix.find('\n'))),
              std::string::npos)
        << text;
#ifndef _WIN32
    EXPECT_NE(fix.find("udev rule"), std::string::npos) << fix;
#endif
    EXPECT_NE(
        text.find("/dev/hidraw3  serial -  port unknown  product 0x1234 (not a Kestrel's)  release V1.05"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("/dev/hidraw2"), std::string::npos) << "only Kestrel interfaces are opened";
    EXPECT_EQ(bus.OpenCount("/dev/hidraw2"), 0U);
    // Boards that were opened for reading must be closed again by the time the command returns.
    EXPECT_EQ(bus.OpenHandles(), 0U);
}

TEST_F(ListCommandTest, JsonHasOneObjectPerInterface)
{
    // One step newer than the V1.30 image. Listing only reports this, so the object's own exitCode
    // stays 0.
    AddKestrel("/dev/hidraw0", 0x0131);
    AddKestrel("/dev/hidraw1");
    bus.SetOpenable("/dev/hidraw1", false);
    context.json = true;

    // The command's status comes from the board that failed, while each object carries its own: 0
    // for the first, 5 for the second.
    EXPECT_EQ(RunList(context), 5);

    const std::vector<nlohmann::json> objects = JsonLines();
    ASSERT_EQ(objects.size(), 2U) << out.str();
    EXPECT_EQ(objects[0]["path"], "/dev/hidraw0");
    EXPECT_EQ(objects[0]["canOpen"], true);
    EXPECT_EQ(objects[0]["release"], "V1.31");
    EXPECT_EQ(objects[0]["productCode"], "0x009B");
    EXPECT_EQ(objects[0]["imageRelease"], "V1.30");
    EXPECT_EQ(objects[0]["exitCode"], 0);
    EXPECT_EQ(objects[1]["path"], "/dev/hidraw1");
    EXPECT_EQ(objects[1]["canOpen"], false);
    // The key is present with a null value, because a board that could not be opened never told
    // its release.
    EXPECT_TRUE(objects[1]["release"].is_null());
    EXPECT_NE(objects[1]["reason"].get<std::string>().find("/dev/hidraw1"), std::string::npos);
    EXPECT_EQ(objects[1]["exitCode"], 5);
}

TEST_F(ListCommandTest, NothingAttachedExitsWith3)
{
    AddKestrel("/dev/hidraw0")->Unplug();
    EXPECT_EQ(RunList(context), EXIT_NO_DEVICE);
    // What an update would write is seen without a board.
    EXPECT_NE(Human().find("No Kestrel found; an update would write the built-in image V1.30"),
              std::string::npos)
        << Human();
}

class UpdateCommandTest : public CommandFixture {
protected:
    // Takes the options by value: setting the command here leaves the caller's copy alone, so a
    // test can change one field and run again.
    int Update(CliOptions options = {})
    {
        options.command = Command::Update;
        return RunUpdate(context, options);
    }
};

TEST_F(UpdateCommandTest, WritesTheImageIntoTheFirstKestrel)
{
    const auto first = AddKestrel("/dev/hidraw4");
    const auto second = AddKestrel("/dev/hidraw5");

    EXPECT_EQ(Update(), EXIT_OK);

    EXPECT_TRUE(HoldsImage(*first));
    // Without --all the run stops at one board. Not even a version read may reach the second.
    EXPECT_EQ(second->State().writeAttempts, 0U);
    EXPECT_EQ(first->State().protocolErrors, 0U);
    // Summed in 32 bits, so an overflow wraps modulo 2^32; the printed total is expected to match
    // that same width.
    std::uint32_t total = 0;
    for (const std::uint32_t checksum : package.checksums) {
        total += checksum;
    }
    const std::string expected = "/dev/hidraw4: OK: Update and Verify OK! CheckSum:" + HexChecksum(total) +
                                 " Release:0x0130  serial - "
                                 " port unknown\n";
    EXPECT_NE(Human().find(expected), std::string::npos) << Human();
    // The board's bar is labelled with where it was found.
    EXPECT_NE(Human().find("/dev/hidraw4: writing 100%\n"), std::string::npos) << Human();
    EXPECT_EQ(bus.OpenHandles(), 0U);
}

struct OutcomeCase {
    const char* name;
    // Applied to the board after it joins the bus and before the command starts.
    std::function<void(CVirtualKestrel&)> fault;
    UpdateOutcome outcome;
    // Written as a plain number instead of through ExitCodeOf, so that a changed mapping fails
    // here; scripts depend on these values.
    int exitCode;
    // What the flash must hold afterwards, independent of success: a failed release re-read at
    // write 1506 comes after all blocks are written, so that case expects an error and a complete
    // image.
    bool imageWritten = false;
    bool allowOlder = false;
};

// Lets GoogleTest print the case's name in failure messages; without it the struct would be shown
// as raw bytes.
std::ostream& operator<<(std::ostream& out, const OutcomeCase& c)
{
    return out << c.name;
}

// The fixture already derives from GoogleTest's Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class UpdateOutcomeTest : public UpdateCommandTest, public ::testing::WithParamInterface<OutcomeCase> {};

// Each outcome class leaves the program with its own status, and the JSON
// says the same as the core's words.
TEST_P(UpdateOutcomeTest, ExitsWithTheOutcomesCode)
{
    const OutcomeCase& c = GetParam();
    const auto kestrel = AddKestrel("/dev/hidraw0");
    c.fault(*kestrel);
    context.json = true;
    CliOptions options;
    options.allowOlder = c.allowOlder;

    EXPECT_EQ(Update(options), c.exitCode);

    const std::vector<nlohmann::json> objects = JsonLines();
    ASSERT_EQ(objects.size(), 1U) << out.str();
    const nlohmann::json& object = objects.front();
    EXPECT_EQ(object["outcome"], OutcomeName(c.outcome));
    EXPECT_EQ(object["exitCode"], c.exitCode);
    // Holds nothing but the outcome; it serves to ask whether that outcome succeeded and which
    // words belong to it.
    UpdateResult result;
    result.outcome = c.outcome;
    EXPECT_EQ(HoldsImage(*kestrel), c.imageWritten);
    // Outcomes for which ReachedDevice is false have their message left out of this comparison.
    if (!result.Succeeded() && ReachedDevice(c.outcome)) {
        EXPECT_EQ(object["message"], OutcomeText(result));
    }
    if (c.outcome == UpdateOutcome::Success) {
        EXPECT_EQ(object["release"], "V1.30");
        EXPECT_EQ(object["path"], "/dev/hidraw0");
    }
}

// Write indices of a run: 0 read-version, 1 the deferred block's erase, 2-9
// its packets, then per block erase, 8 packets, write, checksum request;
// 1506 the release re-read, 1507 finish.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, UpdateOutcomeTest,
    ::testing::Values(
        OutcomeCase{"Success", [](CVirtualKestrel&) {}, UpdateOutcome::Success, 0, true},
        OutcomeCase{"NoDevice", [](CVirtualKestrel& k) { k.Unplug(); }, UpdateOutcome::NoDevice, 3},
        OutcomeCase{"Newer", [](CVirtualKestrel& k) { k.SetRelease(0x0131); },
                    UpdateOutcome::DowngradeRefused, 4},
        OutcomeCase{"NewerAllowed", [](CVirtualKestrel& k) { k.SetRelease(0x0131); }, UpdateOutcome::Success,
                    0, true, true},
        OutcomeCase{"VersionRead", [](CVirtualKestrel& k) { k.FailWriteAt(0); },
                    UpdateOutcome::VersionReadError, 10},
        OutcomeCase{"Erase", [](CVirtualKestrel& k) { k.FailWriteAt(1); }, UpdateOutcome::EraseError, 11},
        OutcomeCase{"Packet", [](CVirtualKestrel& k) { k.FailWriteAt(2); }, UpdateOutcome::LoadError, 12},
        OutcomeCase{"Write", [](CVirtualKestrel& k) { k.FailWriteAt(19); }, UpdateOutcome::ProgramError, 13},
        OutcomeCase{"ChecksumRead", [](CVirtualKestrel& k) { k.FailWriteAt(20); },
                    UpdateOutcome::ChecksumReadError, 14},
        OutcomeCase{"Checksum", [](CVirtualKestrel& k) { k.CorruptChecksum(7); },
                    UpdateOutcome::ChecksumError, 15},
        OutcomeCase{"ReRead", [](CVirtualKestrel& k) { k.FailWriteAt(1506); },
                    UpdateOutcome::FirmwareVersionError, 16, true}),
    [](const ::testing::TestParamInfo<OutcomeCase>& tested) { return std::string(tested.param.name); });

TEST_F(UpdateCommandTest, NodeThatCannotBeOpenedExitsWith5AndSaysHowToFixIt)
{
    const auto kestrel = AddKestrel("/dev/hidraw0");
    bus.SetOpenable("/dev/hidraw0", false);

    EXPECT_EQ(Update(), 5);

    EXPECT_EQ(kestrel->State().writeAttempts, 0U);
    EXPECT_NE(
        Human().find("/dev/hidraw0: Error: Kestrel found, but it could not be opened: open /dev/hidraw0: "
                     "Permission denied"),
        std::string::npos)
        << Human();
    HidFailure denied;
    denied.permissionDenied = true;
    const std::string fix = AccessFix("/dev/hidraw0", denied);
    EXPECT_NE(Human().find("\n    " + fix.substr(0, fix.find('\n'))), std::string::npos) << Human();
}

// Three devices at once, the middle one pulled mid-way: the others take the
// whole image, the pulled one reports its own failure, and the exit status
// is the pulled one's.
TEST_F(UpdateCommandTest, AllUpdatesEveryDeviceIndependently)
{
    const auto first = AddKestrel("/dev/hidraw0");
    const auto pulled = AddKestrel("/dev/hidraw1");
    const auto third = AddKestrel("/dev/hidraw2");
    // The main pass starts at write 10 and takes 11 writes a block. 10 + 62 * 11 = 692 is this
    // block's erase, 693 to 700 are its eight packets.
    pulled->UnplugAtWrite(700);  // block 63's 8th data packet (62nd of the main pass)
    context.json = true;
    CliOptions options;
    options.all = true;

    EXPECT_EQ(Update(options), ExitCodeOf(UpdateOutcome::LoadError));

    EXPECT_TRUE(HoldsImage(*first));
    EXPECT_TRUE(HoldsImage(*third));
    EXPECT_FALSE(HoldsImage(*pulled));
    // Indices 0 to 700 make 701 attempts: the failing write is counted, and nothing may be sent
    // after it.
    EXPECT_EQ(pulled->State().writeAttempts, 701U);

    // Keyed by path because boards updated at once may finish in varying order. A failed emplace
    // means one board reported twice.
    std::map<std::string, nlohmann::json> byPath;
    for (const nlohmann::json& object : JsonLines()) {
        EXPECT_TRUE(byPath.emplace(object["path"].get<std::string>(), object).second) << object;
    }
    // Has to stop the test on a mismatch: operator[] below would insert an empty object for a
    // missing path.
    ASSERT_EQ(byPath.size(), 3U) << out.str();
    EXPECT_EQ(byPath["/dev/hidraw0"]["outcome"], "success");
    EXPECT_EQ(byPath["/dev/hidraw2"]["outcome"], "success");
    EXPECT_EQ(byPath["/dev/hidraw1"]["outcome"], "update_error");
    EXPECT_EQ(byPath["/dev/hidraw1"]["message"], "Device Rom Update error!");
    EXPECT_EQ(byPath["/dev/hidraw1"]["failure"],
              "block 63: load: write: No such device (error " + std::to_string(ENODEV) + ")");
    EXPECT_EQ(byPath["/dev/hidraw1"]["exitCode"], 12);
    EXPECT_EQ(bus.OpenHandles(), 0U);
}

// The line says where the run stopped, in the step's and the system's words.
TEST_F(UpdateCommandTest, PulledDeviceSaysWhereItStopped)
{
    // 195 - 10 = 185 = 16 * 11 + 9. Sixteen blocks are done, and offset 9 comes after the erase
    // (0) and the packets (1 to 8), so it is the write command of block 17.
    AddKestrel("/dev/hidraw0")->UnplugAtWrite(195);  // block 17's write command

    EXPECT_EQ(Update(), 13);

    const std::string expected = "/dev/hidraw0: Error: Device Rom Write error! (block 17: program: write: No "
                                 "such device (error " +
                                 std::to_string(ENODEV) + "))  serial -  port unknown\n";
    EXPECT_NE(Human().find(expected), std::string::npos) << Human();
}

TEST_F(UpdateCommandTest, AllExitsWithTheFirstListedFailure)
{
    AddKestrel("/dev/hidraw0");
    AddKestrel("/dev/hidraw1")->CorruptChecksum(100);  // fails late
    AddKestrel("/dev/hidraw2")->FailWriteAt(0);        // fails first
    CliOptions options;
    options.all = true;

    // Listing order decides, not time: the second board's checksum error (15) wins over the
    // third's version read error (10), though the third fails at its very first write.
    EXPECT_EQ(Update(options), ExitCodeOf(UpdateOutcome::ChecksumError));
}

TEST_F(UpdateCommandTest, AllWithNothingAttachedExitsWith3)
{
    CliOptions options;
    options.all = true;
    context.json = true;
    EXPECT_EQ(Update(options), EXIT_NO_DEVICE);
    const std::vector<nlohmann::json> objects = JsonLines();
    // No board means no path to report on, yet a script still gets one object to parse.
    ASSERT_EQ(objects.size(), 1U);
    EXPECT_EQ(objects.front()["outcome"], "no_device");
}

// Plugs a device once --wait has looked at the bus and found nothing.
class CPlugOnPoll final : public ICommandListener {
public:
    // Keeps a reference, so the board must outlive the listener.
    CPlugOnPoll(CVirtualKestrel& kestrel, unsigned afterPolls) : m_kestrel(kestrel), m_nAfter(afterPolls) {}
    void OnPolled() override
    {
        // Counts before comparing: with 3, the first two polls pass and the third plugs the board.
        // Equality makes it happen once, so later polls do not plug it again.
        if (++m_nPolls == m_nAfter) {
            m_kestrel.Plug();
        }
    }
    unsigned Polls() const noexcept { return m_nPolls; }

private:
    CVirtualKestrel& m_kestrel;
    unsigned m_nAfter;
    unsigned m_nPolls = 0;
};

TEST_F(UpdateCommandTest, WaitUpdatesADeviceThatArrivesLater)
{
    const auto kestrel = AddKestrel("/dev/hidraw0");
    kestrel->Unplug();
    CPlugOnPoll plugger(*kestrel, 3);
    context.listener = &plugger;
    CliOptions options;
    // An upper limit only; the run goes on as soon as the board is found.
    options.wait = std::chrono::seconds(60);
    options.devicePath = "/dev/hidraw0";

    EXPECT_EQ(Update(options), EXIT_OK);

    EXPECT_TRUE(HoldsImage(*kestrel));
    // It was waited for: plugged only once the wait had looked three times.
    // (The board may be taken before the look that found it is counted: the
    // bus watcher looks on its own thread.)
    EXPECT_GE(plugger.Polls(), 3U);
}

TEST_F(UpdateCommandTest, WaitEndsWhenItsTimeRunsOutOrOnCtrlC)
{
    CliOptions options;
    options.wait = std::chrono::seconds(0);
    EXPECT_EQ(Update(options), EXIT_NO_DEVICE);

    options.wait = std::chrono::hours(1);
    stop.RequestStop();
    EXPECT_EQ(Update(options), EXIT_INTERRUPTED);
}

#ifdef SIGHUP
// A terminal that has gone: every write fails, as on EIO or EPIPE.
class CDeadTerminal final : public std::streambuf {
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// Hangs up as the board's update starts, as a closed terminal does.
class CHangUpAtStart final : public ICommandListener {
public:
    void OnUpdateStarting(const std::string&) override { m_nRaised += std::raise(SIGHUP) == 0 ? 1U : 0U; }
    unsigned m_nRaised = 0;
};

// The terminal closes while a board is being written: SIGHUP is a stop
// request like Ctrl-C, the output that fails from then on is dropped, and the
// board is written to its end, judged by its flash.
TEST_F(UpdateCommandTest, HangUpMidUpdateFinishesTheBoardWithTheTerminalGone)
{
    for (const Command command : {Command::Update, Command::Watch}) {
        SCOPED_TRACE(command == Command::Update ? "update" : "watch");
        CVirtualHidBus ownBus;
        auto kestrel = std::make_shared<CVirtualKestrel>();
        kestrel->SetRelease(OLD_RELEASE);
        kestrel->SetReleaseAfterUpdate(package.release);
        ownBus.Add("/dev/hidraw0", kestrel);
        CDeadTerminal dead;
        std::ostream deadOut(&dead);
        CProgressDisplay deadDisplay(deadOut, CProgressDisplay::Mode::Lines);
        CStopSignal hangUp;
        hangUp.InstallHandlers();
        CHangUpAtStart listener;
        CliContext gone{ownBus, package, deadOut, deadDisplay, hangUp};
        gone.readTimeout = context.readTimeout;
        gone.pollInterval = context.pollInterval;
        gone.listener = &listener;
        CliOptions options;
        options.command = command;

        const int exitCode = command == Command::Update ? RunUpdate(gone, options) : RunWatch(gone, options);

        EXPECT_EQ(listener.m_nRaised, 1U);
        EXPECT_EQ(hangUp.Requests(), 1U) << "the hang-up was not taken as a stop request";
        EXPECT_EQ(exitCode, command == Command::Update ? EXIT_OK : EXIT_INTERRUPTED);
        EXPECT_TRUE(HoldsImage(*kestrel));
        EXPECT_EQ(kestrel->State().finishes, 1U);
        EXPECT_TRUE(deadOut.fail()) << "nothing was written to the dead terminal at all";
    }
}
#endif

TEST(StopSignalTest, CtrlCIsCountedNotFatal)
{
    CStopSignal stop;
    // Must come before the first raise: the default action of SIGINT would end the test process.
    stop.InstallHandlers();
    ASSERT_EQ(std::raise(SIGINT), 0);
    ASSERT_EQ(std::raise(SIGINT), 0);
    // The second raise also shows that the handler is still in place after the first signal was
    // handled.
    EXPECT_EQ(stop.Requests(), 2U);
    // A wake that came before the wait is not lost.
    stop.Wake();
    const auto start = std::chrono::steady_clock::now();
    stop.WaitFor(std::chrono::hours(1));
    // The minute is a generous margin for a slow machine and still far below the hour that a lost
    // wake would cost.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

}  // namespace
}  // namespace kestrel::cli::test
