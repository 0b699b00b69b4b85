#pragma once
// What the benchmarks share: a virtual Kestrel on a virtual bus, the goals,
// and a few helpers.

#include "Latencies.h"

#include "device/DeviceLink.h"
#include "device/virtual/VirtualHidBus.h"
#include "device/virtual/VirtualKestrel.h"

#include <memory>
#include <streambuf>
#include <vector>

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

using test::Median;

// A terminal that shows nothing: the command line's board formats and
// writes every line or bar into it.
class CDiscardBuffer final : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char_type* /*text*/, std::streamsize count) override { return count; }
};

void RegisterUpdateBenchmarks();
// The command line: update --all with one and with four paced Kestrels.
void RegisterCliBenchmarks();
void PrintCliFigures();
// watch: from a board plugged in to its update's start, swapped for another
// at the same node and plugged into a free port.
void RegisterWatchBenchmarks();
void PrintWatchFigures();
void MeasureMonitorIdle(double seconds);
// The history store at a million records: recording one attempt; and the
// forwarding of a backlog.
void RegisterRecordBenchmarks();
void PrintRecordFigures();
// The command line as whole processes against a history of a million
// records: an update with and without it, history by serial number, the
// summary, and all of it.
void MeasureProcesses();

// Only with the window.
void StartDialogBenchmarks();  // creates the application object
void RegisterDialogBenchmarks();
void FinishDialogBenchmarks();
void MeasureStartup(int launches);

}  // namespace kestrel::bench
