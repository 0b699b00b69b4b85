// Every path a board can take, tried through the real program against
// --simulate's kinds: what the program ends with and what it says.
#include "CliChild.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

namespace {

using kestrel::test::CChild;

struct KindCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* said;  // in stdout or stderr
};

class SimulatedKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(SimulatedKindTest, EndsAsTheBoardWould)
{
    const KindCase& tested = GetParam();
    CChild child(tested.args);
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Finish(), tested.exitCode) << child.Out() << child.Err();
    const std::string both = child.Out() + child.Err();
    EXPECT_NE(both.find(tested.said), std::string::npos) << both;
}

const std::string OK = ": OK: Update and Verify OK! CheckSum:0x";

INSTANTIATE_TEST_SUITE_P(
    Kinds, SimulatedKindTest,
    ::testing::Values(
        KindCase{"Ok", {"--simulate=ok", "update", "--no-record"}, 0, "Release:0x0130"},
        KindCase{"Number", {"--simulate=2", "update", "--all", "--no-record"}, 0, "KE-SIM-0002"},
        KindCase{"CurrentIsWritten", {"--simulate=current", "update", "--no-record"}, 0, "Release:0x0130"},
        KindCase{"CurrentIsListed", {"--simulate=current", "list"}, 0, "release V1.30 (image V1.30)"},
        KindCase{"Newer", {"--simulate=newer", "update", "--no-record"}, 4, "(--allow-older writes it"},
        KindCase{"NewerAllowed",
                 {"--simulate=newer", "update", "--allow-older", "--no-record"},
                 0,
                 "Release:0x0130"},
        KindCase{"Denied", {"--simulate=denied", "update", "--no-record"}, 5, "Permission denied (error 13)"},
        KindCase{"DeniedListed", {"--simulate=denied", "list"}, 5, "install the udev rule"},
        KindCase{
            "Mute", {"--simulate=mute", "update", "--no-record"}, 14, "the device has stopped answering"},
        KindCase{"MuteListed", {"--simulate=mute", "list"}, 10, "no answer to read-version"},
        KindCase{"Slow", {"--simulate=slow", "update", "--no-record"}, 0, "Release:0x0130"},
        KindCase{
            "Checksum", {"--simulate=checksum", "update", "--no-record"}, 15, ": Error: Checksum error!"},
        KindCase{"Unplug", {"--simulate=unplug", "update", "--no-record"}, 11, "No such device"},
        KindCase{"UnknownListed", {"--simulate=unknown", "list"}, 0, "product 0x0042 (not a Kestrel's)"},
        KindCase{"UnknownRefused",
                 {"--simulate=unknown", "update", "--no-record"},
                 6,
                 "not a Kestrel: product code 0x0042"},
        // With --all the first board that failed, in listed order, names the status.
        KindCase{"AllInOrder",
                 {"--simulate=ok,checksum,newer", "update", "--all", "--no-record"},
                 15,
                 "KE-SIM-0003"},
        KindCase{"NotAKind", {"--simulate=ok,chksum", "list"}, 2, "\"chksum\" is not a kind of board"}),
    [](const auto& tested) { return std::string(tested.param.name); });

// watch leaves a board at the image's release alone and counts it.
TEST(SimulatedKindWatchTest, CurrentBoardIsSkipped)
{
    CChild child({"--simulate=current", "watch", "--no-record"});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.ReadUntil("[updated 0, skipped 1, failed 0]")) << child.Out() << child.Err();
    EXPECT_NE(child.Out().find(": skipped: already at V1.30"), std::string::npos) << child.Out();
    child.Signal(SIGINT);
    child.Finish();
    EXPECT_NE(child.Out().find("Stopped: updated 0, skipped 1, failed 0"), std::string::npos) << child.Out();
}

}  // namespace
