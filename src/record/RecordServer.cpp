#include "record/RecordServer.h"

#include "record/RecordFields.h"
#include "record/ServerLink.h"

#include <array>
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

// The server's tables, one step per version, applied in order; the version
// is kept in kestrel_schema. Append only: a released step never changes.
// The columns are the station's, plus the revision of each record.
constexpr std::array MIGRATIONS = {
    R"sql(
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
    // Who ran an attempt and for which work order; records kept before say
    // neither.
    R"sql(
ALTER TABLE attempts ADD COLUMN work_order TEXT NOT NULL DEFAULT '';
ALTER TABLE attempts ADD COLUMN operator_name TEXT NOT NULL DEFAULT '';
CREATE INDEX attempts_work_order ON attempts (work_order, started_at);
)sql",
};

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
        error = Run(link, "CREATE TABLE IF NOT EXISTS kestrel_schema (version INTEGER NOT NULL)");
    }
    int version = 0;
    if (error.empty()) {
        const LinkAnswer answer = link.Execute("SELECT COALESCE(MAX(version), 0) FROM kestrel_schema");
        if (!answer.Ok()) {
            error = answer.error;
        } else if (answer.rows.size() != 1 || answer.rows[0].size() != 1 || !answer.rows[0][0]) {
            error = "the server did not say the version of its tables";
        } else {
            version = std::atoi(answer.rows[0][0]->c_str());
        }
    }
    if (error.empty() && version > CRecordServer::SchemaVersion()) {
        error = "its tables are of version " + std::to_string(version) + ", newer than this program knows (" +
                std::to_string(CRecordServer::SchemaVersion()) + ")";
    }
    if (error.empty() && version < CRecordServer::SchemaVersion()) {
        for (auto step = static_cast<std::size_t>(version); step < MIGRATIONS.size() && error.empty();
             ++step) {
            error = Run(link, MIGRATIONS[step]);
        }
        const std::string setVersion = "DELETE FROM kestrel_schema; INSERT INTO kestrel_schema VALUES (" +
                                       std::to_string(CRecordServer::SchemaVersion()) + ")";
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

CRecordServer::CRecordServer(std::unique_ptr<IServerLink> link) : m_pLink(std::move(link)) {}

CRecordServer::~CRecordServer() = default;

int CRecordServer::SchemaVersion()
{
    return static_cast<int>(MIGRATIONS.size());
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
