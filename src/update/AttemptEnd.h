#pragma once
// How one board's attempt ended, for every front end that reports or keeps
// it: each outcome of the update, and the ends around an update (a board
// left as it is, an attempt that could not be recorded, a record still
// open or left open). One table gives each end its name, words, exit
// status and column, so that the JSON, the lines, the exit status, the
// tally, the records and the summary never disagree.

#include "update/UpdateResult.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrel {

enum class AttemptEnd : std::uint8_t {
    // The update's outcomes, each with its UpdateOutcome's value.
    Success,
    VersionReadError,
    DowngradeRefused,
    NotKestrel,
    EraseError,
    LoadError,
    ProgramError,
    ChecksumReadError,
    ChecksumError,
    FirmwareVersionError,
    NoDevice,
    // Among them the boards that could not be opened: no permission, or
    // held by another program (the failure says which).
    NoAccess,
    // Already at the image's release: left as it is (watch).
    Skipped,
    // Left as it is: its record could not be opened. No record has it.
    RecordBlocked,
    // A record whose attempt has not ended yet.
    Running,
    // A record opened by a process that ended (killed, power cut) before
    // completing it.
    Interrupted,
};

// The command line's exit status for the ends that have their own.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_NO_DEVICE = 3;
// The record of an attempt cannot be written (nor the store opened): the
// station says so rather than flash boards nobody will find in the history.
inline constexpr int EXIT_RECORD = 7;
// Not an end's: a value from nowhere, which is still not a success.
inline constexpr int EXIT_UNKNOWN = 1;

// The names of the ends only a record has.
inline constexpr const char* OUTCOME_RUNNING = "running";
inline constexpr const char* OUTCOME_INTERRUPTED = "interrupted";

// Where a watch's tally and a day's summary count an end.
enum class TallyColumn : std::uint8_t { Updated, Skipped, Failed, Uncounted };

struct EndRow {
    AttemptEnd end = AttemptEnd::NoDevice;
    // Stable name for scripts (the JSON's "outcome") and the record's
    // outcome; null: the update outcome's own.
    const char* name = nullptr;
    // The message up to its detail; null: the update outcome's own.
    const char* words = nullptr;
    // The command line's exit status for a board that ended so.
    int exitCode = EXIT_UNKNOWN;
    TallyColumn column = TallyColumn::Failed;
    // The board is at the image's release: it counts for the first-pass
    // yield.
    bool passed = false;
    // A record can have this end.
    bool recorded = true;
};

// Every end, in the order of the enumeration.
std::span<const EndRow> EndTable() noexcept;
const EndRow& RowOf(AttemptEnd end) noexcept;

AttemptEnd EndOf(UpdateOutcome outcome) noexcept;
// The update's outcome for the ends that are one.
std::optional<UpdateOutcome> OutcomeOf(AttemptEnd end) noexcept;
// The end a record's outcome names; none for a name this program does not
// know (a record of another version).
std::optional<AttemptEnd> EndNamed(std::string_view name) noexcept;

const char* EndName(AttemptEnd end) noexcept;
// The message: the outcome's text, "already at V1.30" for a board skipped
// (its release as read), else the end's words.
std::string EndText(AttemptEnd end, const UpdateResult& result);

}  // namespace kestrel
