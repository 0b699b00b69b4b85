#include "cli/CliOptions.h"

#include "cli/ExitCodes.h"

#include "device/Text.h"
#include "update/UpdateResult.h"

// GCC 12 sees a null string in CLI11's split(), inlined here, where there is none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <ostream>
#include <system_error>

namespace kestrel::cli {
namespace {

constexpr const char* EXAMPLES = R"(Examples:
  kestrel-update-cli list
  kestrel-update-cli update --all --json > results.jsonl
  kestrel-update-cli watch               # production line: flash every Kestrel plugged in, Ctrl-C to end
  kestrel-update-cli watch --port-names slots.txt --station line-2
  KESTREL_RECORD_URL=postgresql://line@db/kestrel kestrel-update-cli watch --station line-2
  kestrel-update-cli history --since 2026-12-15 --outcome checksum_error
  kestrel-update-cli history --summary --csv > days.csv
)";

constexpr const char* TIMESTAMP_FORMS = "YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS[.mmm]][Z] (UTC)";

// Every error here ends the same way, as CLI11's own do.
bool UsageError(std::ostream& err, const std::string& message)
{
    err << message << "\nRun with --help for more information.\n";
    return false;
}

// A value that names nothing ("--serial ''") is a slip, not a wish.
const CLI::Validator NOT_EMPTY{[](const std::string& value) {
                                   return value.empty() ? std::string("an empty value names nothing")
                                                        : std::string();
                               },
                               ""};

// A port-names file is a fixture's list of ports: a few lines. Anything
// larger, or anything but a regular file (a FIFO would hang the program
// before any board, a device could fill its memory), is a mistake.
constexpr std::uintmax_t PORT_NAMES_LIMIT = std::uintmax_t{1024} * 1024;

// The file's bytes; none: it cannot be read, for the system's reason, or it
// is not a regular file of at most `limit` bytes.
std::optional<std::string> ReadWholeFile(const std::string& path, std::uintmax_t limit, std::string& reason)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error) {
        reason = error.message();
        return std::nullopt;
    }
    if (!std::filesystem::is_regular_file(status)) {
        reason = "not a regular file";
        return std::nullopt;
    }
    errno = 0;
    const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                                  &std::fclose);
    if (!file) {
        reason = std::generic_category().message(errno);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    // One byte past the limit tells a file that grew after the check.
    while (text.size() <= limit && (got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        text.append(buffer, got);
    }
    if (std::ferror(file.get()) != 0) {
        reason = std::generic_category().message(errno);
        return std::nullopt;
    }
    if (text.size() > limit) {
        reason = limit == PORT_NAMES_LIMIT ? "larger than 1 MiB" : "too large";
        return std::nullopt;
    }
    return text;
}

bool ReadPortNames(CliOptions& options, std::ostream& err)
{
    const std::string& path = *options.portNamesFile;
    std::string reason;
    const std::optional<std::string> text = ReadWholeFile(path, PORT_NAMES_LIMIT, reason);
    if (!text) {
        return UsageError(err, "--port-names " + path + ": cannot be read: " + reason);
    }
    ParsedPortNames parsed = ParsePortNames(*text);
    if (!parsed.Ok()) {
        return UsageError(err, "--port-names " + path + ", " + parsed.error);
    }
    options.portNames = std::move(parsed.names);
    return true;
}

bool CheckHistoryFilter(HistoryFilter& filter, std::ostream& err)
{
    if (filter.since) {
        std::optional<std::string> since = NormalizeTimestamp(*filter.since);
        if (!since) {
            return UsageError(err, std::string("--since: expected ") + TIMESTAMP_FORMS + ", not \"" +
                                       *filter.since + "\"");
        }
        filter.since = std::move(since);
    }
    if (filter.outcome) {
        const std::vector<std::string> names = RecordOutcomeNames();
        if (std::ranges::find(names, *filter.outcome) == names.end()) {
            std::string known;
            for (const std::string& name : names) {
                known += (known.empty() ? "" : ", ") + name;
            }
            return UsageError(err,
                              "--outcome: \"" + *filter.outcome + "\" is not an outcome; one of " + known);
        }
    }
    return true;
}

CLI::Option* AddHistoryFileOption(CLI::App& command, CliOptions& options)
{
    return command
        .add_option("--history", options.historyFile,
                    "The record store to use instead of the station's default one")
        ->option_text("FILE")
        ->check(NOT_EMPTY);
}

// What update and watch share: the record of each attempt.
void AddRecordOptions(CLI::App& command, CliOptions& options)
{
    command
        .add_option("--station", options.station,
                    "This station's name in the records (default: the host name)")
        ->option_text("NAME")
        ->check(NOT_EMPTY);
    CLI::Option* noRecord =
        command.add_flag("--no-record", options.noRecord, "Update without keeping a record, on purpose");
    AddHistoryFileOption(command, options)->excludes(noRecord);
    command
        .add_option("--record", options.recordUrl,
                    std::string("Also forward every record to the line's PostgreSQL server at URL "
                                "(postgresql://USER@HOST/DATABASE; default: $") +
                        RECORD_URL_VARIABLE + ")")
        ->option_text("URL")
        ->check(NOT_EMPTY)
        ->excludes(noRecord);
    command
        .add_option("--port-names", options.portNamesFile,
                    "Name the boards in results by their port's label from FILE (lines \"1-2.3 = slot 3\")")
        ->option_text("FILE")
        ->check(NOT_EMPTY);
}

// Digits [at, at + count) of text as a number; none: not all digits.
std::optional<unsigned> Digits(std::string_view text, std::size_t at, std::size_t count)
{
    if (at + count > text.size()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text.substr(at, count)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// --wait's value; none: WAIT_DEFAULT.
bool ParseWaitSeconds(const std::string& text, CliOptions& options, std::ostream& err)
{
    if (text.empty()) {
        options.wait = WAIT_DEFAULT;
        return true;
    }
    unsigned long seconds = 0;
    std::size_t used = 0;
    try {
        seconds = std::stoul(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    constexpr unsigned long LIMIT = 7UL * 24 * 3600;
    if (used != text.size() || text.front() == '-' || seconds > LIMIT) {
        err << "--wait: expected a number of seconds from 0 to " << LIMIT << ", not \"" << text << "\"\n"
            << "Run with --help for more information.\n";
        return false;
    }
    options.wait = std::chrono::seconds(seconds);
    return true;
}

}  // namespace

std::optional<std::string> NormalizeTimestamp(std::string_view text)
{
    // The fields that may be left out are 0.
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    unsigned millisecond = 0;
    const auto year = Digits(text, 0, 4);
    const auto month = Digits(text, 5, 2);
    const auto day = Digits(text, 8, 2);
    if (!year || !month || !day || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                           std::chrono::month(*month), std::chrono::day(*day)};
    if (!date.ok()) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(10);
    if (!rest.empty()) {
        const auto h = Digits(rest, 1, 2);
        const auto m = Digits(rest, 4, 2);
        if (rest[0] != 'T' || !h || !m || rest[3] != ':' || *h > 23 || *m > 59) {
            return std::nullopt;
        }
        hour = *h;
        minute = *m;
        rest.remove_prefix(6);
        if (rest.starts_with(':')) {
            const auto s = Digits(rest, 1, 2);
            if (!s || *s > 59) {
                return std::nullopt;
            }
            second = *s;
            rest.remove_prefix(3);
            if (rest.starts_with('.')) {
                const auto ms = Digits(rest, 1, 3);
                if (!ms) {
                    return std::nullopt;
                }
                millisecond = *ms;
                rest.remove_prefix(4);
            }
        }
        if (rest.starts_with('Z')) {
            rest.remove_prefix(1);
        }
        if (!rest.empty()) {
            return std::nullopt;
        }
    }
    char normal[64];  // room for any unsigned, as the compiler cannot see the ranges
    std::snprintf(normal, sizeof normal, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", *year, *month, *day, hour,
                  minute, second, millisecond);
    return normal;
}

std::vector<std::string> RecordOutcomeNames()
{
    std::vector<std::string> names;
    for (const OutcomeRow& row : OutcomeTable()) {
        names.emplace_back(row.name);
    }
    names.emplace_back("skipped");
    names.emplace_back(OUTCOME_RUNNING);
    names.emplace_back(OUTCOME_INTERRUPTED);
    return names;
}

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    CliOptions options;
    std::string waitText;

    CLI::App app{"Kestrel Update on the command line: lists Kestrels and writes the built-in firmware "
                 "image into one, all, or each one as it is plugged in, and keeps a record of every attempt.",
                 PROGRAM_NAME};
    app.set_version_flag("--version", std::string(PROGRAM_NAME) + " " + KESTREL_CLI_VERSION);
    app.footer(std::string("\n") + ExitStatusHelp() + "\n" + EXAMPLES);
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--simulate", options.simulate,
                   "Use N virtual Kestrels (1 to 64, default 1) instead of the USB bus")
        ->expected(0, 1)
        ->default_str("1")
        ->check(CLI::Range(1U, SIMULATE_MAX))
        ->option_text("[=N]");
    app.add_flag("--verbose", options.verbose, "Trace every report on stderr (also KESTREL_TRACE=1)");

    CLI::App* list = app.add_subcommand("list", "List every attached Kestrel interface");
    list->add_flag("--json", options.json, "One JSON object per line for each interface");

    CLI::App* update = app.add_subcommand(
        "update", "Update the first Kestrel, one (--device, --serial, --port) or all (--all)");
    CLI::Option* device =
        update->add_option("--device", options.devicePath, "The Kestrel at this path")->option_text("PATH");
    CLI::Option* all =
        update->add_flag("--all", options.all, "Every attached Kestrel at once")->excludes(device);
    update
        ->add_option("--serial", options.serialNumber,
                     "The Kestrel with this serial number (with --device or --port: all must match)")
        ->option_text("SN")
        ->check(NOT_EMPTY)
        ->excludes(all);
    update
        ->add_option(
            "--port", options.port,
            "The Kestrel in this USB port, as list shows it (with --device or --serial: all must match)")
        ->option_text("PORT")
        ->check(NOT_EMPTY)
        ->excludes(all);
    update->add_flag("--allow-older", options.allowOlder,
                     "Also write the image into a device whose release is newer");
    CLI::Option* wait = update
                            ->add_option("--wait", waitText,
                                         "Wait for a Kestrel to appear, at most SECONDS (60 without a value)")
                            ->expected(0, 1)
                            ->option_text("[=SECONDS]");
    update->add_flag("--json", options.json, "One JSON object per line for each device's result");
    AddRecordOptions(*update, options);

    CLI::App* watch = app.add_subcommand(
        "watch", "Update every Kestrel as it is plugged in, until Ctrl-C (lets running updates finish)");
    watch->add_flag("--allow-older", options.allowOlder,
                    "Also write the image into a device whose release is newer");
    watch->add_flag("--force", options.force, "Also update a device already at the image's release");
    watch->add_flag("--json", options.json, "One JSON object per line for each device's result");
    AddRecordOptions(*watch, options);

    CLI::App* history = app.add_subcommand(
        "history", "Show the record of past updates, newest last, or a summary per day and station");
    history
        ->add_option("--since", options.filter.since,
                     std::string("Only attempts started at or after TIME: ") + TIMESTAMP_FORMS)
        ->option_text("TIME");
    history->add_option("--serial", options.filter.serialNumber, "Only the board with this serial number")
        ->option_text("SN")
        ->check(NOT_EMPTY);
    history->add_option("--station", options.filter.station, "Only attempts at this station")
        ->option_text("NAME")
        ->check(NOT_EMPTY);
    history
        ->add_option(
            "--outcome", options.filter.outcome,
            "Only attempts that ended so (success, checksum_error, ..., skipped, running, interrupted)")
        ->option_text("OUTCOME");
    CLI::Option* historyJson = history->add_flag("--json", options.json, "One JSON object per line");
    history->add_flag("--csv", options.csv, "Comma-separated values with a header row")
        ->excludes(historyJson);
    history->add_flag("--summary", options.summary,
                      "One row per day and station: attempts, updated, skipped, failed by outcome, "
                      "first-pass yield, median and 95th percentile duration");
    AddHistoryFileOption(*history, options);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error, out, err);
        return {std::nullopt, code == 0 ? EXIT_OK : EXIT_USAGE};
    }

    if (list->parsed()) {
        options.command = Command::List;
    } else if (update->parsed()) {
        options.command = Command::Update;
        if (wait->count() > 0 && !ParseWaitSeconds(waitText, options, err)) {
            return {std::nullopt, EXIT_USAGE};
        }
    } else if (watch->parsed()) {
        options.command = Command::Watch;
    } else {
        options.command = Command::History;
        if (!CheckHistoryFilter(options.filter, err)) {
            return {std::nullopt, EXIT_USAGE};
        }
    }
    const bool recording = options.command == Command::Update || options.command == Command::Watch;
    if (recording && !options.recordUrl && !options.noRecord) {
        // Read here rather than by the parser: --no-record wins over it.
        const char* url = std::getenv(RECORD_URL_VARIABLE);
        if (url != nullptr && *url != '\0') {
            options.recordUrl = url;
        }
    }
    if (options.portNamesFile && !ReadPortNames(options, err)) {
        return {std::nullopt, EXIT_USAGE};
    }
    // Names are kept and shown as text; paths stay the bytes they are.
    for (std::optional<std::string>* name : {&options.station, &options.serialNumber, &options.port,
                                             &options.filter.serialNumber, &options.filter.station}) {
        if (*name) {
            **name = ValidUtf8(**name);
        }
    }
    return {options, EXIT_OK};
}

}  // namespace kestrel::cli
