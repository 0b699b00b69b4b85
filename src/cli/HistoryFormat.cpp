#include "cli/HistoryFormat.h"

#include "cli/CsvFormat.h"
#include "cli/OutputText.h"
#include "device/Release.h"
#include "record/RecordFields.h"

#include <vector>

namespace kestrel::cli {
namespace {

std::string ReleaseText(const std::optional<std::uint16_t>& release)
{
    return release ? FormatVersionText(*release) : std::string("-");
}

// A record's value as JSON shows it: null where the record has none.
nlohmann::json FieldJson(const AttemptRecord&, FieldSense, const std::string& text)
{
    return OrNull(text);
}
nlohmann::json FieldJson(const AttemptRecord& record, FieldSense sense, std::int64_t value)
{
    if (sense == FieldSense::Milliseconds) {
        return record.endedAt.empty() ? nullptr : nlohmann::json(value);
    }
    return sense == FieldSense::ProcessId && value == 0 ? nullptr : nlohmann::json(value);
}
template <typename T> nlohmann::json FieldJson(const AttemptRecord&, FieldSense sense, const T& value)
{
    switch (sense) {
    case FieldSense::ProductCode:
        return HexWord(static_cast<std::uint16_t>(value));
    case FieldSense::Release:
        return FormatVersionText(static_cast<std::uint16_t>(value));
    case FieldSense::Checksum:
        return HexChecksum(static_cast<std::uint32_t>(value));
    default:
        return value;
    }
}
template <typename T>
nlohmann::json FieldJson(const AttemptRecord& record, FieldSense sense, const std::optional<T>& value)
{
    return value ? FieldJson(record, sense, *value) : nullptr;
}

// The record's fields, in the order of the CSV's columns.
std::vector<Field> HistoryFields(const AttemptRecord& record)
{
    std::vector<Field> fields;
    fields.reserve(RECORD_FIELD_COUNT);
    ForEachRecordField([&](const auto& field, std::size_t) {
        fields.emplace_back(field.name, FieldJson(record, field.sense, field.Of(record)));
    });
    return fields;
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
                       (record.endedAt.empty() ? std::string("-") : SecondsText(record.durationMs)) +
                       WorkWords({record.workOrder, record.operatorName});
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
