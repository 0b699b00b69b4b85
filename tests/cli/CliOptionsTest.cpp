// The command line's grammar and its exit status table: both are promises to
// scripts, so they are pinned here.
#include "cli/CliOptions.h"
#include "cli/ExitCodes.h"

#include "update/UpdateResult.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel::cli {
namespace {

// Runs command lines through the parser in process and checks what comes back: either the options
// read, or no options with an exit status and a text on one of two streams. Most tests go through
// one helper that builds an argument array and captures both streams. Tables of cases cover usage
// errors, each command's help, timestamps and port name lists, and tests of their own follow
// single command lines into the fields they fill. Where an option names a file, the test writes a
// real one to the temporary directory before it parses. The last test ties update outcomes to
// their exit codes and names.
struct Parsed {
    ParsedCommandLine result;
    std::string out;
    std::string err;
};

// Takes the arguments without the program name and puts that in front itself, as main would
// receive it. The output goes to string streams, so a test can tell what was meant for stdout from
// what was meant for stderr.
Parsed Parse(const std::vector<std::string>& args)
{
    // Holds pointers into the strings of args, which stay in place for the whole call. No null
    // pointer ends the array, so the parser has to go by the count it is given.
    std::vector<const char*> argv{PROGRAM_NAME};
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    // The two texts start empty and are filled in afterwards: the streams hold their output only
    // once the parser has returned.
    Parsed parsed{ParseCommandLine(static_cast<int>(argv.size()), argv.data(), out, err), {}, {}};
    parsed.out = out.str();
    parsed.err = err.str();
    return parsed;
}

// A file in the test's temporary directory, removed with it.
class CTextFile {
public:
    // The stream is a temporary, so the file is flushed and closed at the end of that statement
    // and can be read as soon as the object exists. Binary mode keeps the line ends exactly as the
    // test wrote them.
    CTextFile(const std::string& name, const std::string& text)
        : m_path(std::filesystem::path(::testing::TempDir()) / name)
    {
        std::ofstream(m_path, std::ios::binary) << text;
    }
    // The overload with an error code does not throw when the file cannot be removed, so a failed
    // clean-up neither ends the program from a destructor nor hides the test's own result.
    ~CTextFile()
    {
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
    // A copy would remove the same file a second time, and the first of the two to go would take
    // it from the other.
    CTextFile(const CTextFile&) = delete;
    CTextFile& operator=(const CTextFile&) = delete;

    std::string Path() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
};

// One command line that must be refused. The name becomes part of the test's name, so it has to be
// unique in the table and made of letters and digits.
struct UsageErrorCase {
    const char* name;
    std::vector<std::string> args;
    // What the message must name, where it matters which value was wrong.
    const char* says = "";
};

// GoogleTest prints a parameter with this when a case fails; without it the report would show the
// raw bytes of the struct. It is found through the namespace of its argument, so it has to stay
// beside the type.
std::ostream& operator<<(std::ostream& out, const UsageErrorCase& c)
{
    return out << c.name;
}

class UsageErrorTest : public ::testing::TestWithParam<UsageErrorCase> {};

// Every refusal has the same shape: no options, the usage status and a message on the error
// stream. A case that gives a text also pins part of the wording, so that a refusal for some other
// reason does not pass for the right one.
TEST_P(UsageErrorTest, ExitsWith2AndSaysWhy)
{
    const Parsed parsed = Parse(GetParam().args);
    EXPECT_FALSE(parsed.result.options);
    EXPECT_EQ(parsed.result.exitCode, EXIT_USAGE);
    EXPECT_FALSE(parsed.err.empty());
    EXPECT_NE(parsed.err.find(GetParam().says), std::string::npos) << parsed.err;
}

// Several cases sit just outside a limit: 0 and 65 simulated boards, hour 24, an offset of 24
// hours, and 29 February in 2026, which is no leap year. The escape cases put control bytes into a
// value and expect them back as visible text such as \x1b. The literal for the stray argument is
// split after \x9b because a hexadecimal escape takes in every hexadecimal digit that follows, and
// the 2 would become part of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageErrorTest,
    ::testing::Values(
        UsageErrorCase{"NoCommand", {}}, UsageErrorCase{"UnknownCommand", {"flash"}},
        UsageErrorCase{"UnknownOption", {"update", "--fast"}},
        UsageErrorCase{"DeviceAndAll", {"update", "--device", "/dev/hidraw0", "--all"}},
        UsageErrorCase{"WaitNotANumber", {"update", "--wait=soon"}},
        UsageErrorCase{"WaitNegative", {"update", "--wait=-5"}},
        UsageErrorCase{"SimulateZero", {"--simulate=0", "list"}},
        UsageErrorCase{"SimulateTooMany", {"--simulate=65", "list"}},
        UsageErrorCase{"ForceIsWatchOnly", {"update", "--force"}},
        UsageErrorCase{"TwoCommands", {"list", "update"}},
        UsageErrorCase{"SerialAndAll", {"update", "--all", "--serial", "K0042"}},
        UsageErrorCase{"PortAndAll", {"update", "--port", "1-2.3", "--all"}},
        UsageErrorCase{"EmptySerial", {"update", "--serial", ""}},
        UsageErrorCase{"EmptyStation", {"watch", "--station="}},
        UsageErrorCase{"NoRecordAndHistoryFile", {"watch", "--no-record", "--history", "h.db"}},
        UsageErrorCase{"RecordOptionsNotForList", {"list", "--station", "line-2"}},
        UsageErrorCase{"EmptyWorkOrder", {"watch", "--work-order="}},
        UsageErrorCase{"OperatorNotForHistory", {"history", "--operator", "Ann"}},
        UsageErrorCase{"WorkOrderNotForList", {"list", "--work-order", "WO-1"}},
        UsageErrorCase{"PortNamesMissing",
                       {"watch", "--port-names", "/nonexistent/slots.txt"},
                       "--port-names /nonexistent/slots.txt: cannot be read"},
        UsageErrorCase{"HistoryJsonAndCsv", {"history", "--json", "--csv"}},
        UsageErrorCase{"SummaryIsHistoryOnly", {"update", "--summary"}},
        UsageErrorCase{"SinceIsHistoryOnly", {"watch", "--since", "2026-12-15"}},
        UsageErrorCase{"SinceWords", {"history", "--since", "yesterday"}, "\"yesterday\""},
        UsageErrorCase{"SinceNoSuchDay", {"history", "--since", "2026-02-29"}, "\"2026-02-29\""},
        UsageErrorCase{"SinceHour24", {"history", "--since=2026-12-15T24:00"}, "T24:00"},
        UsageErrorCase{"SinceOffsetOutOfRange", {"history", "--since=2026-12-15T10:00+24:00"}, "+24:00"},
        UsageErrorCase{"SinceOffsetOnADay", {"history", "--since=2026-12-15+01:00"}, "+01:00"},
        // The value is named as text, never as the bytes given.
        UsageErrorCase{"UntilEscapes", {"history", "--until", "2026\x1b[2J\xff"}, "\"2026\\x1b[2J\\xff\""},
        UsageErrorCase{"WaitEscapes", {"update", "--wait", "5\x1b[2J"}, "\"5\\x1b[2J\""},
        UsageErrorCase{"UnknownOptionEscapes", {"history", "--fo\x1b[2Jo"}, "--fo\\x1b[2Jo is not"},
        UsageErrorCase{"UnknownCommandEscapes", {"up\x1b[2J"}, "\"up\\x1b[2J\" is not a command"},
        UsageErrorCase{"StrayArgumentEscapes",
                       {"list", "\x9b"
                                "2J"},
                       "\"\\x9b2J\""},
        UsageErrorCase{"LimitZero", {"history", "--limit", "0"}, "\"0\""},
        UsageErrorCase{"LimitNegative", {"history", "--limit=-3"}, "\"-3\""},
        UsageErrorCase{"LimitWords", {"history", "--limit", "ten"}, "\"ten\""},
        UsageErrorCase{"RecordAndHistoryFile",
                       {"history", "--record", "postgresql://h/db", "--history", "h.db"},
                       "give one"},
        UsageErrorCase{"RecordAndCheck", {"history", "--record", "postgresql://h/db", "--check"}},
        UsageErrorCase{"ReportAndJson", {"history", "--report", "r.html", "--json"}},
        UsageErrorCase{"ReportAndSummary", {"history", "--report", "r.html", "--summary"}},
        UsageErrorCase{"OutcomeUnknown", {"history", "--outcome", "checksum"}, "\"checksum\""}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(CliOptionsTest, ReadsEveryOptionOfUpdate)
{
    const Parsed parsed = Parse({"--simulate=3", "update", "--all", "--allow-older", "--wait=30", "--json"});
    // Ends the test here if the line was refused; reading the empty optional below would be
    // undefined.
    ASSERT_TRUE(parsed.result.options) << parsed.err;
    // Refers into the parsed result, so that has to be a named object that outlives the checks.
    const CliOptions& options = *parsed.result.options;
    EXPECT_EQ(options.command, Command::Update);
    // A count turns into a list with one kind for each board: 3 gives three entries of Ok. The
    // parentheses matter, since braces would ask for a list of the two values.
    EXPECT_EQ(options.simulate, std::vector<SimulatedKind>(3, SimulatedKind::Ok));
    EXPECT_TRUE(options.all);
    EXPECT_TRUE(options.allowOlder);
    EXPECT_TRUE(options.json);
    EXPECT_EQ(options.wait, std::chrono::seconds(30));
    EXPECT_FALSE(options.devicePath);
}

// An option whose value may be left out must not swallow the option after it: here --simulate is
// followed by --wait, and --wait by --verbose, and all three have to be read as options.
TEST(CliOptionsTest, OptionalValuesTakeTheirDefaults)
{
    // Global options also after the command; --wait alone waits a minute.
    const Parsed parsed = Parse({"update", "--device", "/dev/hidraw7", "--simulate", "--wait", "--verbose"});
    ASSERT_TRUE(parsed.result.options) << parsed.err;
    const CliOptions& options = *parsed.result.options;
    EXPECT_EQ(options.simulate, std::vector<SimulatedKind>{SimulatedKind::Ok});
    EXPECT_EQ(options.wait, std::chrono::seconds(60));
    EXPECT_TRUE(options.verbose);
    EXPECT_EQ(options.devicePath, "/dev/hidraw7");

    // Leaving an option out differs from giving it without a value: without --wait there is no
    // wait at all, where --wait alone gave 60 seconds, and without --simulate the list is empty,
    // where --simulate alone gave one board.
    const Parsed plain = Parse({"watch", "--force"});
    ASSERT_TRUE(plain.result.options) << plain.err;
    EXPECT_EQ(plain.result.options->command, Command::Watch);
    EXPECT_TRUE(plain.result.options->force);
    EXPECT_TRUE(plain.result.options->simulate.empty());
    EXPECT_FALSE(plain.result.options->wait);
}

// Both end the program without a command to run, so the options are missing although nothing went
// wrong. Missing options alone do not mean an error; the exit status tells the two apart.
TEST(CliOptionsTest, VersionAndHelpExitWith0)
{
    const Parsed version = Parse({"--version"});
    EXPECT_FALSE(version.result.options);
    EXPECT_EQ(version.result.exitCode, EXIT_OK);
    // Compares the whole line, so a change to the program's version or to the built-in image's
    // release has to be made here too.
    EXPECT_EQ(version.out, "kestrel-update-cli 0.1.0 (built-in image V1.30)\n");

    const Parsed help = Parse({"--help"});
    EXPECT_FALSE(help.result.options);
    EXPECT_EQ(help.result.exitCode, EXIT_OK);
    // The leading spaces belong to the check: the statuses are aligned on the right in a column
    // five wide, so 130 has two spaces before it, 15 has three and 2 has four.
    for (const char* expected :
         {"list", "update", "watch", "--simulate", "Exit status:", "  130  interrupted", "    2  usage error",
          "    4  refused: the device's release is newer than the image (use --allow-older)",
          "   15  Checksum error!", "   10  Device version Read Error!",
          "    7  the history cannot be written", "history"}) {
        EXPECT_NE(help.out.find(expected), std::string::npos) << expected << "\n" << help.out;
    }
}

// Each command's help says what applies to it, and only that.
struct HelpCase {
    // Serves as the first argument and also as the name of the test case.
    const char* command;
    std::vector<std::string> says;
    std::vector<std::string> saysNot;
};

class CommandHelpTest : public ::testing::TestWithParam<HelpCase> {};

// Looks for pieces of text rather than comparing the whole help, so new lines can be added without
// touching the table. The second list catches an option or a status that turns up under a command
// it does not belong to.
TEST_P(CommandHelpTest, ListsItsOwnOptionsGlobalOnesAndItsStatuses)
{
    const HelpCase& tested = GetParam();
    const Parsed help = Parse({tested.command, "--help"});
    EXPECT_EQ(help.result.exitCode, EXIT_OK);
    // A copy, because the parameter is constant and the texts common to every command are added to
    // it.
    std::vector<std::string> says = tested.says;
    // Every command names the global options.
    says.insert(says.end(), {"Global options", "  --simulate [=N|KIND,...]", "  --verbose ", "Exit status:"});
    for (const std::string& expected : says) {
        EXPECT_NE(help.out.find(expected), std::string::npos) << expected << "\n" << help.out;
    }
    std::vector<std::string> saysNot = tested.saysNot;
    // The plain word is ruled out for all commands; what an option cannot be combined with is
    // expected as a phrase in its description, such as "not with --history or --record".
    saysNot.emplace_back("Excludes");
    for (const std::string& unexpected : saysNot) {
        EXPECT_EQ(help.out.find(unexpected), std::string::npos) << unexpected << "\n" << help.out;
    }
}

// The space after an option's name is deliberate: "--all " does not match "--allow-older", where
// "--all" would. The same status can be worded by command. For watch, 130 reads as stopped where
// the general help has interrupted, and 7 for history is about reading the history or writing the
// report, where the general help speaks of writing the history.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandHelpTest,
    ::testing::Values(
        HelpCase{"list",
                 {"  --json ", "    3  no Kestrel found", "    5  a Kestrel is attached",
                  "kestrel-update-cli list\n"},
                 {"--all ", "--wait", "    7  ", "  130  ", "   15  ", "With --all",
                  "kestrel-update-cli watch", "--station"}},
        HelpCase{
            "update",
            {std::string("  --all                       Every attached Kestrel at once; not with --device, "
                         "--port or --serial\n"),
             std::string(
                 "  --no-record                 Update without keeping a record, on purpose; not with "
                 "--history or --record\n"),
             "   15  Checksum error!", "    7  the history", "With --all", "kestrel-update-cli update --all"},
            {"kestrel-update-cli history", "--summary"}},
        HelpCase{"watch",
                 {"  --force ", "  130  stopped (Ctrl-C, SIGTERM)", "    7  the history",
                  "kestrel-update-cli watch --port-names"},
                 {"--all ", "   15  ", "    4  refused", "kestrel-update-cli list"}},
        HelpCase{"history",
                 {"  --summary ",
                  "  --csv                       Comma-separated values with a header row; not with "
                  "--json or --report\n",
                  "    7  the history cannot be read, or the report written\n",
                  "kestrel-update-cli history --summary"},
                 {"--allow-older", "   15  ", "  130  ", "With --all"}}),
    [](const auto& tested) { return std::string(tested.param.command); });

TEST(CliOptionsTest, ReadsEveryOptionOfHistory)
{
    // Under history, --serial, --station and --work-order narrow the records shown, so they must
    // land in the filter. The time is given without an offset and is taken as UTC, with the
    // seconds and milliseconds filled in.
    const Parsed parsed = Parse({"history", "--since", "2026-12-15T19:25", "--serial", "K0042", "--station",
                                 "line 2", "--outcome", "checksum_error", "--work-order", "WO-17", "--csv",
                                 "--summary", "--history", "/srv/kestrel/history.db"});
    ASSERT_TRUE(parsed.result.options) << parsed.err;
    const CliOptions& options = *parsed.result.options;
    EXPECT_EQ(options.command, Command::History);
    EXPECT_EQ(options.filter.since, "2026-12-15T19:25:00.000Z");
    EXPECT_EQ(options.filter.serialNumber, "K0042");
    EXPECT_EQ(options.filter.station, "line 2");
    EXPECT_EQ(options.filter.outcome, "checksum_error");
    EXPECT_EQ(options.filter.workOrder, "WO-17");
    EXPECT_TRUE(options.csv);
    EXPECT_FALSE(options.json);
    EXPECT_TRUE(options.summary);
    EXPECT_EQ(options.historyFile, "/srv/kestrel/history.db");
    // The filter of history is not the station name update records under.
    EXPECT_FALSE(options.station);
    // Likewise for the serial number: this is the field that --serial fills under update, and
    // history must leave it unset.
    EXPECT_FALSE(options.serialNumber);

    // Both ends of the window are brought to the same form. 06:00 at an offset of +01:00 is 05:00
    // in UTC, and a bare day stands for its first instant, so --until 2026-12-16 gives midnight at
    // the start of that day.
    const Parsed window =
        Parse({"history", "--since", "2026-12-15T06:00+01:00", "--until", "2026-12-16", "--limit", "500",
               "--report", "day.html", "--record", "postgresql://line@db/kestrel"});
    ASSERT_TRUE(window.result.options) << window.err;
    EXPECT_EQ(window.result.options->filter.since, "2026-12-15T05:00:00.000Z");
    EXPECT_EQ(window.result.options->filter.until, "2026-12-16T00:00:00.000Z");
    EXPECT_EQ(window.result.options->filter.limit, 500U);
    EXPECT_EQ(window.result.options->reportFile, "day.html");
    EXPECT_EQ(window.result.options->recordUrl, "postgresql://line@db/kestrel");

    // A filter not asked for has no value, which keeps it distinct from a filter set to some text.
    const Parsed plain = Parse({"history", "--json"});
    ASSERT_TRUE(plain.result.options) << plain.err;
    EXPECT_TRUE(plain.result.options->json);
    EXPECT_FALSE(plain.result.options->filter.since);
    EXPECT_FALSE(plain.result.options->filter.outcome);
    EXPECT_FALSE(plain.result.options->filter.workOrder);
}

TEST(CliOptionsTest, OutcomeTakesEveryNameARecordCanHave)
{
    // Three names are added by hand to those of the outcome table. The rest come from the table
    // itself, so an outcome added there is tried here without a change to the test.
    std::vector<std::string> names{"skipped", "running", "interrupted"};
    for (const OutcomeRow& row : OutcomeTable()) {
        names.emplace_back(row.name);
    }
    for (const std::string& name : names) {
        const Parsed parsed = Parse({"history", "--outcome", name});
        ASSERT_TRUE(parsed.result.options) << name << ": " << parsed.err;
        EXPECT_EQ(parsed.result.options->filter.outcome, name);
    }
}

TEST(CliOptionsTest, SinceIsNormalisedToTheRecordsForm)
{
    // The normal form has a fixed width of 24 characters, from the year down to the milliseconds,
    // so comparing two of them as text also puts them in order of time. An offset is subtracted to
    // reach UTC: 10:00:30.250 at -05:30 becomes 15:30:30.250, and 23:00 at -02 on 31 December
    // becomes 01:00 on 1 January of the next year.
    const std::vector<std::pair<std::string, std::string>> good{
        {"2026-12-15", "2026-12-15T00:00:00.000Z"},
        {"2026-12-15T19:25", "2026-12-15T19:25:00.000Z"},
        {"2026-12-15T19:25Z", "2026-12-15T19:25:00.000Z"},
        {"2026-12-15T19:25:08", "2026-12-15T19:25:08.000Z"},
        {"2026-12-15T19:25:08.123Z", "2026-12-15T19:25:08.123Z"},
        {"2024-02-29T23:59:59.999", "2024-02-29T23:59:59.999Z"},
        // A local time with its offset, in UTC: across a day, a month, a year.
        {"2026-12-15T10:00+01:00", "2026-12-15T09:00:00.000Z"},
        {"2026-12-15T10:00:30.250-05:30", "2026-12-15T15:30:30.250Z"},
        {"2026-12-01T00:30+0100", "2026-11-30T23:30:00.000Z"},
        {"2026-12-31T23:00-02", "2027-01-01T01:00:00.000Z"},
        {"2024-03-01T00:00+00:00", "2024-03-01T00:00:00.000Z"},
    };
    for (const auto& [text, normal] : good) {
        // Compares the optional itself with the text: one without a value is unequal, so a wrongly
        // refused time is reported as a failure and is not dereferenced.
        EXPECT_EQ(NormalizeTimestamp(text), normal) << text;
    }
    // Near misses of the accepted forms: a missing digit, a space or a small t in place of T, a
    // fraction that is not exactly three digits, an offset cut short or given together with Z. The
    // last two are well formed but leave the four-digit years once they are in UTC: the first
    // falls into the year before 0000, and 23:30 at -01:00 on the last day of 9999 becomes 00:30
    // in the year 10000.
    for (const char* bad : {"",
                            "2026-12-1",
                            "2026-1-15",
                            "2026/12/15",
                            "2026-13-01",
                            "2026-12-15Z",
                            "2026-12-15T19",
                            "2026-12-15 19:25",
                            "2026-12-15T19:60",
                            "2026-12-15T19:25:60",
                            "2026-12-15T19:25:08.5Z",
                            "2026-12-15T19:25:08.1234Z",
                            "2026-12-15T19:25:08z",
                            "2026-12-15T19:25:08ZZ",
                            "2026-12-15t19:25",
                            "2026-12-15T10:00+1",
                            "2026-12-15T10:00+01:",
                            "2026-12-15T10:00+01:0",
                            "2026-12-15T10:00+01:60",
                            "2026-12-15T10:00+0100Z",
                            "2026-12-15T10:00Z+01:00",
                            "0000-01-01T00:00+01:00",
                            "9999-12-31T23:30-01:00"}) {
        EXPECT_FALSE(NormalizeTimestamp(bad)) << bad;
    }
}

TEST(CliOptionsTest, ReadsTheRecordOptionsOfUpdateAndWatch)
{
    // Has to exist before the parse, because the list is read during it: the options hold the
    // labels themselves, not just the path.
    const CTextFile labels("cli-options-slots.txt", "# fixture A\n1-2.3 = slot 3\n1-2.4 = slot 4\n");
    // A device path, a serial number and a port may be given together, although each of them is
    // refused beside --all. The operator's name has a letter of two UTF-8 bytes, to show that it
    // arrives unchanged.
    const Parsed parsed = Parse({"update", "--device", "/dev/hidraw2", "--serial", "K0042", "--port", "1-2.3",
                                 "--station", "line-2", "--history", "/srv/h.db", "--port-names",
                                 labels.Path(), "--work-order", "WO-17", "--operator", "Zo\xc3\xab Lee"});
    ASSERT_TRUE(parsed.result.options) << parsed.err;
    const CliOptions& options = *parsed.result.options;
    EXPECT_EQ(options.devicePath, "/dev/hidraw2");
    EXPECT_EQ(options.serialNumber, "K0042");
    EXPECT_EQ(options.port, "1-2.3");
    EXPECT_EQ(options.station, "line-2");
    EXPECT_EQ(options.historyFile, "/srv/h.db");
    EXPECT_FALSE(options.noRecord);
    // The outer parentheses keep the commas inside the braces from being taken as separators
    // between the macro's arguments.
    EXPECT_EQ(options.portNames, (PortNames{{"1-2.3", "slot 3"}, {"1-2.4", "slot 4"}}));
    EXPECT_EQ(options.work, (WorkAssignment{"WO-17", "Zo\xc3\xab Lee"}));

    // Without the options, the station and the history file have no value, while the port names
    // and the work assignment are simply empty objects.
    const Parsed watch = Parse({"watch", "--no-record"});
    ASSERT_TRUE(watch.result.options) << watch.err;
    EXPECT_TRUE(watch.result.options->noRecord);
    EXPECT_FALSE(watch.result.options->station);
    EXPECT_FALSE(watch.result.options->historyFile);
    EXPECT_TRUE(watch.result.options->portNames.empty());
    EXPECT_EQ(watch.result.options->work, WorkAssignment{});
}

// The work order and the operator are kept and shown as given: what a
// terminal, a CSV cell or a line of the journal could not hold as it is, is
// refused, and the refusal shows the value escaped.
TEST(CliOptionsTest, WorkOrderAndOperatorAreTakenAsGivenOrRefused)
{
    // One value, tried with both options, since the same rule holds for the two.
    struct Case {
        std::string value;
        const char* says;  // empty: taken
    };
    // As many characters as are taken, each two bytes long: 64 characters make 128 bytes. A limit
    // that counted bytes would refuse this value, so the test pins that characters are counted.
    std::string longest;
    for (std::size_t i = 0; i < GIVEN_TEXT_MOST; ++i) {
        longest += "\xc3\xa9";  // two bytes, one character
    }
    // One more letter makes 65 characters and tips the longest value over the limit. The raw
    // literals hold the backslashes just as the message shows them. The bytes e2 80 ae are the
    // character that reverses the direction of text; that literal is split so that the letters e
    // after it do not join the last escape.
    const std::vector<Case> cases = {
        {"WO-2026-0017", ""},
        {"Zo\xc3\xab Lee, \"night\" shift", ""},
        {longest, ""},
        {longest + "x", "65 characters, more than the 64 taken"},
        {"WO\xff", R"("WO\xff" is not UTF-8 text)"},
        {"\x1b[2JAnn", R"("\x1b[2JAnn" holds a control character)"},
        {"Ann\tLee", R"("Ann\tLee" holds a control character)"},
        {"WO-1\nWO-2", R"("WO-1\nWO-2" holds a control character)"},
        {"\xe2\x80\xae"
         "eeL nnA",
         "holds a control character or one that breaks or reverses a line"},
        {" WO-1", "begins or ends with a space"},
        {"Ann ", "begins or ends with a space"},
    };
    for (const Case& c : cases) {
        for (const char* option : {"--work-order", "--operator"}) {
            const Parsed parsed = Parse({"watch", option, c.value});
            if (c.says[0] == '\0') {
                ASSERT_TRUE(parsed.result.options) << option << " " << c.value << ": " << parsed.err;
                const WorkAssignment& work = parsed.result.options->work;
                // Picks the field that belongs to the option under test. The option is made a
                // string first, because comparing two character pointers would compare addresses.
                EXPECT_EQ(std::string(option) == "--work-order" ? work.workOrder : work.operatorName,
                          c.value);
                continue;
            }
            EXPECT_FALSE(parsed.result.options) << option << " " << c.value;
            EXPECT_EQ(parsed.result.exitCode, EXIT_USAGE);
            // A search backwards from position 0 can match only at the very start, so the message
            // has to begin with the option's name.
            EXPECT_EQ(parsed.err.rfind(std::string(option) + ": ", 0), 0U) << parsed.err;
            EXPECT_NE(parsed.err.find(c.says), std::string::npos) << parsed.err;
            // The control and invalid bytes looked for here must not reach the error text as they
            // are: printed raw, an escape sequence such as the one that clears the screen would
            // act on the terminal.
            EXPECT_EQ(parsed.err.find_first_of("\x1b\t\xff"), std::string::npos)
                << "shown escaped: " << parsed.err;
        }
    }
    // history's filter takes what a record can hold, no more.
    EXPECT_FALSE(Parse({"history", "--work-order", "WO\x1b"}).result.options);
}

TEST(CliOptionsTest, AFaultInThePortNamesIsAUsageErrorNamingFileAndLine)
{
    // The faulty entry is the fourth line only if the comment and the blank line are counted too,
    // so the number matches what an editor shows.
    const CTextFile labels("cli-options-bad-slots.txt", "# fixture A\n1-2.3 = slot 3\n\n1-2.4 slot 4\n");
    const Parsed parsed = Parse({"watch", "--port-names", labels.Path()});
    EXPECT_FALSE(parsed.result.options);
    EXPECT_EQ(parsed.result.exitCode, EXIT_USAGE);
    EXPECT_NE(parsed.err.find("--port-names " + labels.Path() + ", line 4: "), std::string::npos)
        << parsed.err;
}

// A fixture's list is a small regular file. Anything else is a usage error
// that names the file, at once: a FIFO would hang the program before any
// board, a device would fill its memory.
TEST(CliOptionsTest, PortNamesThatAreNoFixtureListAreAUsageError)
{
    const std::filesystem::path folder =
        std::filesystem::path(::testing::TempDir()) / "cli-options-not-lists";
    // Clears what an earlier run may have left when it stopped halfway. A FIFO still there would
    // make the mkfifo below fail, and an older big file must not stand in for the new one.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string big = (folder / "big.txt").string();
    {
        // The block closes the file before it is parsed; otherwise part of the text could still be
        // in the stream's buffer and the size would be wrong.
        std::ofstream file(big, std::ios::binary);
        // 1023 signs and a line end make 1024 bytes, and 1024 such lines make 1,048,576. Since
        // they are all comments, the size is the only thing that could get the file refused.
        const std::string comment(1023, '#');
        for (int i = 0; i < 1024; ++i) {
            file << comment << '\n';  // exactly 1 MiB: still a list
        }
    }
    const Parsed fits = Parse({"watch", "--port-names", big});
    EXPECT_TRUE(fits.result.options) << fits.err;
    // A single byte more, 1,048,577 in all, takes the same file over the limit, so both sides of
    // the boundary are tested.
    std::ofstream(big, std::ios::binary | std::ios::app) << '\n';

    // Each path is paired with the reason its refusal must give, so a directory cannot pass the
    // test by failing in some other way.
    std::vector<std::pair<std::string, std::string>> cases{{big, "larger than 1 MiB"},
                                                           {folder.string(), "not a regular file"}};
#ifndef _WIN32
    // Nothing ever writes to this FIFO, so opening it for reading in the usual way would block.
    // The test gets past it only if the kind of file is found out without such an open. Windows
    // has neither mkfifo nor /dev/zero, hence the condition around these cases.
    const std::string fifo = (folder / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.emplace_back(fifo, "not a regular file");
    cases.emplace_back("/dev/zero", "not a regular file");
#endif
    for (const auto& [path, reason] : cases) {
        const Parsed parsed = Parse({"watch", "--port-names", path});
        EXPECT_FALSE(parsed.result.options) << path;
        EXPECT_EQ(parsed.result.exitCode, EXIT_USAGE);
        const std::string says = "--port-names " + path + ": cannot be read: ";
        EXPECT_NE(parsed.err.find(says + reason), std::string::npos) << parsed.err;
    }
    std::filesystem::remove_all(folder);
}

// Holds the expected result of one text: either the names or the beginning of the error, with the
// other left empty.
struct PortNamesCase {
    const char* name;
    std::string text;
    PortNames names;    // when read
    std::string error;  // the start of the error; empty: read
};

std::ostream& operator<<(std::ostream& out, const PortNamesCase& c)
{
    return out << c.name;
}

class PortNamesTest : public ::testing::TestWithParam<PortNamesCase> {};

// Calls the list's parser directly on a text, with no file or command line around it. A list is
// taken whole or not at all: after an error no names are left, not even those from good lines
// before the faulty one.
TEST_P(PortNamesTest, ReadsTheLabelsOrNamesTheFaultyLine)
{
    const PortNamesCase& c = GetParam();
    const ParsedPortNames parsed = ParsePortNames(c.text);
    if (c.error.empty()) {
        EXPECT_TRUE(parsed.Ok()) << parsed.error;
        EXPECT_EQ(parsed.names, c.names);
    } else {
        EXPECT_FALSE(parsed.Ok());
        // Cuts the message to the length expected, so a case need only give its start, which holds
        // the line number and the reason. A message shorter than that is compared whole and fails.
        EXPECT_EQ(parsed.error.substr(0, c.error.size()), c.error) << parsed.error;
        EXPECT_TRUE(parsed.names.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortNamesTest,
    ::testing::Values(
        PortNamesCase{"Empty", "", {}, ""},
        PortNamesCase{"CommentsAndBlankLines",
                      "# ports of fixture A\n\n   \n  # indented\n1-2.3=slot 3",
                      {{"1-2.3", "slot 3"}},
                      ""},
        PortNamesCase{"SpacesTrimmed",
                      " 1-2.3 \t=  slot 3  \n1-2.4\t=\tslot 4\n",
                      {{"1-2.3", "slot 3"}, {"1-2.4", "slot 4"}},
                      ""},
        PortNamesCase{"WindowsLineEndsAndMark",
                      "\xEF\xBB\xBF"
                      "1-2.3 = slot 3\r\n1-2.4 = slot 4\r\n",
                      {{"1-2.3", "slot 3"}, {"1-2.4", "slot 4"}},
                      ""},
        PortNamesCase{"LabelHoldsEqualsAndHash", "1-2.3 = a=b #3\n", {{"1-2.3", "a=b #3"}}, ""},
        PortNamesCase{"NoEquals", "# A\n1-2.3 = slot 3\n1-2.4 slot 4\n", {}, "line 3: no \"=\""},
        PortNamesCase{"NoPort", "\n = slot 3\n", {}, "line 2: no port"},
        PortNamesCase{"NoLabel", "1-2.3 = slot 3\n1-2.4 =  \n", {}, "line 2: no label for port 1-2.4"},
        PortNamesCase{"LabelTwice",
                      "1-2.3 = slot 1\n1-2.4 = slot 2\n1-2.5 =  slot 1\n",
                      {},
                      "line 3: label \"slot 1\" is used twice (first on line 1)"},
        PortNamesCase{"PortTwice",
                      "1-2.3 = slot 3\n1-2.4 = slot 4\n1-2.3 = slot 5\n",
                      {},
                      "line 3: port 1-2.3 is named twice (first on line 1)"}),
    [](const auto& tested) { return std::string(tested.param.name); });

// The codes and names scripts and the manual rely on.
TEST(ExitCodesTest, EveryOutcomeHasItsOwnCodeAndName)
{
    // Written out by hand rather than taken from the program's tables, so that a change to a code
    // or a name there shows up as a failure here.
    struct Documented {
        UpdateOutcome outcome;
        int code;
        const char* name;
    };
    // Some names differ from their enumerators: LoadError is update_error and ProgramError is
    // write_error. Usage errors (2), a history that cannot be written (7) and an interruption
    // (130) are statuses of the program but not outcomes of an update, so they have no row.
    const std::vector<Documented> documented{
        {UpdateOutcome::Success, 0, "success"},
        {UpdateOutcome::NoDevice, 3, "no_device"},
        {UpdateOutcome::DowngradeRefused, 4, "downgrade_refused"},
        {UpdateOutcome::NoAccess, 5, "no_access"},
        {UpdateOutcome::NotKestrel, 6, "not_kestrel"},
        {UpdateOutcome::VersionReadError, 10, "version_read_error"},
        {UpdateOutcome::EraseError, 11, "erase_error"},
        {UpdateOutcome::LoadError, 12, "update_error"},
        {UpdateOutcome::ProgramError, 13, "write_error"},
        {UpdateOutcome::ChecksumReadError, 14, "checksum_read_error"},
        {UpdateOutcome::ChecksumError, 15, "checksum_error"},
        {UpdateOutcome::FirmwareVersionError, 16, "firmware_version_error"}};
    for (const Documented& d : documented) {
        EXPECT_EQ(ExitCodeOf(d.outcome), d.code) << d.name;
        // Compares the characters; a plain comparison of the two pointers would compare addresses.
        EXPECT_STREQ(OutcomeName(d.outcome), d.name);
    }
    // The loop cannot notice an outcome that is missing from the list above. The equal sizes do: a
    // row added to the program's table fails the test until it is listed here as well.
    EXPECT_EQ(ExitCodeTable().size(), documented.size());
}

}  // namespace
}  // namespace kestrel::cli
