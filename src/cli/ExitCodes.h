#pragma once
// The command line's exit status for every way a run can end: one table, so
// that the help text and the exit status never disagree. The outcomes' names
// and words are the core's (update/UpdateResult.h).

#include "update/UpdateResult.h"

#include <span>
#include <string>

namespace kestrel::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_NO_DEVICE = 3;
// The record of an attempt cannot be written (nor the store opened): the
// station says so rather than flash boards nobody will find in the history.
inline constexpr int EXIT_RECORD = 7;
inline constexpr int EXIT_INTERRUPTED = 130;

struct ExitCodeRow {
    UpdateOutcome outcome;
    int exitCode;
    // What the help text says of the code; null: the outcome's own words.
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
