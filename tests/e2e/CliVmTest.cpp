// The real kestrel-update-cli inside the test virtual machine, against two
// virtual Kestrels behind /dev/uhid: what it prints and how it ends are
// judged against what each device's bridge saw on the wire and holds in its
// flash.

#include "BridgeProcess.h"
#include "ChildProcess.h"
#include "E2eChecks.h"
#include "GuestPrograms.h"
#include "HidrawNodes.h"
#include "UpdateTraffic.h"

#include "device/hidapi/HidapiBus.h"
#include "device/KestrelIds.h"
#include "device/Release.h"
#include "update/FirmwarePackage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel {
namespace {

constexpr std::uint16_t OLD_RELEASE = 0x0120;
// Who runs the command line where the nodes are not theirs: "nobody".
constexpr test::RunAs OTHER_USER{65534, 65534};

// What one run of the command line printed and how it ended.
struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<nlohmann::json> objects;  // with --json, one per line

    // The object about `path`; a null one when there is none.
    nlohmann::json About(const std::string& path) const
    {
        const auto found = std::ranges::find_if(
            objects, [&](const nlohmann::json& object) { return object.value("path", "") == path; });
        return found == objects.end() ? nlohmann::json() : *found;
    }
};

CliRun RunCli(std::vector<std::string> args, std::optional<test::RunAs> runAs = {})
{
    const bool json = std::ranges::find(args, "--json") != args.end();
    test::CChildProcess child(g_strCliProgram, std::move(args), runAs);
    CliRun run;
    if (!child.Started()) {
        return run;
    }
    run.status = child.Finish();
    run.out = child.Out();
    run.err = child.Err();
    std::istringstream lines(run.out);
    for (std::string line; json && std::getline(lines, line);) {
        run.objects.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return run;
}

std::string Hex(const char* format, std::uint32_t value)
{
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), format, value);
    return text.data();
}

// Two bridges, each with its device plugged in and its node known, at
// release V1.20 until the image is written.
class CliVm : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (g_strCliProgram.empty()) {
            GTEST_SKIP() << "no --cli=PATH: the command line is not part of this run";
        }
        ASSERT_TRUE(m_bus.IsInitialised());
        for (std::size_t i = 0; i < m_bridges.size(); ++i) {
            CBridgeProcess& bridge = m_bridges[i];
            ASSERT_TRUE(bridge.IsStarted()) << "cannot start " << g_strBridgeProgram;
            ASSERT_TRUE(bridge.SetRelease(OLD_RELEASE));
            ASSERT_TRUE(bridge.SetReleaseAfterUpdate(EmbeddedFirmware().release));
            // One at a time, so that the new node is this bridge's.
            ASSERT_TRUE(bridge.Plug());
            ASSERT_TRUE(WaitUntil([&] {
                const std::vector<std::string> nodes = KestrelNodes(m_bus);
                for (const std::string& node : nodes) {
                    if (std::ranges::find(m_paths, node) == m_paths.end() && m_paths.size() == i) {
                        m_paths.push_back(node);
                    }
                }
                return m_paths.size() == i + 1;
            })) << "no hidraw node for device "
                << i;
        }
    }
    void TearDown() override
    {
        for (CBridgeProcess& bridge : m_bridges) {
            if (bridge.IsStarted()) {
                EXPECT_EQ(bridge.Stop(), 0) << "kestrel_uhid_bridge ended badly";
            }
        }
    }

    void ClearBridges()
    {
        for (CBridgeProcess& bridge : m_bridges) {
            ASSERT_TRUE(bridge.Clear());
        }
    }

    static void ExpectSuccess(const nlohmann::json& object)
    {
        const FirmwarePackage& package = EmbeddedFirmware();
        EXPECT_EQ(object["outcome"], "success") << object;
        EXPECT_EQ(object["exitCode"], 0);
        EXPECT_EQ(object["release"], FormatVersionText(package.release));
        EXPECT_EQ(object["checksumTotal"], Hex("0x%08X", test::TableSum(package)));
    }

    std::array<CBridgeProcess, 2> m_bridges{CBridgeProcess(g_strBridgeProgram),
                                            CBridgeProcess(g_strBridgeProgram)};
    std::vector<std::string> m_paths;  // m_bridges[i]'s node
    CHidapiBus m_bus;
};

TEST_F(CliVm, ListsBothAndUpdatesBothAtOnce)
{
    const CliRun list = RunCli({"list", "--json"});
    ASSERT_EQ(list.status, 0) << list.out << list.err;
    ASSERT_EQ(list.objects.size(), 2U) << list.out;
    for (const std::string& path : m_paths) {
        const nlohmann::json object = list.About(path);
        SCOPED_TRACE(path);
        EXPECT_EQ(object["canOpen"], true);
        EXPECT_EQ(object["productCode"], Hex("0x%04X", DEVICE_PRODUCT_CODE));
        EXPECT_EQ(object["release"], FormatVersionText(OLD_RELEASE));
        EXPECT_EQ(object["imageRelease"], FormatVersionText(EmbeddedFirmware().release));
        EXPECT_EQ(object["exitCode"], 0);
    }

    ClearBridges();
    const CliRun update = RunCli({"update", "--all", "--json"});
    EXPECT_EQ(update.status, 0) << update.out << update.err;
    ASSERT_EQ(update.objects.size(), 2U) << update.out;
    for (std::size_t i = 0; i < m_bridges.size(); ++i) {
        SCOPED_TRACE(m_paths[i]);
        ExpectSuccess(update.About(m_paths[i]));
        ExpectCompleteUpdateReachedTheDevice(m_bridges[i].Stats());
    }
}

// The first device's cable is pulled as the checksum request of the 41st
// block programmed arrives: the request was written, its answer never comes.
// The other device, updated at the same time, is not disturbed.
TEST_F(CliVm, OnePulledMidUpdateFailsAloneTheOtherIsWritten)
{
    const std::size_t pulledAt = test::BlockWrite(40, 10) + 1;
    ClearBridges();
    ASSERT_TRUE(m_bridges[0].UnplugAt(pulledAt));

    const CliRun update = RunCli({"update", "--all", "--json"});
    EXPECT_EQ(update.status, 14) << update.out << update.err;
    ASSERT_EQ(update.objects.size(), 2U) << update.out;

    const nlohmann::json pulled = update.About(m_paths[0]);
    EXPECT_EQ(pulled["outcome"], "checksum_read_error") << pulled;
    EXPECT_EQ(pulled["message"], "Device Checksum Read error!");
    EXPECT_EQ(pulled["exitCode"], 14);
    EXPECT_FALSE(pulled.value("failure", "").empty()) << "the system's words are missing";
    auto stats = m_bridges[0].Stats();
    EXPECT_EQ(stats["outputs"], pulledAt);
    EXPECT_EQ(stats["writes"], pulledAt - 1);
    EXPECT_EQ(stats["written_digest"], ExpectedDigest(pulledAt - 1));
    EXPECT_EQ(stats["flash_is_image"], 0U);

    ExpectSuccess(update.About(m_paths[1]));
    ExpectCompleteUpdateReachedTheDevice(m_bridges[1].Stats());
}

// The first node is root's alone; the second is the user's, as the udev
// rule would make it. The user is told why the first cannot be opened and
// how to fix it, and the second is updated all the same.
TEST_F(CliVm, NodeTheUserMayNotOpenGivesTheReasonAndStatusFive)
{
    ASSERT_EQ(::getuid(), 0U) << "the guest tests run as root";
    ASSERT_EQ(::chmod(m_paths[0].c_str(), 0600), 0);
    ASSERT_EQ(::chown(m_paths[1].c_str(), OTHER_USER.uid, OTHER_USER.gid), 0);
    ASSERT_EQ(::chmod(m_paths[1].c_str(), 0600), 0);

    const CliRun listJson = RunCli({"list", "--json"}, OTHER_USER);
    EXPECT_EQ(listJson.status, 5) << listJson.out << listJson.err;
    ASSERT_EQ(listJson.objects.size(), 2U) << listJson.out;
    const nlohmann::json denied = listJson.About(m_paths[0]);
    EXPECT_EQ(denied["canOpen"], false) << denied;
    EXPECT_EQ(denied["exitCode"], 5);
    EXPECT_NE(denied.value("reason", "").find("(error 13)"), std::string::npos) << denied;
    EXPECT_TRUE(denied.contains("fix"));
    const nlohmann::json allowed = listJson.About(m_paths[1]);
    EXPECT_EQ(allowed["canOpen"], true) << allowed;
    EXPECT_EQ(allowed["release"], FormatVersionText(OLD_RELEASE));

    const CliRun listText = RunCli({"list"}, OTHER_USER);
    EXPECT_EQ(listText.status, 5);
    EXPECT_NE(listText.out.find(m_paths[0] + "  serial"), std::string::npos) << listText.out;
    EXPECT_NE(listText.out.find("cannot be opened: open " + m_paths[0]), std::string::npos) << listText.out;
    EXPECT_NE(listText.out.find("fix: install the udev rule"), std::string::npos) << listText.out;

    ClearBridges();
    const CliRun update = RunCli({"update", "--all", "--json"}, OTHER_USER);
    EXPECT_EQ(update.status, 5) << update.out << update.err;
    ASSERT_EQ(update.objects.size(), 2U) << update.out;
    EXPECT_EQ(update.About(m_paths[0])["outcome"], "no_access") << update.out;
    EXPECT_EQ(update.About(m_paths[0])["exitCode"], 5);
    EXPECT_EQ(m_bridges[0].Stats()["outputs"], 0U) << "a node the user may not open was written";
    ExpectSuccess(update.About(m_paths[1]));
    ExpectCompleteUpdateReachedTheDevice(m_bridges[1].Stats());
}

}  // namespace
}  // namespace kestrel
