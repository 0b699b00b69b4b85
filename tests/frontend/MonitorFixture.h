#pragma once
// A running monitor against the virtual Kestrel, and a probe that lets a test
// wait for what it expects instead of sleeping: one condition variable wakes
// on every change the monitor makes to the window and on every operation on
// the bus.

#include "FakeMonitorView.h"
#include "ObservedBus.h"
#include "WaitDeadline.h"

#include "device/DeviceLink.h"
#include "device/virtual/VirtualHidBus.h"
#include "frontend/DeviceMonitor.h"
#include "frontend/WindowTexts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace kestrel {

using namespace std::chrono_literals;

using test::WAIT_DEADLINE;
inline constexpr MonitorTimings SHORT_TIMINGS{20ms, 10ms};
inline constexpr const char* KESTREL_PATH = "/dev/hidraw0";

// The window as the monitor has left it, and the fake window it is shown in.
using test::ViewState;
using CProbe = test::CFakeMonitorView;
using test::BusOperation;

class MonitorFixture : public ::testing::Test {
protected:
    MonitorFixture() { virtualBus.Add(KESTREL_PATH, kestrel); }
    // A failed test must not leave the monitor held inside the bus.
    void TearDown() override { bus.Release(); }

    void StartMonitor(MonitorTimings timings = SHORT_TIMINGS)
    {
        monitor = std::make_unique<CDeviceMonitor>(link, probe, timings);
        monitor->Start();
    }

    bool WaitForView(const auto& pred) { return probe.WaitUntil(pred); }
    bool WaitForKeepAlives(std::size_t count)
    {
        return probe.WaitUntil([&](const ViewState&) { return kestrel->State().keepAlives >= count; });
    }
    bool WaitForArrival()
    {
        return WaitForView(
            [](const ViewState& s) { return s.device == DEVICE_NAME_TEXT && s.bUpdateEnabled; });
    }
    static bool ShowsNoDevice(const ViewState& s)
    {
        return s.device.empty() && s.deviceVersion.empty() && !s.bUpdateEnabled && s.progress == 0;
    }

    std::shared_ptr<CVirtualKestrel> kestrel = std::make_shared<CVirtualKestrel>();
    CProbe probe;
    CVirtualHidBus virtualBus;
    test::CObservedBus bus{virtualBus, [this] { probe.Notify(); }};
    // Short enough that a silent device costs little, long enough for a
    // loaded machine.
    CDeviceLink link{bus, 500ms};
    // Last, so it stops before anything it uses goes away.
    std::unique_ptr<CDeviceMonitor> monitor;
};

}  // namespace kestrel
