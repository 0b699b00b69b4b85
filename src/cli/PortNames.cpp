/*
 * Reads a table of port labels from text and looks labels up in it. The parser goes line by line,
 * trims, splits at the first equals sign and stops at the first fault, so its result holds either
 * the full table or an error with an empty one. Two side maps remember the line on which each port
 * and label first appeared, to reject duplicates and name the earlier line.
 */
#include "cli/PortNames.h"

#include "device/Text.h"

namespace kestrel::cli {
namespace {

// The carriage return is included so that lines ending in CRLF lose it.
constexpr std::string_view SPACE = " \t\r\f\v";
// Saved by some Windows editors at the start of a UTF-8 file.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

std::string_view Trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(SPACE);
    // A blank text has no first character to keep, and substr at npos would throw.
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

}  // namespace

ParsedPortNames ParsePortNames(std::string_view bytes)
{
    ParsedPortNames parsed;
    // Labels are shown and stored as text.
    const std::string valid = ValidUtf8(bytes);
    // The views below, map keys included, point into `valid`, which must stay alive and unchanged
    // until the return.
    std::string_view text = valid;
    if (text.starts_with(BYTE_ORDER_MARK)) {
        text.remove_prefix(BYTE_ORDER_MARK.size());
    }
    unsigned lineNumber = 0;
    std::map<std::string_view, unsigned> namedOn;
    // Two boards called alike could not be told apart in results.
    std::map<std::string_view, unsigned> labelOn;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        const std::string_view line = Trimmed(text.substr(0, end));
        // Without the npos case, end + 1 would wrap to 0 on a last line that has no newline, and
        // the loop would never end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto fail = [&](const std::string& what) {
            parsed.names.clear();
            parsed.error = "line " + std::to_string(lineNumber) + ": " + what;
            return parsed;
        };
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            return fail(R"(no "=" between port and label in ")" + std::string(line) + "\"");
        }
        // "1-2 = a=b" gives port "1-2" and label "a=b".
        const std::string_view port = Trimmed(line.substr(0, equals));
        const std::string_view label = Trimmed(line.substr(equals + 1));
        if (port.empty()) {
            return fail("no port before \"=\"");
        }
        if (label.empty()) {
            return fail("no label for port " + std::string(port));
        }
        if (const auto [first, added] = namedOn.emplace(port, lineNumber); !added) {
            return fail("port " + std::string(port) + " is named twice (first on line " +
                        std::to_string(first->second) + ")");
        }
        if (const auto [first, added] = labelOn.emplace(label, lineNumber); !added) {
            return fail("label \"" + std::string(label) + "\" is used twice (first on line " +
                        std::to_string(first->second) + ")");
        }
        parsed.names.emplace(port, label);
    }
    return parsed;
}

std::string PortLabel(const PortNames& names, std::string_view port)
{
    if (port.empty()) {
        return {};
    }
    const auto found = names.find(port);
    return found != names.end() ? found->second : std::string();
}

}  // namespace kestrel::cli
