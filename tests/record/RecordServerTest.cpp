// The record server against a real PostgreSQL server of the test's own
// (one for the whole program: starting one takes seconds): what connecting
// says when it cannot, copies of a record sent twice or out of order, and
// the forwarder through a server stopped and started again and through a
// station that cannot note what it forwarded. What the server holds is read
// with the test's own query.

#include "record/RecordServer.h"
#include "PgServerTest.h"
#include "ServerRefusals.h"
#include "TempFolder.h"
#include "WaitDeadline.h"
#include "record/RecordForwarder.h"
#include "record/RecordStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrel {

// A record as a failed comparison shows it: its fields, not its bytes.
void PrintTo(const AttemptRecord& r, std::ostream* out)
{
    const auto number = [](const auto& value) { return value ? std::to_string(*value) : std::string("-"); };
    *out << "{" << r.id << " " << r.station << " " << r.startedAt << ".." << r.endedAt << " " << r.durationMs
         << " ms, " << r.port << " " << r.label << " " << r.path << " " << r.serialNumber << ", product "
         << number(r.productCode) << ", release " << number(r.releaseBefore) << "->" << number(r.releaseAfter)
         << " image " << r.imageRelease << ", " << r.outcome << " \"" << r.message << "\" block "
         << number(r.failedBlock) << " \"" << r.failure << "\" checksum " << number(r.checksumTotal) << ", "
         << r.programVersion << " pid " << r.ownerPid << " " << r.ownerStart << ", work order " << r.workOrder
         << ", operator " << r.operatorName << "}";
}

namespace {

using test::CPgServer;
using test::CTempFolder;
using test::PG_STATION_PASSWORD;
using test::WAIT_DEADLINE;

AttemptRecord Record(const std::string& id, const std::string& outcome)
{
    AttemptRecord record;
    record.id = id;
    record.station = "line-3";
    record.startedAt = "2026-12-15T19:25:08.123Z";
    record.port = "1-1.4";
    record.label = "slot 3";
    record.path = "/dev/hidraw4";
    record.serialNumber = "KS-000777";
    record.productCode = 0x009b;
    record.releaseBefore = 0x0120;
    record.imageRelease = 0x0130;
    record.outcome = outcome;
    record.programVersion = "0.1.0";
    // A running record is this process's, as Begin() makes it: one whose
    // owner has gone reads as interrupted, which the server does not know.
    if (outcome != OUTCOME_RUNNING) {
        record.ownerPid = 4242;
        record.ownerStart = "12345";
        record.endedAt = "2026-12-15T19:25:11.456Z";
        record.durationMs = 3333;
        record.releaseAfter = 0x0130;
        record.message = "Update and Verify OK!";
        record.checksumTotal = 0xb28996ae;
        record.failedBlock = 7;  // every optional column set once
        record.workOrder = "WO-2026-0017";
        record.operatorName = "Zo\xc3\xab Lee";
    }
    return record;
}

// Counts what it is told, slowly, as a display that draws first would: a
// flush that returned before the loss was told is caught at every run.
class CountingEvents final : public IForwardEvents {
public:
    void OnServerLost(const std::string& reason) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++lost;
        const std::scoped_lock lock(mutex);
        lastReason = reason;
    }
    void OnServerBack() override { ++back; }
    void OnRecordSetAside(const std::string& id, const std::string& reason) override
    {
        const std::scoped_lock lock(mutex);
        setAside.emplace_back(id, reason);
    }
    std::atomic<int> lost{0};
    std::atomic<int> back{0};
    std::mutex mutex;
    std::string lastReason;
    std::vector<std::pair<std::string, std::string>> setAside;  // id, the server's words
};

class RecordServerTest : public test::CPgServerTest {
protected:
    std::unique_ptr<CRecordServer> Connect()
    {
        ServerConnection connection = CRecordServer::Connect(s_pServer->Url());
        EXPECT_TRUE(connection.server) << connection.error;
        return std::move(connection.server);
    }

    // On the server: the first-version station's record "old", as that
    // station wrote it (no work order or operator) at revision 2, beside
    // `fresh`, and nothing else.
    void ExpectTheFirstVersionRecordBeside(const SpooledRecord& fresh)
    {
        const auto records = ServerRecords();
        ASSERT_EQ(records.size(), 2u);
        AttemptRecord old = Record("old", "success");
        old.workOrder.clear();
        old.operatorName.clear();
        EXPECT_EQ(records.at("old").record, old);
        EXPECT_EQ(records.at("old").revision, 2);
        EXPECT_EQ(records.at("fresh").record, fresh.record);
    }

    // The server's records by id.
    std::map<std::string, SpooledRecord> ServerRecords()
    {
        std::map<std::string, SpooledRecord> byId;
        const auto records = s_pServer->Records();
        EXPECT_TRUE(records) << s_pServer->Error();
        for (const SpooledRecord& spooled : records.value_or(std::vector<SpooledRecord>{})) {
            EXPECT_TRUE(byId.emplace(spooled.record.id, spooled).second) << spooled.record.id << " twice";
        }
        return byId;
    }
};

struct CopyCase {
    const char* name;
    // The revisions sent, one call each, in this order; a record's state
    // follows from its revision (1 running, 2 completed).
    std::vector<int> sent;
    int kept;
};

std::ostream& operator<<(std::ostream& out, const CopyCase& c)
{
    return out << c.name;
}

class RecordServerCopyTest : public RecordServerTest, public ::testing::WithParamInterface<CopyCase> {};

// However often and in whatever order copies of a record arrive, the server
// holds it once, at its newest revision.
TEST_P(RecordServerCopyTest, HoldsEachRecordOnceAtItsNewestRevision)
{
    const CopyCase& c = GetParam();
    const auto server = Connect();
    ASSERT_TRUE(server);
    const auto copy = [](int revision) {
        return SpooledRecord{Record("copy", revision == 1 ? OUTCOME_RUNNING : "success"), revision};
    };
    for (const int revision : c.sent) {
        const auto sent = server->Forward({copy(revision), SpooledRecord{Record("other", "success"), 5}});
        ASSERT_TRUE(sent.Ok()) << sent.error;
    }
    const auto records = ServerRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.at("copy").revision, c.kept);
    EXPECT_EQ(records.at("copy").record, copy(c.kept).record);
    EXPECT_EQ(records.at("other").record, Record("other", "success"));
}

// The line's history read back: more records than one batch of the cursor
// takes, every field as sent, oldest first (by id within the same start),
// each filter applied by the server; reading makes no table.
TEST_F(RecordServerTest, HistoryReadsEveryRecordAcrossBatchesAsSentWithItsFilters)
{
    {
        const ServerConnection early = CRecordServer::ConnectToRead(s_pServer->Url());
        ASSERT_TRUE(early.server) << early.error;
        const StoreResult<bool> any = early.server->HasAttempts();
        EXPECT_TRUE(any.Ok() && !any.value) << any.error;
    }
    EXPECT_FALSE(s_pServer->HasTable("attempts")) << "reading made no table";
    const auto server = Connect();
    ASSERT_TRUE(server);
    constexpr int COUNT = 2'345;  // two whole batches and part of a third
    std::vector<SpooledRecord> sent;
    for (int i = 0; i < COUNT; ++i) {
        AttemptRecord record =
            Record("r" + std::to_string(100'000 + COUNT - i), i % 7 == 0 ? "checksum_error" : "success");
        char startedAt[32];
        // Two records share each start: the later id comes after.
        std::snprintf(startedAt, sizeof startedAt, "2026-12-15T%02d:%02d:%02d.000Z", i / 2 / 3600,
                      i / 2 / 60 % 60, i / 2 % 60);
        record.startedAt = startedAt;
        record.station = i % 3 == 0 ? "line-1" : "line-2";
        sent.push_back({record, 1});
    }
    for (std::size_t at = 0; at < sent.size(); at += 500) {
        const std::vector<SpooledRecord> batch(
            sent.begin() + static_cast<std::ptrdiff_t>(at),
            sent.begin() + static_cast<std::ptrdiff_t>(std::min(at + 500, sent.size())));
        ASSERT_TRUE(server->Forward(batch).Ok());
    }
    std::vector<AttemptRecord> expected;
    expected.reserve(sent.size());
    for (const SpooledRecord& spooled : sent) {
        expected.push_back(spooled.record);
    }
    std::ranges::sort(expected, [](const AttemptRecord& a, const AttemptRecord& b) {
        return std::tie(a.startedAt, a.id) < std::tie(b.startedAt, b.id);
    });

    const auto reader = CRecordServer::ConnectToRead(s_pServer->Url());
    ASSERT_TRUE(reader.server) << reader.error;
    const auto read = [&reader](const HistoryFilter& filter) {
        std::vector<AttemptRecord> records;
        const auto result =
            reader.server->ForEach(filter, [&records](const AttemptRecord& r) { records.push_back(r); });
        EXPECT_TRUE(result.Ok()) << result.error;
        EXPECT_EQ(result.value, records.size());
        return records;
    };
    EXPECT_EQ(read({}), expected);
    const auto matching = [&expected](const auto& keep) {
        std::vector<AttemptRecord> kept;
        std::ranges::copy_if(expected, std::back_inserter(kept), keep);
        return kept;
    };
    HistoryFilter window;
    window.since = "2026-12-15T00:05:00.000Z";
    window.until = "2026-12-15T00:10:00.000Z";
    window.station = "line-1";
    window.outcome = "checksum_error";
    EXPECT_EQ(read(window), matching([](const AttemptRecord& r) {
                  return r.startedAt >= "2026-12-15T00:05:00.000Z" &&
                         r.startedAt < "2026-12-15T00:10:00.000Z" && r.station == "line-1" &&
                         r.outcome == "checksum_error";
              }));
    HistoryFilter first;
    first.limit = 1'001;
    EXPECT_EQ(read(first), std::vector<AttemptRecord>(expected.begin(), expected.begin() + 1'001));
    EXPECT_TRUE(reader.server->HasAttempts().value);
}

INSTANTIATE_TEST_SUITE_P(Copies, RecordServerCopyTest,
                         ::testing::Values(CopyCase{"SameTwice", {1, 1}, 1},
                                           CopyCase{"NewerReplacesOlder", {1, 2}, 2},
                                           CopyCase{"OlderNeverReplacesNewer", {2, 1}, 2},
                                           CopyCase{"ReplayedAfterwards", {1, 2, 1, 2, 2}, 2}),
                         [](const ::testing::TestParamInfo<CopyCase>& tested) { return tested.param.name; });

// A server whose tables a station of the first version made, as it made
// them, with one record of its own: the first station of this version that
// connects brings them up to date, and the record stays, with no work order
// or operator, beside the station's records that have them.
TEST_F(RecordServerTest, TablesOfTheFirstVersionAreExtendedKeepingTheirRecords)
{
    const char* versionOne = R"sql(
SET ROLE line;
CREATE TABLE kestrel_schema (version INTEGER NOT NULL);
INSERT INTO kestrel_schema VALUES (1);
CREATE TABLE attempts (id TEXT PRIMARY KEY NOT NULL, station TEXT NOT NULL, started_at TEXT NOT NULL,
    ended_at TEXT NOT NULL, duration_ms BIGINT NOT NULL, port TEXT NOT NULL, label TEXT NOT NULL,
    path TEXT NOT NULL, serial_number TEXT NOT NULL, product_code INTEGER, release_before INTEGER,
    release_after INTEGER, image_release INTEGER NOT NULL, outcome TEXT NOT NULL, message TEXT NOT NULL,
    failed_block BIGINT, failure TEXT NOT NULL, checksum_total BIGINT, program_version TEXT NOT NULL,
    owner_pid BIGINT NOT NULL, owner_start TEXT NOT NULL, revision BIGINT NOT NULL);
CREATE INDEX attempts_serial ON attempts (serial_number, started_at);
CREATE INDEX attempts_started ON attempts (started_at);
CREATE INDEX attempts_station ON attempts (station, started_at);
INSERT INTO attempts VALUES ('old', 'line-3', '2026-12-15T19:25:08.123Z', '2026-12-15T19:25:11.456Z', 3333,
    '1-1.4', 'slot 3', '/dev/hidraw4', 'KS-000777', 155, 288, 304, 304, 'success', 'Update and Verify OK!', 7,
    '', 2995361454, '0.1.0', 4242, '12345', 2);
)sql";
    ASSERT_TRUE(s_pServer->Execute(test::PG_DATABASE, versionOne)) << s_pServer->Error();
    const auto server = Connect();
    ASSERT_TRUE(server);
    const SpooledRecord fresh{Record("fresh", "success"), 2};
    const auto sent = server->Forward({fresh});
    ASSERT_TRUE(sent.Ok()) << sent.error;
    // Brought up to date once: the next station finds nothing to do.
    ASSERT_TRUE(Connect());
    ExpectTheFirstVersionRecordBeside(fresh);
}

// A line's stations are not all brought to a new version at once. Tables
// this version made, or brought up to date, still pass a first-version
// station's own check, and take its record as it writes one: its columns by
// name, the newer revision winning.
TEST_F(RecordServerTest, AStationOfTheFirstVersionGoesOnWritingBesideThisOne)
{
    ASSERT_TRUE(Connect());
    const char* firstVersionStation = R"sql(
SET ROLE line;
DO $$ BEGIN
    IF (SELECT COALESCE(MAX(version), 0) FROM kestrel_schema) > 1 THEN
        RAISE EXCEPTION 'tables newer than the first version knows';
    END IF;
END $$;
INSERT INTO attempts (id, station, started_at, ended_at, duration_ms, port, label, path, serial_number,
    product_code, release_before, release_after, image_release, outcome, message, failed_block, failure,
    checksum_total, program_version, owner_pid, owner_start, revision)
VALUES ('old', 'line-3', '2026-12-15T19:25:08.123Z', '2026-12-15T19:25:11.456Z', 3333, '1-1.4', 'slot 3',
    '/dev/hidraw4', 'KS-000777', 155, 288, 304, 304, 'success', 'Update and Verify OK!', 7, '', 2995361454,
    '0.1.0', 4242, '12345', 2)
ON CONFLICT (id) DO UPDATE SET revision = EXCLUDED.revision WHERE attempts.revision < EXCLUDED.revision;
)sql";
    ASSERT_TRUE(s_pServer->Execute(test::PG_DATABASE, firstVersionStation)) << s_pServer->Error();
    // This version's station finds nothing to bring up to date, and forwards.
    const auto server = Connect();
    ASSERT_TRUE(server);
    const SpooledRecord fresh{Record("fresh", "success"), 1};
    ASSERT_TRUE(server->Forward({fresh}).Ok());
    ExpectTheFirstVersionRecordBeside(fresh);
}

// Steps a later version added that a writer may leave out do not stop this
// one; a version it must know to write, and does not, does: before any
// record is sent.
TEST_F(RecordServerTest, LaterTablesAreRefusedOnlyWhenThisVersionCannotWriteThem)
{
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(s_pServer->Execute(test::PG_DATABASE, "UPDATE kestrel_schema_steps SET steps = 9"));
    EXPECT_TRUE(Connect());
    ASSERT_TRUE(s_pServer->Execute(test::PG_DATABASE, "UPDATE kestrel_schema SET version = 9"));
    const ServerConnection refused = CRecordServer::Connect(s_pServer->Url());
    EXPECT_FALSE(refused.server);
    EXPECT_NE(refused.error.find("its tables are of version 9, newer than this program knows (1)"),
              std::string::npos)
        << refused.error;
    EXPECT_TRUE(ServerRecords().empty());
}

class RecordServerRefusalTest : public RecordServerTest,
                                public ::testing::WithParamInterface<test::RefusalCase> {};

// What trying again cannot mend fails for good; a server that is not there
// is worth another try. Neither says the password.
TEST_P(RecordServerRefusalTest, SaysWhyAndWhetherToTryAgain)
{
    const test::RefusalCase& c = GetParam();
    test::ExpectRefusal(CRecordServer::Connect(c.url(*s_pServer)), c.transient, c.says, "Hornet-9");
}

INSTANTIATE_TEST_SUITE_P(Refusals, RecordServerRefusalTest,
                         ::testing::ValuesIn(test::Refusals(test::Link::Pq)),
                         [](const ::testing::TestParamInfo<test::RefusalCase>& tested) {
                             return std::string(tested.param.name);
                         });

class RecordForwarderTest : public RecordServerTest {
protected:
    std::unique_ptr<CRecordStore> OpenStore()
    {
        auto opened = CRecordStore::Open(m_file);
        EXPECT_TRUE(opened.Ok()) << opened.error;
        return std::move(opened.value);
    }
    // The station's records, each as the server must hold it.
    std::map<std::string, AttemptRecord> LocalRecords(const CRecordStore& store)
    {
        std::map<std::string, AttemptRecord> byId;
        for (const AttemptRecord& record : store.Query({}).value) {
            byId.emplace(record.id, record);
        }
        return byId;
    }
    std::map<std::string, AttemptRecord> ServerRecordsOnly()
    {
        std::map<std::string, AttemptRecord> byId;
        for (auto& [id, spooled] : ServerRecords()) {
            byId.emplace(id, spooled.record);
        }
        return byId;
    }
    // Quick retries: the test does not wait out a station's pauses.
    static ForwarderSettings Quick()
    {
        ForwarderSettings settings;
        settings.firstRetry = std::chrono::milliseconds(20);
        settings.mostRetry = std::chrono::milliseconds(100);
        settings.batch = 3;  // several transactions for a handful of records
        return settings;
    }

    CTempFolder m_folder;
    std::filesystem::path m_file = m_folder.Path() / "history.sqlite3";
};

// The server stopped mid-shift and started again: records written while it
// was gone wait in the store, the loss and the return are told once each,
// and in the end the server holds every record once, as the station does.
TEST_F(RecordForwarderTest, ServerStoppedAndStartedAgainGetsEveryRecordOnce)
{
    auto store = OpenStore();
    ASSERT_TRUE(store);
    CountingEvents events;
    CRecordForwarder forwarder(m_file, s_pServer->Url(), Connect(), &events, Quick());
    const auto write = [&](const std::string& id, bool complete) {
        AttemptRecord record = Record(id, OUTCOME_RUNNING);
        ASSERT_TRUE(store->Begin(record).Ok());
        forwarder.Wake();
        if (complete) {
            ASSERT_TRUE(store->Complete(Record(id, "success")).Ok());
            forwarder.Wake();
        }
    };
    for (int i = 0; i < 4; ++i) {
        write("before-" + std::to_string(i), i != 3);
    }
    ASSERT_TRUE(forwarder.Flush(WAIT_DEADLINE));
    EXPECT_EQ(ServerRecordsOnly(), LocalRecords(*store));

    const std::uint64_t forwardedBefore = forwarder.Forwarded();
    s_pServer->Stop();
    for (int i = 0; i < 5; ++i) {
        write("during-" + std::to_string(i), true);
    }
    ASSERT_TRUE(store->Complete(Record("before-3", "success")).Ok());
    forwarder.Wake();
    EXPECT_FALSE(forwarder.Flush(WAIT_DEADLINE)) << "nobody to forward to";
    EXPECT_EQ(store->PendingCount().value, 6);
    EXPECT_EQ(events.lost, 1);
    EXPECT_EQ(events.back, 0);

    ASSERT_TRUE(s_pServer->Start()) << s_pServer->Error();
    ASSERT_TRUE(forwarder.Flush(WAIT_DEADLINE));
    EXPECT_EQ(events.lost, 1);
    EXPECT_EQ(events.back, 1);
    EXPECT_EQ(store->PendingCount().value, 0);
    const auto local = LocalRecords(*store);
    EXPECT_EQ(local.size(), 9u);
    EXPECT_EQ(ServerRecordsOnly(), local);
    EXPECT_EQ(forwarder.Forwarded(), forwardedBefore + 6) << "the ones written while it was gone, each once";
}

// A station that cannot note what the server acknowledged (as if it died
// between the server's commit and its own): the records go again, and the
// server still holds each once.
TEST_F(RecordForwarderTest, RecordsSentAgainAfterTheLocalNoteFailedAreStoredOnce)
{
    auto store = OpenStore();
    ASSERT_TRUE(store);
    for (const char* id : {"r-1", "r-2"}) {
        AttemptRecord record = Record(id, OUTCOME_RUNNING);
        ASSERT_TRUE(store->Begin(record).Ok());
        ASSERT_TRUE(store->Complete(Record(id, "success")).Ok());
    }
    const auto onStore = [this](const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_file.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close_v2(db);
    };
    onStore("CREATE TRIGGER refuse BEFORE UPDATE OF forwarded_seq ON attempts "
            "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");

    CountingEvents events;
    CRecordForwarder forwarder(m_file, s_pServer->Url(), Connect(), &events, Quick());
    EXPECT_FALSE(forwarder.Flush(WAIT_DEADLINE));
    {
        const std::scoped_lock lock(events.mutex);
        EXPECT_NE(events.lastReason.find("refused by the test"), std::string::npos) << events.lastReason;
    }
    EXPECT_EQ(ServerRecordsOnly(), LocalRecords(*store)) << "on the server, though not noted here";
    EXPECT_EQ(store->PendingCount().value, 2);

    onStore("DROP TRIGGER refuse");
    ASSERT_TRUE(forwarder.Flush(WAIT_DEADLINE));
    EXPECT_EQ(store->PendingCount().value, 0);
    const auto records = ServerRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.at("r-1").record, Record("r-1", "success"));
    EXPECT_GE(forwarder.Forwarded(), 2u);
}

struct SetAsideCase {
    const char* name;
    // Makes the server refuse record "bad", and mends it again.
    void (*refuse)(CPgServer& server, const std::filesystem::path& store);
    void (*mend)(CPgServer& server, const std::filesystem::path& store);
    const char* says;  // in the server's words
};

std::ostream& operator<<(std::ostream& out, const SetAsideCase& c)
{
    return out << c.name;
}

void OnStore(const std::filesystem::path& file, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close_v2(db);
}

class RecordSetAsideTest : public RecordForwarderTest, public ::testing::WithParamInterface<SetAsideCase> {};

// A record the server refuses for a reason that sending it again cannot
// mend is set aside and named once, with the server's words; the records
// before and after it reach the server, and nobody calls the server lost.
// Queued again once the cause is mended, it goes too.
TEST_P(RecordSetAsideTest, RefusedRecordIsSetAsideAndTheOthersGoOn)
{
    const SetAsideCase& c = GetParam();
    auto store = OpenStore();
    ASSERT_TRUE(store);
    for (const char* id : {"a", "b", "bad", "d", "e"}) {
        AttemptRecord record = Record(id, OUTCOME_RUNNING);
        ASSERT_TRUE(store->Begin(record).Ok());
        ASSERT_TRUE(store->Complete(Record(id, "success")).Ok());
    }
    auto server = Connect();  // the tables exist from here
    ASSERT_TRUE(server);
    c.refuse(*s_pServer, m_file);

    CountingEvents events;
    CRecordForwarder forwarder(m_file, s_pServer->Url(), std::move(server), &events, Quick());
    ASSERT_TRUE(forwarder.Flush(WAIT_DEADLINE)) << "what the server took is all it will take";
    AttemptRecord late = Record("late", OUTCOME_RUNNING);
    ASSERT_TRUE(store->Begin(late).Ok());
    forwarder.Wake();
    ASSERT_TRUE(forwarder.Flush(WAIT_DEADLINE));

    auto onServer = ServerRecordsOnly();
    EXPECT_EQ(onServer.size(), 5u);
    EXPECT_FALSE(onServer.contains("bad"));
    EXPECT_TRUE(onServer.contains("late"));
    EXPECT_EQ(onServer.at("e"), Record("e", "success"));
    {
        const std::scoped_lock lock(events.mutex);
        ASSERT_EQ(events.setAside.size(), 1u) << "named once";
        EXPECT_EQ(events.setAside[0].first, "bad");
        EXPECT_NE(events.setAside[0].second.find(c.says), std::string::npos) << events.setAside[0].second;
    }
    EXPECT_EQ(events.lost, 0);
    EXPECT_EQ(store->PendingCount().value, 0);
    EXPECT_EQ(store->SetAsideCount().value, 1);
    EXPECT_EQ(LocalRecords(*store).size(), 6u) << "kept on the station";

    c.mend(*s_pServer, m_file);
    EXPECT_EQ(store->Resend().value, 1);
    forwarder.Wake();
    ASSERT_TRUE(forwarder.Flush(WAIT_DEADLINE));
    EXPECT_TRUE(ServerRecordsOnly().contains("bad"));
    EXPECT_EQ(store->SetAsideCount().value, 0);
    EXPECT_EQ(store->PendingCount().value, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RecordSetAsideTest,
    ::testing::Values(
        SetAsideCase{
            "Constraint",
            [](CPgServer& server, const std::filesystem::path&) {
                ASSERT_TRUE(server.Execute(test::PG_DATABASE,
                                           "ALTER TABLE attempts ADD CONSTRAINT no_bad CHECK (id <> 'bad')"))
                    << server.Error();
            },
            [](CPgServer& server, const std::filesystem::path&) {
                ASSERT_TRUE(server.Execute(test::PG_DATABASE, "ALTER TABLE attempts DROP CONSTRAINT no_bad"))
                    << server.Error();
            },
            "violates check constraint \"no_bad\""},
        // An old record whose serial number is not UTF-8, as kept before
        // text was checked where it enters.
        SetAsideCase{"InvalidUtf8",
                     [](CPgServer&, const std::filesystem::path& store) {
                         OnStore(store, "UPDATE attempts SET serial_number = CAST(X'4B53E9303037' AS TEXT) "
                                        "WHERE id = 'bad'");
                     },
                     [](CPgServer&, const std::filesystem::path& store) {
                         OnStore(store, "UPDATE attempts SET serial_number = 'KS-007' WHERE id = 'bad'");
                     },
                     "invalid byte sequence for encoding"}),
    [](const ::testing::TestParamInfo<SetAsideCase>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace kestrel
