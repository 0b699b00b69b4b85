#include "cli/ResultFormat.h"

#include "cli/ExitCodes.h"
#include "device/Release.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace kestrel::cli {
namespace {

// The same text on one line.
std::string OneLine(std::string text)
{
    for (char& c : text) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return text;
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

}  // namespace

std::string AccessFix()
{
#ifdef _WIN32
    return "close any other program that holds the Kestrel, or run as a user allowed to open it";
#else
    return "install the udev rule 70-kestrel-update.rules (resources/ in the source; README, \"Device "
           "access\"), "
           "then replug the Kestrel";
#endif
}

std::string HexChecksum(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string ResultLine(const UpdateResult& result)
{
    std::string line = result.devicePath.empty() ? std::string("Kestrel") : result.devicePath;
    line += ": ";
    line += OutcomeCaption(result.outcome);
    line += ": ";
    line += OneLine(OutcomeReport(result));
    if (result.outcome == UpdateOutcome::DowngradeRefused) {
        line += " (--allow-older writes it all the same)";
    }
    if (result.outcome == UpdateOutcome::NoAccess && result.failure.permissionDenied) {
        line += "\n    fix: " + AccessFix();
    }
    return line;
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
    if (result.outcome == UpdateOutcome::NoAccess && result.failure.permissionDenied) {
        object["fix"] = AccessFix();
    }
    return object;
}

void Tally::Count(const DeviceReport& report) noexcept
{
    if (report.skipped) {
        ++skipped;
    } else if (report.result.Succeeded()) {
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
    std::string line = report.skipped
                           ? result.devicePath + ": skipped: already at " +
                                 FormatVersionText(result.release) + " (--force updates it all the same)"
                           : ResultLine(result);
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
    object["port"] = OrNull(report.board.port);
    if (report.skipped) {
        object["outcome"] = "skipped";
        object["message"] = "already at " + FormatVersionText(result.release);
        object["checksumTotal"] = nullptr;
    }
    if (tally != nullptr) {
        object["tally"] = {
            {"updated", tally->updated}, {"skipped", tally->skipped}, {"failed", tally->failed}};
    }
    return object;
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
    std::string line = entry.board.path;
    line += "  serial " + (entry.board.serialNumber.empty() ? std::string("-") : entry.board.serialNumber);
    if (!entry.board.port.empty()) {
        line += "  port " + entry.board.port;
    }
    switch (entry.status) {
    case Discovery::Status::NoAccess:
        line += "  cannot be opened: " + entry.failure.Describe();
        if (entry.failure.permissionDenied) {
            line += "\n    fix: " + AccessFix();
        }
        return line;
    case Discovery::Status::NotFound:
        return line + "  gone before it could be opened";
    case Discovery::Status::Found:
        break;
    }
    if (!entry.identity) {
        return line + "  no answer to read-version";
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
        {"port", OrNull(entry.board.port)},
        {"canOpen", entry.Opened()},
        {"productCode", entry.identity ? nlohmann::json(HexWord(entry.identity->productCode)) : nullptr},
        {"release", entry.identity ? nlohmann::json(FormatVersionText(entry.identity->release)) : nullptr},
        {"imageRelease", FormatVersionText(entry.imageRelease)},
        {"exitCode", entry.ExitCode()},
    };
    if (!entry.Opened()) {
        object["reason"] = entry.status == Discovery::Status::NoAccess
                               ? entry.failure.Describe()
                               : std::string("gone before it could be opened");
        if (entry.failure.permissionDenied) {
            object["fix"] = AccessFix();
        }
    }
    return object;
}

}  // namespace kestrel::cli
