// watch on a production line: how long a board plugged in waits for its
// update to start, with the real timings (a search every 500 ms, a
// keep-alive every 200 ms) and virtual Kestrels that answer at once.
//
// A board swapped for another at the same node (pulled and the next plugged
// in with no gap) is found once the old board's next keep-alive has failed
// and the next search has run: at most one keep-alive period, one search
// period and the identification. A board plugged into a free port waits for
// the next search only. Each plug-in is one iteration, timed from the plug
// to the update's start; the median and the worst are the figures. Before
// each plug the operator's hands pause for a time spread evenly over a
// second, so the plug-ins fall at every point of the watcher's cycle of
// searches and keep-alives. The waits are real, so a run takes seconds: a
// handful of plug-ins only.
//
// With the system's device events, a board is searched for at the event,
// a swapped one too (the event first tries the held boards' links). The bench has no kernel or udevd to make
// a node and tell of it (tests/e2e measures that through real USB): the event is given by hand at the plug,
// and the time runs from the plug to the update's first report accepted by the board. That is the watcher's
// and the command's share: its wake-up, the search, the open, the identification and the update's start.

#include "BenchSetup.h"
#include "Figures.h"
#include "Latencies.h"
#include "ManualDeviceEvents.h"
#include "ObservedBus.h"

#include "cli/CliContext.h"
#include "cli/Commands.h"
#include "device/virtual/SimulatedBus.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrel::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int PLUG_INS = 10;
// On the events a plug-in costs little time: enough of them for a 95th
// percentile.
constexpr int EVENT_PLUG_INS = 40;
// Node to the update's first report, at the 95th percentile, on events.
constexpr double EVENT_GOAL_MS = 100.0;
// Plug to update start, every time.
constexpr double WATCH_GOAL_MS = 1000.0;
// What the design allows: a keep-alive period and a search period (with a
// swap), a search period (at a free port); the identification comes on top.
constexpr double SWAP_BOUND_MS = 700.0;
constexpr double FREE_PORT_BOUND_MS = 500.0;
// The spread of the operator's pauses: two search periods, so that both
// phases of the keep-alives against the searches are met.
constexpr auto PAUSE_SPREAD = 1000ms;
// Bounds every wait for the watch, so that a watch that never takes a board
// fails the run instead of hanging it.
constexpr auto PATIENCE = 30s;

enum class Kind : unsigned char { Swap, FreePort, EventSwap, EventFreePort };

bool OnEvents(Kind kind)
{
    return kind == Kind::EventSwap || kind == Kind::EventFreePort;
}

struct Runs {
    std::vector<double> latenciesMs;
    bool failed = false;
};

Runs& RunsOf(Kind kind)
{
    static std::map<Kind, Runs> runs;
    return runs[kind];
}

// When each update started and what each board's result was, as watch
// tells them.
class CStartListener final : public cli::ICommandListener {
public:
    void OnUpdateStarting(const std::string& /*path*/) override
    {
        const Clock::time_point now = Clock::now();
        {
            const std::lock_guard lock(m_mutex);
            m_starts.push_back({now, std::this_thread::get_id()});
        }
        m_changed.notify_all();
    }
    void OnReported(const cli::DeviceReport& report) override
    {
        {
            const std::lock_guard lock(m_mutex);
            m_reports.push_back(report);
        }
        m_changed.notify_all();
    }

    struct Start {
        Clock::time_point at;
        std::thread::id thread;  // the update's
    };

    // The start of the update numbered `index` (from 0), once it has come.
    std::optional<Start> WaitForStart(std::size_t index)
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, PATIENCE, [&] { return m_starts.size() > index; })) {
            return std::nullopt;
        }
        return m_starts[index];
    }
    std::optional<cli::DeviceReport> WaitForReport(std::size_t index)
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, PATIENCE, [&] { return m_reports.size() > index; })) {
            return std::nullopt;
        }
        return m_reports[index];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Start> m_starts;
    std::vector<cli::DeviceReport> m_reports;
};

// `watch` on `bus` with the default timings, on a thread of its own, from
// construction until destruction.
class CWatchRun {
public:
    CWatchRun(IHidBus& bus, cli::ICommandListener& listener, IDeviceEvents* deviceEvents)
        : m_context{bus, EmbeddedFirmware(), m_terminal, m_display, m_stop}
    {
        m_context.listener = &listener;
        m_context.deviceEvents = deviceEvents;
        m_thread = std::jthread([this] {
            cli::CliOptions options;
            options.command = cli::Command::Watch;
            cli::RunWatch(m_context, options);
        });
    }
    ~CWatchRun() { m_stop.RequestStop(); }  // the thread is joined next
    CWatchRun(const CWatchRun&) = delete;
    CWatchRun& operator=(const CWatchRun&) = delete;

private:
    CDiscardBuffer m_discard;
    std::ostream m_terminal{&m_discard};
    cli::CProgressDisplay m_display{m_terminal, cli::CProgressDisplay::Mode::Lines};
    cli::CStopSignal m_stop;
    cli::CliContext m_context;
    std::jthread m_thread;  // last: it ends before what it uses
};

struct Board {
    std::shared_ptr<CVirtualKestrel> device;
    std::string serialNumber;
};

// Board `index`, unplugged, needing an update: at one node and port for a
// swap, at a node and port of its own otherwise.
Board AddBoard(CVirtualHidBus& bus, Kind kind, int index)
{
    Board board{std::make_shared<CVirtualKestrel>(), "K-" + std::to_string(index)};
    board.device->SetRelease(SIMULATED_RELEASE);
    board.device->SetReleaseAfterUpdate(EmbeddedFirmware().release);
    board.device->Unplug();
    const int slot = kind == Kind::Swap || kind == Kind::EventSwap ? 0 : index;
    bus.Add(CSimulatedBus::DevicePath(static_cast<unsigned>(slot)), board.device, board.serialNumber,
            "1-" + std::to_string(slot + 1));
    return board;
}

// Whether the report numbered `index` came, for `board`, and succeeded.
bool Reported(CStartListener& listener, std::size_t index, const Board& board)
{
    const std::optional<cli::DeviceReport> report = listener.WaitForReport(index);
    return report && report->board.serialNumber == board.serialNumber && report->result.Succeeded();
}

// When the update that started on `start` wrote its first report.
std::optional<Clock::time_point> FirstReportOf(const test::CObservedBus& bus,
                                               const CStartListener::Start& start)
{
    for (const test::BusOperation& operation : bus.Operations()) {
        if (operation.kind == test::BusOperation::Kind::Write && operation.thread == start.thread &&
            operation.startedAt >= start.at) {
            return operation.startedAt;
        }
    }
    return std::nullopt;
}

void BM_WatchPlugIn(benchmark::State& state, Kind kind)
{
    Runs& runs = RunsOf(kind);
    CVirtualHidBus virtualBus;
    test::CObservedBus bus(virtualBus, [] {});
    std::vector<Board> boards;
    for (int i = 0; i <= static_cast<int>(state.max_iterations); ++i) {
        boards.push_back(AddBoard(virtualBus, kind, i));
    }
    CStartListener listener;
    test::CManualDeviceEvents deviceEvents;
    CWatchRun watch(bus, listener, OnEvents(kind) ? &deviceEvents : nullptr);

    // The first board, plugged in with the watch already running, only
    // gives the next ones a board to follow.
    boards[0].device->Plug();
    if (!Reported(listener, 0, boards[0])) {
        runs.failed = true;
        state.SkipWithError("the first board was not updated");
        return;
    }
    std::mt19937 random(2024);  // the same pauses in every run
    const auto stratum = PAUSE_SPREAD / state.max_iterations;
    std::uniform_int_distribution<long long> within(0, stratum.count() - 1);
    std::vector<double> latenciesMs;  // this run's; `runs` keeps every repetition's
    std::size_t next = 1;
    for (auto _ : state) {
        // The operator's hands, not a wait for the program.
        std::this_thread::sleep_for(stratum * static_cast<long long>(next - 1) +
                                    std::chrono::milliseconds{within(random)});
        if (kind == Kind::Swap || kind == Kind::EventSwap) {
            boards[next - 1].device->Unplug();
        }
        const Clock::time_point plugged = Clock::now();
        boards[next].device->Plug();
        if (OnEvents(kind)) {
            deviceEvents.Fire("bench: add " + boards[next].serialNumber);
        }
        const std::optional<CStartListener::Start> started = listener.WaitForStart(next);
        if (!started || !Reported(listener, next, boards[next])) {
            runs.failed = true;
            state.SkipWithError("a board plugged in was not updated");
            return;
        }
        const std::optional<Clock::time_point> firstReport = FirstReportOf(bus, *started);
        if (OnEvents(kind) && !firstReport) {
            runs.failed = true;
            state.SkipWithError("no report of the update reached the board");
            return;
        }
        const std::chrono::duration<double, std::milli> latency =
            (OnEvents(kind) ? *firstReport : started->at) - plugged;
        state.SetIterationTime(latency.count() / 1e3);
        latenciesMs.push_back(latency.count());
        ++next;
    }
    runs.latenciesMs.insert(runs.latenciesMs.end(), latenciesMs.begin(), latenciesMs.end());
    state.counters["median_ms"] = Median(latenciesMs);
    state.counters["worst_ms"] = *std::ranges::max_element(latenciesMs);
}

// The runs of `kind` if they measured anything; none when they were
// filtered out, or failed, which is said.
const Runs* MeasuredRuns(Kind kind, const char* label, const char* goal)
{
    const Runs& runs = RunsOf(kind);
    if (runs.failed) {
        PrintFigure(label, "FAILED: a board plugged in was not updated", goal);
        return nullptr;
    }
    return runs.latenciesMs.empty() ? nullptr : &runs;
}

void PrintEventFigureOf(Kind kind, const char* label)
{
    char goal[48];
    std::snprintf(goal, sizeof goal, "p95 < %.0f ms", EVENT_GOAL_MS);
    const Runs* runs = MeasuredRuns(kind, label, goal);
    if (runs == nullptr) {
        return;
    }
    const test::LatencyFigures figures(runs->latenciesMs);
    PrintFigure(label, figures.Describe("plug-ins") + (figures.p95Ms < EVENT_GOAL_MS ? "" : " -- ABOVE GOAL"),
                goal);
}

void PrintFigureOf(Kind kind, const char* label, const char* what, double boundMs)
{
    char goal[32];
    std::snprintf(goal, sizeof goal, "< %.0f ms", WATCH_GOAL_MS);
    const Runs* measured = MeasuredRuns(kind, label, goal);
    if (measured == nullptr) {
        return;
    }
    const Runs& runs = *measured;
    const double worst = *std::ranges::max_element(runs.latenciesMs);
    char value[160];
    std::snprintf(value, sizeof value,
                  "median %.0f ms, worst %.0f ms over %zu %s (design bound %.0f ms + identification)%s",
                  Median(runs.latenciesMs), worst, runs.latenciesMs.size(), what, boundMs,
                  worst < WATCH_GOAL_MS ? "" : " -- ABOVE GOAL");
    PrintFigure(label, value, goal);
}

}  // namespace

void RegisterWatchBenchmarks()
{
    for (const auto& [name, kind] :
         {std::pair{"BM_WatchSwap", Kind::Swap}, std::pair{"BM_WatchFreePort", Kind::FreePort}}) {
        benchmark::RegisterBenchmark(name, BM_WatchPlugIn, kind)
            ->Iterations(PLUG_INS)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (const auto& [name, kind] : {std::pair{"BM_WatchEventSwap", Kind::EventSwap},
                                     std::pair{"BM_WatchEventFreePort", Kind::EventFreePort}}) {
        benchmark::RegisterBenchmark(name, BM_WatchPlugIn, kind)
            ->Iterations(EVENT_PLUG_INS)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

void PrintWatchFigures()
{
    PrintFigureOf(Kind::Swap,
                  "watch, a board swapped for another at the same node (no gap), plug to update start",
                  "swaps", SWAP_BOUND_MS);
    PrintFigureOf(Kind::FreePort, "watch, a board plugged into a free port, plug to update start", "plug-ins",
                  FREE_PORT_BOUND_MS);
    PrintEventFigureOf(Kind::EventSwap,
                       "watch on device events, a board swapped for another at the same node "
                       "(no gap), plug to the update's first report");
    PrintEventFigureOf(
        Kind::EventFreePort,
        "watch on device events, a board plugged into a free port, plug to the update's first report");
}

}  // namespace kestrel::bench
