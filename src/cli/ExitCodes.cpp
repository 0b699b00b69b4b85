#include "cli/ExitCodes.h"

#include <array>
#include <cstdio>

namespace kestrel::cli {
namespace {

constexpr std::array EXIT_CODES{
    ExitCodeRow{UpdateOutcome::Success, EXIT_OK, "success"},
    ExitCodeRow{UpdateOutcome::NoDevice, EXIT_NO_DEVICE, "no Kestrel found (or --wait ran out)"},
    ExitCodeRow{UpdateOutcome::DowngradeRefused, 4,
                "refused: the device's release is newer than the image (use --allow-older)"},
    ExitCodeRow{UpdateOutcome::NoAccess, 5,
                "a Kestrel is attached but could not be opened (permission: install the udev rule)"},
    ExitCodeRow{UpdateOutcome::VersionReadError, 10, nullptr},
    ExitCodeRow{UpdateOutcome::EraseError, 11, nullptr},
    ExitCodeRow{UpdateOutcome::LoadError, 12, nullptr},
    ExitCodeRow{UpdateOutcome::ProgramError, 13, nullptr},
    ExitCodeRow{UpdateOutcome::ChecksumReadError, 14, nullptr},
    ExitCodeRow{UpdateOutcome::ChecksumError, 15, nullptr},
    ExitCodeRow{UpdateOutcome::FirmwareVersionError, 16, nullptr},
};

// Every enumerator has a row (checked by the tests); a value from nowhere
// is still not a success.
constexpr int EXIT_UNKNOWN = 1;

}  // namespace

std::span<const ExitCodeRow> ExitCodeTable() noexcept
{
    return EXIT_CODES;
}

int ExitCodeOf(UpdateOutcome outcome) noexcept
{
    for (const ExitCodeRow& row : EXIT_CODES) {
        if (row.outcome == outcome) {
            return row.exitCode;
        }
    }
    return EXIT_UNKNOWN;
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
    // In the order of the codes: the usage error's comes right after success.
    for (const ExitCodeRow& row : EXIT_CODES) {
        line(row.exitCode, row.help != nullptr ? row.help : RowOf(row.outcome).words);
        if (row.exitCode == EXIT_OK) {
            line(EXIT_USAGE, "usage error");
        }
    }
    line(EXIT_INTERRUPTED, "interrupted (Ctrl-C)");
    text += "With --all: 0 only if every device succeeded, else the code of the first device (in listed\n"
            "order) that did not.\n";
    return text;
}

}  // namespace kestrel::cli
