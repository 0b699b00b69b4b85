#include "cli/SummaryFormat.h"

#include "cli/CsvFormat.h"
#include "cli/OutputText.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace kestrel::cli {
namespace {

// The row's fields, in the order of the CSV's columns; the failures by
// outcome as an object, or for CSV as "checksum_error=2;erase_error=1".
std::vector<Field> SummaryFields(const SummaryRow& row, bool csv)
{
    nlohmann::json failedByOutcome;
    if (csv) {
        std::string text;
        for (const auto& [outcome, count] : row.failedByOutcome) {
            text += (text.empty() ? "" : ";") + outcome + "=" + std::to_string(count);
        }
        failedByOutcome = text;
    } else {
        failedByOutcome = nlohmann::json::object();
        for (const auto& [outcome, count] : row.failedByOutcome) {
            failedByOutcome[outcome] = count;
        }
    }
    return {
        {"day", row.day},
        {"station", row.station},
        {"attempts", row.attempts},
        {"updated", row.updated},
        {"skipped", row.skipped},
        {"failed", row.failed},
        {"failedByOutcome", std::move(failedByOutcome)},
        {"firstPassYield", row.firstPassYield},
        {"medianMs", row.medianMs ? nlohmann::json(*row.medianMs) : nullptr},
        {"p95Ms", row.p95Ms ? nlohmann::json(*row.p95Ms) : nullptr},
    };
}

}  // namespace

std::string SummaryLine(const SummaryRow& row)
{
    std::string line = Shown(row.day) + "  " + Shown(row.station) + "  attempts " +
                       std::to_string(row.attempts) + "  updated " + std::to_string(row.updated) +
                       "  skipped " + std::to_string(row.skipped) + "  failed " + std::to_string(row.failed);
    if (!row.failedByOutcome.empty()) {
        std::string byOutcome;
        for (const auto& [outcome, count] : row.failedByOutcome) {
            byOutcome += (byOutcome.empty() ? "" : ", ") + Shown(outcome) + " " + std::to_string(count);
        }
        line += " (" + byOutcome + ")";
    }
    char yield[32];
    std::snprintf(yield, sizeof yield, "%.1f%%", row.firstPassYield * 100.0);
    // An unknown duration is not zero.
    const auto duration = [](const std::optional<std::int64_t>& ms) { return ms ? SecondsText(*ms) : "-"; };
    return line + "  first-pass yield " + yield + "  median " + duration(row.medianMs) + "  p95 " +
           duration(row.p95Ms);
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
