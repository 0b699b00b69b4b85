// The command line updating several Kestrels at once.
//
// Wall time: `update --all` with four simulated Kestrels paced like
// full-speed devices against one. Host CPU per device, progress bars drawn
// (as on a terminal, into a stream that discards them): at wire pace the
// process's CPU time also holds the virtual devices' pacing (timed waits for
// every report), so the same paced devices are also updated by the core
// alone on four threads; what the command line adds is the difference.
// The host's own work is the same update against devices that answer at
// once. The figure is that work plus what the command line adds at wire
// pace.

#include "BenchSetup.h"
#include "Figures.h"

#include "RecordingObserver.h"

#include "TempFolder.h"

#include "cli/AttemptLog.h"
#include "cli/Commands.h"
#include "cli/ExitCodes.h"
#include "device/virtual/SimulatedBus.h"
#include "update/UpdateRun.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <thread>
#include <vector>

namespace kestrel::bench {
namespace {

// Devices updated side by side must not wait for each other.
constexpr double PARALLEL_GOAL_RATIO = 1.15;
constexpr int PACED_REPETITIONS = 5;
constexpr int UNPACED_REPETITIONS = 15;
constexpr unsigned DEVICES = 4;

struct Runs {
    std::vector<double> wallMs;
    std::vector<double> cpuMsPerDevice;
    std::size_t redraws = 0;
    bool failed = false;
};

enum class Kind : unsigned char { CliPaced, CliPacedRecorded, CorePaced, CliUnpaced };

// Recording may cost one board at most this share of its wall time.
constexpr double RECORDING_GOAL_PERCENT = 2.0;

Runs& RunsOf(Kind kind, unsigned devices)
{
    static std::map<std::pair<Kind, unsigned>, Runs> runs;
    return runs[{kind, devices}];
}

// Times `run` (which returns whether every device succeeded) and keeps the
// figures of `runs`.
template <typename Run> void Measure(benchmark::State& state, Runs& runs, unsigned devices, Run run)
{
    const double cpuBefore = ProcessCpuMs();
    const auto start = std::chrono::steady_clock::now();
    const bool succeeded = run();
    const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - start;
    const double cpu = ProcessCpuMs() - cpuBefore;
    if (!succeeded) {
        runs.failed = true;
        state.SkipWithError("an update did not succeed");
        return;
    }
    state.SetIterationTime(wall.count() / 1e3);
    runs.wallMs.push_back(wall.count());
    runs.cpuMsPerDevice.push_back(cpu / devices);
}

// `update --all` on `bus` through the command line, bars drawn; each attempt
// recorded in `attempts` unless it is null (--no-record).
bool UpdateAll(IHidBus& bus, Runs& runs, cli::CAttemptLog* attempts = nullptr)
{
    CDiscardBuffer discard;
    std::ostream terminal(&discard);
    cli::CProgressDisplay display(terminal, cli::CProgressDisplay::Mode::Bars);
    cli::CStopSignal stop;
    cli::CliContext context{bus, EmbeddedFirmware(), terminal, display, stop};
    context.attempts = attempts;
    cli::CliOptions options;
    options.command = cli::Command::Update;
    options.all = true;
    const bool succeeded = cli::RunUpdate(context, options) == cli::EXIT_OK;
    runs.redraws += display.Redraws();
    return succeeded;
}

void BM_CliUpdateAllPaced(benchmark::State& state)
{
    const auto devices = static_cast<unsigned>(state.range(0));
    Runs& runs = RunsOf(Kind::CliPaced, devices);
    for (auto _ : state) {
        CSimulatedBus simulated(devices, EmbeddedFirmware().release);
        simulated.PlugAll();
        Measure(state, runs, devices, [&] { return UpdateAll(simulated.Bus(), runs); });
    }
}

// One paced board, its attempt recorded in a history store of its own, as a
// station does by default.
void BM_CliUpdateRecordedPaced(benchmark::State& state)
{
    Runs& runs = RunsOf(Kind::CliPacedRecorded, 1);
    const test::CTempFolder folder;
    auto opened = CRecordStore::Open(folder.Path() / "history.sqlite3");
    if (!opened.Ok()) {
        state.SkipWithError(opened.error.c_str());
        return;
    }
    cli::CAttemptLog attempts(*opened.value, "bench", EmbeddedFirmware().release);
    for (auto _ : state) {
        CSimulatedBus simulated(1, EmbeddedFirmware().release);
        simulated.PlugAll();
        Measure(state, runs, 1, [&] { return UpdateAll(simulated.Bus(), runs, &attempts); });
    }
}

// The same paced devices, each updated by the core on a thread of its own.
void BM_CoreUpdatePaced(benchmark::State& state)
{
    const auto devices = static_cast<unsigned>(state.range(0));
    Runs& runs = RunsOf(Kind::CorePaced, devices);
    for (auto _ : state) {
        CSimulatedBus simulated(devices, EmbeddedFirmware().release);
        simulated.PlugAll();
        Measure(state, runs, devices, [&] {
            // One flag per device, each written by its own thread only.
            std::vector<unsigned char> succeeded(devices, 0);
            {
                std::vector<std::jthread> threads;
                for (unsigned i = 0; i < devices; ++i) {
                    threads.emplace_back([&, i] {
                        CDeviceLink link(simulated.Bus());
                        test::CRecordingObserver observer;
                        UpdateRequest request;
                        request.devicePath = CSimulatedBus::DevicePath(i);
                        const UpdateResult result = RunUpdate(link, EmbeddedFirmware(), request, observer,
                                                              {nullptr, std::chrono::milliseconds{0}});
                        succeeded[i] = result.Succeeded() ? 1 : 0;
                    });
                }
            }
            return std::all_of(succeeded.begin(), succeeded.end(), [](unsigned char ok) { return ok != 0; });
        });
    }
}

void BM_CliUpdateAllUnpaced(benchmark::State& state)
{
    const auto devices = static_cast<unsigned>(state.range(0));
    Runs& runs = RunsOf(Kind::CliUnpaced, devices);
    for (auto _ : state) {
        CVirtualHidBus bus;
        for (unsigned i = 0; i < devices; ++i) {
            auto device = std::make_shared<CVirtualKestrel>();
            device->SetRelease(SIMULATED_RELEASE);
            device->SetReleaseAfterUpdate(EmbeddedFirmware().release);
            bus.Add(CSimulatedBus::DevicePath(i), device);
        }
        Measure(state, runs, devices, [&] { return UpdateAll(bus, runs); });
    }
}

benchmark::internal::Benchmark* Configure(benchmark::internal::Benchmark* benchmark, int repetitions)
{
    return benchmark->Iterations(1)->Repetitions(repetitions)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

void RegisterCliBenchmarks()
{
    Configure(benchmark::RegisterBenchmark("BM_CliUpdateAllPaced", BM_CliUpdateAllPaced), PACED_REPETITIONS)
        ->Arg(1)
        ->Arg(DEVICES);
    Configure(benchmark::RegisterBenchmark("BM_CliUpdateRecordedPaced", BM_CliUpdateRecordedPaced),
              PACED_REPETITIONS);
    Configure(benchmark::RegisterBenchmark("BM_CliCoreUpdatePaced", BM_CoreUpdatePaced), PACED_REPETITIONS)
        ->Arg(DEVICES);
    Configure(benchmark::RegisterBenchmark("BM_CliUpdateAllUnpaced", BM_CliUpdateAllUnpaced),
              UNPACED_REPETITIONS)
        ->Arg(DEVICES);
}

void PrintCliFigures()
{
    const Runs& one = RunsOf(Kind::CliPaced, 1);
    const Runs& four = RunsOf(Kind::CliPaced, DEVICES);
    const Runs& core = RunsOf(Kind::CorePaced, DEVICES);
    const Runs& unpaced = RunsOf(Kind::CliUnpaced, DEVICES);
    char value[256];
    char goal[64];
    if (!one.wallMs.empty() && !four.wallMs.empty()) {
        const double ratio = Median(four.wallMs) / Median(one.wallMs);
        std::snprintf(value, sizeof value, "%.3fx (median %.0f ms for 4, %.0f ms for 1; %zu runs each)%s",
                      ratio, Median(four.wallMs), Median(one.wallMs), four.wallMs.size(),
                      ratio <= PARALLEL_GOAL_RATIO ? "" : " -- ABOVE GOAL");
        std::snprintf(goal, sizeof goal, "<= %.2fx", PARALLEL_GOAL_RATIO);
        PrintFigure("update --all, 4 paced virtual Kestrels against 1 (wall time)", value, goal);
    } else if (one.failed || four.failed) {
        PrintFigure("update --all, 4 paced virtual Kestrels against 1", "FAILED: an update did not succeed",
                    "");
    }
    const Runs& recorded = RunsOf(Kind::CliPacedRecorded, 1);
    if (!one.wallMs.empty() && !recorded.wallMs.empty()) {
        const double percent = (Median(recorded.wallMs) / Median(one.wallMs) - 1.0) * 100.0;
        std::snprintf(value, sizeof value, "%+.2f%% (median %.0f ms recorded, %.0f ms not; %zu runs each)%s",
                      percent, Median(recorded.wallMs), Median(one.wallMs), recorded.wallMs.size(),
                      percent < RECORDING_GOAL_PERCENT ? "" : " -- ABOVE GOAL");
        std::snprintf(goal, sizeof goal, "< %.0f%%", RECORDING_GOAL_PERCENT);
        PrintFigure("update of one paced virtual Kestrel, recorded against --no-record (wall time)", value,
                    goal);
    } else if (recorded.failed) {
        PrintFigure("update of one paced virtual Kestrel, recorded", "FAILED: an update did not succeed", "");
    }
    if (!four.cpuMsPerDevice.empty() && !core.cpuMsPerDevice.empty() && !unpaced.cpuMsPerDevice.empty()) {
        const double added = std::max(0.0, Median(four.cpuMsPerDevice) - Median(core.cpuMsPerDevice));
        const double host = Median(unpaced.cpuMsPerDevice);
        const double figure = host + added;
        std::snprintf(
            value, sizeof value,
            "%.2f ms per device: the update's host work %.2f ms (unpaced) + the command line's share at "
            "wire pace %.2f ms (%.2f ms through it, %.2f ms by the core alone, 4 paced devices; "
            "%zu bar redraws per run)%s",
            figure, host, added, Median(four.cpuMsPerDevice), Median(core.cpuMsPerDevice),
            four.redraws / four.wallMs.size(), figure < UPDATE_GOAL_MS ? "" : " -- ABOVE GOAL");
        std::snprintf(goal, sizeof goal, "< %.0f ms", UPDATE_GOAL_MS);
        PrintFigure("update --all through the command line, host CPU per device, progress bars drawn", value,
                    goal);
    } else if (four.failed || core.failed || unpaced.failed) {
        PrintFigure("update --all, host CPU per device", "FAILED: an update did not succeed", "");
    }
}

}  // namespace kestrel::bench
