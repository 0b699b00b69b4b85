#pragma once
// What the benchmarks share: a virtual Kestrel on a virtual bus, and the
// goals.

#include "device/DeviceLink.h"
#include "device/virtual/VirtualHidBus.h"
#include "device/virtual/VirtualKestrel.h"

#include <memory>

namespace kestrel::bench {

// A full update is 1,919 USB transactions, 1.9 s of wire time on a
// full-speed device polled every millisecond; the host's own share must stay
// under 1% of that.
inline constexpr double UPDATE_GOAL_MS = 19.0;

// One unpaced virtual Kestrel that needs an update (an older release),
// reporting the embedded release once updated as a real one would.
struct CVirtualDeviceSetup {
    CVirtualDeviceSetup();

    std::shared_ptr<CVirtualKestrel> device = std::make_shared<CVirtualKestrel>();
    CVirtualHidBus bus;
    CDeviceLink link{bus};
};

// CPU time of the whole process (all threads) so far.
double ProcessCpuMs();

void RegisterUpdateBenchmarks();
// The command line: update --all with one and with four paced Kestrels.
void RegisterCliBenchmarks();
void PrintCliFigures();
void MeasureMonitorIdle(double seconds);

// Only with the window.
void StartDialogBenchmarks();  // creates the application object
void RegisterDialogBenchmarks();
void FinishDialogBenchmarks();
void MeasureStartup(int launches);

}  // namespace kestrel::bench
