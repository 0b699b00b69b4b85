#include "cli/ExitCodes.h"

#include <array>
#include <cstdio>

namespace kestrel::cli {
namespace {

constexpr std::array OUTCOMES{
    OutcomeRow{UpdateOutcome::Success, EXIT_OK, "success", "success"},
    OutcomeRow{UpdateOutcome::NoDevice, EXIT_NO_DEVICE, "no_device", "no Kestrel found (or --wait ran out)"},
    OutcomeRow{UpdateOutcome::DowngradeRefused, 4, "downgrade_refused",
               "refused: the device's release is newer than the image (use --allow-older)"},
    OutcomeRow{UpdateOutcome::NoAccess, 5, "no_access",
               "a Kestrel is attached but could not be opened (permission: install the udev rule)"},
    OutcomeRow{UpdateOutcome::VersionReadError, 10, "version_read_error", nullptr},
    OutcomeRow{UpdateOutcome::EraseError, 11, "erase_error", nullptr},
    OutcomeRow{UpdateOutcome::UpdateError, 12, "update_error", nullptr},
    OutcomeRow{UpdateOutcome::WriteError, 13, "write_error", nullptr},
    OutcomeRow{UpdateOutcome::ChecksumReadError, 14, "checksum_read_error", nullptr},
    OutcomeRow{UpdateOutcome::ChecksumError, 15, "checksum_error", nullptr},
    OutcomeRow{UpdateOutcome::FirmwareVersionError, 16, "firmware_version_error", nullptr},
};

}  // namespace

std::span<const OutcomeRow> OutcomeTable() noexcept
{
    return OUTCOMES;
}

const OutcomeRow& RowOf(UpdateOutcome outcome) noexcept
{
    for (const OutcomeRow& row : OUTCOMES) {
        if (row.outcome == outcome) {
            return row;
        }
    }
    // Every enumerator has a row (checked by the tests); a value from
    // nowhere is still not a success.
    static constexpr OutcomeRow UNKNOWN{UpdateOutcome::NoDevice, 1, "unknown", "unexpected outcome"};
    return UNKNOWN;
}

int ExitCodeOf(UpdateOutcome outcome) noexcept
{
    return RowOf(outcome).exitCode;
}

const char* OutcomeName(UpdateOutcome outcome) noexcept
{
    return RowOf(outcome).name;
}

std::string ExitStatusHelp()
{
    std::string text = "Exit status:\n";
    const auto line = [&text](int code, const std::string& meaning) {
        char number[16];
        std::snprintf(number, sizeof number, "  %3d  ", code);
        text += number;
        text += meaning;
        text += '\n';
    };
    line(EXIT_OK, RowOf(UpdateOutcome::Success).help);
    line(EXIT_USAGE, "usage error");
    for (const OutcomeRow& row : OUTCOMES) {
        if (row.exitCode == EXIT_OK) {
            continue;
        }
        if (row.help != nullptr) {
            line(row.exitCode, row.help);
            continue;
        }
        UpdateResult result;
        result.outcome = row.outcome;
        line(row.exitCode, OutcomeText(result));
    }
    line(EXIT_INTERRUPTED, "interrupted (Ctrl-C)");
    text += "With --all: 0 only if every device succeeded, else the code of the first device (in listed\n"
            "order) that did not.\n";
    return text;
}

}  // namespace kestrel::cli
