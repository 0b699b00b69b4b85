/*
 * Rewrites a server address for display, putting a fixed mask where a password was found and
 * copying the text around it as typed. The scheme decides the path: a PostgreSQL URL is split into
 * user information, address and query, while anything else is read as key=value pairs. The work is
 * plain scanning, with no validation, so malformed input still yields a text.
 */
#include "record/RecordUrl.h"

#include <algorithm>
#include <cctype>

namespace kestrel {
namespace {

constexpr std::string_view MASK = "****";

// The prefix must be given in lower case, since only the text is lowered. The cast matters because
// tolower is undefined for negative char values.
bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// "password=..." parameters of a URL's query, each value up to the next '&'
// or '#'.
std::string MaskQuery(std::string_view query)
{
    std::string masked;
    std::size_t at = 0;
    while (at <= query.size()) {
        // A missing '&' gives npos, which min turns into the end of the query, so the last
        // parameter takes the same path. "a=1&password=x" becomes "a=1&password=****".
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string_view parameter = query.substr(at, end - at);
        if (StartsWithNoCase(parameter, "password=")) {
            masked += parameter.substr(0, 9);
            masked += MASK;
        } else {
            masked += parameter;
        }
        if (end < query.size()) {
            masked += '&';
        }
        at = end + 1;
    }
    return masked;
}

std::string MaskUrl(std::string_view url, std::size_t schemeEnd)
{
    std::string masked(url.substr(0, schemeEnd));
    std::string_view rest = url.substr(schemeEnd);
    // The user information ends at the last '@' of the whole address: a
    // password may hold an unescaped '@', '/' or '?', and an address cut
    // short there would show the rest of it. An '@' later in the query
    // hides more than the password, never less.
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userInfo = rest.substr(0, at);
        // The first colon ends the user name, so a password may hold colons too. With
        // "line:a:b@c@db/kestrel" the last '@' leaves "line:a:b@c" as user information, and the
        // result is "line:****@db/kestrel".
        const std::size_t colon = userInfo.find(':');
        if (colon != std::string_view::npos) {
            masked += userInfo.substr(0, colon + 1);
            masked += MASK;
        } else {
            masked += userInfo;
        }
        masked += '@';
        rest.remove_prefix(at + 1);
    }
    const std::size_t query = rest.find('?');
    if (query == std::string_view::npos) {
        masked += rest;
        return masked;
    }
    masked += rest.substr(0, query + 1);
    rest.remove_prefix(query + 1);
    const std::size_t fragment = std::min(rest.find('#'), rest.size());
    masked += MaskQuery(rest.substr(0, fragment));
    masked += rest.substr(fragment);
    return masked;
}

// key = value pairs; a value is a word or quoted ('...', with \' and \\).
std::string MaskKeywords(std::string_view text)
{
    std::string masked;
    std::size_t i = 0;
    const auto space = [&text](std::size_t at) {
        return at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0;
    };
    while (i < text.size()) {
        while (space(i)) {
            masked += text[i++];
        }
        const std::size_t keyStart = i;
        while (i < text.size() && text[i] != '=' && !space(i)) {
            ++i;
        }
        const std::string_view key = text.substr(keyStart, i - keyStart);
        masked += key;
        while (space(i)) {
            masked += text[i++];
        }
        // A word without '=' has already been copied and is left as it stands.
        if (i >= text.size() || text[i] != '=') {
            continue;
        }
        masked += text[i++];
        while (space(i)) {
            masked += text[i++];
        }
        const std::size_t valueStart = i;
        if (i < text.size() && text[i] == '\'') {
            for (++i; i < text.size() && text[i] != '\''; ++i) {
                if (text[i] == '\\') {
                    ++i;
                }
            }
            // Steps past the closing quote. An unclosed quote or a final backslash can carry i
            // beyond the text, so it is clamped before the substr below.
            i = std::min(i + 1, text.size());
        } else {
            while (i < text.size() && !space(i)) {
                if (text[i] == '\\') {
                    ++i;
                }
                i = std::min(i + 1, text.size());
            }
        }
        // The mask replaces the quotes as well: "password = 'a b' host=db" becomes "password =
        // **** host=db". An empty value is masked too.
        masked += key == "password" ? MASK : text.substr(valueStart, i - valueStart);
    }
    return masked;
}

}  // namespace

std::string MaskRecordUrl(std::string_view url)
{
    for (const std::string_view scheme : {"postgresql://", "postgres://"}) {
        if (StartsWithNoCase(url, scheme)) {
            // The scheme's length tells MaskUrl where the address starts, so the scheme keeps the
            // letter case it was typed in.
            return MaskUrl(url, scheme.size());
        }
    }
    return MaskKeywords(url);
}

}  // namespace kestrel
