// The production line: every plug-in updated once, current devices skipped,
// and Ctrl-C never cutting an update short.
#include "CommandFixture.h"
#include "ManualDeviceEvents.h"

#include "cli/ExitCodes.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kestrel::cli::test {
namespace {

// Lets the test wait for what the loop has done, without sleeping.
class CWatchProbe final : public ICommandListener {
public:
    void OnUpdateStarting(const std::string& path) override
    {
        std::function<void(const std::string&)> hook;
        {
            const std::lock_guard lock(m_mutex);
            m_started.push_back(path);
            hook = m_onStarting;
        }
        if (hook) {
            hook(path);
        }
        m_changed.notify_all();
    }
    void OnReported(const DeviceReport& report) override
    {
        {
            const std::lock_guard lock(m_mutex);
            m_reports.push_back(report);
        }
        m_changed.notify_all();
    }
    void OnPolled() override
    {
        {
            const std::lock_guard lock(m_mutex);
            ++m_nPolls;
        }
        m_changed.notify_all();
    }

    void SetOnStarting(std::function<void(const std::string&)> hook)
    {
        const std::lock_guard lock(m_mutex);
        m_onStarting = std::move(hook);
    }
    // Bounded: a loop that never reports fails the test instead of hanging it.
    bool WaitForReports(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_reports.size() >= count; });
    }
    // Waits until the loop has looked at the bus twice more: whatever changed
    // before this call has been seen.
    bool WaitForFreshPolls()
    {
        std::unique_lock lock(m_mutex);
        const unsigned target = m_nPolls + 2;
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_nPolls >= target; });
    }
    std::vector<DeviceReport> Reports() const
    {
        const std::lock_guard lock(m_mutex);
        return m_reports;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_started;
    std::vector<DeviceReport> m_reports;
    unsigned m_nPolls = 0;
    std::function<void(const std::string&)> m_onStarting;
};

class WatchCommandTest : public CommandFixture {
protected:
    void SetUp() override { context.listener = &probe; }

    void StartWatch(CliOptions options = {})
    {
        options.command = Command::Watch;
        watcher = std::thread([this, options] { exitCode = RunWatch(context, options); });
    }
    void StopAndJoin()
    {
        stop.RequestStop();
        JoinWatch();
    }
    void JoinWatch()
    {
        if (watcher.joinable()) {
            watcher.join();
        }
    }
    void TearDown() override
    {
        if (watcher.joinable()) {
            StopAndJoin();
        }
    }

    CWatchProbe probe;
    kestrel::test::CManualDeviceEvents deviceEvents;
    std::thread watcher;
    int exitCode = -1;
};

TEST_F(WatchCommandTest, UpdatesEachPlugInOnceAndSkipsCurrentDevices)
{
    const auto first = AddKestrel("/dev/hidraw0");
    const auto current = AddKestrel("/dev/hidraw1", 0x0130);
    const auto second = AddKestrel("/dev/hidraw2");
    for (const auto& kestrel : {first, current, second}) {
        kestrel->Unplug();
    }
    StartWatch();

    first->Plug();
    ASSERT_TRUE(probe.WaitForReports(1));
    current->Plug();
    ASSERT_TRUE(probe.WaitForReports(2));
    second->Plug();
    ASSERT_TRUE(probe.WaitForReports(3));
    // Still plugged in: not taken again.
    ASSERT_TRUE(probe.WaitForFreshPolls());
    EXPECT_EQ(probe.Reports().size(), 3U);

    // Pulled and plugged back: a new plug-in, now current.
    first->Unplug();
    ASSERT_TRUE(probe.WaitForFreshPolls());
    first->Plug();
    ASSERT_TRUE(probe.WaitForReports(4));
    StopAndJoin();

    EXPECT_EQ(exitCode, EXIT_INTERRUPTED);
    EXPECT_TRUE(HoldsImage(*first));
    EXPECT_TRUE(HoldsImage(*second));
    // Held between plug-ins like every board, so that a swap is noticed.
    EXPECT_EQ(current->State().writeAttempts - current->State().keepAlives, 1U)
        << "only its release was read, beside keep-alives";
    const std::vector<DeviceReport> reports = probe.Reports();
    ASSERT_EQ(reports.size(), 4U);
    EXPECT_EQ(reports[0].result.devicePath, "/dev/hidraw0");
    EXPECT_TRUE(reports[0].result.Succeeded());
    EXPECT_EQ(reports[1].result.devicePath, "/dev/hidraw1");
    EXPECT_EQ(reports[1].End(), AttemptEnd::Skipped);
    EXPECT_TRUE(reports[2].result.Succeeded());
    EXPECT_EQ(reports[3].End(), AttemptEnd::Skipped);
    const std::string text = Human();
    EXPECT_NE(text.find("/dev/hidraw1: skipped: already at V1.30"), std::string::npos) << text;
    EXPECT_NE(text.find("[updated 2, skipped 1, failed 0]"), std::string::npos) << text;
    EXPECT_NE(text.find("Stopped: updated 2, skipped 2, failed 0"), std::string::npos) << text;
}

// With searches an hour apart, the system's event alone brings a board
// plugged in after the start to its update.
TEST_F(WatchCommandTest, BoardIsTakenOnTheDeviceEvent)
{
    context.pollInterval = std::chrono::hours(1);
    context.deviceEvents = &deviceEvents;
    const auto kestrel = AddKestrel("/dev/hidraw0");
    kestrel->Unplug();
    StartWatch();
    ASSERT_TRUE(deviceEvents.WaitUntilStarted());

    kestrel->Plug();
    ASSERT_TRUE(deviceEvents.Fire("udev: add /dev/hidraw0"));
    ASSERT_TRUE(probe.WaitForReports(1));
    StopAndJoin();
    EXPECT_TRUE(probe.Reports().front().result.Succeeded());
    EXPECT_TRUE(HoldsImage(*kestrel));
    EXPECT_FALSE(deviceEvents.IsStarted()) << "the events end with the watch";
}

TEST_F(WatchCommandTest, ForceUpdatesACurrentDeviceAndFailuresAreCounted)
{
    const auto current = AddKestrel("/dev/hidraw0", 0x0130);
    const auto failing = AddKestrel("/dev/hidraw1");
    failing->CorruptChecksum(3);
    context.json = true;
    CliOptions options;
    options.force = true;
    StartWatch(options);
    ASSERT_TRUE(probe.WaitForReports(2));
    StopAndJoin();

    EXPECT_TRUE(HoldsImage(*current));
    const std::vector<nlohmann::json> objects = JsonLines();
    ASSERT_EQ(objects.size(), 2U) << out.str();
    std::map<std::string, nlohmann::json> byPath;
    for (const nlohmann::json& object : objects) {
        byPath[object["path"].get<std::string>()] = object;
    }
    EXPECT_EQ(byPath["/dev/hidraw0"]["outcome"], "success");
    EXPECT_EQ(byPath["/dev/hidraw1"]["outcome"], "checksum_error");
    EXPECT_EQ(objects.back()["tally"], (nlohmann::json{{"updated", 1}, {"skipped", 0}, {"failed", 1}}));
}

// Ctrl-C (twice, even) while a device is being written: the update runs to
// its end, then the loop ends, taking no device plugged in meanwhile.
TEST_F(WatchCommandTest, CtrlCLetsARunningUpdateFinish)
{
    const auto kestrel = AddKestrel("/dev/hidraw0");
    const auto late = AddKestrel("/dev/hidraw1");
    late->Unplug();
    kestrel->Unplug();
    probe.SetOnStarting([&](const std::string&) {
        stop.RequestStop();
        stop.RequestStop();
        late->Plug();
    });
    StartWatch();
    kestrel->Plug();
    JoinWatch();

    EXPECT_EQ(exitCode, EXIT_INTERRUPTED);
    EXPECT_TRUE(HoldsImage(*kestrel));
    EXPECT_EQ(late->State().writeAttempts, 0U);
    ASSERT_EQ(probe.Reports().size(), 1U);
    EXPECT_TRUE(probe.Reports().front().result.Succeeded());
    const std::string text = Human();
    const auto stopping = text.find("Stopping: waiting for 1 running update(s) to finish\n");
    const auto still = text.find("Still waiting for 1 running update(s) to finish");
    const auto result = text.find("/dev/hidraw0: OK: Update and Verify OK!");
    const auto stopped = text.find("Stopped: updated 1, skipped 0, failed 0");
    ASSERT_NE(stopping, std::string::npos) << text;
    ASSERT_NE(still, std::string::npos) << text;
    ASSERT_NE(result, std::string::npos) << text;
    ASSERT_NE(stopped, std::string::npos) << text;
    EXPECT_LT(stopping, result);
    EXPECT_LT(result, stopped);
    EXPECT_EQ(bus.OpenHandles(), 0U);
}

}  // namespace
}  // namespace kestrel::cli::test

namespace kestrel::cli::test {
namespace {

// Boards at one node of the bus, plugged one at a time as an operator swaps
// them; each has a serial number of its own.
class SwapTest : public WatchCommandTest, public ::testing::WithParamInterface<std::chrono::milliseconds> {
protected:
    std::shared_ptr<CVirtualKestrel> AddBoard(const std::string& path, const std::string& serial,
                                              const std::string& port)
    {
        auto kestrel = std::make_shared<CVirtualKestrel>();
        kestrel->SetRelease(OLD_RELEASE);
        kestrel->SetReleaseAfterUpdate(package.release);
        kestrel->Unplug();
        bus.Add(path, kestrel, serial, port);
        return kestrel;
    }
    // Pulls one board and plugs the next in its place after the gap.
    static void Swap(CVirtualKestrel& out, CVirtualKestrel& in, std::chrono::milliseconds gap)
    {
        out.Unplug();
        std::this_thread::sleep_for(gap);  // the operator's hands, not a wait for the program
        in.Plug();
    }
};

// However fast a board is swapped for another at the same node, after an
// update or during one, every board gets exactly one result and every board
// that was not pulled holds the image.
TEST_P(SwapTest, EveryBoardSwappedInIsTakenOnce)
{
    const auto gap = GetParam();
    const auto a = AddBoard("/dev/hidraw0", "A-1", "1-1");
    const auto b = AddBoard("/dev/hidraw0", "B-2", "1-1");
    const auto c = AddBoard("/dev/hidraw0", "C-3", "1-1");
    const auto d = AddBoard("/dev/hidraw0", "D-4", "1-1");
    context.json = true;
    StartWatch();

    a->Plug();
    ASSERT_TRUE(probe.WaitForReports(1));
    Swap(*a, *b, gap);  // after A's update
    ASSERT_TRUE(probe.WaitForReports(2));
    // C is pulled as its update starts, and D takes its place.
    probe.SetOnStarting([&, done = false](const std::string&) mutable {
        if (!std::exchange(done, true)) {
            Swap(*c, *d, gap);
        }
    });
    Swap(*b, *c, gap);
    ASSERT_TRUE(probe.WaitForReports(4));
    StopAndJoin();

    const std::vector<DeviceReport> reports = probe.Reports();
    ASSERT_EQ(reports.size(), 4U);
    const std::vector<std::string> serials{"A-1", "B-2", "C-3", "D-4"};
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].board.serialNumber, serials[i]) << i;
        EXPECT_EQ(reports[i].board.port, "1-1") << i;
        EXPECT_EQ(reports[i].result.devicePath, "/dev/hidraw0") << i;
        EXPECT_EQ(reports[i].result.Succeeded(), i != 2) << i;
    }
    for (const auto& kestrel : {a, b, d}) {
        EXPECT_TRUE(HoldsImage(*kestrel));
    }
    EXPECT_FALSE(HoldsImage(*c));
    const std::vector<nlohmann::json> objects = JsonLines();
    ASSERT_EQ(objects.size(), 4U) << out.str();
    EXPECT_EQ(objects[3]["serialNumber"], "D-4");
    EXPECT_EQ(objects[3]["port"], "1-1");
    EXPECT_EQ(objects[3]["tally"], (nlohmann::json{{"updated", 3}, {"skipped", 0}, {"failed", 1}}));
    EXPECT_EQ(bus.OpenHandles(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Gaps, SwapTest, ::testing::Values(0ms, 10ms, 100ms),
                         [](const auto& gap) { return std::to_string(gap.param.count()) + "ms"; });

// A board that drops off the bus after its result and comes back by itself
// (restarting into its new firmware) is the same board: not taken again.
// Pulled board on one port, a board on another goes on.
TEST_F(SwapTest, ABoardThatRestartsAfterItsResultIsNotASecondBoard)
{
    const auto a = AddBoard("/dev/hidraw0", "A-1", "1-1");
    const auto b = AddBoard("/dev/hidraw1", "B-2", "1-2");
    const auto c = AddBoard("/dev/hidraw2", "C-3", "1-3");
    StartWatch();
    a->Plug();
    ASSERT_TRUE(probe.WaitForReports(1));
    // Its restart, seen by the watch once it holds the board again.
    a->Unplug();
    a->Plug();
    while (bus.OpenCount("/dev/hidraw0") < 2) {
        ASSERT_TRUE(probe.WaitForFreshPolls());
    }
    ASSERT_TRUE(probe.WaitForFreshPolls());
    // Two boards on two ports, one of them pulled mid-update.
    b->Plug();
    c->Plug();
    c->UnplugAtWrite(400);  // long before its update gets there
    ASSERT_TRUE(probe.WaitForReports(3));
    ASSERT_TRUE(probe.WaitForFreshPolls());
    StopAndJoin();

    const std::vector<DeviceReport> reports = probe.Reports();
    ASSERT_EQ(reports.size(), 3U);
    EXPECT_EQ(reports[0].board.serialNumber, "A-1");
    std::map<std::string, DeviceReport> bySerial;
    for (const DeviceReport& report : reports) {
        bySerial[report.board.serialNumber] = report;
    }
    EXPECT_TRUE(bySerial["B-2"].result.Succeeded());
    EXPECT_EQ(bySerial["C-3"].result.outcome, UpdateOutcome::LoadError);
    EXPECT_TRUE(HoldsImage(*a));
    EXPECT_TRUE(HoldsImage(*b));
    EXPECT_NE(Human().find("Stopped: updated 2, skipped 0, failed 1"), std::string::npos) << Human();
}

}  // namespace
}  // namespace kestrel::cli::test
