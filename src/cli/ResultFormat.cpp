#include "cli/ResultFormat.h"

#include "cli/ExitCodes.h"
#include "device/Release.h"
#include "device/Text.h"
#include "frontend/DeviceAccess.h"
#include "record/HistorySummary.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

namespace kestrel::cli {
namespace {

using Field = std::pair<const char*, nlohmann::json>;

// Text from outside as a person may be shown it on a line of ours.
std::string Shown(const std::string& text)
{
    return DisplayText(text);
}

// A message of ours, whose lines are joined, with whatever it quotes from
// outside shown as text.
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
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

nlohmann::json OrNull(const std::string& text)
{
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// The remedy for a board that cannot be opened, on the lines under its own,
// indented; nothing when there is none.
std::string FixLines(const std::string& path, const HidFailure& failure)
{
    const std::string fix = AccessFix(path, failure);
    std::string lines;
    std::size_t start = 0;
    while (start < fix.size()) {
        const std::size_t end = std::min(fix.find('\n', start), fix.size());
        lines += '\n';
        if (end > start) {
            lines += "    " + fix.substr(start, end - start);
        }
        start = end + 1;
    }
    return lines;
}

// Where the system gives no port, scripts and people read "unknown".
nlohmann::json PortJson(const BoardInfo& board)
{
    return board.port.empty() ? nlohmann::json("unknown") : nlohmann::json(board.port);
}

// "serial KS-000417  port 1-2.3": which board, among identical ones, and where.
std::string BoardWords(const BoardInfo& board)
{
    return "serial " + (board.serialNumber.empty() ? std::string("-") : Shown(board.serialNumber)) +
           "  port " + (board.port.empty() ? std::string("unknown") : Shown(board.port));
}

template <typename T, typename Format> nlohmann::json OrNull(const std::optional<T>& value, Format format)
{
    return value ? nlohmann::json(format(*value)) : nlohmann::json(nullptr);
}

std::string ReleaseText(const std::optional<std::uint16_t>& release)
{
    return release ? FormatVersionText(*release) : std::string("-");
}

// "/dev/hidraw3: OK: ...", or with the board's label in place of its path.
std::string ResultLineNamed(const std::string& name, const UpdateResult& result)
{
    std::string line = Shown(name);
    line += ": ";
    line += OutcomeCaption(result.outcome);
    line += ": ";
    line += OneLine(OutcomeReport(result));
    if (result.outcome == UpdateOutcome::DowngradeRefused) {
        line += " (--allow-older writes it all the same)";
    }
    if (result.outcome == UpdateOutcome::NoAccess) {
        line += FixLines(result.devicePath, result.failure);
    }
    return line;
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

nlohmann::json JsonOf(const std::vector<Field>& fields)
{
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, value] : fields) {
        object[name] = value;
    }
    return object;
}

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

std::string CsvHeader(const std::vector<Field>& fields)
{
    std::vector<std::string> names;
    names.reserve(fields.size());
    for (const auto& [name, value] : fields) {
        names.emplace_back(name);
    }
    return CsvLine(names);
}

// Text as it is, numbers as JSON writes them, null as nothing.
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

}  // namespace

std::string AccessFix(const std::string& path, const HidFailure& failure)
{
    if (!failure.permissionDenied && !failure.heldElsewhere) {
        return {};
    }
    return AccessRemedy({path, failure});
}

std::string SecondsText(std::int64_t milliseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(milliseconds) / 1000.0);
    return text;
}

std::string HexChecksum(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string ResultLine(const UpdateResult& result)
{
    return ResultLineNamed(result.devicePath.empty() ? std::string("Kestrel") : result.devicePath, result);
}

nlohmann::json ResultJson(const UpdateResult& result)
{
    nlohmann::json object{
        {"path", OrNull(result.devicePath)},
        {"outcome", OutcomeName(result.outcome)},
        {"message", OutcomeText(result)},
        {"checksumTotal", HexChecksum(result.checksumTotal)},
        {"release",
         ReachedDevice(result.outcome) ? nlohmann::json(FormatVersionText(result.release)) : nullptr},
        {"exitCode", ExitCodeOf(result.outcome)},
    };
    if (!result.failure.operation.empty()) {
        object["failure"] = FailureContext(result);
    }
    if (const std::string fix = AccessFix(result.devicePath, result.failure);
        result.outcome == UpdateOutcome::NoAccess && !fix.empty()) {
        object["fix"] = fix;
    }
    return object;
}

int ReportExitCode(const DeviceReport& report) noexcept
{
    // A result kept beside the store is recorded, only later.
    if (!report.recordError.empty() && !report.recordKept) {
        return EXIT_RECORD;
    }
    return report.skipped ? EXIT_OK : ExitCodeOf(report.result.outcome);
}

void Tally::Count(const DeviceReport& report) noexcept
{
    // A board left untouched because its attempt could not be recorded has
    // not been updated: it failed.
    if (report.skipped && !report.recordBlocked) {
        ++skipped;
    } else if (report.result.Succeeded() && !report.recordBlocked) {
        ++updated;
    } else {
        ++failed;
    }
}

std::string TallyText(const Tally& tally)
{
    return "updated " + std::to_string(tally.updated) + ", skipped " + std::to_string(tally.skipped) +
           ", failed " + std::to_string(tally.failed);
}

std::string ReportLine(const DeviceReport& report, const Tally* tally)
{
    const UpdateResult& result = report.result;
    std::string line;
    const std::string where = Shown(report.label.empty() ? result.devicePath : report.label);
    if (report.recordBlocked) {
        line = where + ": Error: not updated: the history cannot be written: " + OneLine(report.recordError);
    } else if (report.skipped) {
        line = where + ": skipped: already at " + FormatVersionText(result.release) +
               " (--force updates it all the same)";
    } else {
        line = report.label.empty() ? ResultLine(result) : ResultLineNamed(report.label, result);
    }
    // On the result's own line, before a remedy's line.
    line.insert(std::min(line.find('\n'), line.size()), "  " + BoardWords(report.board));
    if (!report.sharedSerial.empty()) {
        line.insert(std::min(line.find('\n'), line.size()), "  (" + OneLine(report.sharedSerial) + ")");
    }
    if (report.recordKept) {
        line += " (not yet in the history: " + OneLine(report.recordError) + "; the result is kept in " +
                OneLine(report.recordJournal) + " and written into it as soon as it takes it)";
    } else if (!report.recordBlocked && !report.recordError.empty()) {
        line += " (not recorded: " + OneLine(report.recordError) + ")";
    }
    if (tally != nullptr) {
        line += "   [" + TallyText(*tally) + "]";
    }
    return line;
}

nlohmann::json ReportJson(const DeviceReport& report, const Tally* tally)
{
    const UpdateResult& result = report.result;
    nlohmann::json object = ResultJson(result);
    object["serialNumber"] = OrNull(report.board.serialNumber);
    object["port"] = PortJson(report.board);
    object["label"] = OrNull(report.label);
    if (report.recordBlocked) {
        object["outcome"] = "record_error";
        object["message"] = "not updated: the history cannot be written";
        object["checksumTotal"] = nullptr;
        object["release"] = nullptr;
        object["exitCode"] = EXIT_RECORD;
    } else if (report.skipped) {
        object["outcome"] = "skipped";
        object["message"] = "already at " + FormatVersionText(result.release);
        object["checksumTotal"] = nullptr;
    }
    if (!report.recordError.empty()) {
        object["recordError"] = report.recordError;
    }
    if (report.recordKept) {
        object["recordKept"] = report.recordJournal;
    }
    if (!report.sharedSerial.empty()) {
        object["sharedSerial"] = report.sharedSerial;
    }
    if (tally != nullptr) {
        object["tally"] = {
            {"updated", tally->updated}, {"skipped", tally->skipped}, {"failed", tally->failed}};
    }
    return object;
}

const std::vector<std::string>& HistoryCellNames()
{
    static const std::vector<std::string> names{"STARTED", "STATION", "SLOT",     "SERIAL",
                                                "RELEASE", "OUTCOME", "DURATION", "MESSAGE"};
    return names;
}

std::vector<std::string> HistoryCells(const AttemptRecord& record)
{
    // Every field as text: a record holds what boards, files and options
    // said, and one line is one record.
    const auto orDash = [](const std::string& text) { return text.empty() ? std::string("-") : Shown(text); };
    std::string message = OneLine(record.message);
    if (!record.failure.empty() && record.message.find(record.failure) == std::string::npos) {
        message += (message.empty() ? "(" : " (") + OneLine(record.failure) + ")";
    }
    return {orDash(record.startedAt),
            orDash(record.station),
            Shown(SlotOf(record)),
            orDash(record.serialNumber),
            ReleaseText(record.releaseBefore) + " -> " + ReleaseText(record.releaseAfter),
            Shown(record.outcome),
            record.endedAt.empty() ? std::string("-") : SecondsText(record.durationMs),
            message};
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

std::string SharedSerialNote(const BoardInfo& board, const std::vector<BoardInfo>& boards)
{
    if (board.serialNumber.empty()) {
        return {};
    }
    std::vector<std::string> places;
    for (const BoardInfo& other : boards) {
        if (other.serialNumber == board.serialNumber) {
            places.push_back(other.port.empty() ? other.path : other.port);
        }
    }
    if (places.size() < 2) {
        return {};
    }
    static constexpr std::array<const char*, 4> COUNTS{"two", "three", "four", "five"};
    std::string note =
        "serial " + board.serialNumber + " is on " +
        (places.size() - 2 < COUNTS.size() ? COUNTS[places.size() - 2] : std::to_string(places.size())) +
        " boards: ";
    for (std::size_t i = 0; i < places.size(); ++i) {
        note += (i > 0 ? ", " : "") + places[i];
    }
    return note;
}

std::string JsonLine(const nlohmann::json& object)
{
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int ListedInterface::ExitCode() const noexcept
{
    switch (status) {
    case Discovery::Status::NoAccess:
        return ExitCodeOf(UpdateOutcome::NoAccess);
    case Discovery::Status::NotFound:
        return ExitCodeOf(UpdateOutcome::NoDevice);
    case Discovery::Status::Found:
        break;
    }
    return identity ? EXIT_OK : ExitCodeOf(UpdateOutcome::VersionReadError);
}

std::string ListedLine(const ListedInterface& entry)
{
    std::string line = Shown(entry.board.path);
    line += "  " + BoardWords(entry.board);
    switch (entry.status) {
    case Discovery::Status::NoAccess:
        return line + "  cannot be opened: " + OneLine(entry.failure.Describe()) +
               FixLines(entry.board.path, entry.failure);
    case Discovery::Status::NotFound:
        return line + "  gone before it could be opened";
    case Discovery::Status::Found:
        break;
    }
    if (!entry.identity) {
        return line + "  no answer to read-version";
    }
    if (!entry.sharedSerial.empty()) {
        line += "  (" + OneLine(entry.sharedSerial) + ")";
    }
    line += "  product " + HexWord(entry.identity->productCode);
    if (!entry.identity->IsKestrel()) {
        line += " (not a Kestrel's)";
    }
    return line + "  release " + FormatVersionText(entry.identity->release) + " (image " +
           FormatVersionText(entry.imageRelease) + ")";
}

nlohmann::json ListedJson(const ListedInterface& entry)
{
    nlohmann::json object{
        {"path", entry.board.path},
        {"serialNumber", OrNull(entry.board.serialNumber)},
        {"port", PortJson(entry.board)},
        {"canOpen", entry.Opened()},
        {"productCode", entry.identity ? nlohmann::json(HexWord(entry.identity->productCode)) : nullptr},
        {"release", entry.identity ? nlohmann::json(FormatVersionText(entry.identity->release)) : nullptr},
        {"imageRelease", FormatVersionText(entry.imageRelease)},
        {"exitCode", entry.ExitCode()},
    };
    if (!entry.sharedSerial.empty()) {
        object["sharedSerial"] = entry.sharedSerial;
    }
    if (!entry.Opened()) {
        object["reason"] = entry.status == Discovery::Status::NoAccess
                               ? entry.failure.Describe()
                               : std::string("gone before it could be opened");
        if (const std::string fix = AccessFix(entry.board.path, entry.failure); !fix.empty()) {
            object["fix"] = fix;
        }
    }
    return object;
}

}  // namespace kestrel::cli
