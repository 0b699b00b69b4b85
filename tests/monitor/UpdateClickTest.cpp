#include "MonitorFixture.h"

#include "monitor/UpdateClick.h"

#include <future>
#include <ostream>
#include <thread>

namespace kestrel {
namespace {

using UpdateClickTest = MonitorFixture;

TEST_F(UpdateClickTest, FoundDeviceIsUpdatedOnAFreshHandleWhileTheMonitorStandsAside)
{
    StartMonitor();
    ASSERT_TRUE(WaitForArrival());

    bool bRan = false;
    bool bBusyDuring = false;
    bool bHeldDuring = false;
    const bool bFound = HandleUpdateClick(link, *monitor, [&](CDeviceLink::CSession& session) {
        bRan = true;
        bBusyDuring = monitor->IsBusy();
        bHeldDuring = session.IsDeviceHeld();
    });

    EXPECT_TRUE(bFound);
    EXPECT_TRUE(bRan);
    EXPECT_TRUE(bBusyDuring);
    EXPECT_TRUE(bHeldDuring);
    EXPECT_FALSE(monitor->IsBusy());
    EXPECT_EQ(virtualBus.OpenCount(KESTREL_PATH), 2U);
    EXPECT_EQ(virtualBus.OpenHandles(), 1U);

    // The monitor resumes on the new handle.
    const std::size_t before = kestrel->KeepAlives();
    EXPECT_TRUE(WaitForKeepAlives(before + 2));
}

TEST_F(UpdateClickTest, DeviceGoneShowsTheLossAndTheMonitorSearchesAgain)
{
    StartMonitor();
    ASSERT_TRUE(WaitForArrival());
    probe.SetProgressPos(57);
    // The held handle keeps working, but the device can no longer be found
    // afresh: only the click's own discovery sees it gone.
    virtualBus.SetOpenable(KESTREL_PATH, false);

    bool bRan = false;
    const bool bFound = HandleUpdateClick(link, *monitor, [&](CDeviceLink::CSession&) { bRan = true; });

    EXPECT_FALSE(bFound);
    EXPECT_FALSE(bRan);
    EXPECT_FALSE(monitor->IsBusy());
    EXPECT_TRUE(ShowsNoDevice(probe.State()));
    EXPECT_EQ(virtualBus.OpenHandles(), 0U);

    virtualBus.SetOpenable(KESTREL_PATH, true);
    EXPECT_TRUE(WaitForArrival());
    EXPECT_EQ(virtualBus.OpenCount(KESTREL_PATH), 2U);
}

struct InFlightCase {
    const char* name;
    bool bDeviceHeld;  // a keep-alive is in flight; otherwise a discovery
};

void PrintTo(const InFlightCase& c, std::ostream* out)
{
    *out << c.name;
}

class InFlightTest : public UpdateClickTest, public ::testing::WithParamInterface<InFlightCase> {};

// The monitor is inside the bus when Update is clicked: the click's
// discovery and update wait until the monitor has finished, even with no
// stand-aside wait at all.
TEST_P(InFlightTest, ClickWaitsForTheMonitorsOperationInFlight)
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
        kestrel->Plug();  // so that the click has something to update
    }

    std::atomic<bool> bUpdateRan{false};
    auto click = std::async(std::launch::async, [&] {
        return HandleUpdateClick(
            link, *monitor,
            [&](CDeviceLink::CSession& session) {
                bUpdateRan = true;
                EXPECT_TRUE(session.Send(CMD_READ_VERSION));
                EXPECT_TRUE(session.Receive());
            },
            0ms);
    });
    // Nothing to wait for when nothing may happen: give a click that could
    // get past the monitor time to do so.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(bUpdateRan);
    EXPECT_EQ(bus.MostConcurrent(), 1);

    bus.Release();
    EXPECT_TRUE(click.get());
    EXPECT_TRUE(bUpdateRan);
    EXPECT_EQ(bus.MostConcurrent(), 1);
}

INSTANTIATE_TEST_SUITE_P(MonitorInTheBus, InFlightTest,
                         ::testing::Values(InFlightCase{"KeepAlive", true}, InFlightCase{"Discovery", false}),
                         [](const ::testing::TestParamInfo<InFlightCase>& param) {
                             return std::string(param.param.name);
                         });

// The monitor keeps alive and discovers without pause, every report taking
// half a millisecond, while update clicks come with no stand-aside wait at
// all, every other one while the device is away. Mostly food for the thread
// sanitizer: every use of the handle and buffers must be ordered by the lock.
TEST_F(UpdateClickTest, MonitorAndUpdateNeverUseTheLinkAtTheSameTime)
{
    kestrel->SetPacing(500us, 0us);
    StartMonitor({0ms, 0ms});
    ASSERT_TRUE(WaitForArrival());

    constexpr int EXCHANGES = 10;
    for (int click = 0; click < 6; ++click) {
        const bool bPresent = click % 2 == 0;
        if (bPresent) {
            kestrel->Plug();
        } else {
            kestrel->Unplug();
        }
        std::size_t keepAlivesDuring = 0;
        const bool bFound = HandleUpdateClick(
            link, *monitor,
            [&](CDeviceLink::CSession& session) {
                const std::size_t before = kestrel->KeepAlives();
                for (int i = 0; i < EXCHANGES; ++i) {
                    ASSERT_TRUE(session.Send(CMD_READ_VERSION));
                    ASSERT_TRUE(session.Receive());
                }
                keepAlivesDuring = kestrel->KeepAlives() - before;
            },
            0ms);
        EXPECT_EQ(bFound, bPresent) << "click " << click;
        EXPECT_EQ(keepAlivesDuring, 0U) << "click " << click;
        if (bPresent) {
            // Let the monitor take up its keep-alives before the next click.
            ASSERT_TRUE(WaitForKeepAlives(kestrel->KeepAlives() + 3));
        }
    }
    EXPECT_EQ(bus.MostConcurrent(), 1);
    EXPECT_EQ(kestrel->ProtocolErrors(), 0U);
}

}  // namespace
}  // namespace kestrel
