/*
 * Supplies the small text and JSON fragments from which the output lines are built. Strings meant
 * for a person pass through DisplayText, while the JSON helpers hand text over as it is and leave
 * bad bytes to JsonLine. AccessFix decides whether there is a remedy at all, and FixLines lays
 * that same remedy out under a board's line.
 */
#include "cli/OutputText.h"

#include "device/Text.h"
#include "frontend/DeviceAccess.h"

#include <algorithm>
#include <cstdio>

namespace kestrel::cli {

std::string Shown(const std::string& text)
{
    return DisplayText(text);
}

std::string OneLine(std::string text)
{
    for (char& c : text) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return DisplayText(text);
}

std::string HexWord(std::uint16_t value)
{
    // Six characters and the terminator fit: 304 gives 0x0130.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

std::string HexChecksum(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string SecondsText(std::int64_t milliseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(milliseconds) / 1000.0);
    return text;
}

nlohmann::json OrNull(const std::string& text)
{
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

std::string JsonLine(const nlohmann::json& object)
{
    // Indent -1 keeps the dump on one line, and line breaks inside strings are escaped. The
    // replace handler is needed because dump otherwise throws on invalid UTF-8.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json PortJson(const BoardInfo& board)
{
    return board.port.empty() ? nlohmann::json("unknown") : nlohmann::json(board.port);
}

std::string BoardWords(const BoardInfo& board)
{
    return "serial " + (board.serialNumber.empty() ? std::string("-") : Shown(board.serialNumber)) +
           "  port " + (board.port.empty() ? std::string("unknown") : Shown(board.port));
}

std::string WorkWords(const WorkAssignment& work)
{
    std::string words;
    if (!work.workOrder.empty()) {
        words += "  work order " + Shown(work.workOrder);
    }
    if (!work.operatorName.empty()) {
        words += "  operator " + Shown(work.operatorName);
    }
    return words;
}

std::string AccessFix(const std::string& path, const HidFailure& failure)
{
    if (!failure.permissionDenied && !failure.heldElsewhere) {
        return {};
    }
    return AccessRemedy({path, failure});
}

std::string FixLines(const std::string& path, const HidFailure& failure)
{
    const std::string fix = AccessFix(path, failure);
    std::string lines;
    std::size_t start = 0;
    while (start < fix.size()) {
        // The last line may have no newline; find then gives npos and min turns that into the end
        // of the text. Two lines a and b become a break, indented a, a break, indented b; a final
        // newline adds no extra line.
        const std::size_t end = std::min(fix.find('\n', start), fix.size());
        lines += '\n';
        if (end > start) {
            lines += "    " + fix.substr(start, end - start);
        }
        start = end + 1;
    }
    return lines;
}

}  // namespace kestrel::cli
