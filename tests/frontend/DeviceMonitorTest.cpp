#include "MonitorFixture.h"

#include "device/KestrelIds.h"
#include "device/Trace.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <ostream>
#include <vector>

namespace kestrel {
namespace {

using DeviceMonitorTest = MonitorFixture;

TEST_F(DeviceMonitorTest, ArrivalShowsNameAndReleaseAndEnablesUpdate)
{
    kestrel->Unplug();
    kestrel->SetRelease(0x0120);
    StartMonitor();
    EXPECT_TRUE(monitor->IsRunning());

    kestrel->Plug();
    ASSERT_TRUE(WaitForArrival());
    const ViewState shown = probe.State();
    EXPECT_EQ(shown.device, "Kestrel Update");
    EXPECT_EQ(shown.deviceTip, "Kestrel Update") << "nothing more is known of this board";
    EXPECT_EQ(shown.deviceVersion, "V1.20");
    EXPECT_EQ(virtualBus.OpenHandles(), 1U);
    // What the link knows of the device for the next update's release check.
    const std::optional<DeviceIdentity> known = link.Acquire().KnownIdentity();
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(known->productCode, DEVICE_PRODUCT_CODE);
    EXPECT_EQ(known->release, 0x0120);
}

// The Device field's tooltip also tells which board it is, with each text
// the field shows, and goes with the board.
TEST_F(DeviceMonitorTest, DeviceTipNamesTheBoardsSerialNumberAndPort)
{
    kestrel->Unplug();
    const auto board = std::make_shared<CVirtualKestrel>();
    virtualBus.Add("/dev/hidraw5", board, "KS-000417", "1-2.3");
    StartMonitor();
    ASSERT_TRUE(WaitForArrival());
#ifdef _WIN32
    const std::string which = "\nSerial number: KS-000417\nLocation: 1-2.3";
#else
    const std::string which = "\nSerial number: KS-000417\nPort: 1-2.3";
#endif
    EXPECT_EQ(probe.State().deviceTip, "Kestrel Update" + which);

    board->Unplug();
    ASSERT_TRUE(WaitForView(ShowsNoDevice));
    EXPECT_EQ(probe.State().deviceTip, "");

    virtualBus.SetOpenable("/dev/hidraw5", false);
    board->Plug();
    ASSERT_TRUE(WaitForView([](const ViewState& s) { return s.device.starts_with("Kestrel found: "); }));
    const ViewState refused = probe.State();
    EXPECT_EQ(refused.deviceTip, refused.device + which);
}

// Trace on and stderr captured for a scope, whatever the test's outcome.
class CTraceCapture {
public:
    CTraceCapture()
    {
        testing::internal::CaptureStderr();
        EnableTrace(true);
    }
    ~CTraceCapture()
    {
        if (!m_bTaken) {
            Take();
        }
    }
    CTraceCapture(const CTraceCapture&) = delete;
    CTraceCapture& operator=(const CTraceCapture&) = delete;

    std::string Take()
    {
        EnableTrace(false);
        m_bTaken = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool m_bTaken = false;
};

// A Kestrel the user may not open is named with the reason, never offered
// for update, and the system's words reach the trace.
TEST_F(DeviceMonitorTest, KestrelThatCannotBeOpenedIsShownAsSuch)
{
    virtualBus.SetOpenable(KESTREL_PATH, false);
    CTraceCapture trace;
    StartMonitor();
    const std::string noAccess = std::string("Kestrel found: no permission to open ") + KESTREL_PATH;
    ASSERT_TRUE(WaitForView([&](const ViewState& s) { return s.device == noAccess; }));
    monitor->Stop();
    const std::string log = trace.Take();

    const ViewState shown = probe.State();
    EXPECT_FALSE(shown.bUpdateEnabled);
    EXPECT_EQ(shown.timesEnabled, 0);
    EXPECT_EQ(shown.deviceVersion, "");
    EXPECT_EQ(virtualBus.OpenHandles(), 0U);
    EXPECT_NE(log.find("Permission denied"), std::string::npos) << log;
    EXPECT_NE(log.find(KESTREL_PATH), std::string::npos) << log;
}

// The reason goes with the device: cleared when it is unplugged, replaced
// by the device itself once access is granted.
TEST_F(DeviceMonitorTest, NoAccessTextGoesWithTheDevice)
{
    virtualBus.SetOpenable(KESTREL_PATH, false);
    StartMonitor();
    // The access box has the refused interface and the system's words as
    // long as the field names it, and nothing after.
    const auto showsNoAccess = [](const ViewState& s) {
        return s.device.starts_with("Kestrel found: ") && s.accessProblem.has_value();
    };
    ASSERT_TRUE(WaitForView(showsNoAccess));
    const DeviceAccessProblem problem = *probe.State().accessProblem;
    EXPECT_EQ(problem.path, KESTREL_PATH);
    EXPECT_TRUE(problem.failure.permissionDenied);
    EXPECT_EQ(problem.failure.Describe(),
              std::string("open ") + KESTREL_PATH + ": Permission denied (error 13)");

    kestrel->Unplug();
    ASSERT_TRUE(WaitForView([](const ViewState& s) { return s.device.empty(); }));
    EXPECT_FALSE(probe.State().bUpdateEnabled);
    EXPECT_FALSE(probe.State().accessProblem.has_value());

    kestrel->Plug();
    ASSERT_TRUE(WaitForView(showsNoAccess));
    virtualBus.SetOpenable(KESTREL_PATH, true);
    ASSERT_TRUE(WaitForArrival());
    EXPECT_EQ(probe.State().deviceVersion, "V1.20");
    EXPECT_EQ(probe.State().timesEnabled, 1);
    EXPECT_FALSE(probe.State().accessProblem.has_value());
}

TEST_F(DeviceMonitorTest, UnknownProductIsNamedAsSuchKeptAndKeptAlive)
{
    kestrel->SetProductCode(0x0042);
    StartMonitor();
    ASSERT_TRUE(WaitForView([](const ViewState& s) { return s.device == "Unknown device !"; }));
    ASSERT_TRUE(WaitForKeepAlives(3));

    // Held on the one handle it was found with, never offered for update.
    EXPECT_EQ(virtualBus.OpenCount(KESTREL_PATH), 1U);
    EXPECT_EQ(virtualBus.OpenHandles(), 1U);
    EXPECT_EQ(probe.State().timesEnabled, 0);
    EXPECT_EQ(probe.State().deviceVersion, "");

    kestrel->Unplug();
    ASSERT_TRUE(WaitForView(ShowsNoDevice));
    EXPECT_EQ(probe.State().timesEnabled, 0);
    EXPECT_EQ(virtualBus.OpenHandles(), 0U);
}

struct ReleaseCase {
    std::uint16_t release;
    const char* text;
};

void PrintTo(const ReleaseCase& c, std::ostream* out)
{
    *out << c.text;
}

class ReleaseTextTest : public MonitorFixture, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseTextTest, DeviceReleaseIsShownAsItsVersionText)
{
    kestrel->SetRelease(GetParam().release);
    StartMonitor();
    ASSERT_TRUE(WaitForArrival());
    EXPECT_EQ(probe.State().deviceVersion, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Releases, ReleaseTextTest,
                         ::testing::Values(ReleaseCase{0x0125, "V1.25"}, ReleaseCase{0x012A, "V1.2A"},
                                           ReleaseCase{0xFFFF, "V0.00"}),
                         [](const ::testing::TestParamInfo<ReleaseCase>& param) {
                             char name[16];
                             std::snprintf(name, sizeof name, "Release%04X", param.param.release);
                             return std::string(name);
                         });

TEST_F(DeviceMonitorTest, UnplugClearsTheWindowAndSearchingResumes)
{
    StartMonitor();
    ASSERT_TRUE(WaitForArrival());
    probe.SetProgressPos(57);  // as an earlier update left it

    kestrel->Unplug();
    ASSERT_TRUE(WaitForView(ShowsNoDevice));
    EXPECT_EQ(virtualBus.OpenHandles(), 0U);

    kestrel->Plug();
    ASSERT_TRUE(WaitForArrival());
    EXPECT_EQ(virtualBus.OpenCount(KESTREL_PATH), 2U);
}

TEST_F(DeviceMonitorTest, NoKeepAliveIsWrittenWhileBusy)
{
    StartMonitor();
    ASSERT_TRUE(WaitForArrival());
    ASSERT_TRUE(WaitForKeepAlives(1));

    monitor->SetBusy(true);
    // Taking the link waits out a keep-alive that passed the busy test just
    // before the flag was set; none may start after it.
    {
        const CDeviceLink::CSession settle = link.Acquire();
    }
    const std::size_t before = kestrel->State().keepAlives;
    const std::size_t operationsBefore = bus.Operations().size();
    // Nothing to wait for when nothing may happen: the monitor is given
    // twenty keep-alive periods to get it wrong, and the first operation it
    // starts on the bus ends the wait.
    EXPECT_FALSE(
        probe.WaitUntil([&](const ViewState&) { return bus.Operations().size() != operationsBefore; },
                        20 * SHORT_TIMINGS.keepAliveInterval));
    EXPECT_EQ(kestrel->State().keepAlives, before);
    EXPECT_EQ(virtualBus.OpenHandles(), 1U);

    monitor->SetBusy(false);
    EXPECT_TRUE(WaitForKeepAlives(before + 2));
    EXPECT_TRUE(probe.State().bUpdateEnabled);
}

struct StopCase {
    const char* name;
    bool bDevicePresent;
    MonitorTimings timings;
};

void PrintTo(const StopCase& c, std::ostream* out)
{
    *out << c.name;
}

class StopTest : public MonitorFixture, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, StoppingWakesTheMonitorFromItsSleep)
{
    if (!GetParam().bDevicePresent) {
        kestrel->Unplug();
    }
    StartMonitor(GetParam().timings);
    if (GetParam().bDevicePresent) {
        // Right after showing the device the monitor goes to its hour-long
        // keep-alive sleep.
        ASSERT_TRUE(WaitForArrival());
    }
    ASSERT_TRUE(monitor->IsRunning());

    const auto start = std::chrono::steady_clock::now();
    monitor->Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(monitor->IsRunning());
    // Far below the hour it would otherwise take.
    EXPECT_LT(took, 5s);

    monitor->Stop();  // a second stop is harmless
    EXPECT_FALSE(monitor->IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Sleeps, StopTest,
                         ::testing::Values(StopCase{"Searching", false, {1h, 1h}},
                                           StopCase{"Holding", true, {10ms, 1h}}),
                         [](const ::testing::TestParamInfo<StopCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(DeviceMonitorTest, DestroyingARunningMonitorStopsIt)
{
    kestrel->Unplug();
    StartMonitor({1h, 1h});
    const auto start = std::chrono::steady_clock::now();
    monitor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(DeviceMonitorTest, NotRunningBeforeStart)
{
    CDeviceMonitor idle(link, probe, SHORT_TIMINGS);
    EXPECT_FALSE(idle.IsRunning());
    idle.Stop();
    EXPECT_FALSE(idle.IsRunning());
}

// A Kestrel slow to answer its first read-version is shown as unknown, then
// named at a later search on the handle it was found with: no replug.
TEST_F(DeviceMonitorTest, KestrelWhoseFirstAnswerIsLateIsNamedOnceItAnswers)
{
    kestrel->SetRelease(0x0125);
    // Past the link's read bound (500 ms), within the next identification's,
    // on the device's own clock: exactly so, however late the monitor's
    // thread gets to its reads.
    kestrel->UseTestClock();
    kestrel->DelayAnswer(0, 800ms);
    StartMonitor();
    ASSERT_TRUE(WaitForArrival());

    const ViewState shown = probe.State();
    EXPECT_EQ(shown.previousDevice, "Unknown device !");
    EXPECT_EQ(shown.device, "Kestrel Update");
    EXPECT_EQ(shown.deviceVersion, "V1.25");
    EXPECT_EQ(shown.timesEnabled, 1);
    EXPECT_EQ(virtualBus.OpenCount(KESTREL_PATH), 1U);
    EXPECT_EQ(virtualBus.OpenHandles(), 1U);
}

using TimePoint = std::chrono::steady_clock::time_point;

// Each at least `interval` after the one before: a lower bound, which no load
// on the machine can break. The deadline of the wait that collected them
// bounds the interval from above.
void ExpectSpacedBy(const std::vector<TimePoint>& times, std::chrono::milliseconds interval)
{
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], interval) << "between " << i - 1 << " and " << i;
    }
}

// At the real timings with nothing plugged in: a search every second, the
// first a second after the start, and nothing else on the bus.
TEST_F(DeviceMonitorTest, SearchCadenceAtRealTimings)
{
    kestrel->Unplug();
    const TimePoint start = std::chrono::steady_clock::now();
    StartMonitor(MonitorTimings{});
    ASSERT_TRUE(WaitForView([&](const ViewState&) { return bus.Count(BusOperation::Kind::Enumerate) >= 2; }));
    monitor->Stop();

    std::vector<TimePoint> times{start};
    for (const BusOperation& operation : bus.Operations()) {
        EXPECT_EQ(operation.kind, BusOperation::Kind::Enumerate);
        times.push_back(operation.startedAt);
    }
    ExpectSpacedBy(times, 1000ms);
}

// At the real timings with the device held: after its identification, a
// keep-alive every 200 ms and nothing else, no search in between.
TEST_F(DeviceMonitorTest, KeepAliveCadenceAtRealTimings)
{
    constexpr std::size_t KEEP_ALIVES = 5;
    StartMonitor(MonitorTimings{});
    ASSERT_TRUE(WaitForArrival());
    ASSERT_TRUE(WaitForKeepAlives(KEEP_ALIVES));
    monitor->Stop();

    const std::vector<BusOperation> log = bus.Operations();
    const auto opened = std::ranges::find(log, BusOperation::Kind::Open, &BusOperation::kind);
    ASSERT_NE(opened, log.end());
    std::vector<std::optional<Command>> commands;
    std::vector<TimePoint> times;
    for (auto operation = std::next(opened); operation != log.end(); ++operation) {
        EXPECT_EQ(operation->kind, BusOperation::Kind::Write)
            << "operation " << commands.size() << " after the open";
        commands.push_back(ParseFrame(operation->report));
        times.push_back(operation->startedAt);
    }
    ASSERT_GE(commands.size(), KEEP_ALIVES + 1);
    EXPECT_EQ(commands.front(), CMD_READ_VERSION);
    EXPECT_EQ(std::ranges::count(commands, std::optional<Command>(CMD_KEEP_ALIVE)),
              static_cast<std::ptrdiff_t>(commands.size() - 1));
    ExpectSpacedBy(times, 200ms);
}

}  // namespace
}  // namespace kestrel
