#include "cli/SummaryFormat.h"

#include "cli/CsvFormat.h"
#include "cli/OutputText.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace kestrel::cli {
namespace {

// Counts by name as an object, or for CSV as "checksum_error=2;erase_error=1".
nlohmann::json CountsField(const std::vector<std::pair<std::string, unsigned>>& counts, bool csv)
{
    if (csv) {
        std::string text;
        for (const auto& [name, count] : counts) {
            text += (text.empty() ? "" : ";") + name + "=" + std::to_string(count);
        }
        return text;
    }
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, count] : counts) {
        object[name] = count;
    }
    return object;
}

// The row's fields, in the order of the CSV's columns; the day is null in
// the line's whole row, the station in the line's rows.
std::vector<Field> SummaryFields(const SummaryRow& row, bool csv)
{
    return {
        {"day", row.scope == SummaryScope::Line ? nlohmann::json(nullptr) : nlohmann::json(row.day)},
        {"station",
         row.scope == SummaryScope::StationDay ? nlohmann::json(row.station) : nlohmann::json(nullptr)},
        {"attempts", row.attempts},
        {"updated", row.updated},
        {"skipped", row.skipped},
        {"failed", row.failed},
        {"failedByOutcome", CountsField(row.failedByOutcome, csv)},
        {"failedBySlot", CountsField(row.failedBySlot, csv)},
        {"boards", row.boards},
        {"firstPassYield", row.firstPassYield},
        {"finalYield", row.finalYield},
        {"retestRate", row.retestRate},
        {"medianMs", row.medianMs ? nlohmann::json(*row.medianMs) : nullptr},
        {"p95Ms", row.p95Ms ? nlohmann::json(*row.p95Ms) : nullptr},
    };
}

}  // namespace

std::string SummaryLine(const SummaryRow& row)
{
    const auto counts = [](const std::vector<std::pair<std::string, unsigned>>& named) {
        std::string text;
        for (const auto& [name, count] : named) {
            text += (text.empty() ? "" : ", ") + Shown(name) + " " + std::to_string(count);
        }
        return text;
    };
    const auto percent = [](double share) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f%%", share * 100.0);
        return std::string(text);
    };
    // An unknown duration is not zero.
    const auto duration = [](const std::optional<std::int64_t>& ms) { return ms ? SecondsText(*ms) : "-"; };
    std::string line =
        (row.scope == SummaryScope::Line ? std::string("all days") : Shown(row.day)) + "  " +
        (row.scope == SummaryScope::StationDay ? Shown(row.station) : std::string("all stations")) +
        "  attempts " + std::to_string(row.attempts) + "  updated " + std::to_string(row.updated) +
        "  skipped " + std::to_string(row.skipped) + "  failed " + std::to_string(row.failed);
    if (!row.failedByOutcome.empty()) {
        line += " (" + counts(row.failedByOutcome) + ")";
    }
    line += "  boards " + std::to_string(row.boards) + "  first-pass yield " + percent(row.firstPassYield) +
            "  final yield " + percent(row.finalYield) + "  retest rate " + percent(row.retestRate) +
            "  median " + duration(row.medianMs) + "  p95 " + duration(row.p95Ms);
    if (!row.failedBySlot.empty()) {
        line += "  failed by slot (" + counts(row.failedBySlot) + ")";
    }
    return line;
}

nlohmann::json SummaryJson(const SummaryRow& row)
{
    return JsonOf(SummaryFields(row, false));
}

std::string SummaryCsvHeader()
{
    return CsvHeader(SummaryFields({}, true));
}

std::string SummaryCsvRow(const SummaryRow& row)
{
    return CsvRow(SummaryFields(row, true));
}

}  // namespace kestrel::cli
