// The history store at a million records: the host's work of recording one
// board (in-process, CPU time). The store is made once by the generator
// (HistoryGenerator) in a temporary folder removed at exit. And a backlog of
// 100,000 spooled records forwarded to a PostgreSQL server that the bench
// starts itself (skipped, saying why, without one). What a station pays for
// `history` and the update, as whole processes, is in ProcessBench.

#include "BenchSetup.h"
#include "Figures.h"
#include "HistoryGenerator.h"
#include "TempFolder.h"

#include "PgServer.h"

#include "cli/AttemptLog.h"
#include "record/RecordForwarder.h"
#include "record/RecordStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace kestrel::bench {
namespace {

namespace fs = std::filesystem;

constexpr int RECORDS = 1'000'000;
constexpr int BACKLOG = 100'000;
constexpr int FORWARD_RUNS = 3;
constexpr double RECORD_GOAL_MS = 5.0;

class CFilledStore {
public:
    explicit CFilledStore(int records = RECORDS)
    {
        m_file = m_folder.Path() / "history.sqlite3";
        const GeneratedHistory made = GenerateHistory(m_file, records);
        m_error = made.error;
        m_fillSeconds = made.seconds;
        if (m_error.empty()) {
            auto opened = CRecordStore::Open(m_file);
            m_error = opened.error;
            m_pStore = std::move(opened.value);
        }
    }
    ~CFilledStore() = default;
    CFilledStore(const CFilledStore&) = delete;
    CFilledStore& operator=(const CFilledStore&) = delete;
    CFilledStore(CFilledStore&&) = delete;
    CFilledStore& operator=(CFilledStore&&) = delete;

    CRecordStore* Store() const { return m_pStore.get(); }
    const std::string& Error() const { return m_error; }
    const fs::path& File() const { return m_file; }
    double FillSeconds() const { return m_fillSeconds; }

private:
    test::CTempFolder m_folder;
    fs::path m_file;
    std::unique_ptr<CRecordStore> m_pStore;
    std::string m_error;
    double m_fillSeconds = 0;
};

// Tells PrintRecordFigures whether the large store was ever asked for, without building it just to
// find out.
bool g_millionFilled = false;

// The first caller pays for the fill and later ones share the result. The benchmarks call this
// before their timed loop, so the fill stays out of their figures.
CFilledStore& FilledStore()
{
    static CFilledStore store;
    g_millionFilled = true;
    return store;
}

// One attempt's record as the command line keeps it, on a store that already
// holds a million: opened as running, then completed (two transactions, each
// synced). This is the host's whole work of recording a board.
void BM_RecordAttempt(benchmark::State& state)
{
    CFilledStore& filled = FilledStore();
    if (filled.Store() == nullptr) {
        state.SkipWithError(filled.Error().c_str());
        return;
    }
    cli::CAttemptLog attempts(*filled.Store(), "bench", 0x0130);
    BoardInfo board;
    board.path = "/dev/hidraw4";
    board.serialNumber = "KS-BENCH";
    board.port = "1-1.4";
    cli::DeviceReport report;
    report.board = board;
    report.result.outcome = UpdateOutcome::Success;
    report.result.release = 0x0130;
    report.result.identityBefore = DeviceIdentity{0x0A01, 0x0120};
    for (auto _ : state) {
        const double cpuBefore = ProcessCpuMs();
        auto begun = attempts.Begin(board, "slot 3", {}, report.result.identityBefore);
        if (!begun.Ok() || !attempts.Complete(begun.value, report).Ok()) {
            state.SkipWithError("the attempt was not recorded");
            break;
        }
        state.SetIterationTime((ProcessCpuMs() - cpuBefore) / 1e3);
    }
}

// Records per second of each run of BM_ForwardBacklog; why it was skipped.
std::vector<double> g_forwardRates;
std::string g_forwardSkipped;

void BM_ForwardBacklog(benchmark::State& state)
{
    // Both statics outlive a single call, so the repetitions reuse one store and one server, and
    // neither is set up when this benchmark is filtered out.
    static CFilledStore filled(BACKLOG);
    static test::CPgServer server;
    if (filled.Store() == nullptr) {
        g_forwardSkipped = filled.Error();
    } else if (!server.Error().empty()) {
        g_forwardSkipped = server.Error();
    }
    // The text persists between repetitions, so once the setup has failed the later ones are
    // skipped for the same reason.
    if (!g_forwardSkipped.empty()) {
        state.SkipWithError(g_forwardSkipped.c_str());
        return;
    }
    for (auto _ : state) {
        // The whole store waits to be forwarded, to a server that has none
        // of it.
        sqlite3* db = nullptr;
        sqlite3_open(filled.File().c_str(), &db);
        // Row ids start at 1, which puts change_seq above forwarded_seq in every row. This has to
        // be redone for each run, because the previous one has already forwarded the records.
        const int spooled = sqlite3_exec(db, "UPDATE attempts SET change_seq = rowid, forwarded_seq = 0",
                                         nullptr, nullptr, nullptr);
        sqlite3_close_v2(db);
        if (spooled != SQLITE_OK || !server.ForgetStations()) {
            state.SkipWithError("the backlog could not be set up");
            break;
        }
        // Connecting to the server counts towards the time; preparing the backlog does not.
        const auto started = std::chrono::steady_clock::now();
        ServerConnection connection = CRecordServer::Connect(server.Url());
        if (!connection.server) {
            state.SkipWithError(connection.error.c_str());
            break;
        }
        CRecordForwarder forwarder(filled.File(), server.Url(), std::move(connection.server), nullptr);
        const bool flushed = forwarder.Flush(std::chrono::minutes(10));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // A flush that reports success is not enough: the count must match too, or a partial
        // transfer would pass as a fast run.
        if (!flushed || forwarder.Forwarded() != static_cast<std::uint64_t>(BACKLOG)) {
            state.SkipWithError("the backlog was not forwarded whole");
            break;
        }
        state.SetIterationTime(seconds);
        // 100,000 records in 2 seconds would be noted as 50,000 per second.
        g_forwardRates.push_back(BACKLOG / seconds);
    }
}

}  // namespace

void RegisterRecordBenchmarks()
{
    benchmark::RegisterBenchmark("BM_ForwardBacklog", BM_ForwardBacklog)
        ->Iterations(1)
        ->Repetitions(FORWARD_RUNS)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    // Last: its records would add a row to the summary's days.
    // Host time: the process's CPU. The waits for the disk's sync are in the
    // paced update's wall time, recorded against not recorded.
    AddTimedFigure("BM_RecordAttempt", BM_RecordAttempt,
                   "recording one attempt (begun, then completed) in a store of 1,000,000 records (host CPU "
                   "time)",
                   RECORD_GOAL_MS)
        ->UseManualTime();
}

void PrintRecordFigures()
{
    const std::string label = "forwarding a backlog of 100,000 spooled records to a local PostgreSQL server";
    if (!g_forwardRates.empty()) {
        std::vector<double> rates = g_forwardRates;
        std::sort(rates.begin(), rates.end());
        char value[160];
        // Sorting puts the slowest rate first and the fastest last. With three runs, index 3 / 2 =
        // 1 is the middle one.
        std::snprintf(value, sizeof value, "median %.0f records/s (%.0f-%.0f over %zu runs)",
                      rates[rates.size() / 2], rates.front(), rates.back(), rates.size());
        PrintFigure(label, value, "none set (measured)");
    } else if (!g_forwardSkipped.empty()) {
        PrintFigure(label, "SKIPPED: " + g_forwardSkipped, "");
    }
    // Not filled only to be described: a run may have left those figures out.
    if (g_millionFilled && FilledStore().Store() != nullptr) {
        std::printf("(history store: %d records filled in %.1f s, %.0f MB)\n", RECORDS,
                    FilledStore().FillSeconds(),
                    static_cast<double>(fs::file_size(FilledStore().File())) / 1e6);
    }
}

}  // namespace kestrel::bench
