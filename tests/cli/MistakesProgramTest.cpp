// A mistake on the command line gets an answer that names it: the real
// program, given a slip, ends with its status and says what it was.
#include "CliChild.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using kestrel::test::CChild;

struct MistakeCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> said;  // each in stdout or stderr
    std::vector<std::string> notSaid = {};
};

class MistakeTest : public ::testing::TestWithParam<MistakeCase> {};

TEST_P(MistakeTest, AnswerNamesTheMistake)
{
    const MistakeCase& tested = GetParam();
    CChild child(tested.args);
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Finish(), tested.exitCode) << child.Out() << child.Err();
    const std::string both = child.Out() + child.Err();
    for (const std::string& fragment : tested.said) {
        EXPECT_NE(both.find(fragment), std::string::npos) << fragment << "\n--- in ---\n" << both;
    }
    for (const std::string& fragment : tested.notSaid) {
        EXPECT_EQ(both.find(fragment), std::string::npos) << fragment << "\n--- in ---\n" << both;
    }
}

const std::string COMMANDS = "Commands: list, update, watch, history";

INSTANTIATE_TEST_SUITE_P(
    Slips, MistakeTest,
    ::testing::Values(
        MistakeCase{"UnknownCommand",
                    {"updte"},
                    2,
                    {"\"updte\" is not a command; did you mean update?", COMMANDS},
                    {"A subcommand is required"}},
        MistakeCase{"UnknownCommandAfterGlobalValue", {"--simulate", "2", "lst"}, 2, {"did you mean list?"}},
        MistakeCase{"UnknownCommandFarFromAny",
                    {"flash"},
                    2,
                    {"\"flash\" is not a command", COMMANDS},
                    {"did you mean"}},
        MistakeCase{"NoCommand", {"--simulate"}, 2, {"a command is required: list, update, watch, history"}},
        MistakeCase{"MistypedOption",
                    {"--simulate", "update", "--al"},
                    2,
                    {"--al is not an option of update; did you mean --all?"}},
        MistakeCase{"MistypedOptionWithValue",
                    {"watch", "--staton=line-2"},
                    2,
                    {"--staton is not an option of watch; did you mean --station?"}},
        MistakeCase{"MistypedGlobalOption", {"list", "--verbos"}, 2, {"did you mean --verbose?"}},
        MistakeCase{"OptionOfAnotherCommand",
                    {"watch", "--device", "/dev/hidraw0"},
                    2,
                    {"--device is not an option of watch (it is one of update)"},
                    {"not expected"}},
        MistakeCase{"AllIsNotForList",
                    {"list", "--all"},
                    2,
                    {"--all is not an option of list (it is one of update)"}},
        MistakeCase{"StrayWord", {"update", "--all", "now"}, 2, {"update takes no argument \"now\""}},
        MistakeCase{
            "NotAKind", {"--simulate=ok,mutt", "list"}, 2, {"is not a kind of board; kinds: ok, current"}},
        MistakeCase{"RecordNotAnAddress",
                    {"--simulate", "update", "--record", "notaurl"},
                    2,
                    {"the address given is not one (expected postgresql://", "Run with --help"},
                    {"OK: Update", "notaurl"}},
        MistakeCase{"NoSuchSerial",
                    {"--simulate=2", "update", "--serial", "KE-SIM-0009", "--no-record"},
                    3,
                    {"No attached Kestrel has serial KE-SIM-0009; attached:",
                     "\n  /dev/hidraw-kestrel-simulated-0  serial KE-SIM-0001  port sim-1",
                     "\n  /dev/hidraw-kestrel-simulated-1  serial KE-SIM-0002  port sim-2"},
                    {"OK: Update"}},
        MistakeCase{"NoSuchPortAndSerial",
                    {"--simulate=2", "update", "--serial", "KE-SIM-0001", "--port", "sim-2", "--no-record"},
                    3,
                    {"No attached Kestrel has serial KE-SIM-0001 and port sim-2; attached:"}},
        // Not mistakes, but what the newcomer looked for: the image's
        // release without a board, and a run of many at a glance.
        MistakeCase{
            "VersionNamesTheImage", {"--version"}, 0, {"kestrel-update-cli 0.1.0 (built-in image V1.30)"}},
        MistakeCase{"UpdateAllEndsInATally",
                    {"--simulate=ok,newer,checksum", "update", "--all", "--no-record"},
                    4,
                    {"\nDone: updated 1, skipped 0, failed 2\n"}},
        MistakeCase{
            "UpdateOneHasNoTally", {"--simulate", "update", "--no-record"}, 0, {"OK: Update"}, {"Done:"}}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
