// The history store at a million records: the `history --summary` the line
// manager asks for, and one board's attempts by serial number. The store is
// filled once, in one transaction, in a temporary folder removed at exit.
// And a backlog of 100,000 spooled records forwarded to a PostgreSQL server
// that the bench starts itself (skipped, saying why, without one).

#include "BenchSetup.h"
#include "Figures.h"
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
constexpr int STATIONS = 4;
constexpr int DAYS = 250;
constexpr double SUMMARY_GOAL_MS = 1000.0;
constexpr double QUERY_GOAL_MS = 50.0;
constexpr double RECORD_GOAL_MS = 5.0;
// A board that failed comes back for a second attempt.
constexpr const char* OUTCOMES[] = {"checksum_error", "erase_error", "no_access", "interrupted"};

class CFilledStore {
public:
    explicit CFilledStore(int records = RECORDS) : m_nRecords(records)
    {
        m_file = m_folder.Path() / "history.sqlite3";
        {
            // Creates the tables.
            const auto created = CRecordStore::Open(m_file);
            if (!created.Ok()) {
                m_error = created.error;
                return;
            }
        }
        const auto started = std::chrono::steady_clock::now();
        Fill();
        m_fillSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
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
    const std::string& SomeSerial() const { return m_someSerial; }

private:
    void Fill()
    {
        sqlite3* db = nullptr;
        sqlite3_open(m_file.c_str(), &db);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(
            db,
            "INSERT INTO attempts (id, station, started_at, ended_at, duration_ms, port, label, path, "
            "serial_number, product_code, release_before, release_after, image_release, outcome, "
            "message, failed_block, failure, checksum_total, program_version, owner_pid, owner_start) "
            "VALUES (?1, ?2, ?3, ?4, ?5, '1-1.4', 'slot 3', '/dev/hidraw4', ?6, 2561, 288, 304, 304, "
            "?7, '', NULL, '', NULL, '0.1.0', 4242, '123456')",
            -1, &insert, nullptr);
        std::mt19937 random(1);
        std::uniform_int_distribution<int> duration(1500, 2600);
        std::uniform_int_distribution<int> roll(0, 99);
        const int perDay = m_nRecords / DAYS;
        int board = 0;
        bool retry = false;
        for (int i = 0; i < m_nRecords; ++i) {
            const int day = i / perDay;
            const int secondOfDay = (i % perDay) * 86400 / perDay;
            char startedAt[40];
            std::snprintf(startedAt, sizeof startedAt, "2026-%02d-%02dT%02d:%02d:%02d.%03dZ", 1 + day / 28,
                          1 + day % 28, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60,
                          i % 1000);
            const int chance = roll(random);
            const char* outcome = chance < 90 ? "success" : chance < 95 ? "skipped" : OUTCOMES[chance % 4];
            const std::string serial = "KS-" + std::to_string(retry ? board : ++board);
            retry = chance >= 95;
            if (i == m_nRecords / 2) {
                m_someSerial = serial;
            }
            const std::string id = NewRecordId();
            const std::string station = "station-" + std::to_string(i % STATIONS);
            sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, station.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, startedAt, -1, SQLITE_TRANSIENT);
            const bool ended = std::string_view(outcome) != "interrupted";
            sqlite3_bind_text(insert, 4, ended ? startedAt : "", -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 5, ended ? duration(random) : 0);
            sqlite3_bind_text(insert, 6, serial.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 7, outcome, -1, SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE) {
                m_error = sqlite3_errmsg(db);
                break;
            }
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        if (m_error.empty() && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            m_error = sqlite3_errmsg(db);
        }
        sqlite3_close_v2(db);
    }

    int m_nRecords;
    test::CTempFolder m_folder;
    fs::path m_file;
    std::unique_ptr<CRecordStore> m_pStore;
    std::string m_error;
    std::string m_someSerial;
    double m_fillSeconds = 0;
};

bool g_millionFilled = false;

CFilledStore& FilledStore()
{
    static CFilledStore store;
    g_millionFilled = true;
    return store;
}

void BM_HistorySummary(benchmark::State& state)
{
    CFilledStore& filled = FilledStore();
    if (filled.Store() == nullptr) {
        state.SkipWithError(filled.Error().c_str());
        return;
    }
    for (auto _ : state) {
        const auto summary = filled.Store()->Summary({});
        if (!summary.Ok() || summary.value.size() != static_cast<std::size_t>(DAYS) * STATIONS) {
            state.SkipWithError("the summary is not one row per day and station");
            break;
        }
    }
}

void BM_HistoryBySerial(benchmark::State& state)
{
    CFilledStore& filled = FilledStore();
    if (filled.Store() == nullptr) {
        state.SkipWithError(filled.Error().c_str());
        return;
    }
    HistoryFilter filter;
    filter.serialNumber = filled.SomeSerial();
    for (auto _ : state) {
        const auto records = filled.Store()->Query(filter);
        if (!records.Ok() || records.value.empty()) {
            state.SkipWithError("the board's attempts were not found");
            break;
        }
    }
}

void BM_HistoryOpen(benchmark::State& state)
{
    CFilledStore& filled = FilledStore();
    if (filled.Store() == nullptr) {
        state.SkipWithError(filled.Error().c_str());
        return;
    }
    for (auto _ : state) {
        if (!CRecordStore::Open(filled.File()).Ok()) {
            state.SkipWithError("the store did not open");
            break;
        }
    }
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
        auto begun = attempts.Begin(board, "slot 3", report.result.identityBefore);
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
    static CFilledStore filled(BACKLOG);
    static test::CPgServer server;
    if (filled.Store() == nullptr) {
        g_forwardSkipped = filled.Error();
    } else if (!server.Error().empty()) {
        g_forwardSkipped = server.Error();
    }
    if (!g_forwardSkipped.empty()) {
        state.SkipWithError(g_forwardSkipped.c_str());
        return;
    }
    for (auto _ : state) {
        // The whole store waits to be forwarded, to a server that has none
        // of it.
        sqlite3* db = nullptr;
        sqlite3_open(filled.File().c_str(), &db);
        const int spooled = sqlite3_exec(db, "UPDATE attempts SET change_seq = rowid, forwarded_seq = 0",
                                         nullptr, nullptr, nullptr);
        sqlite3_close_v2(db);
        if (spooled != SQLITE_OK || !server.ForgetStations()) {
            state.SkipWithError("the backlog could not be set up");
            break;
        }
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
        if (!flushed || forwarder.Forwarded() != static_cast<std::uint64_t>(BACKLOG)) {
            state.SkipWithError("the backlog was not forwarded whole");
            break;
        }
        state.SetIterationTime(seconds);
        g_forwardRates.push_back(BACKLOG / seconds);
    }
}

}  // namespace

void RegisterRecordBenchmarks()
{
    AddTimedFigure("BM_HistorySummary", BM_HistorySummary,
                   "history --summary over 1,000,000 records (wall time, 1,000 rows)", SUMMARY_GOAL_MS, 5)
        ->Iterations(1)
        ->UseRealTime();
    AddTimedFigure("BM_HistoryBySerial", BM_HistoryBySerial,
                   "history of one board by serial number among 1,000,000 records (wall time)", QUERY_GOAL_MS)
        ->UseRealTime();
    AddTimedFigure("BM_HistoryOpen", BM_HistoryOpen,
                   "opening the store of 1,000,000 records (wall time, quick_check included)",
                   SUMMARY_GOAL_MS, 5)
        ->Iterations(1)
        ->UseRealTime();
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
