// The history store on real files: what goes in comes out, the summary's
// numbers, two connections on one write-ahead log, records of processes that
// ended, processes killed part-way and writing side by side, and files that
// cannot be used. On Linux and, under wine, on Windows: the other processes
// are this program started again (main() below).

#include "record/RecordStore.h"
#include "SelfProcess.h"
#include "SqliteCheck.h"
#include "TempFolder.h"
#include "WaitDeadline.h"
#include "record/HistoryPath.h"
#include "record/RecordId.h"
#include "record/RecordOwner.h"
#include "record/ResultJournal.h"
#ifndef _WIN32
#include "SmallTmpfs.h"
#endif

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string_view>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace kestrel {
namespace {

namespace fs = std::filesystem;

using test::CSelfProcess;
using test::CTempFolder;
using test::KILLED_STATUS;
using test::WAIT_DEADLINE;

// The first argument of this program started as a child (main() below).
constexpr const char* CHILD_FLAG = "--record-child";
// Two children writing 200 attempts each, every commit synced to disk.
constexpr std::chrono::seconds WRITERS_LIMIT{240};

// This process's id as the system gives it, not as the store does.
std::int64_t ProcessId()
{
#ifdef _WIN32
    return ::_getpid();
#else
    return ::getpid();
#endif
}

// A record with every field set, each to a value of its own.
AttemptRecord FullRecord(const std::string& id)
{
    AttemptRecord record;
    record.id = id;
    record.station = "line-2";
    record.startedAt = "2026-12-15T19:25:08.123Z";
    record.port = "1-1.4";
    record.label = "slot 3";
    record.path = "/dev/hidraw4";
    record.serialNumber = "KS-000123";
    record.productCode = 0x0a01;
    record.releaseBefore = 0x0120;
    record.imageRelease = 0x0130;
    record.programVersion = "0.1.0";
    record.ownerPid = ProcessId();
    record.ownerStart = CurrentOwner().start;
    record.workOrder = "WO-2026-0017";
    record.operatorName = "Zo\xc3\xab Lee";
    return record;
}

AttemptRecord Completed(AttemptRecord record)
{
    record.endedAt = "2026-12-15T19:25:39.456Z";
    record.durationMs = 31333;
    record.releaseAfter = 0x0130;
    record.outcome = "checksum_error";
    record.message = "block 7 did not verify";
    record.failedBlock = 7;
    record.failure = "checksum 0x1234 instead of 0x5678";
    record.checksumTotal = 0xdeadbeef;
    return record;
}

std::unique_ptr<CRecordStore> OpenStore(const fs::path& path)
{
    auto opened = CRecordStore::Open(path);
    EXPECT_TRUE(opened.Ok()) << opened.error;
    return std::move(opened.value);
}

std::vector<AttemptRecord> All(const CRecordStore& store)
{
    auto records = store.Query({});
    EXPECT_TRUE(records.Ok()) << records.error;
    return records.value;
}

// Where a child process is killed while it records one attempt.
enum class KillPoint { AfterBegin, InsideComplete, AfterComplete };

// The jobs of this program started as a child, by name; the exit status
// says how far it got.
int RunChildJob(const std::vector<std::string>& args)
{
    if (args.size() != 3) {
        return 90;
    }
    const std::string& job = args[0];
    const fs::path file = fs::u8path(args[1]);
    const std::string& detail = args[2];
    if (job == "writer") {
        // All writers wait to be let go together, then also create the
        // file and its tables at the same moment.
        test::WaitForRelease();
    }
    auto opened = CRecordStore::Open(file);
    if (!opened.Ok()) {
        std::fprintf(stderr, "%s\n", opened.error.c_str());
        return 2;
    }
    CRecordStore& store = *opened.value;
    if (job == "begin" || job == "begin-forwarded") {
        // Begins an attempt and ends without completing it; its record, as
        // running, already on the record server if asked.
        AttemptRecord record = FullRecord(detail);
        record.ownerPid = 0;  // this process
        if (!store.Begin(record).Ok()) {
            return 3;
        }
        return job == "begin" || store.MarkForwarded(store.Pending(10).value).Ok() ? 0 : 4;
    }
    if (job == "killed") {
        const auto point = static_cast<KillPoint>(std::stoi(detail));
        AttemptRecord record = FullRecord("killed");
        record.ownerPid = 0;
        if (!store.Begin(record).Ok()) {
            return 3;
        }
        if (point == KillPoint::AfterBegin) {
            test::KillSelf();
        }
        if (point == KillPoint::InsideComplete) {
            store.SetBeforeCommitHook([] { test::KillSelf(); });
        }
        if (!store.Complete(Completed(record)).Ok()) {
            return 4;
        }
        test::KillSelf();
    }
    if (job == "writer") {
        for (int i = 0; i < 200; ++i) {
            AttemptRecord record;
            record.station = detail;
            record.serialNumber = std::to_string(i);
            if (!store.Begin(record).Ok()) {
                return 3;
            }
            record.outcome = "success";
            if (!store.Complete(record).Ok()) {
                return 4;
            }
        }
        return 0;
    }
    return 91;
}

std::vector<std::string> ChildArgs(const char* job, const fs::path& file, const std::string& detail)
{
    return {CHILD_FLAG, job, test::SqliteName(file), detail};
}

class RecordStoreTest : public ::testing::Test {
protected:
    CTempFolder m_folder;
    fs::path m_file = m_folder.Path() / "state" / "kestrel-update" / "history.sqlite3";
};

TEST_F(RecordStoreTest, EveryFieldComesBackAsWrittenAfterReopening)
{
    AttemptRecord bare;  // every optional unset, every text empty but the id
    bare.id = "bare";
    bare.startedAt = "2026-12-15T19:25:00.000Z";
    const AttemptRecord full = FullRecord("full");
    {
        auto store = OpenStore(m_file);
        ASSERT_TRUE(store);
        for (AttemptRecord record : {bare, full}) {
            ASSERT_TRUE(store->Begin(record).Ok());
        }
        ASSERT_TRUE(store->Complete(Completed(full)).Ok());
    }
    auto store = OpenStore(m_file);
    ASSERT_TRUE(store);
    const auto records = All(*store);
    ASSERT_EQ(records.size(), 2u);
    // The bare record's owner was filled in by Begin: this process.
    AttemptRecord expectedBare = bare;
    expectedBare.ownerPid = ProcessId();
    expectedBare.ownerStart = CurrentOwner().start;
    EXPECT_EQ(records[0], expectedBare);
    EXPECT_EQ(records[1], Completed(full));
    EXPECT_FALSE(store->Complete(FullRecord("never-begun")).Ok());
}

TEST_F(RecordStoreTest, BeginFillsIdStartAndOwner)
{
    auto store = OpenStore(m_file);
    ASSERT_TRUE(store);
    AttemptRecord record;
    ASSERT_TRUE(store->Begin(record).Ok());
    EXPECT_TRUE(std::regex_match(
        record.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << record.id;
    EXPECT_TRUE(std::regex_match(record.startedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << record.startedAt;
    EXPECT_EQ(record.ownerPid, ProcessId());
    EXPECT_FALSE(record.ownerStart.empty());
    EXPECT_EQ(All(*store), std::vector<AttemptRecord>{record});

    std::set<std::string> ids;
    for (int i = 0; i < 10000; ++i) {
        ids.insert(NewRecordId());
    }
    EXPECT_EQ(ids.size(), 10000u);
}

TEST_F(RecordStoreTest, FiltersSelectMatchingRecordsOldestFirst)
{
    struct Row {
        const char* id;
        const char* startedAt;
        const char* station;
        std::string serial;
        const char* outcome;
        const char* workOrder;
    };
    // Written out of time order on purpose.
    const std::vector<Row> rows = {
        {"c", "2026-12-16T08:00:00.000Z", "A", "S1", "success", "WO-2"},
        {"a", "2026-12-15T08:00:00.000Z", "A", "S1", "erase_error", "WO-1"},
        {"d", "2026-12-16T09:30:00.000Z", "B", "S2", "success", ""},
        {"b", "2026-12-15T23:59:59.999Z", "B", "S1", "skipped", "WO-1"},
    };
    auto store = OpenStore(m_file);
    ASSERT_TRUE(store);
    for (const Row& row : rows) {
        AttemptRecord record = FullRecord(row.id);
        record.startedAt = row.startedAt;
        record.station = row.station;
        record.serialNumber = row.serial;
        record.workOrder = row.workOrder;
        ASSERT_TRUE(store->Begin(record).Ok());
        record.outcome = row.outcome;
        ASSERT_TRUE(store->Complete(record).Ok());
    }
    struct Case {
        HistoryFilter filter;
        std::vector<std::string> ids;
    };
    const std::optional<std::string> any;
    const std::vector<Case> cases = {
        {{any, any, any, any, any}, {"a", "b", "c", "d"}},
        {{"2026-12-16T00:00:00.000Z", any, any, any, any}, {"c", "d"}},
        {{"2026-12-15T23:59:59.999Z", any, any, any, any}, {"b", "c", "d"}},
        {{any, "S1", any, any, any}, {"a", "b", "c"}},
        {{any, any, "B", any, any}, {"b", "d"}},
        {{any, any, any, "success", any}, {"c", "d"}},
        {{any, any, any, any, "WO-1"}, {"a", "b"}},
        {{any, any, "B", any, "WO-1"}, {"b"}},
        {{"2026-12-16T00:00:00.000Z", "S1", "A", "success", "WO-2"}, {"c"}},
        {{any, "S9", any, any, any}, {}},
        {{any, any, any, any, "WO-9"}, {}},
    };
    for (const Case& c : cases) {
        const auto found = store->Query(c.filter);
        ASSERT_TRUE(found.Ok()) << found.error;
        std::vector<std::string> ids;
        for (const AttemptRecord& record : found.value) {
            ids.push_back(record.id);
        }
        EXPECT_EQ(ids, c.ids) << "since " << c.filter.since.value_or("-") << " serial "
                              << c.filter.serialNumber.value_or("-") << " station "
                              << c.filter.station.value_or("-") << " outcome "
                              << c.filter.outcome.value_or("-") << " work order "
                              << c.filter.workOrder.value_or("-");
    }
}

TEST_F(RecordStoreTest, SummaryCountsYieldAndDurationsPerDayAndStation)
{
    struct Row {
        const char* startedAt;
        const char* station;
        std::string serial;
        const char* outcome;
        std::int64_t durationMs;  // < 0: not ended
    };
    std::vector<Row> rows = {
        // Day 1 at A. S1's success is written before its earlier failure:
        // the first attempt is the first in time.
        {"2026-12-15T10:05:00.000Z", "A", "S1", "success", 2000},
        {"2026-12-15T10:00:00.000Z", "A", "S1", "checksum_error", 1000},
        {"2026-12-15T10:01:00.000Z", "A", "S2", "success", 3000},
        {"2026-12-15T10:02:00.000Z", "A", "S3", "skipped", 100},
        {"2026-12-15T10:03:00.000Z", "A", "", "erase_error", 4000},
        {"2026-12-15T10:04:00.000Z", "A", "", "success", 5000},
        {"2026-12-15T10:06:00.000Z", "A", "S4", "interrupted", -1},
        {"2026-12-15T10:07:00.000Z", "A", "S5", "checksum_error", 6000},
        {"2026-12-15T10:08:00.000Z", "A", "S6", "running", -1},
        // Day 2 at A: S1 starts afresh.
        {"2026-12-16T00:00:00.000Z", "A", "S1", "success", 700},
        // Day 3 at A: nothing ended.
        {"2026-12-17T08:00:00.000Z", "A", "S7", "interrupted", -1},
        {"2026-12-17T09:00:00.000Z", "A", "S8", "interrupted", -1},
    };
    // Day 1 at B: twenty boards, durations 100..2000 ms in shuffled order.
    std::vector<std::int64_t> durations;
    for (std::int64_t d = 100; d <= 2000; d += 100) {
        durations.push_back(d);
    }
    std::shuffle(durations.begin(), durations.end(), std::mt19937(7));
    for (std::size_t i = 0; i < durations.size(); ++i) {
        rows.push_back({"2026-12-15T12:00:00.000Z", "B", "B" + std::to_string(i), "success", durations[i]});
    }

    auto store = OpenStore(m_file);
    ASSERT_TRUE(store);
    int n = 0;
    for (const Row& row : rows) {
        AttemptRecord record;
        record.id = std::to_string(n++);
        record.startedAt = row.startedAt;
        record.station = row.station;
        record.serialNumber = row.serial;
        ASSERT_TRUE(store->Begin(record).Ok());
        if (std::string(row.outcome) != "running") {
            record.outcome = row.outcome;
            if (row.durationMs >= 0) {
                record.endedAt = "2026-12-16T23:00:00.000Z";
                record.durationMs = row.durationMs;
            }
            ASSERT_TRUE(store->Complete(record).Ok());
        }
    }

    const auto summary = store->Summary({});
    ASSERT_TRUE(summary.Ok()) << summary.error;
    ASSERT_EQ(summary.value.size(), 4u);

    const SummaryRow& a1 = summary.value[0];
    EXPECT_EQ(a1.day, "2026-12-15");
    EXPECT_EQ(a1.station, "A");
    EXPECT_EQ(a1.attempts, 9u);
    EXPECT_EQ(a1.updated, 3u);
    EXPECT_EQ(a1.skipped, 1u);
    EXPECT_EQ(a1.failed, 4u);  // the running one is none of these
    using Failures = std::vector<std::pair<std::string, unsigned>>;
    ASSERT_FALSE(a1.failedByOutcome.empty());
    EXPECT_EQ(a1.failedByOutcome.front(), (std::pair<std::string, unsigned>{"checksum_error", 2}));
    EXPECT_EQ(
        (std::map<std::string, unsigned>(a1.failedByOutcome.begin(), a1.failedByOutcome.end())),
        (std::map<std::string, unsigned>{{"checksum_error", 2}, {"erase_error", 1}, {"interrupted", 1}}));
    // Boards: S1..S6 and two without a serial number; first attempts passed
    // by S2, S3 and one without a serial number.
    EXPECT_DOUBLE_EQ(a1.firstPassYield, 3.0 / 8.0);
    // Ended: 100 1000 2000 3000 4000 5000 6000: the 4th and the 7th.
    EXPECT_EQ(a1.medianMs, 3000);
    EXPECT_EQ(a1.p95Ms, 6000);

    const SummaryRow& b1 = summary.value[1];
    EXPECT_EQ(b1.day, "2026-12-15");
    EXPECT_EQ(b1.station, "B");
    EXPECT_EQ(b1.attempts, 20u);
    EXPECT_EQ(b1.failed, 0u);
    EXPECT_EQ(b1.failedByOutcome, Failures{});
    EXPECT_DOUBLE_EQ(b1.firstPassYield, 1.0);
    EXPECT_EQ(b1.medianMs, 1000);  // the 10th of 20
    EXPECT_EQ(b1.p95Ms, 1900);     // the 19th of 20

    const SummaryRow& a2 = summary.value[2];
    EXPECT_EQ(a2.day, "2026-12-16");
    EXPECT_EQ(a2.station, "A");
    EXPECT_EQ(a2.attempts, 1u);
    EXPECT_DOUBLE_EQ(a2.firstPassYield, 1.0);
    EXPECT_EQ(a2.medianMs, 700);

    // No duration known: none, not 0.
    const SummaryRow& a3 = summary.value[3];
    EXPECT_EQ(a3.day, "2026-12-17");
    EXPECT_EQ(a3.failed, 2u);
    EXPECT_EQ(a3.medianMs, std::nullopt);
    EXPECT_EQ(a3.p95Ms, std::nullopt);

    HistoryFilter stationB;
    stationB.station = "B";
    const auto onlyB = store->Summary(stationB);
    ASSERT_TRUE(onlyB.Ok());
    ASSERT_EQ(onlyB.value.size(), 1u);
    EXPECT_EQ(onlyB.value[0].attempts, 20u);
}

#ifndef _WIN32
// --history takes a path, never a SQLite URI: a name that starts with
// "file:" is a file of that name in the working folder. (Windows file names
// hold neither ':' nor '?'.)
TEST_F(RecordStoreTest, AStorePathIsAPathNeverAUri)
{
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(m_folder.Path());
    for (const std::string name : {"file:foo.sqlite3", "FILE:bar.sqlite3?mode=memory"}) {
        SCOPED_TRACE(name);
        {
            auto store = OpenStore(name);
            ASSERT_TRUE(store);
            AttemptRecord record = FullRecord("in-" + name.substr(5, 3));
            ASSERT_TRUE(store->Begin(record).Ok());
        }
        EXPECT_TRUE(std::filesystem::is_regular_file(m_folder.Path() / name));
        auto again = OpenStore(m_folder.Path() / name);
        ASSERT_TRUE(again);
        EXPECT_EQ(All(*again).size(), 1U) << "the record is in the file of that name";
    }
    EXPECT_FALSE(std::filesystem::exists(m_folder.Path() / "foo.sqlite3"));
    EXPECT_FALSE(std::filesystem::exists(m_folder.Path() / "bar.sqlite3"));
    std::filesystem::current_path(before);
}
#endif

TEST_F(RecordStoreTest, TwoConnectionsShareTheWriteAheadLog)
{
    auto writer = OpenStore(m_file);
    auto reader = OpenStore(m_file);
    ASSERT_TRUE(writer && reader);
    AttemptRecord record = FullRecord("shared");
    ASSERT_TRUE(writer->Begin(record).Ok());
    EXPECT_EQ(All(*reader), std::vector<AttemptRecord>{record});

    // SQLite's own connection, outside the store, keeps a read transaction
    // open: the writer still commits (a rollback journal would make it wait
    // for the reader, then fail), and the reader keeps its snapshot until it
    // ends the transaction.
    struct Closer {
        void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
    };
    std::unique_ptr<sqlite3, Closer> raw;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(test::SqliteName(m_file).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        raw.reset(db);
    }
    const auto text = [&](const char* sql) {
        sqlite3_stmt* statement = nullptr;
        std::string value = "(failed)";
        if (sqlite3_prepare_v2(raw.get(), sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            value.assign(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
        }
        sqlite3_finalize(statement);
        return value;
    };
    EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
    ASSERT_EQ(sqlite3_exec(raw.get(), "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(text("SELECT outcome FROM attempts WHERE id = 'shared'"), OUTCOME_RUNNING);
    ASSERT_TRUE(writer->Complete(Completed(record)).Ok());
    EXPECT_EQ(text("SELECT outcome FROM attempts WHERE id = 'shared'"), OUTCOME_RUNNING);
    ASSERT_EQ(sqlite3_exec(raw.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(text("SELECT outcome FROM attempts WHERE id = 'shared'"), "checksum_error");
    EXPECT_EQ(All(*reader), std::vector<AttemptRecord>{Completed(record)});
}

TEST_F(RecordStoreTest, RunningRecordsOfEndedOwnersBecomeInterruptedOnOpen)
{
    const RecordOwner self = CurrentOwner();
    {
        auto store = OpenStore(m_file);
        ASSERT_TRUE(store);
        AttemptRecord mine = FullRecord("this-process");
        ASSERT_TRUE(store->Begin(mine).Ok());
        // This pid, but a process that started at another time.
        AttemptRecord reused = FullRecord("reused-pid");
        reused.ownerStart = self.start + "1";
        ASSERT_TRUE(store->Begin(reused).Ok());
    }
    // Two children begin an attempt each and end: one is gone, the other
    // still known to the system when the store is opened (a zombie not yet
    // waited for; on Windows, a process whose handle is still held).
    CSelfProcess gone(ChildArgs("begin", m_file, "gone"));
    ASSERT_EQ(gone.Finish(WAIT_DEADLINE), 0);
    CSelfProcess known(ChildArgs("begin", m_file, "ended-but-known"));
    ASSERT_EQ(known.Finish(WAIT_DEADLINE, true), 0);

    auto store = OpenStore(m_file);
    ASSERT_TRUE(store);
    struct Case {
        const char* id;
        std::int64_t pid;
        bool alive;
    };
    const std::vector<Case> cases = {
        {"this-process", ProcessId(), true},
        {"reused-pid", ProcessId(), false},
        {"gone", gone.Pid(), false},
        {"ended-but-known", known.Pid(), false},
    };
    const auto records = All(*store);
    ASSERT_EQ(records.size(), cases.size());
    for (const Case& c : cases) {
        const auto record =
            std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == c.id; });
        ASSERT_NE(record, records.end()) << c.id;
        EXPECT_EQ(record->ownerPid, c.pid) << c.id;
        EXPECT_EQ(record->outcome, c.alive ? OUTCOME_RUNNING : OUTCOME_INTERRUPTED) << c.id;
        EXPECT_EQ(record->endedAt, "") << c.id;
        EXPECT_EQ(record->serialNumber, "KS-000123") << c.id;
    }
}

class RecordStoreCrashTest : public RecordStoreTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(RecordStoreCrashTest, KilledWriterLeavesWholeRecord)
{
    const KillPoint point = GetParam();
    const AttemptRecord begun = FullRecord("killed");
    CSelfProcess child(ChildArgs("killed", m_file, std::to_string(static_cast<int>(point))));
    ASSERT_EQ(child.Finish(WAIT_DEADLINE), KILLED_STATUS);

    EXPECT_EQ(test::SqliteIntegrityCheck(m_file), "ok");
    auto store = OpenStore(m_file);
    ASSERT_TRUE(store);
    const auto records = All(*store);
    ASSERT_EQ(records.size(), 1u);
    AttemptRecord found = records[0];
    found.ownerPid = begun.ownerPid;  // the child's, gone
    found.ownerStart = begun.ownerStart;
    if (point == KillPoint::AfterComplete) {
        EXPECT_EQ(found, Completed(begun));
    } else {
        AttemptRecord expected = begun;
        expected.outcome = OUTCOME_INTERRUPTED;
        expected.message = found.message;
        EXPECT_FALSE(found.message.empty());
        EXPECT_EQ(found, expected);
    }
    EXPECT_EQ(test::SqliteIntegrityCheck(m_file), "ok");
}

INSTANTIATE_TEST_SUITE_P(KillPoints, RecordStoreCrashTest,
                         ::testing::Values(KillPoint::AfterBegin, KillPoint::InsideComplete,
                                           KillPoint::AfterComplete));

TEST_F(RecordStoreTest, TwoProcessesWritingAtOnceAllLand)
{
    constexpr std::size_t RECORDS = 200;  // each child's, as RunChildJob writes them
    CSelfProcess one(ChildArgs("writer", m_file, "one"));
    CSelfProcess two(ChildArgs("writer", m_file, "two"));
    ASSERT_TRUE(one.Started() && two.Started());
    one.Release();
    two.Release();
    EXPECT_EQ(one.Finish(WRITERS_LIMIT), 0);
    EXPECT_EQ(two.Finish(WRITERS_LIMIT), 0);
    auto store = OpenStore(m_file);
    ASSERT_TRUE(store);
    std::map<std::string, std::set<std::string>> serialsByStation;
    for (const AttemptRecord& record : All(*store)) {
        EXPECT_EQ(record.outcome, "success");
        serialsByStation[record.station].insert(record.serialNumber);
    }
    ASSERT_EQ(serialsByStation.size(), 2u);
    EXPECT_EQ(serialsByStation["one"].size(), RECORDS);
    EXPECT_EQ(serialsByStation["two"].size(), RECORDS);
}

TEST_F(RecordStoreTest, UnusableFilesAreRefusedWithTheReason)
{
    const fs::path folder = m_folder.Path();
    const auto writeFile = [](const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    };
    struct Case {
        const char* name;
        fs::path file;
        std::function<void(const fs::path&)> prepare;
        const char* reason;  // in the error, after the file's name
        bool needsPermissions = false;
    };
    std::vector<Case> cases = {
        {"not a database", folder / "text.sqlite3",
         [&](const fs::path& p) { writeFile(p, std::string(8192, 'x')); }, "file is not a database"},
        {"damaged pages after an unclean end", folder / "damaged.sqlite3",
         [&](const fs::path& p) {
             {
                 auto store = OpenStore(p);
                 for (int i = 0; i < 100; ++i) {
                     AttemptRecord record = FullRecord(std::to_string(i));
                     store->Begin(record);
                 }
             }
             // A process that had it open ended without closing it (its pid,
             // with another start): the next open checks.
             sqlite3* db = nullptr;
             sqlite3_open(test::SqliteName(p).c_str(), &db);
             const std::string gone = "INSERT INTO sessions VALUES ('gone', " + std::to_string(ProcessId()) +
                                      ", '" + CurrentOwner().start + "1')";
             EXPECT_EQ(sqlite3_exec(db, gone.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
             sqlite3_close(db);
             // Everything after the first page (the header) overwritten.
             std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(4096);
             file << std::string(static_cast<std::size_t>(fs::file_size(p)) - 4096, '\x5a');
         },
         // Even the note of who has it open is damaged.
         "database disk image is malformed"},
        {"newer tables", folder / "newer.sqlite3",
         [&](const fs::path& p) {
             sqlite3* db = nullptr;
             sqlite3_open(test::SqliteName(p).c_str(), &db);
             sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         "version 99, newer than this program knows"},
        {"a folder", folder / "folder.sqlite3", [](const fs::path& p) { fs::create_directory(p); },
         "unable to open database file"},
    };
#ifndef _WIN32
    // Permission bits. Windows has none of these: a folder's read-only
    // attribute keeps no file out, and wine, run as root, writes through a
    // file's.
    cases.push_back({"unwritable folder", folder / "locked" / "history.sqlite3",
                     [](const fs::path& p) {
                         fs::create_directory(p.parent_path());
                         fs::permissions(p.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
                     },
                     "unable to open database file (Permission denied)", true});
    cases.push_back({"unwritable file", folder / "readonly.sqlite3",
                     [](const fs::path& p) {
                         OpenStore(p);
                         fs::remove(p.string() + "-wal");
                         fs::remove(p.string() + "-shm");
                         fs::permissions(p, fs::perms::owner_read);
                     },
                     "readonly", true});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#ifndef _WIN32
        if (c.needsPermissions && ::geteuid() == 0) {
            continue;  // root writes through any permission bits
        }
#endif
        c.prepare(c.file);
        const auto opened = CRecordStore::Open(c.file);
        EXPECT_FALSE(opened.Ok());
        EXPECT_EQ(opened.value, nullptr);
        EXPECT_TRUE(opened.error.starts_with(test::SqliteName(c.file) + ": ")) << opened.error;
        EXPECT_NE(opened.error.find(c.reason), std::string::npos) << opened.error;
    }
}

// The whole file is read only where it pays: after an unclean end (once),
// and when asked. A clean end leaves the next open to read what it needs.
TEST_F(RecordStoreTest, IntegrityIsCheckedAfterAnUncleanEndAndWhenAsked)
{
    {
        auto store = OpenStore(m_file);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->CheckNote(), "");
        // Completed, with long messages: the table spans many pages, and
        // no record is left running for an open to look at.
        for (int i = 0; i < 60; ++i) {
            AttemptRecord record = FullRecord(std::to_string(i));
            ASSERT_TRUE(store->Begin(record).Ok());
            record.outcome = "success";
            record.message = std::string(3000, 'm');
            ASSERT_TRUE(store->Complete(record).Ok());
        }
    }
    {
        auto store = OpenStore(m_file);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->CheckNote(), "") << "closed cleanly: no check";
    }
    CSelfProcess killed(ChildArgs("killed", m_file, std::to_string(static_cast<int>(KillPoint::AfterBegin))));
    ASSERT_EQ(killed.Finish(WAIT_DEADLINE), KILLED_STATUS);
    {
        auto store = OpenStore(m_file);
        ASSERT_TRUE(store);
        EXPECT_NE(
            store->CheckNote().find("process " + std::to_string(killed.Pid()) + " ended without closing it"),
            std::string::npos)
            << store->CheckNote();
        EXPECT_NE(store->CheckNote().find("no damage found"), std::string::npos) << store->CheckNote();
    }
    auto again = OpenStore(m_file);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->CheckNote(), "") << "the unclean end was checked once";
    EXPECT_EQ(again->CheckIntegrity().value, "ok");
    again.reset();

    // A page of records damaged behind a clean end: opening does not read
    // it, asking does. Which page: SQLite's own page map (dbstat), which
    // not every build of SQLite has.
    std::int64_t page = 0;
    {
        sqlite3* db = nullptr;
        sqlite3_open(test::SqliteName(m_file).c_str(), &db);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT pageno FROM dbstat WHERE name = 'attempts' AND pagetype = 'leaf' "
                               "ORDER BY pageno LIMIT 1 OFFSET 10",
                               -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            page = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }
    if (page == 0) {
        GTEST_SKIP() << "this SQLite has no dbstat to find a page of records by";
    }
    {
        std::fstream file(m_file, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>((page - 1) * 4096 + 100));
        file << std::string(2000, '\x5a');
    }
    {
        auto damaged = OpenStore(m_file);
        ASSERT_TRUE(damaged);
        const auto check = damaged->CheckIntegrity();
        ASSERT_TRUE(check.Ok()) << check.error;
        EXPECT_NE(check.value, "ok");
        EXPECT_FALSE(check.value.empty());
    }
    // The same damage after an unclean end (this pid with another start):
    // the open finds it, and refuses the file.
    sqlite3* db = nullptr;
    sqlite3_open(test::SqliteName(m_file).c_str(), &db);
    const std::string gone = "INSERT INTO sessions VALUES ('gone', " + std::to_string(ProcessId()) + ", '" +
                             CurrentOwner().start + "1')";
    EXPECT_EQ(sqlite3_exec(db, gone.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    const auto refused = CRecordStore::Open(m_file);
    EXPECT_FALSE(refused.Ok());
    // What quick_check finds first is in words of SQLite's version.
    EXPECT_NE(refused.error.find("the database is damaged (quick_check: "), std::string::npos)
        << refused.error;
}

// A connection of SQLite's own, outside the store, holding the write lock
// as another process's transaction would, until it is let go.
class CWriteLock {
public:
    explicit CWriteLock(const fs::path& file)
        : m_pDb(OpenDb(file)),
          m_bHeld(sqlite3_exec(m_pDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK)
    {
    }
    ~CWriteLock() { Release(); }
    CWriteLock(const CWriteLock&) = delete;
    CWriteLock& operator=(const CWriteLock&) = delete;

    bool Held() const noexcept { return m_bHeld; }
    void Release()
    {
        if (m_pDb != nullptr) {
            sqlite3_exec(m_pDb, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close_v2(m_pDb);
            m_pDb = nullptr;
        }
    }

private:
    static sqlite3* OpenDb(const fs::path& file)
    {
        sqlite3* db = nullptr;
        sqlite3_open_v2(test::SqliteName(file).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        return db;
    }

    sqlite3* m_pDb = nullptr;
    bool m_bHeld = false;
};

// A completion the store cannot take (another writer holds it past the
// busy timeout) is kept beside it: a reader sees the result already, and
// the store holds it once it is free again, even if this process ended.
TEST_F(RecordStoreTest, CompletionRefusedByALockedStoreIsKeptAndWrittenLater)
{
    StoreOptions quick;
    quick.busyTimeout = std::chrono::milliseconds(50);
    auto opened = CRecordStore::Open(m_file, quick);
    ASSERT_TRUE(opened.Ok()) << opened.error;
    auto store = std::move(opened.value);
    AttemptRecord record = FullRecord("locked-out");
    ASSERT_TRUE(store->Begin(record).Ok());

    CWriteLock lock(m_file);
    ASSERT_TRUE(lock.Held());
    const auto completed = store->Complete(Completed(record));
    EXPECT_FALSE(completed.Ok());
    EXPECT_NE(completed.error.find("database is locked"), std::string::npos) << completed.error;
    ASSERT_TRUE(completed.value.kept) << completed.error;
    EXPECT_EQ(store->SettleKept().value, 1u) << "still locked";

    StoreOptions reading;
    reading.readOnly = true;
    auto reader = CRecordStore::Open(m_file, reading);
    ASSERT_TRUE(reader.Ok()) << reader.error;
    EXPECT_EQ(All(*reader.value), std::vector<AttemptRecord>{Completed(record)})
        << "the kept result is shown";
    reader.value.reset();

    store.reset();  // the process ends before the store is free
    lock.Release();
    auto reopened = OpenStore(m_file);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(All(*reopened), std::vector<AttemptRecord>{Completed(record)});
    EXPECT_EQ(reopened->SettleKept().value, 0u);
    EXPECT_TRUE(CResultJournal(reopened->JournalPath()).Read().empty());
    EXPECT_EQ(test::SqliteIntegrityCheck(m_file), "ok");
}

// Whatever bytes a record holds, the journal gives them back.
TEST(ResultJournal, KeepsEveryByteOfEveryField)
{
    AttemptRecord record = Completed(FullRecord("odd-bytes"));
    record.serialNumber = std::string("K\xe9S\t%41\n\r", 9) + std::string(1, '\0') + "end";
    record.label = "slot\t3 %";
    record.failure = "";
    record.productCode.reset();
    const std::string line = EncodeRecord(record);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\0'), std::string::npos);
    AttemptRecord decoded;
    ASSERT_TRUE(DecodeRecord(line, decoded));
    EXPECT_EQ(decoded, record);

    const CTempFolder folder;
    const CResultJournal journal(folder.Path() / "history.sqlite3-results");
    ASSERT_EQ(journal.Prepare(), "");
    EXPECT_EQ(fs::file_size(journal.Path()), CResultJournal::SIZE);
    EXPECT_EQ(journal.Keep(record), "");
    AttemptRecord other = FullRecord("other");
    EXPECT_EQ(journal.Keep(other), "");
    EXPECT_EQ(journal.Read(), (std::vector<AttemptRecord>{record, other}));
    // One lands, one stays; then both.
    EXPECT_EQ(journal.Settle([](const auto&) { return std::vector<std::string>{"other"}; }), "");
    EXPECT_EQ(journal.Read(), std::vector<AttemptRecord>{record});
    EXPECT_EQ(journal.Settle([](const auto&) { return std::vector<std::string>{"odd-bytes"}; }), "");
    EXPECT_TRUE(journal.Read().empty());
    EXPECT_EQ(fs::file_size(journal.Path()), CResultJournal::SIZE) << "its space stays reserved";
}

// A line kept by a program whose records had fewer fields is read with the
// later ones empty; a line with more fields than this program knows, or
// fewer than the first program kept, is not a record.
TEST(ResultJournal, ReadsTheLinesOfEarlierPrograms)
{
    const std::string first =
        "old-1\tline-1\t2026-01-01T00:00:00.000Z\t2026-01-01T00:00:03.000Z\t3000\t1-1\t\t"
        "/dev/hidraw0\tKS-1\t155\t288\t304\t304\tsuccess\tok\t\t\t1\t0.1.0\t1\t1";
    AttemptRecord decoded;
    ASSERT_TRUE(DecodeRecord(first, decoded));
    EXPECT_EQ(decoded.serialNumber, "KS-1");
    EXPECT_EQ(decoded.releaseAfter, 304);
    EXPECT_EQ(decoded.ownerStart, "1");
    EXPECT_EQ(decoded.workOrder, "");
    EXPECT_EQ(decoded.operatorName, "");
    ASSERT_TRUE(DecodeRecord(first + "\tWO-1\tAnn", decoded));
    EXPECT_EQ(decoded.workOrder, "WO-1");
    EXPECT_EQ(decoded.operatorName, "Ann");
    AttemptRecord refused;
    EXPECT_FALSE(DecodeRecord(first + "\tWO-1\tAnn\tnewer", refused));
    EXPECT_FALSE(DecodeRecord(first.substr(0, first.rfind('\t')), refused));
}

// history's view: nothing is created for a store that is not there, and
// one opened to read shows what a writer would make of it.
TEST_F(RecordStoreTest, ReadOnlyOpenCreatesNothingAndResolvesWhatIsLeftRunning)
{
    StoreOptions reading;
    reading.readOnly = true;
    const auto missing = CRecordStore::Open(m_file, reading);
    EXPECT_FALSE(missing.Ok());
    EXPECT_EQ(missing.error, "no history at " + test::SqliteName(m_file));
    EXPECT_FALSE(fs::exists(m_file.parent_path())) << "no folder made";

    CSelfProcess gone(ChildArgs("begin", m_file, "gone"));
    ASSERT_EQ(gone.Finish(WAIT_DEADLINE), 0);
    auto reader = CRecordStore::Open(m_file, reading);
    ASSERT_TRUE(reader.Ok()) << reader.error;
    const auto records = All(*reader.value);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, OUTCOME_INTERRUPTED);
    HistoryFilter interrupted;
    interrupted.outcome = OUTCOME_INTERRUPTED;
    EXPECT_EQ(reader.value->Query(interrupted).value.size(), 1u);
    HistoryFilter running;
    running.outcome = OUTCOME_RUNNING;
    EXPECT_TRUE(reader.value->Query(running).value.empty());
    EXPECT_EQ(reader.value->Summary({}).value.at(0).failed, 1u);
    reader.value.reset();
    // Only read: the record is still running in the file.
    auto writer = OpenStore(m_file);
    EXPECT_EQ(writer->Pending(10).value.at(0).record.outcome, OUTCOME_INTERRUPTED)
        << "written as interrupted by the first writer only";
}

#ifndef _WIN32
// A disk that fills while boards are written: their results are kept in the
// journal's space, reserved at the open, and reach the store once there is
// room again.
TEST_F(RecordStoreTest, CompletionsOnAFullDiskAreKeptAndWrittenOnceThereIsRoom)
{
    test::CSmallTmpfs disk;
    if (!disk.Error().empty()) {
        GTEST_SKIP() << disk.Error();
    }
    const fs::path file = disk.Path() / "history.sqlite3";
    auto store = OpenStore(file);
    ASSERT_TRUE(store);
    std::vector<AttemptRecord> boards;
    for (int i = 0; i < 4; ++i) {
        boards.push_back(FullRecord("board-" + std::to_string(i)));
        ASSERT_TRUE(store->Begin(boards.back()).Ok());
    }
    ASSERT_TRUE(disk.Fill());
    for (const AttemptRecord& board : boards) {
        const auto completed = store->Complete(Completed(board));
        EXPECT_FALSE(completed.Ok());
        EXPECT_TRUE(completed.value.kept) << completed.error;
    }
    store.reset();
    EXPECT_FALSE(CRecordStore::Open(file).Ok()) << "no room to note even the open";

    disk.Free();
    auto reopened = OpenStore(file);
    ASSERT_TRUE(reopened);
    std::vector<AttemptRecord> expected;
    expected.reserve(boards.size());
    for (const AttemptRecord& board : boards) {
        expected.push_back(Completed(board));
    }
    auto found = All(*reopened);
    std::ranges::sort(found, {}, &AttemptRecord::id);
    EXPECT_EQ(found, expected);
    EXPECT_EQ(test::SqliteIntegrityCheck(file), "ok");
}
#endif

// The spool of the record server: every write of a record queues it again
// with a higher revision, in the order of the writes; an acknowledgement of
// an older revision leaves the newer one queued.
TEST_F(RecordStoreTest, EveryWriteQueuesTheRecordAgainInWriteOrder)
{
    auto store = OpenStore(m_file);
    ASSERT_TRUE(store);
    AttemptRecord a = FullRecord("a");
    AttemptRecord b = FullRecord("b");
    ASSERT_TRUE(store->Begin(a).Ok());
    ASSERT_TRUE(store->Begin(b).Ok());
    const auto begun = store->Pending(10);
    ASSERT_TRUE(begun.Ok()) << begun.error;
    ASSERT_EQ(begun.value.size(), 2u);
    ASSERT_TRUE(store->Complete(Completed(a)).Ok());

    const auto pending = store->Pending(10);
    ASSERT_TRUE(pending.Ok()) << pending.error;
    ASSERT_EQ(pending.value.size(), 2u);
    EXPECT_EQ(pending.value[0].record, b);
    EXPECT_EQ(pending.value[1].record, Completed(a));
    EXPECT_GT(pending.value[1].revision, pending.value[0].revision);
    EXPECT_GT(pending.value[1].revision, begun.value[0].revision) << "completing raised a's revision";
    const auto first = store->Pending(1);
    ASSERT_EQ(first.value.size(), 1u);
    EXPECT_EQ(first.value[0].record.id, "b");

    // Acknowledged: nothing waits. b completed: b waits again, and the stale
    // acknowledgement of its first revision does not take it off.
    ASSERT_TRUE(store->MarkForwarded(pending.value).Ok());
    EXPECT_EQ(store->PendingCount().value, 0);
    EXPECT_TRUE(store->Pending(10).value.empty());
    ASSERT_TRUE(store->Complete(Completed(b)).Ok());
    ASSERT_TRUE(store->MarkForwarded({pending.value[0]}).Ok());
    const auto again = store->Pending(10);
    ASSERT_EQ(again.value.size(), 1u);
    EXPECT_EQ(again.value[0].record, Completed(b));
    EXPECT_GT(again.value[0].revision, pending.value[1].revision);
    EXPECT_EQ(store->PendingCount().value, 1);
}

// A record found interrupted by a later start is a write too: the server
// must learn that the attempt never finished.
TEST_F(RecordStoreTest, RecordFoundInterruptedIsQueuedAgain)
{
    CSelfProcess child(ChildArgs("begin-forwarded", m_file, "left-running"));
    ASSERT_EQ(child.Finish(WAIT_DEADLINE), 0);

    auto store = OpenStore(m_file);
    ASSERT_TRUE(store);
    const auto pending = store->Pending(10);
    ASSERT_EQ(pending.value.size(), 1u);
    EXPECT_EQ(pending.value[0].record.id, "left-running");
    EXPECT_EQ(pending.value[0].record.outcome, OUTCOME_INTERRUPTED);
}

// The tables of version 1, as released, with two records.
void WriteVersionOneStore(const fs::path& file)
{
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(test::SqliteName(file).c_str(), &db), SQLITE_OK);
    const char* versionOne = R"sql(
CREATE TABLE attempts (id TEXT PRIMARY KEY NOT NULL, station TEXT NOT NULL, started_at TEXT NOT NULL,
    ended_at TEXT NOT NULL, duration_ms INTEGER NOT NULL, port TEXT NOT NULL, label TEXT NOT NULL,
    path TEXT NOT NULL, serial_number TEXT NOT NULL, product_code INTEGER, release_before INTEGER,
    release_after INTEGER, image_release INTEGER NOT NULL, outcome TEXT NOT NULL, message TEXT NOT NULL,
    failed_block INTEGER, failure TEXT NOT NULL, checksum_total INTEGER, program_version TEXT NOT NULL,
    owner_pid INTEGER NOT NULL, owner_start TEXT NOT NULL);
CREATE INDEX attempts_serial ON attempts (serial_number, started_at);
CREATE INDEX attempts_started ON attempts (started_at);
CREATE INDEX attempts_station ON attempts (station, started_at);
CREATE INDEX attempts_running ON attempts (owner_pid) WHERE outcome = 'running';
INSERT INTO attempts VALUES ('old-1', 'line-1', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:03.000Z', 3000,
    '1-1', '', '/dev/hidraw0', 'KS-1', 155, 288, 304, 304, 'success', 'ok', NULL, '', 1, '0.1.0', 1, '1');
INSERT INTO attempts VALUES ('old-2', 'line-1', '2026-01-01T00:01:00.000Z', '2026-01-01T00:01:03.000Z', 3000,
    '1-1', '', '/dev/hidraw0', 'KS-2', 155, 288, 304, 304, 'success', 'ok', NULL, '', 1, '0.1.0', 1, '1');
PRAGMA user_version = 1;
)sql";
    EXPECT_EQ(sqlite3_exec(db, versionOne, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close_v2(db);
}

// A store written by the first version of the program (no spool yet): its
// records are all queued, in the order they were written, once it opens.
TEST_F(RecordStoreTest, RecordsKeptBeforeTheSpoolAreQueuedOnOpen)
{
    WriteVersionOneStore(m_file);
    auto store = OpenStore(m_file);
    ASSERT_TRUE(store);
    const auto pending = store->Pending(10);
    ASSERT_TRUE(pending.Ok()) << pending.error;
    ASSERT_EQ(pending.value.size(), 2u);
    EXPECT_EQ(pending.value[0].record.id, "old-1");
    EXPECT_EQ(pending.value[1].record.id, "old-2");
    EXPECT_EQ(pending.value[1].record.serialNumber, "KS-2");
    // Every later column added: the old rows keep their fields and say no
    // work order or operator.
    const AttemptRecord& old = pending.value[0].record;
    EXPECT_EQ(old.releaseBefore, 288);
    EXPECT_EQ(old.checksumTotal, 1u);
    EXPECT_EQ(old.ownerStart, "1");
    EXPECT_EQ(old.workOrder, "");
    EXPECT_EQ(old.operatorName, "");
    AttemptRecord next = FullRecord("new");
    ASSERT_TRUE(store->Begin(next).Ok());
    const auto all = store->Pending(10);
    ASSERT_EQ(all.value.size(), 3u);
    EXPECT_EQ(all.value[2].record, next);
    HistoryFilter byWorkOrder;
    byWorkOrder.workOrder = next.workOrder;
    const auto found = store->Query(byWorkOrder);
    ASSERT_EQ(found.value.size(), 1u);
    EXPECT_EQ(found.value[0].id, "new");
    EXPECT_EQ(test::SqliteIntegrityCheck(m_file), "ok");
}

// history reads a store of an earlier version as it is (reading migrates
// nothing): what its tables lack reads as empty, and a work order asked for
// is in none of its records.
TEST_F(RecordStoreTest, AStoreOfTheFirstVersionIsReadAsItIs)
{
    WriteVersionOneStore(m_file);
    StoreOptions reading;
    reading.readOnly = true;
    auto opened = CRecordStore::Open(m_file, reading);
    ASSERT_TRUE(opened.Ok()) << opened.error;
    const auto records = opened.value->Query({});
    ASSERT_TRUE(records.Ok()) << records.error;
    ASSERT_EQ(records.value.size(), 2u);
    EXPECT_EQ(records.value[1].serialNumber, "KS-2");
    EXPECT_EQ(records.value[1].ownerStart, "1");
    EXPECT_EQ(records.value[1].workOrder, "");
    HistoryFilter byWorkOrder;
    byWorkOrder.workOrder = "WO-1";
    const auto none = opened.value->Query(byWorkOrder);
    ASSERT_TRUE(none.Ok()) << none.error;
    EXPECT_TRUE(none.value.empty());
    const auto days = opened.value->Summary(byWorkOrder);
    ASSERT_TRUE(days.Ok()) << days.error;
    EXPECT_TRUE(days.value.empty());
    EXPECT_EQ(opened.value->Summary({}).value.size(), 1u);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(test::SqliteName(m_file).c_str(), &db), SQLITE_OK);
    sqlite3_stmt* version = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(version, 0), 1) << "left as it was";
    sqlite3_finalize(version);
    sqlite3_close_v2(db);
}

std::optional<std::string> Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void SetEnvironment(const char* name, const std::optional<std::string>& value)
{
#ifdef _WIN32
    ::_putenv_s(name, value ? value->c_str() : "");  // empty: removed
#else
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

#ifdef _WIN32
TEST(RecordHelpers, DefaultPathIsUnderLocalAppData)
{
    const auto saved = Environment("LOCALAPPDATA");
    struct Case {
        std::optional<std::string> local;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {R"(C:\Users\op\AppData\Local)", R"(C:\Users\op\AppData\Local\kestrel-update\history.sqlite3)"},
        {std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SetEnvironment("LOCALAPPDATA", c.local);
        EXPECT_EQ(DefaultHistoryPath(), c.expected) << c.local.value_or("-");
    }
    SetEnvironment("LOCALAPPDATA", saved);
}
#else
TEST(RecordHelpers, DefaultPathFollowsTheStateHome)
{
    const auto savedState = Environment("XDG_STATE_HOME");
    const auto savedHome = Environment("HOME");
    struct Case {
        std::optional<std::string> state;
        std::optional<std::string> home;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"/var/state", "/home/op", "/var/state/kestrel-update/history.sqlite3"},
        {"relative/state", "/home/op", "/home/op/.local/state/kestrel-update/history.sqlite3"},
        {std::nullopt, "/home/op", "/home/op/.local/state/kestrel-update/history.sqlite3"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SetEnvironment("XDG_STATE_HOME", c.state);
        SetEnvironment("HOME", c.home);
        EXPECT_EQ(DefaultHistoryPath(), c.expected) << c.state.value_or("-") << " " << c.home.value_or("-");
    }
    SetEnvironment("XDG_STATE_HOME", savedState);
    SetEnvironment("HOME", savedHome);
}
#endif

}  // namespace
}  // namespace kestrel

// The tests, or one child's job when started by a test.
int main(int argc, char** argv)
{
    kestrel::test::CSelfProcess::SetProgram(argv[0]);
    if (argc >= 2 && std::string_view(argv[1]) == kestrel::CHILD_FLAG) {
        return kestrel::RunChildJob(std::vector<std::string>(argv + 2, argv + argc));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
