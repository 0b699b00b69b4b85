#pragma once
// What the user asked for on the command line.

#include "cli/PortNames.h"
#include "device/virtual/SimulatedBus.h"
#include "record/AttemptRecord.h"

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::cli {

inline constexpr const char* PROGRAM_NAME = "kestrel-update-cli";
// The record server's address when --record is not given.
inline constexpr const char* RECORD_URL_VARIABLE = "KESTREL_RECORD_URL";
// --wait without a value.
inline constexpr std::chrono::seconds WAIT_DEFAULT{60};

enum class Command : unsigned char { List, Update, Watch, History };

struct CliOptions {
    Command command = Command::List;
    bool json = false;  // list, update, watch, history
    bool verbose = false;
    std::vector<SimulatedKind> simulate;  // a virtual Kestrel of each kind; none: the USB bus

    // update
    std::optional<std::string> devicePath;
    // --serial, --port: the one board with this serial number and/or in this
    // port. Each given, --device too, must match; none with --all.
    std::optional<std::string> serialNumber;
    std::optional<std::string> port;
    bool all = false;
    bool allowOlder = false;  // update, watch
    // --wait: how long to wait for a Kestrel to appear; none: not at all.
    std::optional<std::chrono::seconds> wait;

    // watch
    bool force = false;

    // update, watch: the record of every attempt.
    std::optional<std::string> station;  // none: the host name
    bool noRecord = false;               // --no-record: flash without one
    // update, watch: the record server every record is forwarded to
    // (--record URL, else KESTREL_RECORD_URL unless --no-record).
    std::optional<std::string> recordUrl;
    const char* recordUrlSource = "--record";  // or RECORD_URL_VARIABLE, where it came from
    // update, watch, history: the store instead of the default one.
    std::optional<std::string> historyFile;
    // update, watch: --port-names FILE, read and checked here; empty without it.
    std::optional<std::string> portNamesFile;
    PortNames portNames;
    // update, watch: --work-order ID, --operator NAME; each shown and kept
    // as it is, so checked here (see GIVEN_TEXT_MOST).
    WorkAssignment work;

    // history: which records (since normalised to "YYYY-MM-DDTHH:MM:SS.mmmZ"),
    // and how they are written: a line each, --json (json above), --csv;
    // --summary: a row per day and station instead of a record each.
    HistoryFilter filter;
    bool csv = false;
    bool summary = false;
    // history --check: SQLite's full check of the store instead.
    bool check = false;
    // history --resend: the records the record server refused are queued
    // again, and forwarded now to --record URL (or KESTREL_RECORD_URL).
    bool resend = false;
};

struct ParsedCommandLine {
    std::optional<CliOptions> options;  // none: nothing to run, exit with exitCode
    int exitCode = 0;
};

// "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM[:SS[.mmm]][Z]", taken as UTC, in the
// records' form "YYYY-MM-DDTHH:MM:SS.mmmZ"; none: not such a time.
std::optional<std::string> NormalizeTimestamp(std::string_view text);

// The outcomes a record can have, in the order of the table of ends.
std::vector<std::string> RecordOutcomeNames();

// The longest --work-order or --operator taken, in characters. Each must
// also be UTF-8 text that a terminal can be shown as it is (no control
// character, none that breaks or reverses a line) with no space first or
// last: what is kept and shown as given is refused rather than mended.
inline constexpr std::size_t GIVEN_TEXT_MOST = 64;

// Parses argv; --help, --version and usage errors are answered here (help
// and version on `out`, errors on `err`).
ParsedCommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace kestrel::cli
