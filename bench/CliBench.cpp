// The command line updating several Kestrels at once: wall time of
// `update --all` with four simulated Kestrels paced like full-speed devices
// against one, and the host CPU each device costs, progress bars included
// (drawn as on a terminal, into a stream that discards them).

#include "BenchSetup.h"
#include "Figures.h"

#include "cli/Commands.h"
#include "cli/ExitCodes.h"
#include "device/virtual/SimulatedBus.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <streambuf>
#include <vector>

namespace kestrel::bench {
namespace {

// Devices updated side by side must not wait for each other.
constexpr double PARALLEL_GOAL_RATIO = 1.15;
constexpr int CLI_REPETITIONS = 5;

// A terminal that shows nothing: the board formats and writes every bar.
class CDiscardBuffer final : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char_type* /*text*/, std::streamsize count) override { return count; }
};

struct CliRuns {
    std::vector<double> wallMs;
    std::vector<double> cpuMsPerDevice;
    std::size_t redraws = 0;
    bool failed = false;
};

std::map<unsigned, CliRuns>& Runs()
{
    static std::map<unsigned, CliRuns> runs;
    return runs;
}

double Median(std::vector<double> values)
{
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

void BM_CliUpdateAll(benchmark::State& state)
{
    const auto count = static_cast<unsigned>(state.range(0));
    const FirmwarePackage& package = EmbeddedFirmware();
    CliRuns& runs = Runs()[count];
    for (auto _ : state) {
        CSimulatedBus simulated(count, package.release);
        simulated.PlugAll();
        CDiscardBuffer discard;
        std::ostream terminal(&discard);
        cli::CProgressBoard board(terminal, cli::CProgressBoard::Mode::Bars);
        cli::CStopSignal stop;
        cli::CliContext context{simulated.Bus(), package, terminal, board, stop};
        cli::CliOptions options;
        options.command = cli::Command::Update;
        options.all = true;

        const double cpuBefore = ProcessCpuMs();
        const auto start = std::chrono::steady_clock::now();
        const int exitCode = cli::RunUpdate(context, options);
        const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - start;
        const double cpu = ProcessCpuMs() - cpuBefore;

        if (exitCode != cli::EXIT_OK) {
            runs.failed = true;
            state.SkipWithError("an update did not succeed");
            break;
        }
        state.SetIterationTime(wall.count() / 1e3);
        runs.wallMs.push_back(wall.count());
        runs.cpuMsPerDevice.push_back(cpu / count);
        runs.redraws += board.Redraws();
    }
}

} // namespace

void RegisterCliBenchmarks()
{
    benchmark::RegisterBenchmark("BM_CliUpdateAll", BM_CliUpdateAll)
        ->Arg(1)
        ->Arg(4)
        ->Iterations(1)
        ->Repetitions(CLI_REPETITIONS)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

void PrintCliFigures()
{
    auto& runs = Runs();
    if (!runs.contains(1) || !runs.contains(4)) {
        return; // filtered out
    }
    const CliRuns& one = runs[1];
    const CliRuns& four = runs[4];
    if (one.failed || four.failed || one.wallMs.empty() || four.wallMs.empty()) {
        PrintFigure("update --all, 4 paced Kestrels against 1 (wall time)",
                    "FAILED: an update did not succeed", "");
        return;
    }
    const double ratio = Median(four.wallMs) / Median(one.wallMs);
    char value[160];
    std::snprintf(value, sizeof value, "%.3fx (median %.0f ms for 4, %.0f ms for 1; %zu runs each)%s", ratio,
                  Median(four.wallMs), Median(one.wallMs), four.wallMs.size(),
                  ratio <= PARALLEL_GOAL_RATIO ? "" : " -- ABOVE GOAL");
    char goal[64];
    std::snprintf(goal, sizeof goal, "<= %.2fx", PARALLEL_GOAL_RATIO);
    PrintFigure("update --all, 4 paced virtual Kestrels against 1 (wall time)", value, goal);

    const double cpu = Median(four.cpuMsPerDevice);
    std::snprintf(value, sizeof value,
                  "median %.2f ms per device (4 at once; %.2f ms alone; %zu bar redraws per run)%s", cpu,
                  Median(one.cpuMsPerDevice), four.redraws / four.wallMs.size(),
                  cpu < UPDATE_GOAL_MS ? "" : " -- ABOVE GOAL");
    std::snprintf(goal, sizeof goal, "< %.0f ms", UPDATE_GOAL_MS);
    PrintFigure("update --all through the command line, host CPU per device, progress bars drawn", value,
                goal);
}

} // namespace kestrel::bench
