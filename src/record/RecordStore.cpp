/*
 * Keeps a station's attempts in one SQLite table and serves both as their history and as the queue
 * of records still to be forwarded. Open prepares the file and closes attempts whose owner is
 * gone; Begin then inserts a running row, which Complete later overwrites by id. These writes each
 * give the row a fresh change_seq, and a row is pending while that number is above its
 * forwarded_seq. Pending hands such rows out with their number and MarkForwarded writes the number
 * back, so a row changed in between stays pending. Query and Summary read the same table through a
 * shared filter. Exceptions from SQLite are caught in the public calls and come back as error text
 * that starts with the file's path.
 */
#include "record/RecordStore.h"

#include "record/SqliteHandles.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace kestrel {

using sqlite::CStatement;
using sqlite::CWriteTransaction;

namespace {

// Used twice: as SQLite's own busy timeout on the connection, and as the deadline of the retry
// loop in SwitchToWal, which that timeout does not cover.
constexpr int BUSY_TIMEOUT_MS = 5000;

// Written when a later start finds the owner gone. The end time stays empty:
// nobody saw the attempt end, and the time it was found could be days later,
// which would make a duration out of the time the station stood switched off.
constexpr const char* INTERRUPTED_MESSAGE = "the program ended before the attempt finished";

// The tables, one step per version, applied in order; PRAGMA user_version
// is the number of steps applied. Append only: a released step never
// changes.
constexpr std::array MIGRATIONS = {
    R"sql(
CREATE TABLE attempts (
    id TEXT PRIMARY KEY NOT NULL,
    station TEXT NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT NOT NULL,
    duration_ms INTEGER NOT NULL,
    port TEXT NOT NULL,
    label TEXT NOT NULL,
    path TEXT NOT NULL,
    serial_number TEXT NOT NULL,
    product_code INTEGER,
    release_before INTEGER,
    release_after INTEGER,
    image_release INTEGER NOT NULL,
    outcome TEXT NOT NULL,
    message TEXT NOT NULL,
    failed_block INTEGER,
    failure TEXT NOT NULL,
    checksum_total INTEGER,
    program_version TEXT NOT NULL,
    owner_pid INTEGER NOT NULL,
    owner_start TEXT NOT NULL
);
CREATE INDEX attempts_serial ON attempts (serial_number, started_at);
CREATE INDEX attempts_started ON attempts (started_at);
CREATE INDEX attempts_station ON attempts (station, started_at);
-- Every open looks for records left running; this keeps that look small.
CREATE INDEX attempts_running ON attempts (owner_pid) WHERE outcome = 'running';
)sql",
    // The spool of the record server: every write of a record takes the
    // next number of the store's change sequence; what the server
    // acknowledged is kept beside it. Records kept before are forwarded too.
    R"sql(
ALTER TABLE attempts ADD COLUMN change_seq INTEGER NOT NULL DEFAULT 0;
ALTER TABLE attempts ADD COLUMN forwarded_seq INTEGER NOT NULL DEFAULT 0;
UPDATE attempts SET change_seq = rowid;
CREATE INDEX attempts_change ON attempts (change_seq);
CREATE INDEX attempts_pending ON attempts (change_seq) WHERE change_seq > forwarded_seq;
)sql",
};

// The next number of the change sequence, inside a write transaction.
constexpr const char* NEXT_CHANGE = "(SELECT COALESCE(MAX(change_seq), 0) + 1 FROM attempts)";

// The order is a contract: BindRecord, ReadRecord, the INSERT in Begin and the numbered parameters
// in Complete rely on it. A new column goes at the end and has to be added in each of them. The
// two sequence columns are left out because they belong to the store, not to the record.
constexpr const char* COLUMNS =
    "id, station, started_at, ended_at, duration_ms, port, label, path, serial_number, product_code, "
    "release_before, release_after, image_release, outcome, message, failed_block, failure, checksum_total, "
    "program_version, owner_pid, owner_start";

// Parameters ?1..?21 in the order of COLUMNS.
void BindRecord(CStatement& statement, const AttemptRecord& record)
{
    // SQLite numbers parameters from 1 but result columns from 0, so parameter ?14 here is column
    // 13 in ReadRecord.
    statement.Bind(1, record.id)
        .Bind(2, record.station)
        .Bind(3, record.startedAt)
        .Bind(4, record.endedAt)
        .Bind(5, record.durationMs)
        .Bind(6, record.port)
        .Bind(7, record.label)
        .Bind(8, record.path)
        .Bind(9, record.serialNumber)
        .Bind(10, record.productCode)
        .Bind(11, record.releaseBefore)
        .Bind(12, record.releaseAfter)
        .Bind(13, std::int64_t{record.imageRelease})
        .Bind(14, record.outcome)
        .Bind(15, record.message)
        .Bind(16, record.failedBlock)
        .Bind(17, record.failure)
        .Bind(18, record.checksumTotal)
        .Bind(19, record.programVersion)
        .Bind(20, record.ownerPid)
        .Bind(21, record.ownerStart);
}

// Expects a row selected with COLUMNS first; further columns may follow from index 21 on, as in
// Pending.
AttemptRecord ReadRecord(const CStatement& row)
{
    AttemptRecord record;
    record.id = row.Text(0);
    record.station = row.Text(1);
    record.startedAt = row.Text(2);
    record.endedAt = row.Text(3);
    record.durationMs = row.Int(4);
    record.port = row.Text(5);
    record.label = row.Text(6);
    record.path = row.Text(7);
    record.serialNumber = row.Text(8);
    // Columns declared without NOT NULL are read as optionals, so an unknown value stays distinct
    // from a stored 0.
    record.productCode = row.Optional<std::uint16_t>(9);
    record.releaseBefore = row.Optional<std::uint16_t>(10);
    record.releaseAfter = row.Optional<std::uint16_t>(11);
    record.imageRelease = static_cast<std::uint16_t>(row.Int(12));
    record.outcome = row.Text(13);
    record.message = row.Text(14);
    record.failedBlock = row.Optional<unsigned>(15);
    record.failure = row.Text(16);
    record.checksumTotal = row.Optional<std::uint32_t>(17);
    record.programVersion = row.Text(18);
    record.ownerPid = row.Int(19);
    record.ownerStart = row.Text(20);
    return record;
}

// " WHERE ..." for the filter's set fields, and the values to bind in order.
struct FilterClause {
    std::string sql;
    std::vector<std::string> values;

    // With since and station set, the clause becomes " WHERE started_at >= ? AND station = ?" with
    // two values, bound as 1 and 2. With no field set it stays empty and the query covers the
    // whole table. Values go in as parameters, not as SQL text, so quotes in them do no harm.
    explicit FilterClause(const HistoryFilter& filter)
    {
        const auto add = [this](const char* condition, const std::optional<std::string>& value) {
            if (value) {
                // An empty list marks the first condition, so this test has to come before the
                // push_back below.
                sql += values.empty() ? " WHERE " : " AND ";
                sql += condition;
                values.push_back(*value);
            }
        };
        // Compares text: timestamps of the fixed form YYYY-MM-DDTHH:MM:SS.mmmZ sort as text in
        // time order. The bound itself is included.
        add("started_at >= ?", filter.since);
        add("serial_number = ?", filter.serialNumber);
        add("station = ?", filter.station);
        add("outcome = ?", filter.outcome);
    }
    void Bind(CStatement& statement) const
    {
        for (std::size_t i = 0; i < values.size(); ++i) {
            statement.Bind(static_cast<int>(i + 1), values[i]);
        }
    }
};

// First column of the first row, or 0 without a row. Also used for plain one-value queries such as
// the count in PendingCount.
std::int64_t PragmaInt(sqlite3* db, const char* sql)
{
    CStatement statement(db, sql);
    return statement.Step() ? statement.Int(0) : 0;
}

std::string PragmaText(sqlite3* db, const char* sql)
{
    CStatement statement(db, sql);
    // Copied into a string here because SQLite's column text is gone once the statement is
    // finalized on return.
    return statement.Step() ? std::string(statement.Text(0)) : std::string();
}

// Changing the journal mode takes the file's exclusive lock without SQLite's
// busy handler, so a process opening the file at the same moment makes it
// fail at once: try again, within the busy timeout. Once the file is in WAL
// mode (every open but the first), this asks for no lock at all.
std::string SwitchToWal(sqlite3* db)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
    for (;;) {
        try {
            return PragmaText(db, "PRAGMA journal_mode = WAL");
        } catch (const sqlite::CSqliteError&) {
            // The low byte is the primary result code; extended codes such as SQLITE_BUSY_SNAPSHOT
            // carry their detail above it. An error other than busy is passed on at once, and busy
            // itself once the deadline has passed.
            if ((sqlite3_errcode(db) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() > deadline) {
                throw;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Milliseconds since midnight of "YYYY-MM-DDTHH:MM:SS.mmmZ"; orders the
// attempts of one day.
std::int64_t MillisecondOfDay(std::string_view iso)
{
    // Reads a fixed slice of digits. A character that is no digit counts as 0 and a short string
    // ends the loop early, so malformed text gives a wrong number but no read past the end.
    const auto number = [iso](std::size_t at, std::size_t digits) {
        std::int64_t value = 0;
        for (std::size_t i = at; i < at + digits && i < iso.size(); ++i) {
            value = value * 10 + (iso[i] >= '0' && iso[i] <= '9' ? iso[i] - '0' : 0);
        }
        return value;
    };
    // "2024-05-01T01:02:03.004Z" gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004.
    return ((number(11, 2) * 60 + number(14, 2)) * 60 + number(17, 2)) * 1000 + number(20, 3);
}

// The ceil(fraction * n)-th smallest of values (n > 0); reorders them.
std::int64_t NearestRank(std::vector<std::int64_t>& values, double fraction)
{
    // For 10 values, 0.95 gives ceil(9.5) = rank 10, the largest; for 4 values, 0.5 gives rank 2,
    // the lower of the two middle ones. The result is always a value that occurred, never an
    // average.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    const auto nth = values.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(rank, 1) - 1);
    std::nth_element(values.begin(), nth, values.end());
    return *nth;
}

// A skipped board counts as passed for the yield, although Summary counts it apart from the
// updated ones.
bool IsPass(std::string_view outcome)
{
    return outcome == "success" || outcome == "skipped";
}

}  // namespace

// Defined here so that the SQLite handle stays out of the class's declaration.
struct CRecordStore::Connection {
    sqlite::UniqueConnection db;
};

CRecordStore::CRecordStore(std::filesystem::path path, std::unique_ptr<Connection> connection)
    : m_path(std::move(path)), m_pConnection(std::move(connection))
{
}

// Defaulted here, where Connection is a complete type: unique_ptr cannot delete an incomplete one.
CRecordStore::~CRecordStore() = default;

// Derived from the list of steps, so appending a migration raises the version by itself. Two steps
// make version 2.
int CRecordStore::SchemaVersion()
{
    return static_cast<int>(MIGRATIONS.size());
}

std::string CRecordStore::Failure(const std::string& reason) const
{
    return sqlite::PathText(m_path) + ": " + reason;
}

// The order of the steps matters: the file is checked for damage before anything is written to its
// tables, the tables are brought up to date before they are queried, and orphans are closed last
// because that needs the change_seq column. Any failure on the way gives an error and no store.
StoreResult<std::unique_ptr<CRecordStore>> CRecordStore::Open(const std::filesystem::path& path)
{
    StoreResult<std::unique_ptr<CRecordStore>> result;
    const auto fail = [&](const std::string& reason) {
        result.error = sqlite::PathText(path) + ": " + reason;
        return std::move(result);
    };
    try {
        // A bare file name has no parent, and there is then no folder to create. A folder that
        // exists already is no error.
        if (path.has_parent_path()) {
            std::error_code error;
            std::filesystem::create_directories(path.parent_path(), error);
            if (error) {
                return fail("cannot create the folder " + sqlite::PathText(path.parent_path()) + ": " +
                            error.message());
            }
        }
        auto connection = std::make_unique<Connection>();
        connection->db = sqlite::OpenConnection(path);
        sqlite3* db = connection->db.get();
        // Set before the first statement, so that the check and the transactions below wait for
        // another process's lock instead of failing at once.
        sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
        // SQLite falls back to reading a file it may not write.
        if (sqlite3_db_readonly(db, "main") == 1) {
            return fail(sqlite3_errstr(SQLITE_READONLY));
        }

        // Gives the single row "ok" for a sound file, otherwise its findings as text.
        const std::string check = PragmaText(db, "PRAGMA quick_check");
        if (check != "ok") {
            // Its first finding; the rest (one line per page) says no more.
            std::istringstream findings(check);
            std::string finding;
            while (std::getline(findings, finding) && finding.starts_with("***")) {
            }
            return fail("the database is damaged (quick_check: " + finding + ")");
        }
        const std::string journal = SwitchToWal(db);
        if (journal != "wal") {
            return fail("cannot use a write-ahead log (journal mode stays " + journal + ")");
        }
        // A committed attempt survives a power cut too, not only a crash.
        sqlite::Execute(db, "PRAGMA synchronous = FULL");

        {
            CWriteTransaction transaction(db);
            // Read inside the write transaction, so that of two programs opening an old file at
            // once, the second sees the version the first one committed and does not run the steps
            // again.
            const auto version = PragmaInt(db, "PRAGMA user_version");
            // Tables of a newer program are refused before any step or record is written, since
            // their columns could mean something this code does not know.
            if (version > SchemaVersion()) {
                return fail("its tables are of version " + std::to_string(version) +
                            ", newer than this program knows (" + std::to_string(SchemaVersion()) + ")");
            }
            if (version < SchemaVersion()) {
                // The stored version is the index of the first step still to run: a new file has 0
                // and gets both steps, a file at version 1 gets just MIGRATIONS[1].
                for (auto step = static_cast<std::size_t>(version); step < MIGRATIONS.size(); ++step) {
                    sqlite::Execute(db, MIGRATIONS[step]);
                }
                const std::string setVersion = "PRAGMA user_version = " + std::to_string(SchemaVersion());
                sqlite::Execute(db, setVersion.c_str());
            }
            transaction.Commit();
        }

        // Records left running by processes that are gone.
        std::vector<std::string> orphans;
        {
            // The ids are collected first and updated after this block, so the reading statement
            // is finished before the write transaction starts and no row changes under the running
            // scan.
            CStatement running(db,
                               "SELECT id, owner_pid, owner_start FROM attempts WHERE outcome = 'running'");
            while (running.Step()) {
                // Pid and start are compared together, because the system may give the pid of an
                // ended process to a new one.
                if (!IsOwnerAlive({running.Int(1), std::string(running.Text(2))})) {
                    orphans.emplace_back(running.Text(0));
                }
            }
        }
        // The usual open finds no orphans and then skips taking the write lock a second time.
        if (!orphans.empty()) {
            CWriteTransaction transaction(db);
            // Checked again under the lock: the owner may have completed it.
            CStatement close(db,
                             std::string("UPDATE attempts SET outcome = ?1, message = ?2, change_seq = ") +
                                 NEXT_CHANGE + " WHERE id = ?3 AND outcome = ?4");
            // The subquery runs anew for each id, so every closed row gets its own number: with a
            // highest change_seq of 7, two orphans get 8 and 9. An id that is no longer running
            // matches no row and uses up no number.
            for (const std::string& id : orphans) {
                close.Bind(1, std::string_view(OUTCOME_INTERRUPTED))
                    .Bind(2, std::string_view(INTERRUPTED_MESSAGE))
                    .Bind(3, id)
                    .Bind(4, std::string_view(OUTCOME_RUNNING));
                close.Run();
                close.Reset();
            }
            transaction.Commit();
        }
        result.value.reset(new CRecordStore(path, std::move(connection)));
        return result;
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

// Fills the caller's record as well as the table: the id set here is the one Complete looks for,
// so the caller has to keep the same record. An id, owner or start time that is already set is
// kept, while the outcome is overwritten with running. An id that is already stored breaks the
// primary key and ends in an error.
StoreResult<StoreDone> CRecordStore::Begin(AttemptRecord& record)
{
    StoreResult<StoreDone> result;
    try {
        if (record.id.empty()) {
            record.id = NewRecordId();
        }
        // Pid 0 stands for no owner yet. Both parts are set together, since Open judges by the
        // pair whether the owner is alive.
        if (record.ownerPid == 0) {
            const RecordOwner owner = CurrentOwner();
            record.ownerPid = owner.pid;
            record.ownerStart = owner.start;
        }
        if (record.startedAt.empty()) {
            record.startedAt = UtcNowIso();
        }
        record.outcome = OUTCOME_RUNNING;
        sqlite3* db = m_pConnection->db.get();
        CWriteTransaction transaction(db);
        CStatement insert(
            db, std::string("INSERT INTO attempts (") + COLUMNS +
                    ", change_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                    "?15, ?16, ?17, ?18, ?19, ?20, ?21, " +
                    NEXT_CHANGE + ")");
        BindRecord(insert, record);
        insert.Run();
        // Runs, if set, when the row is written but not yet committed; an exception derived from
        // std::exception thrown here ends in the error text without reaching Commit.
        if (m_fnBeforeCommit) {
            m_fnBeforeCommit();
        }
        transaction.Commit();
    } catch (const std::exception& error) {
        result.error = Failure("cannot record the attempt: " + std::string(error.what()));
    }
    return result;
}

// Replaces each column of the record except its id, so the caller passes the whole record and not
// just the changed fields. The new change_seq makes the row pending again even if its running
// state was already forwarded. The row is matched by id alone, so an attempt that another start
// marked as interrupted can still be completed.
StoreResult<StoreDone> CRecordStore::Complete(const AttemptRecord& record)
{
    StoreResult<StoreDone> result;
    try {
        sqlite3* db = m_pConnection->db.get();
        CWriteTransaction transaction(db);
        CStatement update(db, std::string("UPDATE attempts SET station = ?2, started_at = ?3, ended_at = ?4, "
                                          "duration_ms = ?5, port = ?6, label = ?7, path = ?8, "
                                          "serial_number = ?9, product_code = ?10, release_before = ?11, "
                                          "release_after = ?12, image_release = ?13, outcome = ?14, "
                                          "message = ?15, failed_block = ?16, failure = ?17, "
                                          "checksum_total = ?18, program_version = ?19, owner_pid = ?20, "
                                          "owner_start = ?21, change_seq = ") +
                                  NEXT_CHANGE + " WHERE id = ?1");
        BindRecord(update, record);
        update.Run();
        // An UPDATE that matches no row is a success to SQLite; the count of changed rows is what
        // reveals an unknown id. The return skips Commit.
        if (sqlite3_changes(db) != 1) {
            result.error = Failure("no attempt " + record.id + " was begun");
            return result;
        }
        if (m_fnBeforeCommit) {
            m_fnBeforeCommit();
        }
        transaction.Commit();
    } catch (const std::exception& error) {
        result.error = Failure("cannot complete the attempt: " + std::string(error.what()));
    }
    return result;
}

StoreResult<std::vector<AttemptRecord>> CRecordStore::Query(const HistoryFilter& filter) const
{
    StoreResult<std::vector<AttemptRecord>> result;
    try {
        const FilterClause where(filter);
        // Attempts that started in the same millisecond fall back to rowid, which keeps their
        // order the same from one call to the next.
        CStatement select(m_pConnection->db.get(), std::string("SELECT ") + COLUMNS + " FROM attempts" +
                                                       where.sql + " ORDER BY started_at, rowid");
        where.Bind(select);
        while (select.Step()) {
            result.value.push_back(ReadRecord(select));
        }
    } catch (const std::exception& error) {
        // Rows read before the failure are dropped, so a caller does not take part of a history
        // for the whole.
        result.value.clear();
        result.error = Failure("cannot read the history: " + std::string(error.what()));
    }
    return result;
}

// Lowest change number first, so what has waited longest since its last write goes out first.
// Reading marks nothing: the same records come back until MarkForwarded notes them.
StoreResult<std::vector<SpooledRecord>> CRecordStore::Pending(std::size_t limit) const
{
    StoreResult<std::vector<SpooledRecord>> result;
    try {
        CStatement select(m_pConnection->db.get(),
                          std::string("SELECT ") + COLUMNS +
                              ", change_seq FROM attempts WHERE change_seq > forwarded_seq "
                              "ORDER BY change_seq LIMIT ?1");
        // Capped at the largest signed value, because a bigger size_t would turn negative in the
        // cast and SQLite takes a negative LIMIT as no limit.
        select.Bind(1, static_cast<std::int64_t>(
                           std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max())));
        while (select.Step()) {
            // Column 21 is change_seq, right after the 21 record columns 0 to 20. It travels along
            // as the revision that MarkForwarded expects back.
            result.value.push_back({ReadRecord(select), select.Int(21)});
        }
    } catch (const std::exception& error) {
        result.value.clear();
        result.error = Failure("cannot read the records to forward: " + std::string(error.what()));
    }
    return result;
}

// Notes the revision that was sent, not the row's present one. If a record was read at 7 and
// Complete has since moved it to 9, forwarded_seq becomes 7 and the row stays pending because 9 >
// 7. The comparison in the statement keeps a late, older acknowledgement from lowering the mark.
// The whole list is committed at once.
StoreResult<StoreDone> CRecordStore::MarkForwarded(const std::vector<SpooledRecord>& records)
{
    StoreResult<StoreDone> result;
    try {
        sqlite3* db = m_pConnection->db.get();
        CWriteTransaction transaction(db);
        CStatement mark(db, "UPDATE attempts SET forwarded_seq = ?2 WHERE id = ?1 AND forwarded_seq < ?2");
        for (const SpooledRecord& spooled : records) {
            mark.Bind(1, spooled.record.id).Bind(2, spooled.revision);
            mark.Run();
            // A stepped statement has to be reset before SQLite accepts new values for it.
            mark.Reset();
        }
        transaction.Commit();
    } catch (const std::exception& error) {
        result.error = Failure("cannot note the records forwarded: " + std::string(error.what()));
    }
    return result;
}

StoreResult<std::int64_t> CRecordStore::PendingCount() const
{
    StoreResult<std::int64_t> result;
    try {
        result.value = PragmaInt(m_pConnection->db.get(),
                                 "SELECT COUNT(*) FROM attempts WHERE change_seq > forwarded_seq");
    } catch (const std::exception& error) {
        result.error = Failure("cannot count the records to forward: " + std::string(error.what()));
    }
    return result;
}

// Gives one row per day and station, sorted by day and then station, the key order of the map. The
// day is the date part of started_at.
StoreResult<std::vector<SummaryRow>> CRecordStore::Summary(const HistoryFilter& filter) const
{
    // One pass over the matching records; the percentiles and the first
    // attempt of each board are simpler here than in SQL.
    struct FirstAttempt {
        // Time within the day is enough to compare, since a group holds the attempts of one day.
        std::int64_t msOfDay;
        bool passed;
    };
    struct Group {
        SummaryRow row;
        // The transparent comparator lets find take a string_view, so a string is built just for
        // an outcome new to the group.
        std::map<std::string, unsigned, std::less<>> failedBy;
        std::unordered_map<std::string, FirstAttempt> boards;
        // Without a serial number, attempts cannot be matched to one board, so each counts as a
        // board of its own.
        unsigned boardsWithoutSerial = 0;
        unsigned passedWithoutSerial = 0;
        std::vector<std::int64_t> durations;
    };
    StoreResult<std::vector<SummaryRow>> result;
    try {
        const FilterClause where(filter);
        CStatement select(m_pConnection->db.get(),
                          "SELECT substr(started_at, 1, 10), station, serial_number, outcome, started_at, "
                          "ended_at != '', duration_ms FROM attempts" +
                              where.sql);
        where.Bind(select);
        std::map<std::pair<std::string, std::string>, Group> groups;
        // Stays valid while further groups are added, because std::map does not move its elements.
        Group* group = nullptr;
        while (select.Step()) {
            const std::string_view day = select.Text(0);
            const std::string_view station = select.Text(1);
            // Records come mostly in the order they were written: the group
            // is usually the last one's.
            if (group == nullptr || group->row.day != day || group->row.station != station) {
                auto [it, added] = groups.try_emplace({std::string(day), std::string(station)});
                group = &it->second;
                if (added) {
                    group->row.day = day;
                    group->row.station = station;
                }
            }
            const std::string_view serial = select.Text(2);
            const std::string_view outcome = select.Text(3);
            SummaryRow& row = group->row;
            ++row.attempts;
            if (outcome == "success") {
                ++row.updated;
            } else if (outcome == "skipped") {
                // A running attempt matches none of the three branches: it counts in attempts but
                // not in updated, skipped or failed, so these can add up to less.
                ++row.skipped;
            } else if (outcome != OUTCOME_RUNNING) {
                ++row.failed;
                auto failure = group->failedBy.find(outcome);
                if (failure == group->failedBy.end()) {
                    failure = group->failedBy.emplace(std::string(outcome), 0).first;
                }
                ++failure->second;
            }
            const bool passed = IsPass(outcome);
            if (serial.empty()) {
                ++group->boardsWithoutSerial;
                group->passedWithoutSerial += passed ? 1 : 0;
            } else {
                const std::int64_t at = MillisecondOfDay(select.Text(4));
                auto [board, added] =
                    group->boards.try_emplace(std::string(serial), FirstAttempt{at, passed});
                // The query has no ORDER BY, so an earlier attempt may turn up later and then
                // replaces the stored one. At equal times the one read first stays. A board that
                // failed at 08:00 and passed at 08:05 counts as not passed, whichever row comes
                // first.
                if (!added && at < board->second.msOfDay) {
                    board->second = {at, passed};
                }
            }
            // An attempt without an end time, whether running or interrupted, has no meaningful
            // duration and is left out of the percentiles.
            if (select.Int(5) != 0) {
                group->durations.push_back(select.Int(6));
            }
        }

        result.value.reserve(groups.size());
        for (auto& [key, entry] : groups) {
            SummaryRow& row = entry.row;
            row.failedByOutcome.assign(entry.failedBy.begin(), entry.failedBy.end());
            // The map delivers the outcomes in alphabetical order, and the stable sort keeps that
            // order among equal counts.
            std::stable_sort(row.failedByOutcome.begin(), row.failedByOutcome.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; });
            unsigned passedBoards = entry.passedWithoutSerial;
            for (const auto& [serial, first] : entry.boards) {
                passedBoards += first.passed ? 1 : 0;
            }
            // Three serial numbers of which two passed at first, plus one passed attempt without a
            // serial, give 3 of 4 boards, a yield of 0.75. A first attempt that is still running
            // counts as a board not passed.
            const std::size_t boards = entry.boards.size() + entry.boardsWithoutSerial;
            row.firstPassYield =
                boards == 0 ? 0.0 : static_cast<double>(passedBoards) / static_cast<double>(boards);
            // NearestRank needs at least one value. It reorders the list, which does not disturb
            // the second call, as the rank does not depend on the order.
            if (!entry.durations.empty()) {
                row.medianMs = NearestRank(entry.durations, 0.5);
                row.p95Ms = NearestRank(entry.durations, 0.95);
            }
            result.value.push_back(std::move(row));
        }
    } catch (const std::exception& error) {
        result.value.clear();
        result.error = Failure("cannot read the history: " + std::string(error.what()));
    }
    return result;
}

}  // namespace kestrel
