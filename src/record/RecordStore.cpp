#include "record/RecordStore.h"

#include "record/RecordFields.h"
#include "record/RecordId.h"
#include "record/RecordOwner.h"
#include "record/ResultJournal.h"
#include "record/SqliteHandles.h"
#include "record/UtcTime.h"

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
#include <optional>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace kestrel {

using sqlite::CStatement;
using sqlite::CWriteTransaction;

namespace {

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
    // Every connection that may write is noted while it is open: one left
    // behind by a process that has gone is an unclean end, and the next
    // open checks the file then rather than at every start. Records the
    // record server refused for good are set aside at the revision it
    // refused, with its words; a later write queues them again.
    R"sql(
CREATE TABLE sessions (
    id TEXT PRIMARY KEY NOT NULL,
    owner_pid INTEGER NOT NULL,
    owner_start TEXT NOT NULL
);
ALTER TABLE attempts ADD COLUMN set_aside_seq INTEGER NOT NULL DEFAULT 0;
ALTER TABLE attempts ADD COLUMN set_aside_reason TEXT NOT NULL DEFAULT '';
DROP INDEX attempts_pending;
CREATE INDEX attempts_pending ON attempts (change_seq)
    WHERE change_seq > forwarded_seq AND change_seq > set_aside_seq;
CREATE INDEX attempts_set_aside ON attempts (change_seq) WHERE set_aside_seq >= change_seq;
-- The summary reads these columns of every record in the order of their
-- start: from this index alone, without visiting the records. It begins
-- with the start time, so the index on that alone goes.
CREATE INDEX attempts_day ON attempts (started_at, station, serial_number, outcome, ended_at, duration_ms);
DROP INDEX attempts_started;
)sql",
    // Who ran an attempt and for which work order; records kept before say
    // neither. Only the records with a work order are indexed: a station
    // that is never given one does not keep an index entry per record.
    R"sql(
ALTER TABLE attempts ADD COLUMN work_order TEXT NOT NULL DEFAULT '';
ALTER TABLE attempts ADD COLUMN operator_name TEXT NOT NULL DEFAULT '';
CREATE INDEX attempts_work_order ON attempts (work_order, started_at) WHERE work_order != '';
)sql",
};

// The version from which the sessions say whether the last end was clean.
constexpr std::int64_t SESSIONS_VERSION = 3;

// The next number of the change sequence, inside a write transaction.
constexpr const char* NEXT_CHANGE = "(SELECT COALESCE(MAX(change_seq), 0) + 1 FROM attempts)";

// The record's columns, in the order of RECORD_FIELDS.
const std::string& Columns()
{
    static const std::string columns = RecordColumnList();
    return columns;
}

template <typename T> void BindValue(CStatement& statement, int index, const T& value)
{
    if constexpr (std::is_integral_v<T>) {
        statement.Bind(index, static_cast<std::int64_t>(value));
    } else {
        statement.Bind(index, value);  // text, or a number that may be NULL
    }
}

template <typename T> void ReadValue(const CStatement& row, int column, T& value)
{
    if constexpr (std::is_same_v<T, std::string>) {
        value = row.Text(column);
    } else if constexpr (std::is_integral_v<T>) {
        value = static_cast<T>(row.Int(column));
    } else {
        value = row.Optional<typename T::value_type>(column);
    }
}

// Parameters ?1..?N in the order of the columns.
void BindRecord(CStatement& statement, const AttemptRecord& record)
{
    ForEachRecordField([&](const auto& field, std::size_t index) {
        BindValue(statement, static_cast<int>(index + 1), field.Of(record));
    });
}

// The columns from 0 on, in their order.
AttemptRecord ReadRecord(const CStatement& row)
{
    AttemptRecord record;
    ForEachRecordField([&](const auto& field, std::size_t index) {
        ReadValue(row, static_cast<int>(index), field.Of(record));
    });
    return record;
}

// " WHERE ..." for the filter's set fields, and the values to bind in order.
struct FilterClause {
    std::string sql;
    std::vector<std::string> values;

    // `hasWorkOrder`: false for a store read before its tables have that
    // column, which holds no work order yet.
    FilterClause(const HistoryFilter& filter, bool hasWorkOrder)
    {
        const auto add = [this](const char* condition, const std::optional<std::string>& value) {
            if (value) {
                sql += values.empty() ? " WHERE " : " AND ";
                sql += condition;
                values.push_back(*value);
            }
        };
        add("started_at >= ?", filter.since);
        add("serial_number = ?", filter.serialNumber);
        add("station = ?", filter.station);
        add("(outcome = ? OR outcome = 'running')", filter.outcome);
        // The second term lets SQLite use attempts_work_order, which holds
        // only the records with one (a work order asked for is never empty).
        add(hasWorkOrder ? "work_order = ? AND work_order != ''" : "NULL = ?", filter.workOrder);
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
std::string SwitchToWal(sqlite3* db, std::chrono::milliseconds busyTimeout)
{
    const auto deadline = std::chrono::steady_clock::now() + busyTimeout;
    for (;;) {
        try {
            return PragmaText(db, "PRAGMA journal_mode = WAL");
        } catch (const sqlite::CSqliteError&) {
            if ((sqlite3_errcode(db) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() > deadline) {
                throw;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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

// The row of a record's outcome; a name of another version's counts as a
// failure.
EndRow RowNamed(std::string_view outcome)
{
    const std::optional<AttemptEnd> end = EndNamed(outcome);
    return end ? RowOf(*end) : EndRow{};
}

// The first finding of quick_check, or "ok"; the rest (one line per page)
// says no more.
std::string QuickCheck(sqlite3* db)
{
    std::string check = PragmaText(db, "PRAGMA quick_check");
    if (check == "ok") {
        return check;
    }
    std::istringstream findings(check);
    std::string finding;
    while (std::getline(findings, finding) && finding.starts_with("***")) {
    }
    return finding;
}

// The statement writing a whole record over the one with its id (?1), under
// `condition`.
std::string WholeRecordUpdate(const char* condition)
{
    std::string sql = "UPDATE attempts SET ";
    ForEachRecordField([&sql](const auto& field, std::size_t index) {
        if (index > 0) {
            sql += field.column;
            sql += " = ?" + std::to_string(index + 1) + ", ";
        }
    });
    return sql + "change_seq = " + NEXT_CHANGE + " WHERE id = ?1" + condition;
}

std::string RecordInsert()
{
    std::string sql = "INSERT INTO attempts (" + Columns() + ", change_seq) VALUES (";
    for (std::size_t parameter = 1; parameter <= RECORD_FIELD_COUNT; ++parameter) {
        sql += "?" + std::to_string(parameter) + ", ";
    }
    return sql + NEXT_CHANGE + ")";
}

// A record's outcome can still change from running when it is read (see
// Resolve): an outcome asked for is looked for among the running ones too,
// and judged once they are resolved.
bool MatchesOutcome(const HistoryFilter& filter, std::string_view outcome)
{
    return !filter.outcome || *filter.outcome == outcome;
}

// What a read selects for each field of a store opened to read only, whose
// tables may be of an earlier version (nothing is migrated then): its
// column, or NULL, read as empty, where the tables do not have it yet.
std::string ColumnsToRead(sqlite3* db, bool& hasWorkOrder)
{
    std::unordered_set<std::string> present;
    CStatement info(db, "SELECT name FROM pragma_table_info('attempts')");
    while (info.Step()) {
        present.emplace(info.Text(0));
    }
    std::string list;
    ForEachRecordField([&](const auto& field, std::size_t index) {
        list += index == 0 ? "" : ", ";
        list += present.contains(field.column) ? field.column : "NULL";
    });
    hasWorkOrder = present.contains("work_order");
    return list;
}

}  // namespace

struct CRecordStore::Connection {
    sqlite::UniqueConnection db;
    bool readOnly = false;
    bool hasTables = true;  // false: an empty file, read only
    // What reads select (see ColumnsToRead).
    std::string columns = Columns();
    bool hasWorkOrder = true;
    std::string sessionId;  // this connection's row in sessions; empty when read only
    std::unique_ptr<CResultJournal> journal;
    // The results the journal holds, by id, as last read.
    std::map<std::string, AttemptRecord, std::less<>> kept;
};

CRecordStore::CRecordStore(std::filesystem::path path, std::unique_ptr<Connection> connection)
    : m_path(std::move(path)), m_pConnection(std::move(connection))
{
}

CRecordStore::~CRecordStore()
{
    // A clean end: the next open need not check the file. If this fails the
    // next open checks it, which is all that is lost.
    if (!m_pConnection->sessionId.empty()) {
        try {
            CStatement end(m_pConnection->db.get(), "DELETE FROM sessions WHERE id = ?1");
            end.Bind(1, m_pConnection->sessionId);
            end.Run();
        } catch (const std::exception&) {
        }
    }
}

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

std::filesystem::path CRecordStore::JournalPath() const
{
    return m_pConnection->journal->Path();
}

StoreResult<std::unique_ptr<CRecordStore>> CRecordStore::Open(const std::filesystem::path& path,
                                                              const StoreOptions& options)
{
    StoreResult<std::unique_ptr<CRecordStore>> result;
    const auto fail = [&](const std::string& reason) {
        result.error = sqlite::PathText(path) + ": " + reason;
        return std::move(result);
    };
    try {
        auto connection = std::make_unique<Connection>();
        connection->readOnly = options.readOnly;
        connection->journal =
            std::make_unique<CResultJournal>(std::filesystem::path(path).concat("-results"));
        if (options.readOnly) {
            std::error_code error;
            if (!std::filesystem::is_regular_file(path, error)) {
                result.error = std::string(NO_HISTORY_AT) + sqlite::PathText(path);
                return result;
            }
            connection->db = sqlite::OpenConnection(path, true);
            sqlite3* db = connection->db.get();
            sqlite3_busy_timeout(db, static_cast<int>(options.busyTimeout.count()));
            const auto version = PragmaInt(db, "PRAGMA user_version");
            if (version > SchemaVersion()) {
                return fail("its tables are of version " + std::to_string(version) +
                            ", newer than this program knows (" + std::to_string(SchemaVersion()) + ")");
            }
            connection->hasTables =
                PragmaInt(
                    db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'attempts'") != 0;
            if (connection->hasTables) {
                connection->columns = ColumnsToRead(db, connection->hasWorkOrder);
            }
            for (AttemptRecord& record : connection->journal->Read()) {
                const std::string id = record.id;
                connection->kept.insert_or_assign(id, std::move(record));
            }
            result.value.reset(new CRecordStore(path, std::move(connection)));
            return result;
        }

        if (path.has_parent_path()) {
            std::error_code error;
            std::filesystem::create_directories(path.parent_path(), error);
            if (error) {
                return fail("cannot create the folder " + sqlite::PathText(path.parent_path()) + ": " +
                            error.message());
            }
        }
        connection->db = sqlite::OpenConnection(path, false);
        sqlite3* db = connection->db.get();
        sqlite3_busy_timeout(db, static_cast<int>(options.busyTimeout.count()));
        // SQLite falls back to reading a file it may not write.
        if (sqlite3_db_readonly(db, "main") == 1) {
            return fail(sqlite3_errstr(SQLITE_READONLY));
        }
        const std::string journal = SwitchToWal(db, options.busyTimeout);
        if (journal != "wal") {
            return fail("cannot use a write-ahead log (journal mode stays " + journal + ")");
        }
        // The log and its index stay when the last writer closes, so that a
        // user who may only read the store can still open it.
        int persist = 1;
        sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        // Kept, but not at the size of the largest transaction ever made.
        sqlite::Execute(db, "PRAGMA journal_size_limit = 4194304");
        // A committed attempt survives a power cut too, not only a crash.
        sqlite::Execute(db, "PRAGMA synchronous = FULL");

        const auto version = PragmaInt(db, "PRAGMA user_version");
        const auto newer = [&](std::int64_t found) {
            return fail("its tables are of version " + std::to_string(found) +
                        ", newer than this program knows (" + std::to_string(SchemaVersion()) + ")");
        };
        if (version > SchemaVersion()) {
            return newer(version);
        }
        // An unclean end, or one that cannot be told: the file is checked.
        std::vector<std::string> gone;
        std::string why;
        if (version >= SESSIONS_VERSION) {
            CStatement sessions(db, "SELECT id, owner_pid, owner_start FROM sessions");
            std::int64_t pid = 0;
            while (sessions.Step()) {
                if (!IsOwnerAlive({sessions.Int(1), std::string(sessions.Text(2))})) {
                    gone.emplace_back(sessions.Text(0));
                    pid = sessions.Int(1);
                }
            }
            if (!gone.empty()) {
                why = "process " + std::to_string(pid) + " ended without closing it";
            }
        } else if (version > 0) {
            why = "kept by a version that did not note how it ended";
        }
        std::string checkNote;
        if (!why.empty()) {
            const std::string finding = QuickCheck(db);
            if (finding != "ok") {
                return fail("the database is damaged (quick_check: " + finding + ")");
            }
            checkNote = "checked after an unclean end (" + why + "): no damage found (quick_check)";
        }

        {
            CWriteTransaction transaction(db);
            const auto current = PragmaInt(db, "PRAGMA user_version");
            if (current > SchemaVersion()) {
                return newer(current);
            }
            if (current < SchemaVersion()) {
                for (auto step = static_cast<std::size_t>(current); step < MIGRATIONS.size(); ++step) {
                    sqlite::Execute(db, MIGRATIONS[step]);
                }
                const std::string setVersion = "PRAGMA user_version = " + std::to_string(SchemaVersion());
                sqlite::Execute(db, setVersion.c_str());
            }
            CStatement forget(db, "DELETE FROM sessions WHERE id = ?1");
            for (const std::string& id : gone) {
                forget.Bind(1, id);
                forget.Run();
                forget.Reset();
            }
            const RecordOwner self = CurrentOwner();
            connection->sessionId = NewRecordId();
            CStatement note(db, "INSERT INTO sessions (id, owner_pid, owner_start) VALUES (?1, ?2, ?3)");
            note.Bind(1, connection->sessionId).Bind(2, self.pid).Bind(3, self.start);
            note.Run();
            transaction.Commit();
        }
        // Without it a result can still be kept while there is space.
        connection->journal->Prepare();

        std::unique_ptr<CRecordStore> store(new CRecordStore(path, std::move(connection)));
        store->m_strCheckNote = std::move(checkNote);
        // What the journal kept goes in first; what cannot go in yet stays
        // kept, and is not taken for interrupted below.
        store->SettleKept();

        // Records left running by processes that are gone.
        std::vector<std::string> orphans;
        {
            CStatement running(db,
                               "SELECT id, owner_pid, owner_start FROM attempts WHERE outcome = 'running'");
            while (running.Step()) {
                if (!store->m_pConnection->kept.contains(running.Text(0)) &&
                    !IsOwnerAlive({running.Int(1), std::string(running.Text(2))})) {
                    orphans.emplace_back(running.Text(0));
                }
            }
        }
        if (!orphans.empty()) {
            CWriteTransaction transaction(db);
            // Checked again under the lock: the owner may have completed it.
            // The end time stays empty: nobody saw the attempt end, and the
            // time it was found could be days later, which would make a
            // duration out of the time the station stood switched off.
            CStatement close(db,
                             std::string("UPDATE attempts SET outcome = ?1, message = ?2, change_seq = ") +
                                 NEXT_CHANGE + " WHERE id = ?3 AND outcome = ?4");
            for (const std::string& id : orphans) {
                close.Bind(1, std::string_view(OUTCOME_INTERRUPTED))
                    .Bind(2, std::string_view(RowOf(AttemptEnd::Interrupted).words))
                    .Bind(3, id)
                    .Bind(4, std::string_view(OUTCOME_RUNNING));
                close.Run();
                close.Reset();
            }
            transaction.Commit();
        }
        result.value = std::move(store);
        return result;
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

StoreResult<std::string> CRecordStore::CheckIntegrity() const
{
    StoreResult<std::string> result;
    try {
        CStatement check(m_pConnection->db.get(), "PRAGMA integrity_check(20)");
        while (check.Step()) {
            result.value += (result.value.empty() ? "" : "; ") + std::string(check.Text(0));
        }
    } catch (const std::exception& error) {
        result.error = Failure("cannot check the file: " + std::string(error.what()));
    }
    return result;
}

StoreResult<StoreDone> CRecordStore::Begin(AttemptRecord& record)
{
    StoreResult<StoreDone> result;
    try {
        if (record.id.empty()) {
            record.id = NewRecordId();
        }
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
        CStatement insert(db, RecordInsert());
        BindRecord(insert, record);
        insert.Run();
        if (m_fnBeforeCommit) {
            m_fnBeforeCommit();
        }
        transaction.Commit();
    } catch (const std::exception& error) {
        result.error = Failure("cannot record the attempt: " + std::string(error.what()));
    }
    return result;
}

StoreResult<StoreDone> CRecordStore::Import(const std::vector<AttemptRecord>& records)
{
    StoreResult<StoreDone> result;
    try {
        sqlite3* db = m_pConnection->db.get();
        CWriteTransaction transaction(db);
        CStatement insert(db, RecordInsert());
        for (const AttemptRecord& record : records) {
            BindRecord(insert, record);
            insert.Run();
            insert.Reset();
        }
        transaction.Commit();
    } catch (const std::exception& error) {
        result.error = Failure("cannot import the records: " + std::string(error.what()));
    }
    return result;
}

StoreResult<StoreDone> CRecordStore::NoteIdentity(const AttemptRecord& record)
{
    StoreResult<StoreDone> result;
    try {
        sqlite3* db = m_pConnection->db.get();
        CWriteTransaction transaction(db);
        CStatement update(db, std::string("UPDATE attempts SET product_code = ?2, release_before = ?3, "
                                          "change_seq = ") +
                                  NEXT_CHANGE + " WHERE id = ?1 AND outcome = 'running'");
        update.Bind(1, record.id).Bind(2, record.productCode).Bind(3, record.releaseBefore);
        update.Run();
        transaction.Commit();
    } catch (const std::exception& error) {
        result.error = Failure("cannot note the board's release: " + std::string(error.what()));
    }
    return result;
}

StoreResult<Completion> CRecordStore::Complete(const AttemptRecord& record)
{
    StoreResult<Completion> result;
    try {
        sqlite3* db = m_pConnection->db.get();
        CWriteTransaction transaction(db);
        CStatement update(db, WholeRecordUpdate(""));
        BindRecord(update, record);
        update.Run();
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
        // What happened is known: it must not end as interrupted.
        const std::string notKept = m_pConnection->journal->Keep(record);
        if (notKept.empty()) {
            result.value.kept = true;
            m_pConnection->kept.insert_or_assign(record.id, record);
        } else {
            result.error += "; nor kept in " + sqlite::PathText(JournalPath()) + ": " + notKept;
        }
    }
    return result;
}

std::vector<std::string> CRecordStore::WriteKept(const std::vector<AttemptRecord>& kept)
{
    std::vector<std::string> landed;
    sqlite3* db = m_pConnection->db.get();
    for (const AttemptRecord& record : kept) {
        try {
            CWriteTransaction transaction(db);
            // Over a record that is still running, or was found interrupted
            // meanwhile; one that was completed since is left as it is.
            CStatement update(db, WholeRecordUpdate(" AND outcome IN ('running', 'interrupted')"));
            BindRecord(update, record);
            update.Run();
            if (sqlite3_changes(db) == 0) {
                CStatement exists(db, "SELECT COUNT(*) FROM attempts WHERE id = ?1");
                exists.Bind(1, record.id);
                if (exists.Step() && exists.Int(0) == 0) {
                    CStatement insert(db, RecordInsert());
                    BindRecord(insert, record);
                    insert.Run();
                }
            }
            transaction.Commit();
            landed.push_back(record.id);
        } catch (const std::exception&) {
            break;  // the store still does not take them: later
        }
    }
    return landed;
}

StoreResult<std::size_t> CRecordStore::SettleKept()
{
    StoreResult<std::size_t> result;
    if (m_pConnection->readOnly) {
        result.error = Failure("opened to read only");
        return result;
    }
    const std::string error = m_pConnection->journal->Settle(
        [this](const std::vector<AttemptRecord>& kept) { return WriteKept(kept); });
    m_pConnection->kept.clear();
    for (AttemptRecord& record : m_pConnection->journal->Read()) {
        const std::string id = record.id;
        m_pConnection->kept.insert_or_assign(id, std::move(record));
    }
    if (!error.empty()) {
        result.error = Failure("cannot change " + sqlite::PathText(JournalPath()) + ": " + error);
    }
    result.value = m_pConnection->kept.size();
    return result;
}

void CRecordStore::Resolve(AttemptRecord& record) const
{
    if (record.outcome != OUTCOME_RUNNING) {
        return;
    }
    if (const auto kept = m_pConnection->kept.find(record.id); kept != m_pConnection->kept.end()) {
        record = kept->second;
    } else if (!IsOwnerAlive({record.ownerPid, record.ownerStart})) {
        // As a writer would close it, with no end time.
        record.outcome = OUTCOME_INTERRUPTED;
        record.message = RowOf(AttemptEnd::Interrupted).words;
    }
}

StoreResult<std::size_t> CRecordStore::ForEach(const HistoryFilter& filter,
                                               const std::function<void(const AttemptRecord&)>& row) const
{
    StoreResult<std::size_t> result;
    if (!m_pConnection->hasTables) {
        return result;
    }
    try {
        const FilterClause where(filter, m_pConnection->hasWorkOrder);
        CStatement select(m_pConnection->db.get(), "SELECT " + m_pConnection->columns + " FROM attempts" +
                                                       where.sql + " ORDER BY started_at");
        where.Bind(select);
        while (select.Step()) {
            AttemptRecord record = ReadRecord(select);
            Resolve(record);
            if (MatchesOutcome(filter, record.outcome)) {
                row(record);
                ++result.value;
            }
        }
    } catch (const std::exception& error) {
        result.error = Failure("cannot read the history: " + std::string(error.what()));
    }
    return result;
}

StoreResult<std::vector<AttemptRecord>> CRecordStore::Query(const HistoryFilter& filter) const
{
    StoreResult<std::vector<AttemptRecord>> result;
    result.error =
        ForEach(filter, [&result](const AttemptRecord& record) { result.value.push_back(record); }).error;
    if (!result.Ok()) {
        result.value.clear();
    }
    return result;
}

StoreResult<bool> CRecordStore::HasAttempts() const
{
    StoreResult<bool> result;
    if (!m_pConnection->hasTables) {
        return result;
    }
    try {
        result.value = PragmaInt(m_pConnection->db.get(), "SELECT EXISTS (SELECT 1 FROM attempts)") != 0;
    } catch (const std::exception& error) {
        result.error = Failure("cannot read the history: " + std::string(error.what()));
    }
    return result;
}

StoreResult<std::vector<SpooledRecord>> CRecordStore::Pending(std::size_t limit) const
{
    StoreResult<std::vector<SpooledRecord>> result;
    try {
        CStatement select(m_pConnection->db.get(),
                          "SELECT " + Columns() +
                              ", change_seq FROM attempts WHERE change_seq > forwarded_seq "
                              "AND change_seq > set_aside_seq ORDER BY change_seq LIMIT ?1");
        select.Bind(1, static_cast<std::int64_t>(
                           std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max())));
        while (select.Step()) {
            result.value.push_back({ReadRecord(select), select.Int(static_cast<int>(RECORD_FIELD_COUNT))});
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
        result.value = PragmaInt(
            m_pConnection->db.get(),
            "SELECT COUNT(*) FROM attempts WHERE change_seq > forwarded_seq AND change_seq > set_aside_seq");
    } catch (const std::exception& error) {
        result.error = Failure("cannot count the records to forward: " + std::string(error.what()));
    }
    return result;
}

StoreResult<StoreDone> CRecordStore::SetAside(const SpooledRecord& record, const std::string& reason)
{
    StoreResult<StoreDone> result;
    try {
        sqlite3* db = m_pConnection->db.get();
        CWriteTransaction transaction(db);
        CStatement mark(db, "UPDATE attempts SET set_aside_seq = ?2, set_aside_reason = ?3 "
                            "WHERE id = ?1 AND change_seq = ?2");
        mark.Bind(1, record.record.id).Bind(2, record.revision).Bind(3, reason);
        mark.Run();
        transaction.Commit();
    } catch (const std::exception& error) {
        result.error = Failure("cannot set the record aside: " + std::string(error.what()));
    }
    return result;
}

StoreResult<std::int64_t> CRecordStore::SetAsideCount() const
{
    StoreResult<std::int64_t> result;
    try {
        result.value = PragmaInt(m_pConnection->db.get(),
                                 "SELECT COUNT(*) FROM attempts WHERE set_aside_seq >= change_seq");
    } catch (const std::exception& error) {
        result.error = Failure("cannot count the records set aside: " + std::string(error.what()));
    }
    return result;
}

StoreResult<std::int64_t> CRecordStore::Resend()
{
    StoreResult<std::int64_t> result;
    try {
        sqlite3* db = m_pConnection->db.get();
        CWriteTransaction transaction(db);
        sqlite::Execute(db, "UPDATE attempts SET set_aside_seq = 0, set_aside_reason = '' "
                            "WHERE set_aside_seq >= change_seq");
        result.value = sqlite3_changes(db);
        transaction.Commit();
    } catch (const std::exception& error) {
        result.error = Failure("cannot queue the records set aside again: " + std::string(error.what()));
    }
    return result;
}

StoreResult<std::vector<SummaryRow>> CRecordStore::Summary(const HistoryFilter& filter) const
{
    // In the order of the start times, so that a day's rows are all seen
    // before the next day's: one day is held at a time, whatever the size of
    // the store, and a board's first attempt of the day is the first seen.
    struct Group {
        SummaryRow row;
        std::map<std::string, unsigned, std::less<>> failedBy;
        std::unordered_set<std::string> boards;
        unsigned boardCount = 0;
        unsigned passedBoards = 0;
        std::vector<std::int64_t> durations;
    };
    StoreResult<std::vector<SummaryRow>> result;
    if (!m_pConnection->hasTables) {
        return result;
    }
    std::map<std::string, Group, std::less<>> day;  // by station
    const auto endDay = [&] {
        for (auto& [station, group] : day) {
            SummaryRow& row = group.row;
            row.failedByOutcome.assign(group.failedBy.begin(), group.failedBy.end());
            std::stable_sort(row.failedByOutcome.begin(), row.failedByOutcome.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; });
            row.firstPassYield = group.boardCount == 0 ? 0.0
                                                       : static_cast<double>(group.passedBoards) /
                                                             static_cast<double>(group.boardCount);
            if (!group.durations.empty()) {
                row.medianMs = NearestRank(group.durations, 0.5);
                row.p95Ms = NearestRank(group.durations, 0.95);
            }
            result.value.push_back(std::move(row));
        }
        day.clear();
    };
    try {
        const FilterClause where(filter, m_pConnection->hasWorkOrder);
        // The columns of attempts_day only; a running record's owner is
        // looked up on its own (there are few).
        CStatement select(
            m_pConnection->db.get(),
            "SELECT started_at, station, serial_number, outcome, ended_at != '', duration_ms, rowid "
            "FROM attempts" +
                where.sql + " ORDER BY started_at");
        where.Bind(select);
        std::optional<CStatement> owner;
        Group* group = nullptr;
        AttemptRecord resolved;
        while (select.Step()) {
            std::string_view outcome = select.Text(3);
            bool ended = select.Int(4) != 0;
            std::int64_t durationMs = select.Int(5);
            if (outcome == OUTCOME_RUNNING) {
                if (!owner) {
                    owner.emplace(m_pConnection->db.get(),
                                  "SELECT id, owner_pid, owner_start FROM attempts WHERE rowid = ?1");
                }
                owner->Reset();
                owner->Bind(1, select.Int(6));
                resolved = {};
                resolved.outcome = OUTCOME_RUNNING;
                if (owner->Step()) {
                    resolved.id = owner->Text(0);
                    resolved.ownerPid = owner->Int(1);
                    resolved.ownerStart = owner->Text(2);
                }
                Resolve(resolved);
                outcome = resolved.outcome;
                ended = !resolved.endedAt.empty();
                durationMs = resolved.durationMs;
            }
            if (!MatchesOutcome(filter, outcome)) {
                continue;
            }
            const std::string_view startedAt = select.Text(0);
            const std::string_view date = startedAt.substr(0, 10);
            const std::string_view station = select.Text(1);
            if (group == nullptr || group->row.day != date || group->row.station != station) {
                if (!day.empty() && day.begin()->second.row.day != date) {
                    endDay();
                }
                auto found = day.find(station);
                if (found == day.end()) {
                    found = day.emplace(std::string(station), Group{}).first;
                    found->second.row.day = date;
                    found->second.row.station = station;
                }
                group = &found->second;
            }
            SummaryRow& row = group->row;
            ++row.attempts;
            const EndRow end = RowNamed(outcome);
            switch (end.column) {
            case TallyColumn::Updated:
                ++row.updated;
                break;
            case TallyColumn::Skipped:
                ++row.skipped;
                break;
            case TallyColumn::Failed: {
                ++row.failed;
                auto failure = group->failedBy.find(outcome);
                if (failure == group->failedBy.end()) {
                    failure = group->failedBy.emplace(std::string(outcome), 0).first;
                }
                ++failure->second;
                break;
            }
            case TallyColumn::Uncounted:
                break;
            }
            const std::string_view serial = select.Text(2);
            if (serial.empty() || group->boards.emplace(serial).second) {
                ++group->boardCount;
                group->passedBoards += end.passed ? 1U : 0U;
            }
            if (ended) {
                group->durations.push_back(durationMs);
            }
        }
        endDay();
    } catch (const std::exception& error) {
        result.value.clear();
        result.error = Failure("cannot read the history: " + std::string(error.what()));
    }
    return result;
}

}  // namespace kestrel
