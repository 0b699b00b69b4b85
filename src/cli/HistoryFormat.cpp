#include "cli/HistoryFormat.h"

#include "cli/CsvFormat.h"
#include "cli/OutputText.h"
#include "device/Release.h"

#include <vector>

namespace kestrel::cli {
namespace {

std::string ReleaseText(const std::optional<std::uint16_t>& release)
{
    return release ? FormatVersionText(*release) : std::string("-");
}

// The record's fields, in the order of the CSV's columns.
std::vector<Field> HistoryFields(const AttemptRecord& record)
{
    const bool ended = !record.endedAt.empty();
    return {
        {"id", OrNull(record.id)},
        {"station", OrNull(record.station)},
        {"startedAt", OrNull(record.startedAt)},
        {"endedAt", OrNull(record.endedAt)},
        {"durationMs", ended ? nlohmann::json(record.durationMs) : nullptr},
        {"port", OrNull(record.port)},
        {"label", OrNull(record.label)},
        {"path", OrNull(record.path)},
        {"serialNumber", OrNull(record.serialNumber)},
        {"productCode", OrNull(record.productCode, HexWord)},
        {"releaseBefore", OrNull(record.releaseBefore, FormatVersionText)},
        {"releaseAfter", OrNull(record.releaseAfter, FormatVersionText)},
        {"imageRelease", FormatVersionText(record.imageRelease)},
        {"outcome", OrNull(record.outcome)},
        {"message", OrNull(record.message)},
        {"failedBlock", OrNull(record.failedBlock, [](unsigned block) { return block; })},
        {"failure", OrNull(record.failure)},
        {"checksumTotal", OrNull(record.checksumTotal, HexChecksum)},
        {"programVersion", OrNull(record.programVersion)},
        {"ownerPid", record.ownerPid != 0 ? nlohmann::json(record.ownerPid) : nullptr},
        {"ownerStart", OrNull(record.ownerStart)},
    };
}

}  // namespace

std::string HistoryLine(const AttemptRecord& record)
{
    // Every field as text: a record holds what boards, files and options
    // said, and one line is one record.
    const auto orDash = [](const std::string& text) { return text.empty() ? std::string("-") : Shown(text); };
    const std::string where = Shown(!record.label.empty()  ? record.label
                                    : !record.port.empty() ? record.port
                                                           : "unknown");
    std::string line = orDash(record.startedAt) + "  " + orDash(record.station) + "  " + where + "  " +
                       orDash(record.serialNumber) + "  " + ReleaseText(record.releaseBefore) + " -> " +
                       ReleaseText(record.releaseAfter) + "  " + Shown(record.outcome) + "  " +
                       (record.endedAt.empty() ? std::string("-") : SecondsText(record.durationMs));
    if (!record.message.empty()) {
        line += "  " + OneLine(record.message);
    }
    if (!record.failure.empty() && record.message.find(record.failure) == std::string::npos) {
        line += " (" + OneLine(record.failure) + ")";
    }
    return line;
}

nlohmann::json HistoryJson(const AttemptRecord& record)
{
    return JsonOf(HistoryFields(record));
}

std::string HistoryCsvHeader()
{
    return CsvHeader(HistoryFields({}));
}

std::string HistoryCsvRow(const AttemptRecord& record)
{
    return CsvRow(HistoryFields(record));
}

}  // namespace kestrel::cli
