/*
 * Runs the device monitor against a virtual Kestrel and checks what it stores in the device
 * globals, what it shows in the view and when it writes keep-alives. Identification is called
 * directly, on a monitor that was never started. The other tests, apart from the one on the state
 * before a start, start the monitor and then change the board or the busy flag. They wait on the
 * view probe or on the board's keep-alive count, and sleep for a fixed time where the point is
 * that nothing happens or how often something does.
 */
#include "MonitorFixture.h"

#include "device/DeviceGlobals.h"
#include "device/KestrelIds.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>

namespace kestrel {
namespace {

// Stands for "identification left the globals alone".
constexpr unsigned UNTOUCHED = 0xDEAD;

// One way the board may answer, and what must follow. Storing and accepting are judged apart:
// another product's code and release reach the globals although the board is refused.
struct IdentifyCase {
    const char* name;
    std::function<void(CVirtualKestrel&)> prepare;
    bool bIsKestrel;
    unsigned productCode;  // UNTOUCHED: not stored
    unsigned release;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages, not
// the bytes of the struct.
void PrintTo(const IdentifyCase& c, std::ostream* out)
{
    *out << c.name;
}

class IdentifyDeviceTest : public MonitorFixture, public ::testing::WithParamInterface<IdentifyCase> {};

TEST_P(IdentifyDeviceTest, StoresWhatTheDeviceAnsweredAndAcceptsOnlyTheKestrel)
{
    const IdentifyCase& c = GetParam();
    c.prepare(*kestrel);
    // The globals outlive a test, so both are set again for each case; a value left by an earlier
    // case could otherwise pass for this one's answer.
    g_deviceProductCode = UNTOUCHED;
    g_deviceRelease = UNTOUCHED;
    // Never started, so identification runs on the test's own thread, in the session the test
    // holds.
    CDeviceMonitor idle(link, probe, SHORT_TIMINGS);

    CDeviceLink::CSession session = link.Acquire();
    ASSERT_TRUE(session.FindDevice());
    EXPECT_EQ(idle.IdentifyDevice(session), c.bIsKestrel);
    EXPECT_EQ(g_deviceProductCode.load(), c.productCode);
    EXPECT_EQ(g_deviceRelease.load(), c.release);
}

// A release of 0xFFFF is stored as 0 and the board is still accepted. In the last three cases the
// exchange itself fails, so both globals must keep the marker.
INSTANTIATE_TEST_SUITE_P(
    Answers, IdentifyDeviceTest,
    ::testing::Values(
        IdentifyCase{"Kestrel", [](CVirtualKestrel& k) { k.SetRelease(0x0130); }, true, 0x009B, 0x0130},
        IdentifyCase{"OtherProductIsStoredButRefused",
                     [](CVirtualKestrel& k) {
                         k.SetProductCode(0x0042);
                         k.SetRelease(0x0101);
                     },
                     false, 0x0042, 0x0101},
        IdentifyCase{"NoReleaseIsStoredAsZero", [](CVirtualKestrel& k) { k.SetRelease(0xFFFF); }, true,
                     0x009B, 0},
        IdentifyCase{"WriteFails", [](CVirtualKestrel& k) { k.FailWriteAt(0); }, false, UNTOUCHED, UNTOUCHED},
        IdentifyCase{"ReadFails", [](CVirtualKestrel& k) { k.FailReadAt(0); }, false, UNTOUCHED, UNTOUCHED},
        IdentifyCase{"NoAnswerWithinTheReadBound", [](CVirtualKestrel& k) { k.StopAnsweringAt(0); }, false,
                     UNTOUCHED, UNTOUCHED}),
    [](const ::testing::TestParamInfo<IdentifyCase>& param) { return std::string(param.param.name); });

using DeviceMonitorTest = MonitorFixture;

TEST_F(DeviceMonitorTest, ArrivalShowsNameAndReleaseAndEnablesUpdate)
{
    // Pulled before the start, so that the arrival comes from the plugging below and the monitor
    // is seen running without a board.
    kestrel->Unplug();
    kestrel->SetRelease(0x0120);
    StartMonitor();
    EXPECT_TRUE(monitor->IsRunning());

    kestrel->Plug();
    ASSERT_TRUE(WaitForArrival());
    const ViewState shown = probe.State();
    EXPECT_EQ(shown.device, "Kestrel Update");
    // The high byte stands before the point and the low byte after it: 0x0120 gives 1 and 20.
    EXPECT_EQ(shown.deviceVersion, "V1.20");
    EXPECT_EQ(g_deviceProductCode.load(), DEVICE_PRODUCT_CODE);
    EXPECT_EQ(virtualBus.OpenHandles(), 1U);
}

TEST_F(DeviceMonitorTest, UnknownProductIsNamedAsSuchKeptAndKeptAlive)
{
    kestrel->SetProductCode(0x0042);
    StartMonitor();
    ASSERT_TRUE(WaitForView([](const ViewState& s) { return s.device == "Unknown device !"; }));
    // Keep-alives after the name is shown prove that the unknown board stays held, not dropped
    // once refused.
    ASSERT_TRUE(WaitForKeepAlives(3));

    // Held on the one handle it was found with, never offered for update.
    EXPECT_EQ(virtualBus.OpenCount(KESTREL_PATH), 1U);
    EXPECT_EQ(virtualBus.OpenHandles(), 1U);
    EXPECT_EQ(probe.State().timesEnabled, 0);
    EXPECT_EQ(probe.State().deviceVersion, "");

    kestrel->Unplug();
    ASSERT_TRUE(WaitForView(ShowsNoDevice));
    EXPECT_EQ(probe.State().timesEnabled, 0);
    // Nothing is waited for in between, so the handle must already be closed when the view shows
    // no device.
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

// The digits stay hexadecimal, so 0x012A reads V1.2A. 0xFFFF is stored as 0 and therefore reads
// V0.00.
INSTANTIATE_TEST_SUITE_P(Releases, ReleaseTextTest,
                         ::testing::Values(ReleaseCase{0x0125, "V1.25"}, ReleaseCase{0x012A, "V1.2A"},
                                           ReleaseCase{0xFFFF, "V0.00"}),
                         [](const ::testing::TestParamInfo<ReleaseCase>& param) {
                             // Test names may not contain the point of the version text, so the
                             // number is used. "Release", four hex digits and the terminator take
                             // 12 of the 16 characters.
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
    // Opens add up over the test: one for the first arrival, one for the second. The old handle is
    // not used again.
    EXPECT_EQ(virtualBus.OpenCount(KESTREL_PATH), 2U);
}

TEST_F(DeviceMonitorTest, NoKeepAliveIsWrittenWhileBusy)
{
    StartMonitor();
    ASSERT_TRUE(WaitForArrival());
    // Shows that keep-alives are flowing first; without it, a count that stands still later would
    // prove nothing.
    ASSERT_TRUE(WaitForKeepAlives(1));

    monitor->SetBusy(true);
    // Taking the link waits out a keep-alive that passed the busy test just
    // before the flag was set; none may start after it.
    {
        const CDeviceLink::CSession settle = link.Acquire();
    }
    // Read after the link was taken and given back, so that a keep-alive already under way is not
    // counted as one written while busy.
    const std::size_t before = kestrel->KeepAlives();
    // Nothing to wait for when nothing may happen: give the monitor twenty
    // keep-alive periods to get it wrong.
    std::this_thread::sleep_for(20 * SHORT_TIMINGS.keepAliveInterval);
    EXPECT_EQ(kestrel->KeepAlives(), before);
    EXPECT_EQ(virtualBus.OpenHandles(), 1U);

    monitor->SetBusy(false);
    EXPECT_TRUE(WaitForKeepAlives(before + 2));
    EXPECT_TRUE(probe.State().bUpdateEnabled);
}

// Whether a board is plugged in decides which of the monitor's two sleeps the stop has to
// interrupt.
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
    // Checked straight after the stop returns, so the monitor must have ended by then, not merely
    // been told to.
    EXPECT_FALSE(monitor->IsRunning());
    // Far below the hour it would otherwise take.
    EXPECT_LT(took, 5s);

    monitor->Stop();  // a second stop is harmless
    EXPECT_FALSE(monitor->IsRunning());
}

// Searching sleeps an hour between searches with no board present. Holding has a short search
// interval and an hour between keep-alives.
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
    // Destroyed without a stop beforehand: a destructor that waited for the thread but did not
    // wake it would sit out the hour.
    monitor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(DeviceMonitorTest, NotRunningBeforeStart)
{
    CDeviceMonitor idle(link, probe, SHORT_TIMINGS);
    EXPECT_FALSE(idle.IsRunning());
    // Stopping a monitor that was never started must return and change nothing.
    idle.Stop();
    EXPECT_FALSE(idle.IsRunning());
}

// At the real timings: a keep-alive every 200 ms, so about five in a second.
TEST_F(DeviceMonitorTest, KeepAliveCadenceAtRealTimings)
{
    StartMonitor(MonitorTimings{});
    ASSERT_TRUE(WaitForArrival());
    const std::size_t before = kestrel->KeepAlives();
    std::this_thread::sleep_for(1s);  // the window being measured
    const std::size_t inOneSecond = kestrel->KeepAlives() - before;
    // Keep-alives at 0, 200 and so on up to 1000 ms make six when both edges fall inside the
    // window; the lower bound leaves room for a slow machine.
    EXPECT_GE(inOneSecond, 3U);
    EXPECT_LE(inOneSecond, 6U);
}

}  // namespace
}  // namespace kestrel
