/*
 * Writes the end of a board's update as a line for people or a JSON object for scripts, and picks
 * its exit code. ResultLineNamed and EndJson make the core from the update result; ReportLine and
 * ReportJson add the board, the work order, trouble with the record and the tally. A line may
 * carry a remedy after its first newline, and the board's words are inserted before that break.
 */
#include "cli/ResultFormat.h"

#include "cli/OutputText.h"
#include "device/Release.h"
#include "update/AttemptEnd.h"

#include <algorithm>

namespace kestrel::cli {
namespace {

// "/dev/hidraw3: OK: ...", or with the board's label in place of its path.
std::string ResultLineNamed(const std::string& name, const UpdateResult& result)
{
    std::string line = Shown(name);
    line += ": ";
    line += OutcomeCaption(result.outcome);
    line += ": ";
    // Joined to one line, because ReportLine takes the first newline for the start of the remedy.
    line += OneLine(OutcomeReport(result));
    if (result.outcome == UpdateOutcome::DowngradeRefused) {
        line += " (--allow-older writes it all the same)";
    }
    if (result.outcome == UpdateOutcome::NoAccess) {
        line += FixLines(result.devicePath, result.failure);
    }
    return line;
}

// A board's end as JSON {"path", "outcome", "message", "checksumTotal",
// "release", "exitCode", ...}: the update's result, or for a board left as
// it is the end's name and words, with nothing written or verified to show.
// "failure" is the same context as the line's parenthesis.
nlohmann::json EndJson(AttemptEnd end, const UpdateResult& result)
{
    // Some ends have no update outcome; checksumTotal is then null. The release needs more: an
    // outcome that reached the device.
    const std::optional<UpdateOutcome> outcome = OutcomeOf(end);
    const bool reached = outcome && ReachedDevice(*outcome);
    nlohmann::json object{
        {"path", OrNull(result.devicePath)},
        {"outcome", EndName(end)},
        {"message", EndText(end, result)},
        {"checksumTotal", outcome ? nlohmann::json(HexChecksum(result.checksumTotal)) : nullptr},
        {"release", reached ? nlohmann::json(FormatVersionText(result.release)) : nullptr},
        {"exitCode", RowOf(end).exitCode},
    };
    if (!result.failure.operation.empty()) {
        object["failure"] = FailureContext(result);
    }
    // The failure's flags alone do not bring a remedy here: the end must be NoAccess too.
    if (const std::string fix = AccessFix(result.devicePath, result.failure);
        end == AttemptEnd::NoAccess && !fix.empty()) {
        object["fix"] = fix;
    }
    return object;
}

}  // namespace

std::string ResultLine(const UpdateResult& result)
{
    return ResultLineNamed(result.devicePath.empty() ? std::string("Kestrel") : result.devicePath, result);
}

int ReportExitCode(const DeviceReport& report) noexcept
{
    // A result kept beside the store is recorded, only later.
    if (!report.recordError.empty() && !report.recordKept) {
        // Comes before the result's own code, so even an update that succeeded gives this one when
        // its record could not be made.
        return EXIT_RECORD;
    }
    return RowOf(report.End()).exitCode;
}

std::string ReportLine(const DeviceReport& report, const Tally* tally)
{
    const UpdateResult& result = report.result;
    const AttemptEnd end = report.End();
    std::string line;
    const std::string where = Shown(report.label.empty() ? result.devicePath : report.label);
    // This line already carries recordError, which is why the "not recorded" note further down
    // leaves this end out.
    if (end == AttemptEnd::RecordBlocked) {
        line =
            where + ": " + CAPTION_ERROR + ": " + EndText(end, result) + ": " + OneLine(report.recordError);
    } else if (end == AttemptEnd::Skipped) {
        line =
            where + ": " + EndName(end) + ": " + EndText(end, result) + " (--force updates it all the same)";
    } else {
        line = report.label.empty() ? ResultLine(result) : ResultLineNamed(report.label, result);
    }
    // On the result's own line, before a remedy's line.
    line.insert(std::min(line.find('\n'), line.size()),
                "  " + BoardWords(report.board) + WorkWords(report.work));
    // Inserted at the same break as the board's words, so the note lands after them and still
    // above any remedy.
    if (!report.sharedSerial.empty()) {
        line.insert(std::min(line.find('\n'), line.size()), "  (" + OneLine(report.sharedSerial) + ")");
    }
    // Tested first, since recordError may be set here as well and would otherwise be worded as not
    // recorded.
    if (report.recordKept) {
        line += " (not yet in the history: " + OneLine(report.recordError) + "; the result is kept in " +
                OneLine(report.recordJournal) + " and written into it as soon as it takes it)";
    } else if (end != AttemptEnd::RecordBlocked && !report.recordError.empty()) {
        line += " (not recorded: " + OneLine(report.recordError) + ")";
    }
    if (tally != nullptr) {
        line += "   [" + TallyText(*tally) + "]";
    }
    return line;
}

nlohmann::json ReportJson(const DeviceReport& report, const Tally* tally)
{
    nlohmann::json object = EndJson(report.End(), report.result);
    object["serialNumber"] = OrNull(report.board.serialNumber);
    object["port"] = PortJson(report.board);
    object["label"] = OrNull(report.label);
    // Work order and operator are left out when empty, whereas an empty serial number or label
    // stays in the object as null.
    if (!report.work.workOrder.empty()) {
        object["workOrder"] = report.work.workOrder;
    }
    if (!report.work.operatorName.empty()) {
        object["operator"] = report.work.operatorName;
    }
    if (!report.recordError.empty()) {
        object["recordError"] = report.recordError;
    }
    // The value is the text of recordJournal, not true; when nothing was kept the key is absent.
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

}  // namespace kestrel::cli
