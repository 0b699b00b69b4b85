#include "record/ServerLink.h"

#include "device/Text.h"
#include "record/RecordUrl.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

// The record server through ODBC (odbc32.dll on Windows, unixODBC on Linux)
// and the PostgreSQL ODBC driver. Every call is a wide one: text goes to the
// driver in UTF-16, which its Unicode variant sends to the server as UTF-8,
// and comes back the same way. The ANSI calls would pass the system's code
// page instead.
namespace kestrel {
namespace {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "ODBC's wide characters are UTF-16 units");
using WideText = std::basic_string<SQLWCHAR>;

WideText Wide(std::u16string_view text)
{
    return {text.begin(), text.end()};
}

// Only for text of the program's own making or checked already.
WideText Wide(std::string_view utf8)
{
    return Wide(Utf16FromUtf8(utf8).value_or(std::u16string(u"\uFFFD")));
}

std::string Narrow(const SQLWCHAR* text, std::size_t units)
{
    return Utf8FromUtf16(std::u16string(text, text + units));
}

// The PostgreSQL ODBC driver's Unicode variant, as its installer names it
// on 64-bit Windows and as Debian's odbc-postgresql does.
constexpr std::array<std::u16string_view, 2> DRIVER_NAMES = {u"PostgreSQL Unicode(x64)",
                                                             u"PostgreSQL Unicode"};

template <SQLSMALLINT TYPE> struct HandleFreer {
    void operator()(SQLHANDLE handle) const noexcept { SQLFreeHandle(TYPE, handle); }
};
template <SQLSMALLINT TYPE> using UniqueHandle = std::unique_ptr<void, HandleFreer<TYPE>>;

// An integer attribute's value, which ODBC takes in place of the pointer.
SQLPOINTER IntegerAttribute(SQLULEN value)
{
    // ODBC's own convention.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr)
    return reinterpret_cast<SQLPOINTER>(value);
}

struct Diagnosis {
    std::string state;
    std::string message;
};

// The first of a handle's diagnostic records, which names the failure; the
// driver adds its own words after it ("Error while executing the query").
Diagnosis Diagnose(SQLSMALLINT type, SQLHANDLE handle)
{
    std::array<SQLWCHAR, 6> state{};
    SQLINTEGER native = 0;
    std::array<SQLWCHAR, 2048> message{};
    SQLSMALLINT length = 0;
    Diagnosis diagnosis;
    const SQLRETURN got = SQLGetDiagRecW(type, handle, 1, state.data(), &native, message.data(),
                                         static_cast<SQLSMALLINT>(message.size()), &length);
    if (!SQL_SUCCEEDED(got)) {
        diagnosis.message = "the ODBC driver gave no reason";
        return diagnosis;
    }
    diagnosis.state = Narrow(state.data(), 5);
    diagnosis.message = OneLine(Narrow(
        message.data(), std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)),
                                              message.size() - 1)));
    return diagnosis;
}

std::string Folded(std::string_view text)
{
    std::string folded(text);
    std::ranges::transform(folded, folded.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return folded;
}

// `text` with the password in none of the ways a driver may write it: as
// given, percent-encoded (as the PostgreSQL driver writes its connection
// strings) and as the value of a PWD or password attribute.
std::string Scrubbed(std::string text, const std::string& password)
{
    const auto replaceAll = [&text](const std::string& secret) {
        if (secret.empty()) {
            return;
        }
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4)) {
            text.replace(at, secret.size(), "****");
        }
    };
    replaceAll(password);
    std::string encoded;
    for (const char c : password) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            encoded += c;
        } else {
            std::array<char, 4> escape{};
            std::snprintf(escape.data(), escape.size(), "%%%02x",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
            encoded += escape.data();
        }
    }
    replaceAll(encoded);
    const std::string folded = Folded(text);
    for (const std::string_view key : {"pwd=", "password="}) {
        for (std::size_t at = folded.find(key); at != std::string::npos; at = folded.find(key, at + 1)) {
            const std::size_t start = at + key.size();
            const std::size_t end = std::min(text.find(';', start), text.size());
            text.replace(start, end - start, std::string(end - start, '*'));
        }
    }
    return text;
}

// A value for a connection string: in braces, so that ';' and '=' are its
// own; a '}' in it doubled.
std::string Braced(std::string_view value)
{
    std::string braced = "{";
    for (const char c : value) {
        braced += c;
        if (c == '}') {
            braced += '}';
        }
    }
    return braced + "}";
}

// A value for libpq's key=value form, inside the driver's pqopt.
std::string Quoted(std::string_view value)
{
    std::string quoted = "'";
    for (const char c : value) {
        if (c == '\'' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "'";
}

struct ConnectionString {
    std::string text;      // for the driver
    std::string password;  // to scrub from what it says
    std::optional<int> connectTimeout;
    std::string error;  // why there is none
};

// The driver's settings for an address in libpq's forms: its own keys for
// the server, the database, the user and the password, everything else
// handed to libpq beneath it (pqopt), after the station's own settings.
ConnectionString FromSettings(SQLHENV env, const std::vector<AddressSetting>& settings)
{
    ConnectionString result;
    std::u16string driver;
    std::array<SQLWCHAR, 256> name{};
    std::array<SQLWCHAR, 1024> attributes{};
    SQLSMALLINT nameLength = 0;
    SQLSMALLINT attributesLength = 0;
    for (SQLUSMALLINT direction = SQL_FETCH_FIRST; SQL_SUCCEEDED(
             SQLDriversW(env, direction, name.data(), static_cast<SQLSMALLINT>(name.size()), &nameLength,
                         attributes.data(), static_cast<SQLSMALLINT>(attributes.size()), &attributesLength));
         direction = SQL_FETCH_NEXT) {
        const std::u16string installed(
            name.data(),
            name.data() + std::min<std::size_t>(static_cast<std::size_t>(nameLength), name.size()));
        const auto known = std::ranges::find(DRIVER_NAMES, installed);
        if (known != DRIVER_NAMES.end() && (driver.empty() || known == DRIVER_NAMES.begin())) {
            driver = installed;
        }
    }
    if (driver.empty()) {
        result.error = "no PostgreSQL ODBC driver is installed (none named \"PostgreSQL Unicode(x64)\" or "
                       "\"PostgreSQL Unicode\"): install the 64-bit PostgreSQL ODBC driver, or give the "
                       "driver in an ODBC connection string (odbc:Driver={...};...)";
        return result;
    }
    // Never a log of the exchange, whatever the driver's own settings say.
    result.text = "Driver=" + Braced(Utf8FromUtf16(driver)) + ";Debug=0;CommLog=0";
    std::string pqopt =
        "application_name=kestrel-update keepalives=1 keepalives_idle=10 keepalives_interval=5 "
        "keepalives_count=3 tcp_user_timeout=15000";
    // libpq's own default, which the driver's is not.
    std::string sslMode = "prefer";
    for (const AddressSetting& setting : settings) {
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> OWN_KEYS = {
            {{"host", "Server"},
             {"port", "Port"},
             {"dbname", "Database"},
             {"user", "Uid"},
             {"password", "Pwd"}}};
        const auto own =
            std::ranges::find(OWN_KEYS, setting.key, &std::pair<std::string_view, std::string_view>::first);
        if (own != OWN_KEYS.end() && setting.key == "password") {
            // The one value the driver takes in braces.
            result.text += ";Pwd=" + Braced(setting.value);
        } else if (own != OWN_KEYS.end()) {
            if (setting.value.find_first_of(";{}") != std::string::npos) {
                result.error = "the " + setting.key + " \"" + setting.value +
                               "\" cannot be given to the ODBC driver (a ';' or a brace in it)";
                return result;
            }
            result.text += ";" + std::string(own->second) + "=" + setting.value;
        } else if (setting.key == "sslmode") {
            sslMode = setting.value;
        } else if (setting.key == "connect_timeout") {
            try {
                // libpq takes less than 2 s as 2 s.
                result.connectTimeout = std::max(std::stoi(setting.value), 2);
            } catch (const std::exception&) {
                result.error = "connect_timeout \"" + setting.value + "\" is not a number of seconds";
                return result;
            }
        } else {
            pqopt += " " + setting.key + "=" + Quoted(setting.value);
        }
        if (setting.key == "password") {
            result.password = setting.value;
        }
    }
    if (sslMode.find_first_of(";{}") != std::string::npos) {
        result.error = "sslmode \"" + sslMode + "\" is none of libpq's";
        return result;
    }
    result.text += ";SSLmode=" + sslMode + ";pqopt=" + Braced(pqopt);
    return result;
}

// What a connection string given as it is says of its password.
ConnectionString FromOdbcText(std::string_view text)
{
    ConnectionString result;
    const std::optional<std::vector<AddressSetting>> attributes = OdbcAttributes(text);
    if (!attributes) {
        result.error = "not an ODBC connection string (odbc:KEY=VALUE;KEY=VALUE...)";
        return result;
    }
    for (const AddressSetting& attribute : *attributes) {
        const std::string key = Folded(attribute.key);
        if (key == "pwd" || key == "password") {
            result.password = attribute.value;
        }
    }
    // The first of a key counts: ours first, so that no log is kept.
    result.text = "Debug=0;CommLog=0;" + std::string(text);
    return result;
}

// Whether a failed connection is worth trying again: the server could not
// be reached, or is starting or stopping. What names the user, the
// password, the database or the host as wrong is not.
bool IsTransient(const Diagnosis& diagnosis)
{
    static constexpr std::array<std::string_view, 6> FOR_GOOD = {"password authentication failed",
                                                                 "no password supplied",
                                                                 "does not exist",
                                                                 "pg_hba.conf",
                                                                 "authentication",
                                                                 "could not translate host name"};
    if (IsNotReadyYet(diagnosis.message)) {
        return true;
    }
    if (diagnosis.message.find("could not translate host name") != std::string::npos &&
        Folded(diagnosis.message).find("temporar") != std::string::npos) {
        return true;  // the resolver could not answer now
    }
    if (std::ranges::any_of(FOR_GOOD, [&](std::string_view words) {
            return diagnosis.message.find(words) != std::string::npos;
        })) {
        return false;
    }
    return diagnosis.state.starts_with("08") || diagnosis.state.starts_with("HYT");
}

class COdbcServerLink final : public IServerLink {
public:
    COdbcServerLink(UniqueHandle<SQL_HANDLE_ENV> env, UniqueHandle<SQL_HANDLE_DBC> dbc,
                    UniqueHandle<SQL_HANDLE_STMT> stmt, std::string password)
        : m_env(std::move(env)), m_dbc(std::move(dbc)), m_stmt(std::move(stmt)),
          m_strPassword(std::move(password))
    {
    }
    ~COdbcServerLink() override
    {
        m_stmt.reset();
        SQLDisconnect(m_dbc.get());
    }
    COdbcServerLink(const COdbcServerLink&) = delete;
    COdbcServerLink& operator=(const COdbcServerLink&) = delete;

    std::string Parameter(std::size_t) const override { return "?"; }

    LinkAnswer Execute(const std::string& sql, std::span<const std::optional<std::string>> values) override
    {
        LinkAnswer answer;
        SQLHSTMT stmt = m_stmt.get();
        // The values stay where they are until the statement has run.
        std::vector<WideText> texts;
        std::vector<SQLLEN> lengths;
        texts.reserve(values.size());
        lengths.reserve(values.size());
        for (const std::optional<std::string>& value : values) {
            std::optional<std::u16string> utf16 = value ? Utf16FromUtf8(*value) : std::u16string();
            if (!utf16) {
                // What the server would say of these bytes; not sent.
                answer.error = "invalid byte sequence for encoding \"UTF8\" in a value (not sent)";
                answer.sqlState = "22021";
                return answer;
            }
            texts.push_back(Wide(*utf16));
            lengths.push_back(value ? static_cast<SQLLEN>(texts.back().size() * sizeof(SQLWCHAR))
                                    : SQL_NULL_DATA);
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            const SQLRETURN bound =
                SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_WCHAR,
                                 SQL_WVARCHAR, std::max<SQLULEN>(texts[i].size(), 1), 0, texts[i].data(),
                                 lengths[i] == SQL_NULL_DATA ? 0 : lengths[i], &lengths[i]);
            if (!SQL_SUCCEEDED(bound)) {
                return Failed(SQL_HANDLE_STMT, stmt);
            }
        }
        WideText statement = Wide(std::string_view(sql));
        SQLRETURN done = SQLExecDirectW(stmt, statement.data(), SQL_NTS);
        while (SQL_SUCCEEDED(done)) {
            if (!ReadRows(stmt, answer.rows)) {
                answer = Failed(SQL_HANDLE_STMT, stmt);
                break;
            }
            done = SQLMoreResults(stmt);
        }
        if (done != SQL_NO_DATA && !SQL_SUCCEEDED(done) && answer.Ok()) {
            answer = Failed(SQL_HANDLE_STMT, stmt);
        }
        SQLFreeStmt(stmt, SQL_CLOSE);
        SQLFreeStmt(stmt, SQL_RESET_PARAMS);
        return answer;
    }

    LinkAnswer Begin() override { return Attribute(SQL_ATTR_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF); }
    LinkAnswer Commit() override { return EndTransaction(SQL_COMMIT); }
    void Rollback() override { EndTransaction(SQL_ROLLBACK); }

    bool IsOpen() override
    {
        SQLUINTEGER dead = SQL_CD_FALSE;
        if (!SQL_SUCCEEDED(SQLGetConnectAttrW(m_dbc.get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr))) {
            return !m_bBroken;
        }
        return dead == SQL_CD_FALSE && !m_bBroken;
    }

    // ODBC's way to stop a statement from another thread.
    void Cancel() override { SQLCancel(m_stmt.get()); }

private:
    LinkAnswer Failed(SQLSMALLINT type, SQLHANDLE handle)
    {
        const Diagnosis diagnosis = Diagnose(type, handle);
        m_bBroken = m_bBroken || diagnosis.state.starts_with("08");
        LinkAnswer answer;
        answer.error = Scrubbed(diagnosis.message, m_strPassword);
        answer.sqlState = diagnosis.state;
        return answer;
    }

    LinkAnswer Attribute(SQLINTEGER attribute, SQLULEN value)
    {
        if (!SQL_SUCCEEDED(SQLSetConnectAttrW(m_dbc.get(), attribute, IntegerAttribute(value), 0))) {
            return Failed(SQL_HANDLE_DBC, m_dbc.get());
        }
        return {};
    }

    LinkAnswer EndTransaction(SQLSMALLINT how)
    {
        LinkAnswer answer;
        if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, m_dbc.get(), how))) {
            answer = Failed(SQL_HANDLE_DBC, m_dbc.get());
        }
        const LinkAnswer again = Attribute(SQL_ATTR_AUTOCOMMIT, SQL_AUTOCOMMIT_ON);
        return answer.Ok() ? again : answer;
    }

    // The rows of the result the statement stands at, if it has columns.
    static bool ReadRows(SQLHSTMT stmt, LinkRows& rows)
    {
        SQLSMALLINT columns = 0;
        if (!SQL_SUCCEEDED(SQLNumResultCols(stmt, &columns))) {
            return false;
        }
        if (columns <= 0) {
            return true;
        }
        SQLRETURN fetched = SQL_SUCCESS;
        while (SQL_SUCCEEDED(fetched = SQLFetch(stmt))) {
            auto& fields = rows.emplace_back();
            for (SQLUSMALLINT column = 1; column <= static_cast<SQLUSMALLINT>(columns); ++column) {
                std::optional<std::string> field;
                if (!ReadField(stmt, column, field)) {
                    return false;
                }
                fields.push_back(std::move(field));
            }
        }
        return fetched == SQL_NO_DATA;
    }

    // One value, in as many pieces as it takes.
    static bool ReadField(SQLHSTMT stmt, SQLUSMALLINT column, std::optional<std::string>& field)
    {
        std::array<SQLWCHAR, 512> piece{};
        std::u16string whole;
        for (;;) {
            SQLLEN length = 0;
            const SQLRETURN got = SQLGetData(stmt, column, SQL_C_WCHAR, piece.data(),
                                             static_cast<SQLLEN>(sizeof piece), &length);
            if (got == SQL_NO_DATA) {
                break;
            }
            if (!SQL_SUCCEEDED(got)) {
                return false;
            }
            if (length == SQL_NULL_DATA) {
                field.reset();
                return true;
            }
            // What this piece holds: all that is left, or a buffer full
            // but for its terminating zero.
            const std::size_t units =
                length == SQL_NO_TOTAL || static_cast<std::size_t>(length) >= sizeof piece
                    ? piece.size() - 1
                    : static_cast<std::size_t>(length) / sizeof(SQLWCHAR);
            whole.append(piece.data(), piece.data() + units);
            if (got == SQL_SUCCESS) {
                break;
            }
        }
        field = Utf8FromUtf16(whole);
        return true;
    }

    UniqueHandle<SQL_HANDLE_ENV> m_env;
    UniqueHandle<SQL_HANDLE_DBC> m_dbc;
    UniqueHandle<SQL_HANDLE_STMT> m_stmt;
    const std::string m_strPassword;
    bool m_bBroken = false;
};

}  // namespace

LinkConnection ConnectOdbcLink(const std::string& url, std::chrono::milliseconds timeout,
                               std::optional<std::chrono::milliseconds> silence, const std::stop_token& stop)
{
    LinkConnection result;
    ServerConnection& failure = result.failure;
    SQLHANDLE handle = SQL_NULL_HANDLE;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle))) {
        failure.error = "ODBC cannot be used here (no environment)";
        return result;
    }
    UniqueHandle<SQL_HANDLE_ENV> env(handle);
    SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, IntegerAttribute(SQL_OV_ODBC3), 0);

    ConnectionString connection;
    const std::string_view address = url;
    if (address.size() >= ODBC_ADDRESS_PREFIX.size() &&
        Folded(address.substr(0, ODBC_ADDRESS_PREFIX.size())) == ODBC_ADDRESS_PREFIX) {
        connection = FromOdbcText(address.substr(ODBC_ADDRESS_PREFIX.size()));
        failure.malformed = !connection.error.empty();
    } else if (const std::optional<std::vector<AddressSetting>> settings = RecordUrlSettings(url)) {
        connection = FromSettings(env.get(), *settings);
    } else {
        connection.error = std::string("not a record server's address (") + RECORD_URL_FORMS + ")";
        failure.malformed = true;
    }
    if (!connection.error.empty()) {
        failure.error = std::move(connection.error);
        return result;
    }

    handle = SQL_NULL_HANDLE;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env.get(), &handle))) {
        failure.error = "ODBC cannot be used here (no connection handle)";
        return result;
    }
    UniqueHandle<SQL_HANDLE_DBC> dbc(handle);
    // ODBC waits in whole seconds and cannot tell a silent server from a
    // slow one: the shorter bound, rounded up.
    std::chrono::milliseconds limit =
        connection.connectTimeout ? std::chrono::seconds(*connection.connectTimeout) : timeout;
    if (silence) {
        limit = std::min(limit, *silence);
    }
    const auto seconds = static_cast<SQLULEN>((limit.count() + 999) / 1000);
    SQLSetConnectAttrW(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT, IntegerAttribute(std::max<SQLULEN>(seconds, 1)), 0);
    if (stop.stop_requested()) {
        failure.error = "given up: the program is ending";
        return result;
    }
    const std::optional<std::u16string> utf16 = Utf16FromUtf8(connection.text);
    if (!utf16) {
        failure.error = "the address is not UTF-8 text";
        failure.malformed = true;
        return result;
    }
    WideText text = Wide(*utf16);
    std::array<SQLWCHAR, 2048> completed{};
    SQLSMALLINT completedLength = 0;
    const SQLRETURN connected =
        SQLDriverConnectW(dbc.get(), nullptr, text.data(), SQL_NTS, completed.data(),
                          static_cast<SQLSMALLINT>(completed.size()), &completedLength, SQL_DRIVER_NOPROMPT);
    // The completed string holds the password: never looked at.
    completed.fill(0);
    if (!SQL_SUCCEEDED(connected)) {
        const Diagnosis diagnosis = Diagnose(SQL_HANDLE_DBC, dbc.get());
        failure.error = Scrubbed(diagnosis.message, connection.password);
        failure.transient = IsTransient(diagnosis);
        return result;
    }
    handle = SQL_NULL_HANDLE;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc.get(), &handle))) {
        failure.error = Scrubbed(Diagnose(SQL_HANDLE_DBC, dbc.get()).message, connection.password);
        SQLDisconnect(dbc.get());
        return result;
    }
    UniqueHandle<SQL_HANDLE_STMT> stmt(handle);
    result.link = std::make_unique<COdbcServerLink>(std::move(env), std::move(dbc), std::move(stmt),
                                                    std::move(connection.password));
    return result;
}

}  // namespace kestrel
