#include "record/RecordServer.h"

#include "record/RecordFields.h"

#include <libpq-fe.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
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

struct ConnFinisher {
    void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
using UniqueConn = std::unique_ptr<PGconn, ConnFinisher>;
struct ResultClearer {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using UniqueResult = std::unique_ptr<PGresult, ResultClearer>;
struct CancelFreer {
    void operator()(PGcancel* cancel) const noexcept { PQfreeCancel(cancel); }
};
using UniqueCancel = std::unique_ptr<PGcancel, CancelFreer>;
struct OptionsFreer {
    void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};

// libpq's words on one line: its messages end in a newline and carry hints
// on lines of their own.
std::string OneLine(const char* text)
{
    std::string line;
    bool space = false;
    for (const char* c = text == nullptr ? "" : text; *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\t' || *c == '\r' || *c == ' ') {
            space = !line.empty();
            continue;
        }
        if (space) {
            line += ' ';
            space = false;
        }
        line += *c;
    }
    return line;
}

// The server's answer to a statement without rows, or why there is none.
std::string Run(PGconn* conn, const char* sql)
{
    const UniqueResult result(PQexec(conn, sql));
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        return {};
    }
    const std::string error = OneLine(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn));
    return error.empty() ? OneLine(PQerrorMessage(conn)) : error;
}

// Hosts named in the address that the resolver says do not exist. A
// resolver that cannot answer now names none: that is worth trying again.
std::string UnknownHost(const PQconninfoOption* options)
{
    std::string hosts;
    std::string hostaddr;
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        const std::string_view keyword = option->keyword;
        if (option->val != nullptr && keyword == "host") {
            hosts = option->val;
        } else if (option->val != nullptr && keyword == "hostaddr") {
            hostaddr = option->val;
        }
    }
    if (!hostaddr.empty()) {
        return {};  // numeric addresses: nothing to look up
    }
    std::size_t at = 0;
    while (at < hosts.size()) {
        const std::size_t end = std::min(hosts.find(',', at), hosts.size());
        const std::string host = hosts.substr(at, end - at);
        at = end + 1;
        if (host.empty() || host.front() == '/' || host.front() == '@') {
            continue;  // a local socket's folder
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int answer = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (found != nullptr) {
            ::freeaddrinfo(found);
        }
        if (answer == EAI_NONAME || answer == EAI_FAIL
#ifdef EAI_NODATA
            || answer == EAI_NODATA
#endif
        ) {
            return "unknown host \"" + host + "\" (" + ::gai_strerror(answer) + ")";
        }
    }
    return {};
}

// The address's own connect_timeout, if it sets one.
std::optional<int> OwnConnectTimeout(const PQconninfoOption* options)
{
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (option->val != nullptr && std::string_view(option->keyword) == "connect_timeout" &&
            option->val[0] != '\0') {
            try {
                // libpq takes less than 2 s as 2 s.
                return std::max(std::stoi(option->val), 2);
            } catch (const std::exception&) {
                return std::nullopt;  // libpq refuses it with its own words
            }
        }
    }
    return std::nullopt;
}

// "5 s", "0.5 s"
std::string SecondsText(std::chrono::milliseconds time)
{
    const auto whole = time.count() / 1000;
    const auto tenths = (time.count() % 1000) / 100;
    return std::to_string(whole) + (tenths != 0 ? "." + std::to_string(tenths) : std::string()) + " s";
}

// How soon a connection attempt notices a stop request.
constexpr long long STOP_SLICE_MS = 100;

struct Attempt {
    UniqueConn conn;
    std::string error;
    bool answered = false;  // the server was reached and spoke
};

// Connects without blocking, watching how far it got: a failure before the
// server was reached (refused, unreachable, timed out) is worth trying
// again; one after it spoke is the server's refusal.
Attempt ConnectWithin(const std::string& url, std::chrono::milliseconds timeout,
                      std::optional<std::chrono::milliseconds> silence, const std::stop_token& stop)
{
    // Ours first: the address's own settings replace them.
    const std::array<const char*, 9> keywords = {"application_name",
                                                 "client_encoding",
                                                 "keepalives",
                                                 "keepalives_idle",
                                                 "keepalives_interval",
                                                 "keepalives_count",
                                                 "tcp_user_timeout",
                                                 "dbname",
                                                 nullptr};
    const std::array<const char*, 9> values = {"kestrel-update", "UTF8",      "1",    "10", "5", "3",
                                               "15000",          url.c_str(), nullptr};
    Attempt attempt;
    attempt.conn.reset(PQconnectStartParams(keywords.data(), values.data(), 1));
    PGconn* conn = attempt.conn.get();
    if (conn == nullptr) {
        attempt.error = "out of memory";
        return attempt;
    }
    const auto start = std::chrono::steady_clock::now();
    // Until the server has sent its first bytes, `silence` bounds the wait;
    // a server that speaks has the whole time for the rest.
    bool heard = false;
    PostgresPollingStatusType polled =
        PQstatus(conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (polled != PGRES_POLLING_OK && polled != PGRES_POLLING_FAILED) {
        const std::chrono::milliseconds limit = heard || !silence ? timeout : std::min(timeout, *silence);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            start + limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            attempt.error = "no answer within " + SecondsText(limit);
            attempt.answered = false;
            return attempt;
        }
        if (stop.stop_requested()) {
            attempt.error = "given up: the program is ending";
            return attempt;
        }
        pollfd fd{PQsocket(conn), static_cast<short>(polled == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        // In slices, so that a stop request is seen soon.
        const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), STOP_SLICE_MS)));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            continue;
        }
        heard = heard || (fd.revents & POLLIN) != 0;
        polled = PQconnectPoll(conn);
        const ConnStatusType status = PQstatus(conn);
        if (status != CONNECTION_STARTED && status != CONNECTION_BAD && status != CONNECTION_NEEDED) {
            attempt.answered = true;
        }
    }
    if (polled != PGRES_POLLING_OK || PQstatus(conn) != CONNECTION_OK) {
        attempt.error = OneLine(PQerrorMessage(conn));
        if (attempt.error.empty()) {
            attempt.error = "the connection failed";
        }
    }
    return attempt;
}

// A setting libpq would refuse only once it tries to connect, which would
// then look like a server that cannot be reached: said at once instead,
// since trying again never mends it. Empty when every setting is sound.
std::string InvalidSetting(const PQconninfoOption* options)
{
    static constexpr std::array<std::string_view, 6> SSL_MODES{"disable", "allow",     "prefer",
                                                               "require", "verify-ca", "verify-full"};
    const auto isNumber = [](std::string_view text) {
        return !text.empty() && text.size() <= 9 &&
               std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
    };
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (option->val == nullptr) {
            continue;
        }
        const std::string_view keyword = option->keyword;
        const std::string_view value = option->val;
        if (keyword == "port") {
            // One port, or one per host.
            std::size_t at = 0;
            while (at <= value.size()) {
                const std::size_t end = std::min(value.find(',', at), value.size());
                const std::string_view port = value.substr(at, end - at);
                if (!port.empty() && (!isNumber(port) || std::stoi(std::string(port)) > 65535)) {
                    return "the port \"" + std::string(port) + "\" is not a port number";
                }
                at = end + 1;
            }
        } else if (keyword == "sslmode" && !value.empty() &&
                   std::ranges::find(SSL_MODES, value) == SSL_MODES.end()) {
            return "sslmode \"" + std::string(value) +
                   "\" is none of disable, allow, prefer, require, verify-ca, verify-full";
        } else if (keyword == "connect_timeout" && !value.empty() && !isNumber(value)) {
            return "connect_timeout \"" + std::string(value) + "\" is not a number of seconds";
        }
    }
    return {};
}

// A server that answered only to say it cannot take connections now.
bool IsNotReadyYet(const std::string& error)
{
    return error.find("the database system is") != std::string::npos;
}

std::string SetUpTables(PGconn* conn)
{
    if (std::string error = Run(conn, STATEMENT_TIMEOUT); !error.empty()) {
        return error;
    }
    if (std::string error = Run(conn, "BEGIN"); !error.empty()) {
        return error;
    }
    const std::string lock = "SELECT pg_advisory_xact_lock(" + std::to_string(SCHEMA_LOCK) + ")";
    std::string error = Run(conn, lock.c_str());
    if (error.empty()) {
        error = Run(conn, "CREATE TABLE IF NOT EXISTS kestrel_schema (version INTEGER NOT NULL)");
    }
    int version = 0;
    if (error.empty()) {
        const UniqueResult result(PQexec(conn, "SELECT COALESCE(MAX(version), 0) FROM kestrel_schema"));
        if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
            error = OneLine(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn));
        } else {
            version = std::atoi(PQgetvalue(result.get(), 0, 0));
        }
    }
    if (error.empty() && version > CRecordServer::SchemaVersion()) {
        error = "its tables are of version " + std::to_string(version) + ", newer than this program knows (" +
                std::to_string(CRecordServer::SchemaVersion()) + ")";
    }
    if (error.empty() && version < CRecordServer::SchemaVersion()) {
        for (auto step = static_cast<std::size_t>(version); step < MIGRATIONS.size() && error.empty();
             ++step) {
            error = Run(conn, MIGRATIONS[step]);
        }
        const std::string setVersion = "DELETE FROM kestrel_schema; INSERT INTO kestrel_schema VALUES (" +
                                       std::to_string(CRecordServer::SchemaVersion()) + ")";
        if (error.empty()) {
            error = Run(conn, setVersion.c_str());
        }
    }
    if (!error.empty()) {
        Run(conn, "ROLLBACK");
        return error;
    }
    return Run(conn, "COMMIT");
}

// The statement storing `rows` records: the newer revision wins.
std::string UpsertStatement(std::size_t rows)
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
            sql += c == 0 ? "$" : ", $";
            sql += std::to_string(parameter++);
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

Refusal Upsert(PGconn* conn, const std::vector<SpooledRecord>& records)
{
    std::vector<std::optional<std::string>> values;
    values.reserve(records.size() * Columns().size());
    for (const SpooledRecord& spooled : records) {
        AddValues(spooled, values);
    }
    std::vector<const char*> pointers;
    pointers.reserve(values.size());
    for (const std::optional<std::string>& value : values) {
        pointers.push_back(value ? value->c_str() : nullptr);
    }
    const std::string sql = UpsertStatement(records.size());
    const UniqueResult answer(PQexecParams(conn, sql.c_str(), static_cast<int>(pointers.size()), nullptr,
                                           pointers.data(), nullptr, nullptr, 0));
    Refusal refusal;
    if (answer && PQresultStatus(answer.get()) == PGRES_COMMAND_OK) {
        return refusal;
    }
    refusal.error = OneLine(answer ? PQresultErrorMessage(answer.get()) : PQerrorMessage(conn));
    if (refusal.error.empty()) {
        refusal.error = OneLine(PQerrorMessage(conn));
    }
    const char* state = answer ? PQresultErrorField(answer.get(), PG_DIAG_SQLSTATE) : nullptr;
    const std::string_view sqlState = state == nullptr ? "" : state;
    refusal.inTheData =
        PQstatus(conn) == CONNECTION_OK &&
        (sqlState.starts_with("22") || sqlState.starts_with("23") || sqlState.starts_with("54"));
    return refusal;
}

// Whether the tables are there to be read, and of a version this program
// knows; an error text when they cannot be read.
std::string CheckTablesToRead(PGconn* conn, bool& present)
{
    present = false;
    if (std::string error = Run(conn, STATEMENT_TIMEOUT); !error.empty()) {
        return error;
    }
    const UniqueResult found(PQexec(conn, "SELECT to_regclass('kestrel_schema') IS NOT NULL AND "
                                          "to_regclass('attempts') IS NOT NULL"));
    if (!found || PQresultStatus(found.get()) != PGRES_TUPLES_OK || PQntuples(found.get()) != 1) {
        return OneLine(found ? PQresultErrorMessage(found.get()) : PQerrorMessage(conn));
    }
    if (std::string_view(PQgetvalue(found.get(), 0, 0)) != "t") {
        return {};
    }
    const UniqueResult version(PQexec(conn, "SELECT COALESCE(MAX(version), 0) FROM kestrel_schema"));
    if (!version || PQresultStatus(version.get()) != PGRES_TUPLES_OK || PQntuples(version.get()) != 1) {
        return OneLine(version ? PQresultErrorMessage(version.get()) : PQerrorMessage(conn));
    }
    const int number = std::atoi(PQgetvalue(version.get(), 0, 0));
    if (number > CRecordServer::SchemaVersion()) {
        return "its tables are of version " + std::to_string(number) + ", newer than this program knows (" +
               std::to_string(CRecordServer::SchemaVersion()) + ")";
    }
    present = true;
    return {};
}

// " WHERE ..." for the filter's set fields with $1.. in the order of
// `values`, and " LIMIT $n" for its limit.
std::string FilterSql(const HistoryFilter& filter, std::vector<std::string>& values)
{
    std::string sql;
    const auto add = [&](const char* condition, const std::optional<std::string>& value) {
        if (value) {
            values.push_back(*value);
            sql += (values.size() == 1 ? " WHERE " : " AND ") + std::string(condition) + " $" +
                   std::to_string(values.size());
        }
    };
    add("started_at >=", filter.since);
    add("started_at <", filter.until);
    add("serial_number =", filter.serialNumber);
    add("station =", filter.station);
    add("outcome =", filter.outcome);
    sql += " ORDER BY started_at, id";
    if (filter.limit) {
        values.push_back(std::to_string(std::min<std::uint64_t>(*filter.limit, LLONG_MAX)));
        sql += " LIMIT $" + std::to_string(values.size()) + "::bigint";
    }
    return sql;
}

// A row of a result, in the order of the record's fields, as a record.
// NULL reads as none; a value that does not parse (the columns are typed:
// the server gives none such) leaves the field as it was.
AttemptRecord ReadRow(const PGresult* result, int row)
{
    AttemptRecord record;
    ForEachRecordField([&](const auto& field, std::size_t index) {
        const int column = static_cast<int>(index);
        const std::string_view text =
            PQgetisnull(result, row, column) != 0 ? std::string_view() : PQgetvalue(result, row, column);
        ParseValue(text, field.Of(record));
    });
    return record;
}

// How many records one batch of the history's cursor brings.
constexpr int FETCH_BATCH = 1000;

}  // namespace

struct CRecordServer::Connection {
    UniqueConn conn;
    UniqueCancel cancel;
    bool hasTables = true;  // false: read only, and no station has made them yet
};

CRecordServer::CRecordServer(std::unique_ptr<Connection> connection) : m_pConnection(std::move(connection)) {}

CRecordServer::~CRecordServer() = default;

bool CRecordServer::IsAvailable() noexcept
{
    return true;
}

int CRecordServer::SchemaVersion()
{
    return static_cast<int>(MIGRATIONS.size());
}

ServerConnection CRecordServer::Connect(const std::string& url, std::chrono::milliseconds timeout,
                                        std::optional<std::chrono::milliseconds> silence,
                                        const std::stop_token& stop)
{
    return Open(url, timeout, silence, stop, true);
}

ServerConnection CRecordServer::ConnectToRead(const std::string& url, std::chrono::milliseconds timeout)
{
    return Open(url, timeout, std::nullopt, {}, false);
}

ServerConnection CRecordServer::Open(const std::string& url, std::chrono::milliseconds timeout,
                                     std::optional<std::chrono::milliseconds> silence,
                                     const std::stop_token& stop, bool setUpTables)
{
    ServerConnection result;
    char* parseError = nullptr;
    const std::unique_ptr<PQconninfoOption, OptionsFreer> options(PQconninfoParse(url.c_str(), &parseError));
    if (!options) {
        // libpq's words may quote the address, password and all.
        PQfreemem(parseError);
        result.error = "not a PostgreSQL address (postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE, or "
                       "key=value pairs)";
        result.malformed = true;
        return result;
    }
    if (std::string invalid = InvalidSetting(options.get()); !invalid.empty()) {
        result.error = std::move(invalid);
        return result;
    }
    if (std::string unknown = UnknownHost(options.get()); !unknown.empty()) {
        result.error = std::move(unknown);
        return result;
    }
    const std::optional<int> own = OwnConnectTimeout(options.get());
    Attempt attempt = ConnectWithin(url, own ? std::chrono::seconds(*own) : timeout, silence, stop);
    if (!attempt.error.empty()) {
        result.error = std::move(attempt.error);
        result.transient = !attempt.answered || IsNotReadyYet(result.error);
        return result;
    }
    PGconn* conn = attempt.conn.get();
    // The server's notices ("already exists, skipping") are not the
    // station's business; libpq would write them to stderr.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    bool hasTables = true;
    if (std::string error = setUpTables ? SetUpTables(conn) : CheckTablesToRead(conn, hasTables);
        !error.empty()) {
        result.error = (setUpTables ? "cannot set up the tables: " : "cannot read the tables: ") + error;
        // A server lost on the way is worth another try; its refusal is not.
        result.transient = PQstatus(conn) != CONNECTION_OK;
        return result;
    }
    auto connection = std::make_unique<Connection>();
    connection->hasTables = hasTables;
    connection->cancel.reset(PQgetCancel(conn));
    connection->conn = std::move(attempt.conn);
    result.server.reset(new CRecordServer(std::move(connection)));
    return result;
}

StoreResult<ForwardReport> CRecordServer::Forward(const std::vector<SpooledRecord>& records)
{
    StoreResult<ForwardReport> result;
    if (records.empty()) {
        return result;
    }
    PGconn* conn = m_pConnection->conn.get();
    const Refusal batch = Upsert(conn, records);
    if (batch.error.empty()) {
        return result;
    }
    if (!batch.inTheData) {
        result.error = "cannot store the records: " + batch.error;
        return result;
    }
    // One of them, or more: each on its own, so that the others go.
    for (const SpooledRecord& spooled : records) {
        const Refusal alone = Upsert(conn, {spooled});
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

StoreResult<std::size_t> CRecordServer::ForEach(const HistoryFilter& filter,
                                                const std::function<void(const AttemptRecord&)>& row) const
{
    StoreResult<std::size_t> result;
    if (!m_pConnection->hasTables) {
        return result;
    }
    PGconn* conn = m_pConnection->conn.get();
    const auto fail = [&](const std::string& error) {
        result.error = "cannot read the history: " + error;
        Run(conn, "ROLLBACK");
        return result;
    };
    if (std::string error = Run(conn, "BEGIN READ ONLY"); !error.empty()) {
        return fail(error);
    }
    std::vector<std::string> values;
    const std::string sql = "DECLARE kestrel_history NO SCROLL CURSOR FOR SELECT " + RecordColumnList() +
                            " FROM attempts" + FilterSql(filter, values);
    std::vector<const char*> pointers;
    pointers.reserve(values.size());
    for (const std::string& value : values) {
        pointers.push_back(value.c_str());
    }
    const UniqueResult declared(PQexecParams(conn, sql.c_str(), static_cast<int>(pointers.size()), nullptr,
                                             pointers.data(), nullptr, nullptr, 0));
    if (!declared || PQresultStatus(declared.get()) != PGRES_COMMAND_OK) {
        return fail(OneLine(declared ? PQresultErrorMessage(declared.get()) : PQerrorMessage(conn)));
    }
    const std::string fetch = "FETCH " + std::to_string(FETCH_BATCH) + " FROM kestrel_history";
    for (;;) {
        const UniqueResult batch(PQexec(conn, fetch.c_str()));
        if (!batch || PQresultStatus(batch.get()) != PGRES_TUPLES_OK) {
            return fail(OneLine(batch ? PQresultErrorMessage(batch.get()) : PQerrorMessage(conn)));
        }
        const int rows = PQntuples(batch.get());
        for (int r = 0; r < rows; ++r) {
            row(ReadRow(batch.get(), r));
            ++result.value;
        }
        if (rows < FETCH_BATCH) {
            break;
        }
    }
    if (std::string error = Run(conn, "COMMIT"); !error.empty()) {
        return fail(error);
    }
    return result;
}

StoreResult<bool> CRecordServer::HasAttempts() const
{
    StoreResult<bool> result;
    if (!m_pConnection->hasTables) {
        return result;
    }
    const UniqueResult any(PQexec(m_pConnection->conn.get(), "SELECT EXISTS (SELECT 1 FROM attempts)"));
    if (!any || PQresultStatus(any.get()) != PGRES_TUPLES_OK || PQntuples(any.get()) != 1) {
        result.error = "cannot read the history: " + OneLine(any ? PQresultErrorMessage(any.get())
                                                                 : PQerrorMessage(m_pConnection->conn.get()));
        return result;
    }
    result.value = std::string_view(PQgetvalue(any.get(), 0, 0)) == "t";
    return result;
}

void CRecordServer::Cancel()
{
    const std::scoped_lock lock(m_cancelMutex);
    if (m_pConnection->cancel) {
        std::array<char, 256> error{};
        PQcancel(m_pConnection->cancel.get(), error.data(), static_cast<int>(error.size()));
    }
}

}  // namespace kestrel
