// Host-side cost of one complete update: the run's discovery and the whole
// sequence against a virtual Kestrel that answers at once, so
// nothing is timed but the updater (and the model's own bookkeeping, which
// only makes the figure larger).

#include "BenchSetup.h"
#include "Figures.h"

#include "RecordingObserver.h"

#include "update/FirmwarePackage.h"
#include "update/UpdateRun.h"

namespace kestrel::bench {
namespace {

void BM_UpdateHeadless(benchmark::State& state)
{
    CVirtualDeviceSetup setup;
    test::CRecordingObserver observer;
    for (auto _ : state) {
        // No other user of the link, so no stand-aside pause.
        const UpdateResult result = RunUpdate(setup.link, EmbeddedFirmware(), {}, observer);

        state.PauseTiming();
        const bool bSucceeded = result.Succeeded() && observer.Recorded().done == PROGRESS_STEPS;
        observer.Reset();
        setup.device->ClearLog();
        state.ResumeTiming();
        if (!bSucceeded) {
            state.SkipWithError("the update did not succeed");
            break;
        }
    }
}

}  // namespace

void RegisterUpdateBenchmarks()
{
    AddTimedFigure(
        "BM_UpdateHeadless", BM_UpdateHeadless,
        "update, host side (wall time, unpaced virtual Kestrel, progress through an update observer)",
        UPDATE_GOAL_MS)
        ->UseRealTime();
}

}  // namespace kestrel::bench
