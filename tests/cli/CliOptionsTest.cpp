// The command line's grammar and its exit status table: both are promises to
// scripts, so they are pinned here.
#include "cli/CliOptions.h"
#include "cli/ExitCodes.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kestrel::cli {
namespace {

struct Parsed {
    ParsedCommandLine result;
    std::string out;
    std::string err;
};

Parsed Parse(const std::vector<std::string>& args)
{
    std::vector<const char*> argv{PROGRAM_NAME};
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    Parsed parsed{ParseCommandLine(static_cast<int>(argv.size()), argv.data(), out, err), {}, {}};
    parsed.out = out.str();
    parsed.err = err.str();
    return parsed;
}

struct UsageErrorCase {
    const char* name;
    std::vector<std::string> args;
};

std::ostream& operator<<(std::ostream& out, const UsageErrorCase& c)
{
    return out << c.name;
}

class UsageErrorTest : public ::testing::TestWithParam<UsageErrorCase> {};

TEST_P(UsageErrorTest, ExitsWith2AndSaysWhy)
{
    const Parsed parsed = Parse(GetParam().args);
    EXPECT_FALSE(parsed.result.options);
    EXPECT_EQ(parsed.result.exitCode, EXIT_USAGE);
    EXPECT_FALSE(parsed.err.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageErrorTest,
    ::testing::Values(UsageErrorCase{"NoCommand", {}}, UsageErrorCase{"UnknownCommand", {"flash"}},
                      UsageErrorCase{"UnknownOption", {"update", "--fast"}},
                      UsageErrorCase{"DeviceAndAll", {"update", "--device", "/dev/hidraw0", "--all"}},
                      UsageErrorCase{"WaitNotANumber", {"update", "--wait=soon"}},
                      UsageErrorCase{"WaitNegative", {"update", "--wait=-5"}},
                      UsageErrorCase{"SimulateZero", {"--simulate=0", "list"}},
                      UsageErrorCase{"SimulateTooMany", {"--simulate=65", "list"}},
                      UsageErrorCase{"ForceIsWatchOnly", {"update", "--force"}},
                      UsageErrorCase{"TwoCommands", {"list", "update"}}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(CliOptionsTest, ReadsEveryOptionOfUpdate)
{
    const Parsed parsed = Parse({"--simulate=3", "update", "--all", "--allow-older", "--wait=30", "--json"});
    ASSERT_TRUE(parsed.result.options) << parsed.err;
    const CliOptions& options = *parsed.result.options;
    EXPECT_EQ(options.command, Command::Update);
    EXPECT_EQ(options.simulate, 3U);
    EXPECT_TRUE(options.all);
    EXPECT_TRUE(options.allowOlder);
    EXPECT_TRUE(options.json);
    EXPECT_EQ(options.wait, std::chrono::seconds(30));
    EXPECT_FALSE(options.devicePath);
}

TEST(CliOptionsTest, OptionalValuesTakeTheirDefaults)
{
    // Global options also after the command; --wait alone waits a minute.
    const Parsed parsed = Parse({"update", "--device", "/dev/hidraw7", "--simulate", "--wait", "--verbose"});
    ASSERT_TRUE(parsed.result.options) << parsed.err;
    const CliOptions& options = *parsed.result.options;
    EXPECT_EQ(options.simulate, 1U);
    EXPECT_EQ(options.wait, std::chrono::seconds(60));
    EXPECT_TRUE(options.verbose);
    EXPECT_EQ(options.devicePath, "/dev/hidraw7");

    const Parsed plain = Parse({"watch", "--force"});
    ASSERT_TRUE(plain.result.options) << plain.err;
    EXPECT_EQ(plain.result.options->command, Command::Watch);
    EXPECT_TRUE(plain.result.options->force);
    EXPECT_EQ(plain.result.options->simulate, 0U);
    EXPECT_FALSE(plain.result.options->wait);
}

TEST(CliOptionsTest, VersionAndHelpExitWith0)
{
    const Parsed version = Parse({"--version"});
    EXPECT_FALSE(version.result.options);
    EXPECT_EQ(version.result.exitCode, EXIT_OK);
    EXPECT_EQ(version.out, "kestrel-update-cli 0.1.0\n");

    const Parsed help = Parse({"--help"});
    EXPECT_FALSE(help.result.options);
    EXPECT_EQ(help.result.exitCode, EXIT_OK);
    for (const char* expected :
         {"list", "update", "watch", "--simulate", "Exit status:", "  130  interrupted", "    2  usage error",
          "    4  refused: the device's release is newer than the image (use --allow-older)",
          "   15  Checksum error!", "   10  Device version Read Error!"}) {
        EXPECT_NE(help.out.find(expected), std::string::npos) << expected << "\n" << help.out;
    }
}

// The codes and names scripts and the manual rely on.
TEST(ExitCodesTest, EveryOutcomeHasItsOwnCodeAndName)
{
    struct Documented {
        UpdateOutcome outcome;
        int code;
        const char* name;
    };
    const std::vector<Documented> documented{
        {UpdateOutcome::Success, 0, "success"},
        {UpdateOutcome::NoDevice, 3, "no_device"},
        {UpdateOutcome::DowngradeRefused, 4, "downgrade_refused"},
        {UpdateOutcome::NoAccess, 5, "no_access"},
        {UpdateOutcome::VersionReadError, 10, "version_read_error"},
        {UpdateOutcome::EraseError, 11, "erase_error"},
        {UpdateOutcome::LoadError, 12, "update_error"},
        {UpdateOutcome::ProgramError, 13, "write_error"},
        {UpdateOutcome::ChecksumReadError, 14, "checksum_read_error"},
        {UpdateOutcome::ChecksumError, 15, "checksum_error"},
        {UpdateOutcome::FirmwareVersionError, 16, "firmware_version_error"}};
    for (const Documented& d : documented) {
        EXPECT_EQ(ExitCodeOf(d.outcome), d.code) << d.name;
        EXPECT_STREQ(OutcomeName(d.outcome), d.name);
    }
    EXPECT_EQ(ExitCodeTable().size(), documented.size());
}

}  // namespace
}  // namespace kestrel::cli
