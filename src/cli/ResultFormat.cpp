#include "cli/ResultFormat.h"

#include "cli/ExitCodes.h"
#include "cli/OutputText.h"
#include "device/Release.h"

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
    line += OneLine(OutcomeReport(result));
    if (result.outcome == UpdateOutcome::DowngradeRefused) {
        line += " (--allow-older writes it all the same)";
    }
    if (result.outcome == UpdateOutcome::NoAccess) {
        line += FixLines(result.devicePath, result.failure);
    }
    return line;
}

}  // namespace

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

}  // namespace kestrel::cli
