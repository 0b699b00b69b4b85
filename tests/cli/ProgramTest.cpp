// The real program, as a script or an operator runs it: its output, its
// exit status, and Ctrl-C delivered as a signal.
#include "ChildProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using kestrel::test::CChildProcess;

// The program under test, with `args`.
class CChild : public CChildProcess {
public:
    explicit CChild(std::vector<std::string> args) : CChildProcess(KESTREL_CLI_PROGRAM, std::move(args)) {}
};

TEST(ProgramTest, VersionAndUsage)
{
    CChild version({"--version"});
    ASSERT_TRUE(version.Started());
    EXPECT_EQ(version.Finish(), 0);
    EXPECT_EQ(version.Out(), "kestrel-update-cli 0.1.0\n");

    CChild usage({"update", "--all", "--device", "/dev/hidraw0"});
    EXPECT_EQ(usage.Finish(), 2);
    EXPECT_FALSE(usage.Err().empty());
}

// Two simulated Kestrels at the pace of real ones, updated at once.
TEST(ProgramTest, SimulatedUpdateAllWritesOneJsonObjectPerDevice)
{
    CChild child({"--simulate=2", "update", "--all", "--json"});
    ASSERT_TRUE(child.Started());
    ASSERT_EQ(child.Finish(), 0) << child.Err();

    std::istringstream lines(child.Out());
    std::vector<nlohmann::json> objects;
    for (std::string line; std::getline(lines, line);) {
        objects.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(objects.size(), 2U) << child.Out();
    EXPECT_NE(objects[0]["path"], objects[1]["path"]);
    for (const nlohmann::json& object : objects) {
        EXPECT_EQ(object["outcome"], "success");
        EXPECT_EQ(object["release"], "V1.30");
        EXPECT_EQ(object["exitCode"], 0);
        EXPECT_EQ(object["checksumTotal"].get<std::string>().rfind("0x", 0), 0U);
    }
}

// Ctrl-C arrives while the simulated device is being written: the update
// ends in its result, then the program.
TEST(ProgramTest, WatchStopsOnSigintOnlyAfterTheRunningUpdate)
{
    CChild child({"--simulate", "watch"});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.ReadUntil(": writing 10%")) << child.Out() << child.Err();
    child.Signal(SIGINT);
    EXPECT_EQ(child.Finish(), 130) << child.Err();

    const std::string& out = child.Out();
    const auto stopping = out.find("Stopping: waiting for 1 running update(s) to finish");
    const auto result = out.find(": OK: Update and Verify OK!");
    const auto stopped = out.find("Stopped: updated 1, skipped 0, failed 0");
    ASSERT_NE(stopping, std::string::npos) << out;
    ASSERT_NE(result, std::string::npos) << out;
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(stopping, result);
    EXPECT_LT(result, stopped);
    EXPECT_NE(out.find(": writing 100%"), std::string::npos);
}

}  // namespace
