#include "cli/CsvFormat.h"

#include "device/Text.h"

#include <string_view>

namespace kestrel::cli {
namespace {

// A text cell a spreadsheet would take for a formula ("=HYPERLINK(...)",
// "+1", "@SUM", a tab or a carriage return first): led by a "'", which
// spreadsheets take as "this is text" and do not show.
std::string NotAFormula(const std::string& text)
{
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
        return "'" + text;
    }
    return text;
}

// One CSV field: quoted where it holds a separator, a quote or a line end,
// its quotes doubled.
std::string CsvField(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + '"';
}

std::string CsvLine(const std::vector<std::string>& cells)
{
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // Counted, not judged by the line so far: leading cells may be empty.
        line += (i == 0 ? "" : ",") + CsvField(cells[i]);
    }
    return line + "\r\n";
}

}  // namespace

nlohmann::json JsonOf(const std::vector<Field>& fields)
{
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, value] : fields) {
        object[name] = value;
    }
    return object;
}

std::string CsvHeader(const std::vector<Field>& fields)
{
    std::vector<std::string> names;
    names.reserve(fields.size());
    for (const auto& [name, value] : fields) {
        names.emplace_back(name);
    }
    return CsvLine(names);
}

std::string CsvRow(const std::vector<Field>& fields)
{
    std::vector<std::string> cells;
    for (const auto& [name, value] : fields) {
        if (value.is_string()) {
            // As valid UTF-8 as the JSON: a store may hold older bytes.
            cells.push_back(NotAFormula(ValidUtf8(value.get<std::string>())));
        } else if (value.is_null()) {
            cells.emplace_back();
        } else {
            cells.push_back(value.dump());
        }
    }
    return CsvLine(cells);
}

}  // namespace kestrel::cli
