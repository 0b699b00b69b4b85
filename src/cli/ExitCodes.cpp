#include "cli/ExitCodes.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

namespace kestrel::cli {
namespace {

constexpr std::array EXIT_CODES{
    ExitCodeRow{UpdateOutcome::Success, EXIT_OK, "success"},
    ExitCodeRow{UpdateOutcome::NoDevice, EXIT_NO_DEVICE, "no Kestrel found (or --wait ran out)"},
    ExitCodeRow{UpdateOutcome::DowngradeRefused, 4,
                "refused: the device's release is newer than the image (use --allow-older)"},
    ExitCodeRow{
        UpdateOutcome::NoAccess, 5,
        "a Kestrel is attached but could not be opened (permission: install the udev rule; or another "
        "program holds it)"},
    ExitCodeRow{UpdateOutcome::NotKestrel, 6,
                "not a Kestrel: the device gave another product's code and was not written"},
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

std::string ExitStatusHelp(std::span<const ExitCodeNote> codes, bool forAll)
{
    // The outcomes' codes and those of the command line itself, in the
    // order of the codes.
    std::vector<std::pair<int, std::string>> lines;
    lines.reserve(EXIT_CODES.size() + 3);
    for (const ExitCodeRow& row : EXIT_CODES) {
        lines.emplace_back(row.exitCode, row.help != nullptr ? row.help : RowOf(row.outcome).words);
    }
    lines.emplace_back(EXIT_USAGE, "usage error");
    lines.emplace_back(EXIT_RECORD, "the history cannot be written (--no-record updates without it)");
    lines.emplace_back(EXIT_INTERRUPTED, "interrupted (Ctrl-C)");
    std::ranges::stable_sort(lines, {}, &std::pair<int, std::string>::first);
    if (!codes.empty()) {
        std::erase_if(lines, [codes](const auto& line) {
            return std::ranges::find(codes, line.first, &ExitCodeNote::code) == codes.end();
        });
        for (auto& [code, meaning] : lines) {
            const ExitCodeNote& note = *std::ranges::find(codes, code, &ExitCodeNote::code);
            if (note.meaning != nullptr) {
                meaning = note.meaning;
            }
        }
    }

    std::string text = "Exit status:\n";
    for (const auto& [code, meaning] : lines) {
        char number[16];
        std::snprintf(number, sizeof number, "  %3d  ", code);
        text += number;
        text += meaning;
        text += '\n';
    }
    if (forAll) {
        text += "With --all: 0 only if every device succeeded, else the code of the first device (in listed\n"
                "order) that did not.\n";
    }
    return text;
}

}  // namespace kestrel::cli
