#pragma once
// The command line's exit status for every way a run can end, and what its
// help says of each. A board's end has its code in the table of ends
// (update/AttemptEnd.h), which the help reads, so the two never disagree.

#include "update/AttemptEnd.h"
#include "update/UpdateResult.h"

#include <span>
#include <string>

namespace kestrel::cli {

using kestrel::EXIT_NO_DEVICE;
using kestrel::EXIT_OK;
using kestrel::EXIT_RECORD;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_INTERRUPTED = 130;

struct ExitCodeRow {
    UpdateOutcome outcome;
    // What the help text says of the outcome's code; null: the outcome's
    // own words.
    const char* help;
};

// Every outcome, in the order of its exit code.
std::span<const ExitCodeRow> ExitCodeTable() noexcept;

int ExitCodeOf(UpdateOutcome outcome) noexcept;

// A code a command can end with, and what it means there; null: what the
// table says.
struct ExitCodeNote {
    int code = 0;
    const char* meaning = nullptr;
};

// The "Exit status" block of --help: each of `codes` (all when empty) with
// its meaning, in the order of the codes; `forAll`: with how --all picks one.
std::string ExitStatusHelp(std::span<const ExitCodeNote> codes = {}, bool forAll = true);

}  // namespace kestrel::cli
