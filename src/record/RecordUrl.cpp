#include "record/RecordUrl.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace kestrel {
namespace {

constexpr std::string_view MASK = "****";

// The connection keys libpq knows (PostgreSQL 15 to 17). Anything else is
// a slip that libpq refuses, and may be a misspelt password.
constexpr auto KEYWORDS = std::to_array<std::string_view>({"host",
                                                           "hostaddr",
                                                           "port",
                                                           "dbname",
                                                           "user",
                                                           "password",
                                                           "passfile",
                                                           "channel_binding",
                                                           "connect_timeout",
                                                           "client_encoding",
                                                           "options",
                                                           "application_name",
                                                           "fallback_application_name",
                                                           "keepalives",
                                                           "keepalives_idle",
                                                           "keepalives_interval",
                                                           "keepalives_count",
                                                           "tcp_user_timeout",
                                                           "replication",
                                                           "gssencmode",
                                                           "sslmode",
                                                           "requiressl",
                                                           "sslcompression",
                                                           "sslcert",
                                                           "sslkey",
                                                           "sslpassword",
                                                           "sslcertmode",
                                                           "sslrootcert",
                                                           "sslcrl",
                                                           "sslcrldir",
                                                           "sslsni",
                                                           "requirepeer",
                                                           "require_auth",
                                                           "ssl_min_protocol_version",
                                                           "ssl_max_protocol_version",
                                                           "krbsrvname",
                                                           "gsslib",
                                                           "gssdelegation",
                                                           "service",
                                                           "target_session_attrs",
                                                           "load_balance_hosts",
                                                           "sslnegotiation",
                                                           "scram_client_key",
                                                           "scram_server_key",
                                                           "oauth_issuer",
                                                           "oauth_client_id"});

bool IsKeyword(std::string_view key)
{
    return std::ranges::find(KEYWORDS, key) != KEYWORDS.end();
}

std::string Folded(std::string_view text)
{
    std::string folded(text);
    std::ranges::transform(folded, folded.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return folded;
}

// "%77" as "w"; a '%' that starts no escape stays.
std::string PercentDecoded(std::string_view text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto hex = [&text](std::size_t at) {
            return at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])) != 0;
        };
        if (text[i] == '%' && hex(i + 1) && hex(i + 2)) {
            decoded += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// Whatever way a key is written, whether it names a password.
bool IsPasswordKey(std::string_view key)
{
    const std::string folded = Folded(PercentDecoded(key));
    return folded == "password" || folded == "sslpassword";
}

bool IsDbnameKey(std::string_view key)
{
    return Folded(PercentDecoded(key)) == "dbname";
}

std::optional<std::size_t> UrlSchemeLength(std::string_view url)
{
    for (const std::string_view scheme : {"postgresql://", "postgres://"}) {
        if (url.size() >= scheme.size() && Folded(url.substr(0, scheme.size())) == scheme) {
            return scheme.size();
        }
    }
    return std::nullopt;
}

// libpq takes a dbname that is itself an address as one; and a dbname
// with a user and a ':' in it is an address mistyped ("postgresql:/line:PW@h"),
// which may hold a password all the same.
bool IsAddressItself(std::string_view value)
{
    return UrlSchemeLength(value).has_value() || value.find('=') != std::string_view::npos ||
           (value.find('@') != std::string_view::npos && value.find(':') != std::string_view::npos);
}

struct Pair {
    std::string_view key;
    std::string_view value;  // as written, quotes and escapes included
    std::string text;        // the value, unquoted and unescaped
};

// The key = value pairs of libpq's form; none when it is not that form (a
// word without "=", an unclosed quote).
std::optional<std::vector<Pair>> Keywords(std::string_view text, std::vector<std::string_view>* spaces)
{
    std::vector<Pair> pairs;
    std::size_t i = 0;
    const auto space = [&text](std::size_t at) {
        return at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0;
    };
    const auto skip = [&] {
        const std::size_t start = i;
        while (space(i)) {
            ++i;
        }
        if (spaces != nullptr) {
            spaces->push_back(text.substr(start, i - start));
        }
    };
    skip();
    while (i < text.size()) {
        const std::size_t keyStart = i;
        while (i < text.size() && text[i] != '=' && !space(i)) {
            ++i;
        }
        Pair pair;
        pair.key = text.substr(keyStart, i - keyStart);
        skip();
        if (i >= text.size() || text[i] != '=' || pair.key.empty()) {
            return std::nullopt;
        }
        ++i;
        skip();
        const std::size_t valueStart = i;
        if (i < text.size() && text[i] == '\'') {
            for (++i; i < text.size() && text[i] != '\''; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) {
                    ++i;
                }
                pair.text += text[i];
            }
            if (i >= text.size()) {
                return std::nullopt;  // never closed
            }
            ++i;
        } else {
            while (i < text.size() && !space(i)) {
                if (text[i] == '\\' && i + 1 < text.size()) {
                    ++i;
                }
                pair.text += text[i++];
            }
        }
        pair.value = text.substr(valueStart, i - valueStart);
        pairs.push_back(std::move(pair));
        skip();
    }
    return pairs;
}

// The URL's query as its parameters, each "key=value" up to the next '&'.
// `text` in the parts between each `separator`.
std::vector<std::string_view> Split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(separator, at), text.size());
        parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

std::vector<std::string_view> Parameters(std::string_view query)
{
    return Split(query, '&');
}

struct UrlParts {
    std::string_view scheme;
    std::string_view userInfo;  // before the last '@'; empty: none
    bool hasUserInfo = false;
    std::string_view place;  // hosts, port and database
    std::string_view query;  // after '?', before '#'
    bool hasQuery = false;
    std::string_view fragment;  // from '#'
};

UrlParts SplitUrl(std::string_view url, std::size_t schemeLength)
{
    UrlParts parts;
    parts.scheme = url.substr(0, schemeLength);
    std::string_view rest = url.substr(schemeLength);
    // The user information ends at the last '@' of the whole address: a
    // password may hold an unescaped '@', '/' or '?', and an address cut
    // short there would show the rest of it. An '@' later in the query
    // hides more than the password, never less.
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        parts.userInfo = rest.substr(0, at);
        parts.hasUserInfo = true;
        rest.remove_prefix(at + 1);
    }
    const std::size_t question = rest.find('?');
    parts.place = rest.substr(0, question);
    if (question != std::string_view::npos) {
        rest.remove_prefix(question + 1);
        const std::size_t hash = std::min(rest.find('#'), rest.size());
        parts.query = rest.substr(0, hash);
        parts.hasQuery = true;
        parts.fragment = rest.substr(hash);
    }
    return parts;
}

// The connection string of an ODBC address; none when `url` is not one.
std::optional<std::string_view> OdbcText(std::string_view url)
{
    if (url.size() < ODBC_ADDRESS_PREFIX.size() ||
        Folded(url.substr(0, ODBC_ADDRESS_PREFIX.size())) != ODBC_ADDRESS_PREFIX) {
        return std::nullopt;
    }
    return url.substr(ODBC_ADDRESS_PREFIX.size());
}

struct OdbcPair {
    std::string_view keyPart;  // the key as written, with its spaces and '='
    std::string key;           // without them
    std::string_view value;    // as written, braces included
    std::string text;          // the value, without its braces
    bool separated = false;    // a ';' follows
};

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
        text.remove_suffix(1);
    }
    return text;
}

// An ODBC connection string's KEY=VALUE attributes, separated by ';'; a
// value in braces may hold ';' and '=', and "}}" for '}'. None when it is
// not one (a word without '=', an unclosed brace).
std::optional<std::vector<OdbcPair>> OdbcPairs(std::string_view text)
{
    std::vector<OdbcPair> pairs;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t equals = text.find('=', i);
        if (equals == std::string_view::npos ||
            text.substr(i, equals - i).find(';') != std::string_view::npos) {
            return std::nullopt;
        }
        OdbcPair pair;
        const std::size_t keyStart = i;
        pair.keyPart = text.substr(i, equals + 1 - i);
        pair.key = Trimmed(text.substr(i, equals - i));
        if (pair.key.empty()) {
            return std::nullopt;
        }
        i = equals + 1;
        std::size_t valueStart = i;
        // Spaces before a brace are not the value's.
        std::size_t brace = i;
        while (brace < text.size() && text[brace] == ' ') {
            ++brace;
        }
        if (brace < text.size() && text[brace] == '{') {
            pair.keyPart = text.substr(keyStart, brace - keyStart);
            valueStart = brace;
            i = brace;
            for (++i;; ++i) {
                if (i >= text.size()) {
                    return std::nullopt;  // never closed
                }
                if (text[i] == '}' && i + 1 < text.size() && text[i + 1] == '}') {
                    pair.text += '}';
                    ++i;
                } else if (text[i] == '}') {
                    break;
                } else {
                    pair.text += text[i];
                }
            }
            ++i;
            if (i < text.size() && text[i] != ';') {
                return std::nullopt;
            }
        } else {
            while (i < text.size() && text[i] != ';') {
                pair.text += text[i++];
            }
        }
        pair.value = text.substr(valueStart, i - valueStart);
        pair.separated = i < text.size();
        i += pair.separated ? 1 : 0;
        pairs.push_back(std::move(pair));
    }
    if (pairs.empty()) {
        return std::nullopt;
    }
    return pairs;
}

// The keys of an ODBC connection string whose values are shown.
constexpr auto ODBC_SHOWN_KEYS = std::to_array<std::string_view>(
    {"driver", "dsn", "server", "servername", "port", "database", "uid", "username", "sslmode"});

std::string MaskedOdbc(std::string_view url)
{
    const std::string_view text = *OdbcText(url);
    std::string masked(url.substr(0, url.size() - text.size()));
    const std::vector<OdbcPair> pairs = OdbcPairs(text).value_or(std::vector<OdbcPair>{});
    for (const OdbcPair& pair : pairs) {
        masked += pair.keyPart;
        const bool shown = std::ranges::find(ODBC_SHOWN_KEYS, Folded(pair.key)) != ODBC_SHOWN_KEYS.end();
        masked += shown ? pair.value : MASK;
        masked += pair.separated ? ";" : "";
    }
    return masked;
}

bool IsForm(std::string_view url, unsigned depth);

// A value that libpq would take as an address of its own must be one too.
bool ValueIsSound(std::string_view key, const std::string& value, unsigned depth)
{
    return !IsDbnameKey(key) || !IsAddressItself(value) || IsForm(value, depth + 1);
}

bool IsForm(std::string_view url, unsigned depth)
{
    if (depth > 2) {
        return false;
    }
    if (const std::optional<std::string_view> odbc = OdbcText(url)) {
        return depth == 0 && OdbcPairs(*odbc).has_value();
    }
    if (const std::optional<std::size_t> scheme = UrlSchemeLength(url)) {
        const UrlParts parts = SplitUrl(url, *scheme);
        if (!parts.hasQuery) {
            return true;
        }
        return std::ranges::all_of(Parameters(parts.query), [depth](std::string_view parameter) {
            const std::size_t equals = parameter.find('=');
            if (equals == std::string_view::npos) {
                return false;
            }
            const std::string key = PercentDecoded(parameter.substr(0, equals));
            return IsKeyword(key) && ValueIsSound(key, PercentDecoded(parameter.substr(equals + 1)), depth);
        });
    }
    const std::optional<std::vector<Pair>> pairs = Keywords(url, nullptr);
    return pairs && !pairs->empty() && std::ranges::all_of(*pairs, [depth](const Pair& pair) {
               return IsKeyword(pair.key) && ValueIsSound(pair.key, pair.text, depth);
           });
}

std::string Masked(std::string_view url);

std::string MaskedUrl(std::string_view url, std::size_t schemeLength)
{
    const UrlParts parts = SplitUrl(url, schemeLength);
    std::string masked(parts.scheme);
    if (parts.hasUserInfo) {
        const std::size_t colon = parts.userInfo.find(':');
        masked += colon != std::string_view::npos
                      ? std::string(parts.userInfo.substr(0, colon + 1)) + std::string(MASK)
                      : std::string(parts.userInfo);
        masked += '@';
    }
    masked += parts.place;
    if (!parts.hasQuery) {
        return masked;
    }
    masked += '?';
    bool first = true;
    for (const std::string_view parameter : Parameters(parts.query)) {
        masked += first ? "" : "&";
        first = false;
        const std::size_t equals = parameter.find('=');
        const std::string_view key = parameter.substr(0, equals);
        if (equals != std::string_view::npos && IsPasswordKey(key)) {
            masked += std::string(key) + "=" + std::string(MASK);
        } else if (equals != std::string_view::npos && IsDbnameKey(key) &&
                   IsAddressItself(PercentDecoded(parameter.substr(equals + 1)))) {
            masked += std::string(key) + "=" + Masked(PercentDecoded(parameter.substr(equals + 1)));
        } else {
            masked += parameter;
        }
    }
    masked += parts.fragment;
    return masked;
}

std::string MaskedKeywords(std::string_view text)
{
    std::vector<std::string_view> spaces;
    const std::optional<std::vector<Pair>> pairs = Keywords(text, &spaces);
    if (!pairs) {
        return {};
    }
    // spaces: before the first key, then three per pair (after the key,
    // after '=', after the value).
    std::string masked(spaces.front());
    for (std::size_t p = 0; p < pairs->size(); ++p) {
        const Pair& pair = (*pairs)[p];
        masked += pair.key;
        masked += spaces[1 + 3 * p];
        masked += '=';
        masked += spaces[2 + 3 * p];
        if (IsPasswordKey(pair.key)) {
            masked += MASK;
        } else if (IsDbnameKey(pair.key) && IsAddressItself(pair.text)) {
            masked += "'" + Masked(pair.text) + "'";
        } else {
            masked += pair.value;
        }
        masked += spaces[3 + 3 * p];
    }
    return masked;
}

std::string Masked(std::string_view url)
{
    if (!IsForm(url, 0)) {
        return std::string("(an address that is not one, not shown; expected ") + RECORD_URL_FORMS + ")";
    }
    if (OdbcText(url)) {
        return MaskedOdbc(url);
    }
    if (const std::optional<std::size_t> scheme = UrlSchemeLength(url)) {
        return MaskedUrl(url, *scheme);
    }
    return MaskedKeywords(url);
}

std::optional<std::vector<AddressSetting>> Settings(std::string_view url, unsigned depth)
{
    if (OdbcText(url) || !IsForm(url, depth)) {
        return std::nullopt;
    }
    std::vector<AddressSetting> settings;
    bool sound = true;
    const auto add = [&](std::string key, std::string value) {
        if (key == "dbname" && IsAddressItself(value)) {
            std::optional<std::vector<AddressSetting>> inner = Settings(value, depth + 1);
            sound = sound && inner.has_value();
            if (inner) {
                settings.insert(settings.end(), inner->begin(), inner->end());
            }
            return;
        }
        settings.push_back({std::move(key), std::move(value)});
    };
    const std::optional<std::size_t> scheme = UrlSchemeLength(url);
    if (!scheme) {
        for (const Pair& pair : Keywords(url, nullptr).value_or(std::vector<Pair>{})) {
            add(std::string(pair.key), pair.text);
        }
        return sound ? std::optional(settings) : std::nullopt;
    }
    const UrlParts parts = SplitUrl(url, *scheme);
    if (parts.hasUserInfo) {
        const std::size_t colon = parts.userInfo.find(':');
        if (const std::string user = PercentDecoded(parts.userInfo.substr(0, colon)); !user.empty()) {
            add("user", user);
        }
        if (colon != std::string_view::npos) {
            add("password", PercentDecoded(parts.userInfo.substr(colon + 1)));
        }
    }
    // HOST[:PORT][,HOST[:PORT]]...[/DATABASE]; a host in brackets is an
    // IPv6 address.
    const std::size_t slash = parts.place.find('/');
    std::string hosts;
    std::string ports;
    bool anyHost = false;
    bool anyPort = false;
    bool first = true;
    for (const std::string_view entry : Split(parts.place.substr(0, slash), ',')) {
        std::string_view host = entry;
        std::string_view port;
        const std::size_t close = entry.starts_with('[') ? entry.find(']') : std::string_view::npos;
        const std::size_t colon = entry.find(':', close == std::string_view::npos ? 0 : close);
        if (colon != std::string_view::npos) {
            host = entry.substr(0, colon);
            port = entry.substr(colon + 1);
        }
        if (close != std::string_view::npos) {
            host = host.substr(1, close - 1);
        }
        hosts += (first ? "" : ",") + PercentDecoded(host);
        ports += (first ? "" : ",") + std::string(port);
        anyHost = anyHost || !host.empty();
        anyPort = anyPort || !port.empty();
        first = false;
    }
    if (anyHost) {
        add("host", hosts);
    }
    if (anyPort) {
        add("port", ports);
    }
    if (slash != std::string_view::npos) {
        if (std::string database = PercentDecoded(parts.place.substr(slash + 1)); !database.empty()) {
            add("dbname", std::move(database));
        }
    }
    if (parts.hasQuery) {
        for (const std::string_view parameter : Parameters(parts.query)) {
            const std::size_t equals = parameter.find('=');
            add(PercentDecoded(parameter.substr(0, equals)), PercentDecoded(parameter.substr(equals + 1)));
        }
    }
    return sound ? std::optional(settings) : std::nullopt;
}

}  // namespace

bool IsRecordUrlForm(std::string_view url)
{
    return IsForm(url, 0);
}

std::string MaskRecordUrl(std::string_view url)
{
    return Masked(url);
}

std::optional<std::vector<AddressSetting>> RecordUrlSettings(std::string_view url)
{
    return Settings(url, 0);
}

std::optional<std::vector<AddressSetting>> OdbcAttributes(std::string_view connectionString)
{
    std::optional<std::vector<OdbcPair>> pairs = OdbcPairs(connectionString);
    if (!pairs) {
        return std::nullopt;
    }
    std::vector<AddressSetting> attributes;
    for (OdbcPair& pair : *pairs) {
        attributes.push_back({std::move(pair.key), std::move(pair.text)});
    }
    return attributes;
}

}  // namespace kestrel
