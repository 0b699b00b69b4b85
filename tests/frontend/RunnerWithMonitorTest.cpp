// The update runner beside the running monitor: the monitor stands aside
// while a run has the link, a run's discovery that finds nothing shows the
// loss, and the two never use the link at the same time.

#include "MonitorFixture.h"
#include "RecordingObserver.h"
#include "UpdateTraffic.h"

#include "update/FirmwarePackage.h"
#include "update/UpdateRunner.h"

#include <algorithm>
#include <ostream>
#include <thread>

namespace kestrel {
namespace {

// Calls on the worker itself, as the command line does.
const PostFn CALL_AT_ONCE = [](const std::function<void()>& call) { call(); };

// Whether the writes by `writer` form one unbroken stretch of the device's
// traffic: nobody else wrote between its first and its last.
bool WroteWithoutInterleaving(const std::vector<std::thread::id>& writers, std::thread::id writer)
{
    const auto first = std::ranges::find(writers, writer);
    const auto last = std::ranges::find(writers.rbegin(), writers.rend(), writer).base();
    return std::all_of(first, last, [&](std::thread::id id) { return id == writer; });
}

// Records the run's observer calls and which thread ran it.
class CRunObserver final : public test::CRecordingObserver {
public:
    // `probe`, if given, is woken when the run starts.
    explicit CRunObserver(const CDeviceMonitor* monitor = nullptr, CProbe* probe = nullptr)
        : m_pMonitor(monitor), m_pProbe(probe)
    {
    }

    void OnRunStarted() override
    {
        m_runThread = std::this_thread::get_id();
        m_bBusyAtStart = m_pMonitor != nullptr && m_pMonitor->IsBusy();
        CRecordingObserver::OnRunStarted();
        if (m_pProbe != nullptr) {
            m_pProbe->Notify();
        }
    }
    void OnRunEnded(const UpdateResult& result) override
    {
        m_bBusyAtEnd = m_pMonitor != nullptr && m_pMonitor->IsBusy();
        CRecordingObserver::OnRunEnded(result);
    }

    // Written by the run before its result is delivered, read after.
    std::thread::id m_runThread;
    bool m_bBusyAtStart = false;
    bool m_bBusyAtEnd = false;

private:
    const CDeviceMonitor* m_pMonitor;
    CProbe* m_pProbe;
};

class RunnerWithMonitorTest : public MonitorFixture {
protected:
    RunnerWithMonitorTest() { kestrel->SetReleaseAfterUpdate(EmbeddedFirmware().release); }

    UpdateResult RunAtOnce(CRunObserver& observer)
    {
        return RunUpdate(link, EmbeddedFirmware(), {}, observer, {monitor.get(), 0ms});
    }
};

TEST_F(RunnerWithMonitorTest, UpdateRunsOnAFreshHandleWhileTheMonitorStandsAside)
{
    StartMonitor();
    ASSERT_TRUE(WaitForArrival());

    CRunObserver observer(monitor.get());
    CUpdateRunner runner(link, EmbeddedFirmware(), CALL_AT_ONCE, {monitor.get(), 0ms});
    ASSERT_TRUE(runner.Start({}, observer));
    ASSERT_TRUE(observer.WaitForResults(1));
    runner.Wait();

    const auto recorded = observer.Recorded();
    ASSERT_EQ(recorded.results.size(), 1U);
    EXPECT_EQ(recorded.results[0].outcome, UpdateOutcome::Success);
    EXPECT_TRUE(std::ranges::equal(kestrel->State().flash, EmbeddedFirmware().image));
    EXPECT_TRUE(observer.m_bBusyAtStart);
    EXPECT_TRUE(observer.m_bBusyAtEnd);  // aside until the result has been taken
    EXPECT_FALSE(monitor->IsBusy());
    EXPECT_EQ(virtualBus.OpenCount(KESTREL_PATH), 2U);
    EXPECT_EQ(virtualBus.OpenHandles(), 1U);

    // The whole update and no keep-alive in it.
    const std::vector<std::thread::id> writers = bus.Writers();
    EXPECT_EQ(std::ranges::count(writers, observer.m_runThread), test::TOTAL_WRITES);
    EXPECT_TRUE(WroteWithoutInterleaving(writers, observer.m_runThread));

    // The monitor resumes on the new handle.
    const std::size_t before = kestrel->State().keepAlives;
    EXPECT_TRUE(WaitForKeepAlives(before + 2));
}

TEST_F(RunnerWithMonitorTest, DeviceGoneShowsTheLossAndTheMonitorSearchesAgain)
{
    StartMonitor();
    ASSERT_TRUE(WaitForArrival());
    probe.SetProgressPos(57);
    // The held handle keeps working, but a fresh discovery no longer finds
    // the device: only the run's own discovery sees it gone.
    bus.HideInterfaces(true);

    CRunObserver observer(monitor.get());
    const UpdateResult result = RunAtOnce(observer);

    EXPECT_EQ(result.outcome, UpdateOutcome::NoDevice);
    EXPECT_FALSE(HasMessageBox(result.outcome));
    EXPECT_EQ(observer.Recorded().results.size(), 1U);
    EXPECT_EQ(observer.Recorded().progressCalls, 0U);
    EXPECT_EQ(kestrel->State().writeAttempts,
              kestrel->State().keepAlives + 1);  // identification and keep-alives only
    EXPECT_FALSE(monitor->IsBusy());
    EXPECT_TRUE(ShowsNoDevice(probe.State()));
    EXPECT_EQ(virtualBus.OpenHandles(), 0U);

    bus.HideInterfaces(false);
    EXPECT_TRUE(WaitForArrival());
    EXPECT_EQ(virtualBus.OpenCount(KESTREL_PATH), 2U);
}

// Access taken away while the device is held: the run ends with the
// system's reason, and the monitor then names the device it cannot open.
TEST_F(RunnerWithMonitorTest, DeviceNoLongerOpenableEndsTheRunWithTheReason)
{
    StartMonitor();
    ASSERT_TRUE(WaitForArrival());
    virtualBus.SetOpenable(KESTREL_PATH, false);

    CRunObserver observer(monitor.get());
    const UpdateResult result = RunAtOnce(observer);

    EXPECT_EQ(result.outcome, UpdateOutcome::NoAccess);
    EXPECT_FALSE(HasMessageBox(result.outcome));
    EXPECT_EQ(result.devicePath, KESTREL_PATH);
    EXPECT_TRUE(result.failure.permissionDenied);
    EXPECT_EQ(virtualBus.OpenHandles(), 0U);
    ASSERT_TRUE(WaitForView([](const ViewState& s) {
        return s.device == std::string("Kestrel found: no permission to open ") + KESTREL_PATH;
    }));
    EXPECT_FALSE(probe.State().bUpdateEnabled);
}

// A run started while the monitor shows a refused Kestrel (a click that
// came before the window caught up) is refused as well: once the monitor
// has searched again, the window names the refusal again, and the access
// box has it to tell.
TEST_F(RunnerWithMonitorTest, RunRefusedWhileARefusalIsShownLeavesTheRefusalShown)
{
    const std::string refusal = std::string("Kestrel found: no permission to open ") + KESTREL_PATH;
    virtualBus.SetOpenable(KESTREL_PATH, false);
    StartMonitor();
    ASSERT_TRUE(WaitForView([&](const ViewState& s) { return s.device == refusal; }));

    CRunObserver observer(monitor.get());
    const UpdateResult result = RunAtOnce(observer);
    ASSERT_EQ(result.outcome, UpdateOutcome::NoAccess);

    // The second search after the run begins once the first has been told.
    const std::size_t searches = bus.Count(BusOperation::Kind::Enumerate);
    ASSERT_TRUE(probe.WaitUntil(
        [&](const ViewState&) { return bus.Count(BusOperation::Kind::Enumerate) >= searches + 2; }));
    const ViewState shown = probe.State();
    EXPECT_EQ(shown.device, refusal);
    ASSERT_TRUE(shown.accessProblem.has_value());
    EXPECT_EQ(shown.accessProblem->path, KESTREL_PATH);
    EXPECT_FALSE(shown.bUpdateEnabled);
    EXPECT_EQ(virtualBus.OpenCount(KESTREL_PATH), 0U);
}

struct InFlightCase {
    const char* name;
    bool bDeviceHeld;  // a keep-alive is in flight; otherwise a discovery
};

void PrintTo(const InFlightCase& c, std::ostream* out)
{
    *out << c.name;
}

class InFlightTest : public RunnerWithMonitorTest, public ::testing::WithParamInterface<InFlightCase> {};

// The monitor is inside the bus when the run starts: the run's discovery
// and update wait until the monitor has finished, even with no stand-aside
// wait at all.
TEST_P(InFlightTest, RunWaitsForTheMonitorsOperationInFlight)
{
    const bool bHeld = GetParam().bDeviceHeld;
    if (!bHeld) {
        kestrel->Unplug();
    }
    StartMonitor();
    if (bHeld) {
        ASSERT_TRUE(WaitForArrival());
    }
    bus.HoldNextOperation();
    ASSERT_TRUE(bus.WaitUntilHolding());
    if (!bHeld) {
        kestrel->Plug();  // so that the run has something to update
    }
    const std::size_t writesBefore = kestrel->State().writeAttempts;

    CRunObserver observer(monitor.get(), &probe);
    CUpdateRunner runner(link, EmbeddedFirmware(), CALL_AT_ONCE, {monitor.get(), 0ms});
    ASSERT_TRUE(runner.Start({}, observer));
    ASSERT_TRUE(WaitForView([&](const ViewState&) { return observer.Recorded().started == 1; }));
    // Nothing to wait for when nothing may happen: a run that could get past
    // the monitor is given time to do so, and the first operation it starts
    // on the bus ends the wait.
    EXPECT_FALSE(probe.WaitUntil(
        [&](const ViewState&) {
            return bus.MostConcurrent() > 1 || kestrel->State().writeAttempts != writesBefore;
        },
        50ms));
    EXPECT_EQ(kestrel->State().writeAttempts, writesBefore);
    EXPECT_TRUE(observer.Recorded().results.empty());
    EXPECT_EQ(bus.MostConcurrent(), 1);

    bus.Release();
    ASSERT_TRUE(observer.WaitForResults(1));
    runner.Wait();
    EXPECT_EQ(observer.Recorded().results[0].outcome, UpdateOutcome::Success);
    EXPECT_EQ(bus.MostConcurrent(), 1);
    EXPECT_TRUE(WroteWithoutInterleaving(bus.Writers(), observer.m_runThread));
}

INSTANTIATE_TEST_SUITE_P(MonitorInTheBus, InFlightTest,
                         ::testing::Values(InFlightCase{"KeepAlive", true}, InFlightCase{"Discovery", false}),
                         [](const ::testing::TestParamInfo<InFlightCase>& param) {
                             return std::string(param.param.name);
                         });

// The monitor keeps alive and discovers without pause, every report taking
// a little time, while runs come with no stand-aside wait at all, every
// other one while the device is away. Mostly food for the thread
// sanitizer: every use of the handle and buffers must be ordered by the lock.
TEST_F(RunnerWithMonitorTest, MonitorAndUpdateNeverUseTheLinkAtTheSameTime)
{
    kestrel->SetPacing(50us, 0us);
    StartMonitor({0ms, 0ms});
    ASSERT_TRUE(WaitForArrival());

    for (int run = 0; run < 6; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        const bool bPresent = run % 2 == 0;
        if (bPresent) {
            kestrel->Plug();
        } else {
            kestrel->Unplug();
        }
        CRunObserver observer(monitor.get());
        const std::size_t writesBefore = bus.Writers().size();
        const UpdateResult result = RunAtOnce(observer);
        EXPECT_EQ(result.outcome, bPresent ? UpdateOutcome::Success : UpdateOutcome::NoDevice);

        std::vector<std::thread::id> writers = bus.Writers();
        writers.erase(writers.begin(), writers.begin() + static_cast<std::ptrdiff_t>(writesBefore));
        EXPECT_EQ(std::ranges::count(writers, observer.m_runThread), bPresent ? test::TOTAL_WRITES : 0U);
        EXPECT_TRUE(WroteWithoutInterleaving(writers, observer.m_runThread));
        if (bPresent) {
            // Let the monitor take up its keep-alives before the next run.
            ASSERT_TRUE(WaitForKeepAlives(kestrel->State().keepAlives + 3));
        }
    }
    EXPECT_EQ(bus.MostConcurrent(), 1);
    EXPECT_EQ(kestrel->State().protocolErrors, 0U);
}

}  // namespace
}  // namespace kestrel
