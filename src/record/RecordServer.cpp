#include "record/RecordServer.h"

#include "record/RecordFields.h"
#include "record/ServerLink.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel {
namespace {

// Taken by every station setting up the tables, so that two of them
// starting at once do not both create them.
constexpr long long SCHEMA_LOCK = 0x4b65737472656cLL;  // "Kestrel"

// A statement the server does not answer within this time is abandoned:
// a line never waits for a server without bound.
constexpr const char* STATEMENT_TIMEOUT = "SET statement_timeout = '30s'";

// One step of the server's tables. A step that only adds what a station of
// an earlier version can leave out when it writes (a column with a default,
// an index) lets those stations go on forwarding beside the newer ones.
struct Migration {
    const char* sql;
    bool earlierWritersFit;
};

// The server's tables, the steps applied in order. Append only: a released
// step never changes. The columns are the station's, plus the revision of
// each record. kestrel_schema holds the version every station checks before
// it writes: the count of steps a writer must know (those that earlier
// writers do not fit). kestrel_schema_steps holds how many steps were applied
// in all; without it, as a first-version station leaves the server, the two
// are the same.
constexpr std::array MIGRATIONS = {
    Migration{R"sql(
CREATE TABLE attempts (
    id TEXT PRIMARY KEY NOT NULL,
    station TEXT NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT NOT NULL,
    duration_ms BIGINT NOT NULL,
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
    failed_block BIGINT,
    failure TEXT NOT NULL,
    checksum_total BIGINT,
    program_version TEXT NOT NULL,
    owner_pid BIGINT NOT NULL,
    owner_start TEXT NOT NULL,
    revision BIGINT NOT NULL
);
CREATE INDEX attempts_serial ON attempts (serial_number, started_at);
CREATE INDEX attempts_started ON attempts (started_at);
CREATE INDEX attempts_station ON attempts (station, started_at);
)sql",
              false},
    // Who ran an attempt and for which work order; records kept before say
    // neither, and stations that do not know them write without them.
    Migration{R"sql(
ALTER TABLE attempts ADD COLUMN work_order TEXT NOT NULL DEFAULT '';
ALTER TABLE attempts ADD COLUMN operator_name TEXT NOT NULL DEFAULT '';
CREATE INDEX attempts_work_order ON attempts (work_order, started_at);
)sql",
              true},
};

// The version a station of this program writes at: the steps it knows that
// earlier writers do not fit.
constexpr int WRITER_VERSION = static_cast<int>(std::count_if(
    MIGRATIONS.begin(), MIGRATIONS.end(), [](const Migration& step) { return !step.earlierWritersFit; }));

// The record's columns, then its revision.
const std::vector<std::string>& Columns()
{
    static const std::vector<std::string> columns = [] {
        std::vector<std::string> names;
        ForEachRecordField([&names](const auto& field, std::size_t) { names.emplace_back(field.column); });
        names.emplace_back("revision");
        return names;
    }();
    return columns;
}

// A statement without values, or why it failed.
std::string Run(IServerLink& link, const char* sql)
{
    return link.Execute(sql).error;
}

std::string SetUpTables(IServerLink& link)
{
    if (std::string error = Run(link, STATEMENT_TIMEOUT); !error.empty()) {
        return error;
    }
    if (std::string error = link.Begin().error; !error.empty()) {
        return error;
    }
    const std::string lock = "SELECT pg_advisory_xact_lock(" + std::to_string(SCHEMA_LOCK) + ")";
    std::string error = Run(link, lock.c_str());
    if (error.empty()) {
        error = Run(link, "CREATE TABLE IF NOT EXISTS kestrel_schema (version INTEGER NOT NULL);"
                          "CREATE TABLE IF NOT EXISTS kestrel_schema_steps (steps INTEGER NOT NULL)");
    }
    int version = 0;
    int steps = 0;
    if (error.empty()) {
        const LinkAnswer answer = link.Execute("SELECT COALESCE(MAX(version), 0), "
                                               "COALESCE((SELECT MAX(steps) FROM kestrel_schema_steps), "
                                               "MAX(version), 0) FROM kestrel_schema");
        if (!answer.Ok()) {
            error = answer.error;
        } else if (answer.rows.size() != 1 || answer.rows[0].size() != 2 || !answer.rows[0][0] ||
                   !answer.rows[0][1]) {
            error = "the server did not say the version of its tables";
        } else {
            version = std::atoi(answer.rows[0][0]->c_str());
            steps = std::atoi(answer.rows[0][1]->c_str());
        }
    }
    if (error.empty() && version > WRITER_VERSION) {
        error = "its tables are of version " + std::to_string(version) + ", newer than this program knows (" +
                std::to_string(WRITER_VERSION) + ")";
    }
    // Steps beyond this program's own only add what it may leave out.
    if (error.empty() && steps < static_cast<int>(MIGRATIONS.size())) {
        for (auto step = static_cast<std::size_t>(std::max(steps, 0));
             step < MIGRATIONS.size() && error.empty(); ++step) {
            error = Run(link, MIGRATIONS[step].sql);
        }
        const std::string setVersion =
            "DELETE FROM kestrel_schema; INSERT INTO kestrel_schema VALUES (" +
            std::to_string(WRITER_VERSION) +
            "); DELETE FROM kestrel_schema_steps; INSERT INTO kestrel_schema_steps VALUES (" +
            std::to_string(MIGRATIONS.size()) + ")";
        if (error.empty()) {
            error = Run(link, setVersion.c_str());
        }
    }
    if (!error.empty()) {
        link.Rollback();
        return error;
    }
    return link.Commit().error;
}

// The statement storing `rows` records: the newer revision wins.
std::string UpsertStatement(std::size_t rows, const IServerLink& link)
{
    const std::vector<std::string>& columns = Columns();
    std::string sql = "INSERT INTO attempts (";
    for (std::size_t c = 0; c < columns.size(); ++c) {
        sql += c == 0 ? "" : ", ";
        sql += columns[c];
    }
    sql += ") VALUES ";
    std::size_t parameter = 1;
    for (std::size_t r = 0; r < rows; ++r) {
        sql += r == 0 ? "(" : ", (";
        for (std::size_t c = 0; c < columns.size(); ++c) {
            sql += c == 0 ? "" : ", ";
            sql += link.Parameter(parameter++);
        }
        sql += ')';
    }
    sql += " ON CONFLICT (id) DO UPDATE SET ";
    for (std::size_t c = 1; c < columns.size(); ++c) {
        sql += c == 1 ? "" : ", ";
        sql += columns[c];
        sql += " = EXCLUDED.";
        sql += columns[c];
    }
    sql += " WHERE attempts.revision < EXCLUDED.revision";
    return sql;
}

// The values of one record in the order of the columns, as text; none: NULL.
void AddValues(const SpooledRecord& spooled, std::vector<std::optional<std::string>>& values)
{
    ForEachRecordField(
        [&](const auto& field, std::size_t) { values.push_back(ValueText(field.Of(spooled.record))); });
    values.emplace_back(std::to_string(spooled.revision));
}

// Why the server did not store a statement's records; `inTheData`: for a
// reason that lies in what was sent, which sending it again cannot mend
// (SQLSTATE classes 22, data exception: an encoding, a value out of range;
// 23, a constraint; 54, a limit such as a value too long for an index).
struct Refusal {
    std::string error;  // empty: stored
    bool inTheData = false;
};

Refusal Upsert(IServerLink& link, const std::vector<SpooledRecord>& records)
{
    std::vector<std::optional<std::string>> values;
    values.reserve(records.size() * Columns().size());
    for (const SpooledRecord& spooled : records) {
        AddValues(spooled, values);
    }
    const LinkAnswer answer = link.Execute(UpsertStatement(records.size(), link), values);
    Refusal refusal;
    if (answer.Ok()) {
        return refusal;
    }
    refusal.error = answer.error;
    const std::string_view sqlState = answer.sqlState;
    refusal.inTheData = link.IsOpen() && (sqlState.starts_with("22") || sqlState.starts_with("23") ||
                                          sqlState.starts_with("54"));
    return refusal;
}

// Whether the tables are there to be read, and of a version this program
// knows; an error text when they cannot be read.
std::string CheckTablesToRead(IServerLink& link, bool& present)
{
    present = false;
    if (std::string error = Run(link, STATEMENT_TIMEOUT); !error.empty()) {
        return error;
    }
    const LinkAnswer found = link.Execute("SELECT to_regclass('kestrel_schema') IS NOT NULL AND "
                                          "to_regclass('attempts') IS NOT NULL");
    if (!found.Ok()) {
        return found.error;
    }
    // Booleans come as "t" from libpq and as "1" from ODBC.
    const bool there = found.rows.size() == 1 && found.rows[0].size() == 1 && found.rows[0][0] &&
                       (*found.rows[0][0] == "t" || *found.rows[0][0] == "1");
    if (!there) {
        return {};
    }
    const LinkAnswer version = link.Execute("SELECT COALESCE(MAX(version), 0) FROM kestrel_schema");
    if (!version.Ok()) {
        return version.error;
    }
    if (version.rows.size() != 1 || version.rows[0].size() != 1 || !version.rows[0][0]) {
        return "the server did not say the version of its tables";
    }
    const int number = std::atoi(version.rows[0][0]->c_str());
    if (number > CRecordServer::SchemaVersion()) {
        return "its tables are of version " + std::to_string(number) + ", newer than this program knows (" +
               std::to_string(CRecordServer::SchemaVersion()) + ")";
    }
    // Reading changes nothing: the columns it reads come with the version.
    if (number < CRecordServer::SchemaVersion()) {
        return "its tables are of version " + std::to_string(number) + ", older than this program reads (" +
               std::to_string(CRecordServer::SchemaVersion()) +
               "): the next station of this version to forward brings them up to date";
    }
    present = true;
    return {};
}

// " WHERE ..." for the filter's set fields, in the order of `values`, and
// " LIMIT" for its limit.
std::string FilterSql(const HistoryFilter& filter, const IServerLink& link,
                      std::vector<std::optional<std::string>>& values)
{
    std::string sql;
    const auto add = [&](const char* condition, const std::optional<std::string>& value) {
        if (value) {
            values.emplace_back(*value);
            sql += (values.size() == 1 ? " WHERE " : " AND ") + std::string(condition) + " " +
                   link.Parameter(values.size());
        }
    };
    add("started_at >=", filter.since);
    add("started_at <", filter.until);
    add("serial_number =", filter.serialNumber);
    add("station =", filter.station);
    add("outcome =", filter.outcome);
    add("work_order =", filter.workOrder);
    sql += " ORDER BY started_at, id";
    if (filter.limit) {
        // A number of ours: no value to pass.
        sql += " LIMIT " + std::to_string(std::min<std::uint64_t>(*filter.limit, INT64_MAX));
    }
    return sql;
}

// A row in the order of the record's fields as a record. NULL reads as
// none; a value that does not parse (the columns are typed: the server
// gives none such) leaves the field as it was.
AttemptRecord ReadRow(const std::vector<std::optional<std::string>>& row)
{
    AttemptRecord record;
    ForEachRecordField([&](const auto& field, std::size_t index) {
        const std::string_view text = index < row.size() && row[index] ? std::string_view(*row[index]) : "";
        ParseValue(text, field.Of(record));
    });
    return record;
}

// How many records one batch of the history's cursor brings.
constexpr std::size_t FETCH_BATCH = 1000;

}  // namespace

std::string OneLine(std::string_view text)
{
    std::string line;
    bool space = false;
    for (const char c : text) {
        if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
            space = !line.empty();
            continue;
        }
        if (space) {
            line += ' ';
            space = false;
        }
        line += c;
    }
    return line;
}

bool IsNotReadyYet(const std::string& error)
{
    return error.find("the database system is") != std::string::npos;
}

CRecordServer::CRecordServer(std::unique_ptr<IServerLink> link, bool hasTables)
    : m_pLink(std::move(link)), m_bHasTables(hasTables)
{
}

CRecordServer::~CRecordServer() = default;

int CRecordServer::SchemaVersion()
{
    return WRITER_VERSION;
}

ServerConnection CRecordServer::Connect(const std::string& url, std::chrono::milliseconds timeout,
                                        std::optional<std::chrono::milliseconds> silence,
                                        const std::stop_token& stop)
{
#ifdef _WIN32
    return Connect(ConnectOdbcLink(url, timeout, silence, stop));
#else
    return Connect(ConnectPqLink(url, timeout, silence, stop));
#endif
}

ServerConnection CRecordServer::Connect(LinkConnection connection)
{
    ServerConnection result = std::move(connection.failure);
    if (!connection.link) {
        return result;
    }
    if (std::string error = SetUpTables(*connection.link); !error.empty()) {
        result.error = "cannot set up the tables: " + error;
        // A server lost on the way is worth another try; its refusal is not.
        result.transient = !connection.link->IsOpen();
        return result;
    }
    result.server.reset(new CRecordServer(std::move(connection.link)));
    return result;
}

ServerConnection CRecordServer::ConnectToRead(const std::string& url, std::chrono::milliseconds timeout)
{
#ifdef _WIN32
    return ConnectToRead(ConnectOdbcLink(url, timeout, std::nullopt, {}));
#else
    return ConnectToRead(ConnectPqLink(url, timeout, std::nullopt, {}));
#endif
}

ServerConnection CRecordServer::ConnectToRead(LinkConnection connection)
{
    ServerConnection result = std::move(connection.failure);
    if (!connection.link) {
        return result;
    }
    bool hasTables = false;
    if (std::string error = CheckTablesToRead(*connection.link, hasTables); !error.empty()) {
        result.error = "cannot read the tables: " + error;
        result.transient = !connection.link->IsOpen();
        return result;
    }
    result.server.reset(new CRecordServer(std::move(connection.link), hasTables));
    return result;
}

StoreResult<std::size_t> CRecordServer::ForEach(const HistoryFilter& filter,
                                                const std::function<void(const AttemptRecord&)>& row) const
{
    StoreResult<std::size_t> result;
    if (!m_bHasTables) {
        return result;
    }
    IServerLink& link = *m_pLink;
    const auto fail = [&](const std::string& error) {
        result.error = "cannot read the history: " + error;
        link.Rollback();
        return result;
    };
    if (std::string error = link.Begin().error; !error.empty()) {
        return fail(error);
    }
    std::vector<std::optional<std::string>> values;
    const std::string sql = "DECLARE kestrel_history NO SCROLL CURSOR FOR SELECT " + RecordColumnList() +
                            " FROM attempts" + FilterSql(filter, link, values);
    if (std::string error = link.Execute(sql, values).error; !error.empty()) {
        return fail(error);
    }
    const std::string fetch = "FETCH " + std::to_string(FETCH_BATCH) + " FROM kestrel_history";
    for (;;) {
        const LinkAnswer batch = link.Execute(fetch);
        if (!batch.Ok()) {
            return fail(batch.error);
        }
        for (const auto& fetched : batch.rows) {
            row(ReadRow(fetched));
            ++result.value;
        }
        if (batch.rows.size() < FETCH_BATCH) {
            break;
        }
    }
    if (std::string error = link.Commit().error; !error.empty()) {
        return fail(error);
    }
    return result;
}

StoreResult<bool> CRecordServer::HasAttempts() const
{
    StoreResult<bool> result;
    if (!m_bHasTables) {
        return result;
    }
    const LinkAnswer any = m_pLink->Execute("SELECT COUNT(*) FROM (SELECT 1 FROM attempts LIMIT 1) AS one");
    if (!any.Ok()) {
        result.error = "cannot read the history: " + any.error;
        return result;
    }
    result.value = any.rows.size() == 1 && !any.rows[0].empty() && any.rows[0][0] && *any.rows[0][0] == "1";
    return result;
}

StoreResult<ForwardReport> CRecordServer::Forward(const std::vector<SpooledRecord>& records)
{
    StoreResult<ForwardReport> result;
    if (records.empty()) {
        return result;
    }
    const Refusal batch = Upsert(*m_pLink, records);
    if (batch.error.empty()) {
        return result;
    }
    if (!batch.inTheData) {
        result.error = "cannot store the records: " + batch.error;
        return result;
    }
    // One of them, or more: each on its own, so that the others go.
    for (const SpooledRecord& spooled : records) {
        const Refusal alone = Upsert(*m_pLink, {spooled});
        if (alone.error.empty()) {
            continue;
        }
        if (!alone.inTheData) {
            result.error = "cannot store the records: " + alone.error;
            result.value.refused.clear();
            return result;
        }
        result.value.refused.push_back({spooled.record.id, spooled.revision, alone.error});
    }
    return result;
}

void CRecordServer::Cancel()
{
    const std::scoped_lock lock(m_cancelMutex);
    m_pLink->Cancel();
}

}  // namespace kestrel
