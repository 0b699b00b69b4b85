#include "cli/CliOptions.h"

#include "cli/ExitCodes.h"

#include "device/Release.h"
#include "device/Text.h"
#include "update/AttemptEnd.h"
#include "update/FirmwarePackage.h"
#include "update/UpdateResult.h"

// GCC 12 sees a null string in CLI11's split(), inlined here, where there is none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <ostream>
#include <set>
#include <system_error>

namespace kestrel::cli {
namespace {

// Each example with the command it shows.
struct Example {
    const char* command;
    const char* line;
};
constexpr std::array EXAMPLES{
    Example{"list", "kestrel-update-cli list"},
    Example{"list", "kestrel-update-cli --simulate=ok,denied,newer list"},
    Example{"update", "kestrel-update-cli update --all --json > results.jsonl"},
    Example{"update", "kestrel-update-cli update --serial KS-000417"},
    Example{"watch",
            "kestrel-update-cli watch               # production line: flash every Kestrel plugged in, "
            "Ctrl-C to end"},
    Example{"watch", "kestrel-update-cli watch --port-names slots.txt --station line-2"},
    Example{"watch", "kestrel-update-cli watch --work-order WO-2026-0017 --operator \"Ann Lee\""},
    Example{"watch",
            "KESTREL_RECORD_URL=postgresql://line@db/kestrel kestrel-update-cli watch --station line-2"},
    Example{"history", "kestrel-update-cli history --since 2026-12-15 --outcome checksum_error"},
    Example{"history", "kestrel-update-cli history --summary --csv > days.csv"},
    Example{"history", "kestrel-update-cli history --work-order WO-2026-0017 --csv > order.csv"},
    Example{"history", "kestrel-update-cli history --record postgresql://line@db/kestrel --since "
                       "2026-12-15T06:00+01:00 --summary"},
    Example{"history", "kestrel-update-cli history --since 2026-12-15 --until 2026-12-16 --report day.html"},
};

// The examples of one command; all of them for none.
std::string ExamplesHelp(std::string_view command = {})
{
    std::string text = "Examples:\n";
    for (const Example& example : EXAMPLES) {
        if (command.empty() || command == example.command) {
            text += std::string("  ") + example.line + "\n";
        }
    }
    return text;
}

// The exit statuses each command can end with (the outcomes' codes are
// those of ExitCodes.h; only the choice of them is made here).
const std::array LIST_CODES{ExitCodeNote{EXIT_OK}, ExitCodeNote{EXIT_USAGE},
                            ExitCodeNote{EXIT_NO_DEVICE, "no Kestrel found"},
                            ExitCodeNote{ExitCodeOf(UpdateOutcome::NoAccess)},
                            ExitCodeNote{ExitCodeOf(UpdateOutcome::VersionReadError)}};
const std::array WATCH_CODES{ExitCodeNote{EXIT_USAGE}, ExitCodeNote{EXIT_RECORD},
                             ExitCodeNote{EXIT_INTERRUPTED, "stopped (Ctrl-C, SIGTERM), the running updates "
                                                            "finished; each board's result is in its line"}};
const std::array HISTORY_CODES{
    ExitCodeNote{EXIT_OK}, ExitCodeNote{EXIT_USAGE},
    ExitCodeNote{EXIT_RECORD, "the history cannot be read, or the report written"}};

// CLI11's help puts "Excludes: --a --b" into the option's name column,
// which pushes the description onto a line of its own; here it is said in
// the description, as a sentence.
class CHelpFormatter final : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* option) const override
    {
        if (!option->get_option_text().empty()) {
            return " " + option->get_option_text();
        }
        if (option->get_type_size() != 0 && !option->get_type_name().empty()) {
            return " " + get_label(option->get_type_name());
        }
        return {};
    }

    std::string make_option_desc(const CLI::Option* option) const override
    {
        std::string description = option->get_description();
        const std::set<CLI::Option*> excluded = option->get_excludes();
        if (excluded.empty()) {
            return description;
        }
        std::vector<std::string> names;
        names.reserve(excluded.size());
        for (const CLI::Option* other : excluded) {
            names.push_back(other->get_name());
        }
        std::ranges::sort(names);
        description += "; not with ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            description += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
        }
        return description;
    }
};

// The program's own options, which every command takes too, as a command's
// help lists them.
std::string GlobalOptionsHelp(const CLI::App& app)
{
    std::string text = "Global options (before or after the command):\n";
    for (const CLI::Option* option : app.get_options()) {
        const std::string name = option->get_name();
        if (name == "--help") {
            continue;
        }
        std::string left =
            "  " + name + (option->get_option_text().empty() ? "" : " " + option->get_option_text());
        left.resize(std::max<std::size_t>(left.size() + 1, 30), ' ');
        text += left + option->get_description() + "\n";
    }
    return text;
}

constexpr const char* TIMESTAMP_FORMS =
    "YYYY-MM-DD (UTC) or YYYY-MM-DDTHH:MM[:SS[.mmm]] with Z or nothing (UTC) or an offset (+01:00, -0500)";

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

// A time given to --since or --until, in the records' form.
bool NormalizeTimeOption(const char* name, std::optional<std::string>& time, std::ostream& err)
{
    if (!time) {
        return true;
    }
    std::optional<std::string> normal = NormalizeTimestamp(*time);
    if (!normal) {
        return UsageError(err, std::string(name) + ": expected " + TIMESTAMP_FORMS + ", not \"" +
                                   DisplayText(*time) + "\"");
    }
    time = std::move(normal);
    return true;
}

bool CheckHistoryFilter(HistoryFilter& filter, const std::optional<std::string>& limit, std::ostream& err)
{
    if (!NormalizeTimeOption("--since", filter.since, err) ||
        !NormalizeTimeOption("--until", filter.until, err)) {
        return false;
    }
    if (limit) {
        std::uint64_t count = 0;
        const char* end = limit->data() + limit->size();
        const auto [at, error] = std::from_chars(limit->data(), end, count);
        if (limit->empty() || error != std::errc() || at != end || count == 0) {
            return UsageError(err, "--limit: expected a number of records, 1 or more, not \"" +
                                       DisplayText(*limit) + "\"");
        }
        filter.limit = count;
    }
    if (filter.outcome) {
        const std::vector<std::string> names = RecordOutcomeNames();
        if (std::ranges::find(names, *filter.outcome) == names.end()) {
            std::string known;
            for (const std::string& name : names) {
                known += (known.empty() ? "" : ", ") + name;
            }
            return UsageError(err, "--outcome: \"" + DisplayText(*filter.outcome) +
                                       "\" is not an outcome; one of " + known);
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
#ifdef _WIN32
                                "(postgresql://USER@HOST/DATABASE or odbc:CONNECTION-STRING; default: $") +
#else
                                "(postgresql://USER@HOST/DATABASE; default: $") +
#endif
                        RECORD_URL_VARIABLE + ")")
        ->option_text("URL")
        ->check(NOT_EMPTY)
        ->excludes(noRecord);
    command
        .add_option("--work-order", options.work.workOrder,
                    "The work order the boards are updated for, in each result and record")
        ->option_text("ID")
        ->check(NOT_EMPTY);
    command
        .add_option("--operator", options.work.operatorName,
                    "Who runs the station, in each result and record")
        ->option_text("NAME")
        ->check(NOT_EMPTY);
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
        err << "--wait: expected a number of seconds from 0 to " << LIMIT << ", not \"" << DisplayText(text)
            << "\"\n"
            << "Run with --help for more information.\n";
        return false;
    }
    options.wait = std::chrono::seconds(seconds);
    return true;
}

// Edits (insertions, deletions, substitutions) from one word to the other.
std::size_t EditDistance(std::string_view from, std::string_view to)
{
    std::vector<std::size_t> row(to.size() + 1);
    for (std::size_t j = 0; j <= to.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= from.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= to.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (from[i - 1] == to[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[to.size()];
}

// The one candidate a slip most likely meant: the only one it begins, or
// the closest within a third of its length (at least one edit); none when
// nothing is that close or two are equally close.
std::optional<std::string> Nearest(std::string_view slip, const std::vector<std::string>& candidates)
{
    std::vector<std::string> prefixed;
    for (const std::string& candidate : candidates) {
        if (!slip.empty() && candidate.starts_with(slip)) {
            prefixed.push_back(candidate);
        }
    }
    if (prefixed.size() == 1) {
        return prefixed.front();
    }
    std::optional<std::string> best;
    std::size_t bestDistance = std::numeric_limits<std::size_t>::max();
    bool tie = false;
    for (const std::string& candidate : candidates) {
        const std::size_t distance = EditDistance(slip, candidate);
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
            tie = false;
        } else if (distance == bestDistance) {
            tie = true;
        }
    }
    if (!best || tie || bestDistance > std::max<std::size_t>(1, best->size() / 3)) {
        return std::nullopt;
    }
    return best;
}

std::vector<std::string> OptionNames(const CLI::App& scope)
{
    std::vector<std::string> names;
    for (const CLI::Option* option : scope.get_options()) {
        for (const std::string& name : option->get_lnames()) {
            names.push_back("--" + name);
        }
        for (const std::string& name : option->get_snames()) {
            names.push_back("-" + name);
        }
    }
    return names;
}

const CLI::Option* FindOption(const CLI::App& scope, std::string_view name)
{
    for (const CLI::Option* option : scope.get_options()) {
        for (const std::string& lname : option->get_lnames()) {
            if (name == "--" + lname) {
                return option;
            }
        }
        for (const std::string& sname : option->get_snames()) {
            if (name == "-" + sname) {
                return option;
            }
        }
    }
    return nullptr;
}

// What CLI11 says of a command line with an unknown command or option is
// about its position, not the slip: the first word or option that is not
// the program's, with what was likely meant. None: no such slip (the
// parser's own words then say what is wrong).
std::optional<std::string> ExplainSlip(const CLI::App& app, int argc, const char* const* argv)
{
    std::vector<const CLI::App*> commands = app.get_subcommands([](const CLI::App*) { return true; });
    std::vector<std::string> commandNames;
    std::string commandList;
    for (const CLI::App* command : commands) {
        commandNames.push_back(command->get_name());
        commandList += (commandList.empty() ? "" : ", ") + command->get_name();
    }
    const auto commandNamed = [&commands](std::string_view name) -> const CLI::App* {
        const auto found =
            std::ranges::find_if(commands, [&](const CLI::App* c) { return c->get_name() == name; });
        return found == commands.end() ? nullptr : *found;
    };

    const CLI::App* command = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--") {
            break;
        }
        if (arg.size() > 1 && arg.front() == '-') {
            const std::string_view name = arg.substr(0, arg.find('='));
            const CLI::Option* option = FindOption(app, name);
            if (option == nullptr && command != nullptr) {
                option = FindOption(*command, name);
            }
            if (option == nullptr) {
                const std::string where = command != nullptr ? " of " + command->get_name() : std::string();
                std::string owners;
                for (const CLI::App* other : commands) {
                    if (other != command && FindOption(*other, name) != nullptr) {
                        owners += (owners.empty() ? "" : " and ") + other->get_name();
                    }
                }
                if (command != nullptr && !owners.empty()) {
                    std::string text(name);
                    text += " is not an option" + where;
                    text += " (it is one of " + owners + ")";
                    return text;
                }
                std::vector<std::string> candidates = OptionNames(app);
                if (command != nullptr) {
                    const std::vector<std::string> own = OptionNames(*command);
                    candidates.insert(candidates.end(), own.begin(), own.end());
                }
                const std::optional<std::string> meant = Nearest(name, candidates);
                return DisplayText(name) + " is not an option" + where +
                       (meant ? "; did you mean " + *meant + "?" : std::string());
            }
            // A value in the next word: skip it (an optional one only when
            // it is not a command).
            const bool takesValue =
                option->get_items_expected_max() > 0 && arg.find('=') == std::string_view::npos;
            if (takesValue && i + 1 < argc) {
                const std::string_view next(argv[i + 1]);
                const bool optional = option->get_items_expected_min() == 0;
                if (!(optional && (next.starts_with('-') || (command == nullptr && commandNamed(next))))) {
                    ++i;
                }
            }
            continue;
        }
        if (command == nullptr) {
            command = commandNamed(arg);
            if (command == nullptr) {
                const std::optional<std::string> meant = Nearest(arg, commandNames);
                return "\"" + DisplayText(arg) + "\" is not a command" +
                       (meant ? "; did you mean " + *meant + "?" : std::string()) +
                       "\nCommands: " + commandList;
            }
            continue;
        }
        return command->get_name() + " takes no argument \"" + DisplayText(arg) + "\"";
    }
    if (command == nullptr) {
        return "a command is required: " + commandList;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> NormalizeTimestamp(std::string_view text)
{
    using namespace std::chrono;
    // The fields that may be left out are 0.
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    unsigned millisecond = 0;
    minutes offset{0};  // local time ahead of UTC by this
    const auto year = Digits(text, 0, 4);
    const auto month = Digits(text, 5, 2);
    const auto day = Digits(text, 8, 2);
    if (!year || !month || !day || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    const year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month),
                              std::chrono::day(*day)};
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
        if (rest == "Z") {
            rest.remove_prefix(1);
        } else if (rest.starts_with('+') || rest.starts_with('-')) {
            // +HH, +HHMM or +HH:MM
            const int sign = rest.front() == '-' ? -1 : 1;
            const auto oh = Digits(rest, 1, 2);
            const std::size_t at = rest.size() == 6 && rest[3] == ':' ? 4 : 3;
            const auto om = rest.size() == 3 ? std::optional<unsigned>(0) : Digits(rest, at, 2);
            if (!oh || !om || *oh > 23 || *om > 59 || (rest.size() != 3 && rest.size() != at + 2)) {
                return std::nullopt;
            }
            offset = minutes(sign * static_cast<int>(*oh * 60 + *om));
            rest = {};
        }
        if (!rest.empty()) {
            return std::nullopt;
        }
    }
    const sys_time<milliseconds> utc =
        sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(millisecond) - offset;
    const year_month_day utcDate(floor<days>(utc));
    if (utcDate.year() < std::chrono::year(0) || utcDate.year() > std::chrono::year(9999)) {
        return std::nullopt;
    }
    const hh_mm_ss<milliseconds> clock(utc - floor<days>(utc));
    char normal[64];  // room for any value, as the compiler cannot see the ranges
    std::snprintf(normal, sizeof normal, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ",
                  static_cast<int>(utcDate.year()), static_cast<unsigned>(utcDate.month()),
                  static_cast<unsigned>(utcDate.day()), static_cast<long>(clock.hours().count()),
                  static_cast<long>(clock.minutes().count()), static_cast<long>(clock.seconds().count()),
                  static_cast<long>(clock.subseconds().count()));
    return normal;
}

std::vector<std::string> RecordOutcomeNames()
{
    std::vector<std::string> names;
    for (const EndRow& row : EndTable()) {
        if (row.recorded) {
            names.emplace_back(EndName(row.end));
        }
    }
    return names;
}

namespace {

// Why `value` of `option` cannot be kept and shown as it is (the value
// quoted escaped); empty when it can.
std::string CheckGivenText(std::string_view option, const std::string& value)
{
    const std::string said = std::string(option) + ": \"" + DisplayText(value) + "\" ";
    if (ValidUtf8(value) != value) {
        return said + "is not UTF-8 text";
    }
    if (DisplayText(value) != value) {
        return said + "holds a control character or one that breaks or reverses a line";
    }
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) {
        return said + "begins or ends with a space";
    }
    if (const std::size_t length = CharacterCount(value); length > GIVEN_TEXT_MOST) {
        return std::string(option) + ": " + std::to_string(length) + " characters, more than the " +
               std::to_string(GIVEN_TEXT_MOST) + " taken";
    }
    return {};
}

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    CliOptions options;
    std::string waitText;
    std::optional<std::string> limitText;

    CLI::App app{"Kestrel Update on the command line: lists Kestrels and writes the built-in firmware "
                 "image into one, all, or each one as it is plugged in, and keeps a record of every attempt.",
                 PROGRAM_NAME};
    // The image's release too: it is what an update writes, seen without a board.
    app.set_version_flag("--version", std::string(PROGRAM_NAME) + " " + KESTREL_CLI_VERSION +
                                          " (built-in image " +
                                          FormatVersionText(EmbeddedFirmware().release) + ")");
    app.formatter(std::make_shared<CHelpFormatter>());
    app.require_subcommand(1);
    app.fallthrough();
    std::string simulateText;
    CLI::Option* simulate =
        app.add_option("--simulate", simulateText,
                       "Use virtual Kestrels instead of the USB bus: N healthy ones (1 to 64, default 1), "
                       "or one of each KIND listed (" +
                           SimulatedKindNames() + ")")
            ->expected(0, 1)
            ->option_text("[=N|KIND,...]");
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
        "history", "Show the record of past updates, newest last, a summary per day and station, or a "
                   "report with pictures; the station's own, or the whole line's from its record server");
    history
        ->add_option("--since", options.filter.since,
                     std::string("Only attempts started at or after TIME: ") + TIMESTAMP_FORMS)
        ->option_text("TIME");
    history->add_option("--until", options.filter.until, "Only attempts started before TIME (as --since)")
        ->option_text("TIME");
    history->add_option("--limit", limitText, "At most N attempts, the oldest first")->option_text("N");
    history->add_option("--serial", options.filter.serialNumber, "Only the board with this serial number")
        ->option_text("SN")
        ->check(NOT_EMPTY);
    history->add_option("--station", options.filter.station, "Only attempts at this station")
        ->option_text("NAME")
        ->check(NOT_EMPTY);
    history->add_option("--work-order", options.filter.workOrder, "Only attempts for this work order")
        ->option_text("ID")
        ->check(NOT_EMPTY);
    history
        ->add_option(
            "--outcome", options.filter.outcome,
            "Only attempts that ended so (success, checksum_error, ..., skipped, running, interrupted)")
        ->option_text("OUTCOME");
    CLI::Option* historyJson = history->add_flag("--json", options.json, "One JSON object per line");
    CLI::Option* historyCsv =
        history->add_flag("--csv", options.csv, "Comma-separated values with a header row")
            ->excludes(historyJson);
    CLI::Option* summary =
        history->add_flag("--summary", options.summary,
                          "One row per day and station, one per day for the whole line and one for the line "
                          "over all: attempts, updated, skipped, failed by outcome and by slot, boards "
                          "(a board is its serial number; one without is a board per attempt), first-pass "
                          "yield (boards whose first attempt passed), final yield (whose last attempt "
                          "passed), retest rate (tried more than once), median and 95th percentile "
                          "duration; a board tried on two days or at two stations counts in each row");
    history
        ->add_option("--report", options.reportFile,
                     "Write a page with pictures of the attempts matched to FILE (HTML, self-contained) "
                     "instead of showing them")
        ->option_text("FILE")
        ->check(NOT_EMPTY)
        ->excludes(historyJson)
        ->excludes(historyCsv)
        ->excludes(summary);
    AddHistoryFileOption(*history, options);
    CLI::Option* check = history->add_flag(
        "--check", options.check, "Check the whole store for damage (SQLite's integrity_check) instead");
    history
        ->add_flag("--resend", options.resend,
                   "Queue again the records the record server refused, and forward them now")
        ->excludes(check);
    CLI::Option* historyNoRecord = history->add_flag("--no-record", options.noRecord,
                                                     std::string("Read the station's own store even when $") +
                                                         RECORD_URL_VARIABLE + " names a record server");
    history
        ->add_option(
            "--record", options.recordUrl,
            std::string("Read the whole line's history from its PostgreSQL server at URL (default: $") +
                RECORD_URL_VARIABLE + " unless --history or --no-record); with --resend: forward to it")
        ->option_text("URL")
        ->check(NOT_EMPTY)
        ->excludes(check)
        ->excludes(historyNoRecord);

    // Each command's help says what applies to it: its own options, the
    // global ones, the statuses it can end with and its examples.
    app.footer(std::string("\n") + ExitStatusHelp() + "\n" + ExamplesHelp());
    const std::string global = "\n" + GlobalOptionsHelp(app);
    list->footer(global + "\n" + ExitStatusHelp(LIST_CODES, false) + "\n" + ExamplesHelp("list"));
    update->footer(global + "\n" + ExitStatusHelp() + "\n" + ExamplesHelp("update"));
    watch->footer(global + "\n" + ExitStatusHelp(WATCH_CODES, false) + "\n" + ExamplesHelp("watch"));
    history->footer(global + "\n" + ExitStatusHelp(HISTORY_CODES, false) + "\n" + ExamplesHelp("history"));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() != 0) {
            if (const std::optional<std::string> slip = ExplainSlip(app, argc, argv)) {
                UsageError(err, *slip);
                return {std::nullopt, EXIT_USAGE};
            }
        }
        const int code = app.exit(error, out, err);
        return {std::nullopt, code == 0 ? EXIT_OK : EXIT_USAGE};
    }

    if (simulate->count() > 0) {
        ParsedSimulation simulation = ParseSimulation(simulateText);
        if (!simulation.Ok()) {
            UsageError(err, "--simulate: " + simulation.error);
            return {std::nullopt, EXIT_USAGE};
        }
        options.simulate = std::move(simulation.kinds);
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
        if (!CheckHistoryFilter(options.filter, limitText, err)) {
            return {std::nullopt, EXIT_USAGE};
        }
        if (options.recordUrl && options.historyFile && !options.resend) {
            UsageError(err, "--record reads the line's history from its server, --history the station's "
                            "store: give one of them");
            return {std::nullopt, EXIT_USAGE};
        }
    }
    const bool recording = options.command == Command::Update || options.command == Command::Watch;
    // history reads the server of the variable unless a store is named.
    const bool readsLine = options.command == Command::History && !options.check && !options.historyFile;
    if ((recording || options.resend || readsLine) && !options.recordUrl && !options.noRecord) {
        // Read here rather than by the parser: --no-record wins over it.
        const char* url = std::getenv(RECORD_URL_VARIABLE);
        if (url != nullptr && *url != '\0') {
            options.recordUrl = url;
            options.recordUrlSource = RECORD_URL_VARIABLE;
        }
    }
    // Kept and shown as given: refused rather than mended.
    const std::array<std::pair<const char*, const std::string*>, 3> given = {{
        {"--work-order", &options.work.workOrder},
        {"--operator", &options.work.operatorName},
        {"--work-order", options.filter.workOrder ? &*options.filter.workOrder : nullptr},
    }};
    for (const auto& [option, value] : given) {
        if (const std::string wrong = value == nullptr ? std::string() : CheckGivenText(option, *value);
            !wrong.empty()) {
            UsageError(err, wrong);
            return {std::nullopt, EXIT_USAGE};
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
