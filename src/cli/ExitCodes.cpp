/*
 * Turns the outcome of a run into the process's exit status and builds the help text that explains
 * those statuses. The table here holds only help wording; the numbers come through ExitCodeOf from
 * the table of ends. The help gathers every known code first, then sorts, narrows and rewords that
 * list before printing it.
 */
#include "cli/ExitCodes.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

namespace kestrel::cli {
namespace {

// Every enumerator has a row (checked by the tests).
constexpr std::array EXIT_CODES{
    ExitCodeRow{UpdateOutcome::Success, "success"},
    ExitCodeRow{UpdateOutcome::NoDevice, "no Kestrel found (or --wait ran out)"},
    ExitCodeRow{UpdateOutcome::DowngradeRefused,
                "refused: the device's release is newer than the image (use --allow-older)"},
    ExitCodeRow{
        UpdateOutcome::NoAccess,
        "a Kestrel is attached but could not be opened (permission: install the udev rule; or another "
        "program holds it)"},
    ExitCodeRow{UpdateOutcome::NotKestrel,
                "not a Kestrel: the device gave another product's code and was not written"},
    ExitCodeRow{UpdateOutcome::VersionReadError, nullptr},
    ExitCodeRow{UpdateOutcome::EraseError, nullptr},
    ExitCodeRow{UpdateOutcome::LoadError, nullptr},
    ExitCodeRow{UpdateOutcome::ProgramError, nullptr},
    ExitCodeRow{UpdateOutcome::ChecksumReadError, nullptr},
    ExitCodeRow{UpdateOutcome::ChecksumError, nullptr},
    ExitCodeRow{UpdateOutcome::FirmwareVersionError, nullptr},
};

}  // namespace

std::span<const ExitCodeRow> ExitCodeTable() noexcept
{
    return EXIT_CODES;
}

int ExitCodeOf(UpdateOutcome outcome) noexcept
{
    return RowOf(EndOf(outcome)).exitCode;
}

std::string ExitStatusHelp(std::span<const ExitCodeNote> codes, bool forAll)
{
    // The outcomes' codes and those of the command line itself, in the
    // order of the codes.
    std::vector<std::pair<int, std::string>> lines;
    lines.reserve(EXIT_CODES.size() + 3);
    for (const ExitCodeRow& row : EXIT_CODES) {
        lines.emplace_back(ExitCodeOf(row.outcome),
                           row.help != nullptr ? row.help : RowOf(row.outcome).words);
    }
    lines.emplace_back(EXIT_USAGE, "usage error");
    lines.emplace_back(EXIT_RECORD, "the history cannot be written (--no-record updates without it)");
    lines.emplace_back(EXIT_INTERRUPTED, "interrupted (Ctrl-C)");
    // Stable, so outcomes that share a code stay in table order, each on its own line.
    std::ranges::stable_sort(lines, {}, &std::pair<int, std::string>::first);
    if (!codes.empty()) {
        // Empty `codes` skips this and keeps every line. Otherwise notes only select and reword: a
        // noted code that has no line here prints nothing.
        std::erase_if(lines, [codes](const auto& line) {
            return std::ranges::find(codes, line.first, &ExitCodeNote::code) == codes.end();
        });
        for (auto& [code, meaning] : lines) {
            // The search cannot miss, since the erase above left only lines whose code has a note.
            // With two notes for one code, the first counts.
            const ExitCodeNote& note = *std::ranges::find(codes, code, &ExitCodeNote::code);
            if (note.meaning != nullptr) {
                meaning = note.meaning;
            }
        }
    }

    std::string text = "Exit status:\n";
    for (const auto& [code, meaning] : lines) {
        char number[16];
        // Right-aligned to three places: 2 gives four spaces before the digit, 130 gives two. The
        // longest 32-bit int takes 11 characters, so 2 + 11 + 2 and the terminator just fill the
        // 16.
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
