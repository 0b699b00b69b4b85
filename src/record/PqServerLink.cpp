#include "record/ServerLink.h"

#include "record/RecordUrl.h"

#include <libpq-fe.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

// The record server through libpq, PostgreSQL's own client library.
namespace kestrel {
namespace {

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

// The server's words for a failed statement, or the connection's.
std::string ErrorOf(PGconn* conn, const PGresult* result)
{
    std::string error = OneLine(result != nullptr ? PQresultErrorMessage(result) : "");
    return error.empty() ? OneLine(PQerrorMessage(conn)) : error;
}

class CPqServerLink final : public IServerLink {
public:
    explicit CPqServerLink(UniqueConn conn) : m_conn(std::move(conn)), m_cancel(PQgetCancel(m_conn.get()))
    {
        // The server's notices ("already exists, skipping") are not the
        // station's business; libpq would write them to stderr.
        PQsetNoticeProcessor(
            m_conn.get(), [](void*, const char*) {}, nullptr);
    }

    std::string Parameter(std::size_t n) const override { return "$" + std::to_string(n); }

    LinkAnswer Execute(const std::string& sql, std::span<const std::optional<std::string>> values) override
    {
        std::vector<const char*> pointers;
        pointers.reserve(values.size());
        for (const std::optional<std::string>& value : values) {
            pointers.push_back(value ? value->c_str() : nullptr);
        }
        const UniqueResult result(values.empty() ? PQexec(m_conn.get(), sql.c_str())
                                                 : PQexecParams(m_conn.get(), sql.c_str(),
                                                                static_cast<int>(pointers.size()), nullptr,
                                                                pointers.data(), nullptr, nullptr, 0));
        LinkAnswer answer;
        const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK) {
            return answer;
        }
        if (status == PGRES_TUPLES_OK) {
            const int columns = PQnfields(result.get());
            for (int row = 0; row < PQntuples(result.get()); ++row) {
                auto& fields = answer.rows.emplace_back();
                for (int column = 0; column < columns; ++column) {
                    if (PQgetisnull(result.get(), row, column) != 0) {
                        fields.emplace_back();
                    } else {
                        fields.emplace_back(PQgetvalue(result.get(), row, column));
                    }
                }
            }
            return answer;
        }
        answer.error = ErrorOf(m_conn.get(), result.get());
        const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
        answer.sqlState = state == nullptr ? "" : state;
        return answer;
    }

    LinkAnswer Begin() override { return Execute("BEGIN", {}); }
    LinkAnswer Commit() override { return Execute("COMMIT", {}); }
    void Rollback() override { Execute("ROLLBACK", {}); }
    bool IsOpen() override { return PQstatus(m_conn.get()) == CONNECTION_OK; }

    void Cancel() override
    {
        if (m_cancel) {
            std::array<char, 256> error{};
            PQcancel(m_cancel.get(), error.data(), static_cast<int>(error.size()));
        }
    }

private:
    UniqueConn m_conn;
    UniqueCancel m_cancel;
};

}  // namespace

LinkConnection ConnectPqLink(const std::string& url, std::chrono::milliseconds timeout,
                             std::optional<std::chrono::milliseconds> silence, const std::stop_token& stop)
{
    LinkConnection result;
    ServerConnection& failure = result.failure;
    if (url.size() >= ODBC_ADDRESS_PREFIX.size() &&
        std::equal(ODBC_ADDRESS_PREFIX.begin(), ODBC_ADDRESS_PREFIX.end(), url.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
        failure.error = "an ODBC connection string is for the Windows build; here the address is a "
                        "postgresql:// URL or key=value pairs";
        failure.malformed = true;
        return result;
    }
    char* parseError = nullptr;
    const std::unique_ptr<PQconninfoOption, OptionsFreer> options(PQconninfoParse(url.c_str(), &parseError));
    if (!options) {
        // libpq's words may quote the address, password and all.
        PQfreemem(parseError);
        failure.error = "not a PostgreSQL address (postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE, or "
                        "key=value pairs)";
        failure.malformed = true;
        return result;
    }
    if (std::string invalid = InvalidSetting(options.get()); !invalid.empty()) {
        failure.error = std::move(invalid);
        return result;
    }
    if (std::string unknown = UnknownHost(options.get()); !unknown.empty()) {
        failure.error = std::move(unknown);
        return result;
    }
    const std::optional<int> own = OwnConnectTimeout(options.get());
    Attempt attempt = ConnectWithin(url, own ? std::chrono::seconds(*own) : timeout, silence, stop);
    if (!attempt.error.empty()) {
        failure.error = std::move(attempt.error);
        failure.transient = !attempt.answered || IsNotReadyYet(failure.error);
        return result;
    }
    result.link = std::make_unique<CPqServerLink>(std::move(attempt.conn));
    return result;
}

}  // namespace kestrel
