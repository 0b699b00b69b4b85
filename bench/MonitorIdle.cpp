// Idle cost of the monitor at its real timings: the process's CPU time while
// the main thread sleeps is the monitor thread's, scaled to a minute.

#include "BenchSetup.h"
#include "FakeMonitorView.h"
#include "Figures.h"

#include "device/hidapi/HidapiBus.h"
#include "frontend/DeviceMonitor.h"

#include <cstdio>
#include <thread>

namespace kestrel::bench {
namespace {

// An idle program should not show up at all: under 0.1% of one core.
constexpr double IDLE_GOAL_MS_PER_MINUTE = 60.0;
constexpr auto IDENTIFY_DEADLINE = std::chrono::seconds(10);

// With `device` given, the device must be identified first and its
// keep-alives are counted.
void MeasureOne(const std::string& label, IHidBus& bus, const CVirtualKestrel* device, double seconds)
{
    CDeviceLink link(bus);
    test::CFakeMonitorView view;
    CDeviceMonitor monitor(link, view);
    monitor.Start();
    if (device != nullptr &&
        !view.WaitUntil([](const test::ViewState& shown) { return shown.bUpdateEnabled; },
                        IDENTIFY_DEADLINE)) {
        monitor.Stop();
        PrintFigure(label, "FAILED: the device was not identified", "");
        return;
    }
    const std::size_t keepAlivesBefore = device != nullptr ? device->State().keepAlives : 0;
    const double before = ProcessCpuMs();
    // The measuring window itself, not a synchronisation.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double spent = ProcessCpuMs() - before;
    const std::size_t keepAlives = device != nullptr ? device->State().keepAlives - keepAlivesBefore : 0;
    monitor.Stop();

    const double perMinute = spent * 60.0 / seconds;
    const std::string counted = device != nullptr ? ", " + std::to_string(keepAlives) + " keep-alives" : "";
    char value[128];
    std::snprintf(value, sizeof value, "%.2f ms CPU per minute (%.3f ms over %.0f s%s)%s", perMinute, spent,
                  seconds, counted.c_str(), perMinute < IDLE_GOAL_MS_PER_MINUTE ? "" : " -- ABOVE GOAL");
    char goal[64];
    std::snprintf(goal, sizeof goal, "< %.0f ms per minute, 0.1%% of one core", IDLE_GOAL_MS_PER_MINUTE);
    PrintFigure(label, value, goal);
}

}  // namespace

void MeasureMonitorIdle(double seconds)
{
    {
        CVirtualDeviceSetup setup;
        MeasureOne("monitor idle, device held (keep-alive every 200 ms, virtual Kestrel)", setup.bus,
                   setup.device.get(), seconds);
    }
    {
        CVirtualHidBus empty;
        MeasureOne("monitor idle, no device (search every 1000 ms, virtual bus)", empty, nullptr, seconds);
    }
    {
        CHidapiBus hidapi;
        MeasureOne("monitor idle, no device (search every 1000 ms, hidapi over hidraw)", hidapi, nullptr,
                   seconds);
    }
}

}  // namespace kestrel::bench
