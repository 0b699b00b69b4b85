// The real kestrel-update-cli inside the test virtual machine, against two
// virtual Kestrels behind /dev/uhid: what it prints and how it ends are
// judged against what each device's bridge saw on the wire and holds in its
// flash. `watch` is run as on the production line, with boards swapped and
// restarting at the two ports.

#include "BridgeProcess.h"
#include "ChildProcess.h"
#include "CliRun.h"
#include "E2eChecks.h"
#include "GuestPrograms.h"
#include "HidrawNodes.h"
#include "UpdateTraffic.h"

#include "device/KestrelIds.h"
#include "device/Release.h"
#include "device/hidapi/HidapiBus.h"
#include "update/FirmwarePackage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t OLD_RELEASE = 0x0120;
// Who runs the command line where the nodes are not theirs: "nobody".
constexpr test::RunAs OTHER_USER{65534, 65534};
// The two ports' first boards, and where each port is, as a USB HID
// device's driver names it (HID_PHYS); a board swapped in at a port gets
// the same.
const std::array<std::string, 2> FIRST_SERIALS{"KE-A-1", "KE-B-1"};
const std::array<std::string, 2> PORTS{"usb-0000:00:14.0-1/input0", "usb-0000:00:14.0-2/input0"};
// An update takes well under a second in the guest; a result line that has
// not come after this will not come.
constexpr std::chrono::milliseconds RESULT_TIMEOUT{10000};
constexpr std::chrono::seconds STOP_TIMEOUT{20};

// One board in a watch run: the bridge (port) it is on, its serial number
// and the node the kernel gave it.
struct WatchedBoard {
    std::size_t bridge;
    std::string serial;
    std::string node;
};

std::ostream& operator<<(std::ostream& out, const WatchedBoard& board)
{
    return out << board.serial << " at " << board.node;
}

// The result lines of a watch run, handed to the boards they are about.
struct LinesPerBoard {
    std::vector<std::vector<nlohmann::json>> lines;  // one list per board
    std::vector<nlohmann::json> stray;               // about no board known

    bool EachHasOne() const
    {
        return std::ranges::all_of(lines, [](const auto& board) { return !board.empty(); });
    }
};

// Lines that carry a serial number go to the board with it. Lines without
// one are told apart by node, in the order the boards came to it: the first
// line about a node goes to the first board plugged in there, the second to
// the second, any more to the last one there.
LinesPerBoard SortLines(const std::vector<nlohmann::json>& lines, const std::vector<WatchedBoard>& boards)
{
    LinesPerBoard sorted;
    sorted.lines.resize(boards.size());
    std::map<std::string, std::size_t> linesAtNode;
    for (const nlohmann::json& line : lines) {
        std::optional<std::size_t> owner;
        if (line.contains("serialNumber")) {
            for (std::size_t i = 0; i < boards.size(); ++i) {
                if (line["serialNumber"] == boards[i].serial) {
                    owner = i;
                }
            }
        } else {
            const std::string path = line.value("path", "");
            std::vector<std::size_t> atNode;
            for (std::size_t i = 0; i < boards.size(); ++i) {
                if (boards[i].node == path) {
                    atNode.push_back(i);
                }
            }
            if (!atNode.empty()) {
                owner = atNode[std::min(linesAtNode[path]++, atNode.size() - 1)];
            }
        }
        (owner ? sorted.lines[*owner] : sorted.stray).push_back(line);
    }
    return sorted;
}

// `kestrel-update-cli watch --json` beside the test: its result lines, one
// JSON object each, as they come, and its end at Ctrl-C.
class CWatchRun {
public:
    // `extra`: more options (--verbose).
    explicit CWatchRun(const std::vector<std::string>& extra = {}) : m_child(g_strCliProgram, Args(extra)) {}

    bool Started() const noexcept { return m_child.Started(); }
    pid_t Pid() const noexcept { return m_child.Pid(); }

    // The whole lines printed so far.
    std::vector<nlohmann::json> Lines() const
    {
        std::vector<nlohmann::json> objects;
        const std::string& out = m_child.Out();
        std::istringstream lines(out.substr(0, out.rfind('\n') + 1));
        for (std::string line; std::getline(lines, line);) {
            objects.push_back(nlohmann::json::parse(line, nullptr, false));
        }
        return objects;
    }

    // Reads until every one of `boards` has a result line; false when
    // RESULT_TIMEOUT passes or the program ends first.
    bool WaitForALineEach(const std::vector<WatchedBoard>& boards)
    {
        return m_child.ReadUntilOut(
            [&](const std::string&) { return SortLines(Lines(), boards).EachHasOne(); }, RESULT_TIMEOUT);
    }

    // Ctrl-C, then everything it prints until it ends: its exit status.
    int Stop()
    {
        m_child.Signal(SIGINT);
        return m_child.Finish(STOP_TIMEOUT);
    }

    // Its last line on standard error: after Ctrl-C, the tally.
    std::string LastErrLine() const
    {
        std::istringstream lines(m_child.Err());
        std::string last;
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) {
                last = line;
            }
        }
        return last;
    }

    std::string Output() const { return m_child.Out() + m_child.Err(); }

private:
    static std::vector<std::string> Args(const std::vector<std::string>& extra)
    {
        std::vector<std::string> args{"watch", "--json", "--history", GUEST_HISTORY};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    test::CChildProcess m_child;
};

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
            ASSERT_TRUE(bridge.Plug());
            m_paths.push_back(WaitForNode(FIRST_SERIALS[i]));
            ASSERT_FALSE(m_paths.back().empty()) << "no hidraw node for " << FIRST_SERIALS[i];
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

    // The node of the board with that serial number once it is listed;
    // empty when it does not appear.
    std::string WaitForNode(const std::string& serial)
    {
        std::string node;
        WaitUntil([&] { return !(node = KestrelNodeOf(m_bus, serial)).empty(); });
        return node;
    }

    void ClearBridges()
    {
        for (CBridgeProcess& bridge : m_bridges) {
            ASSERT_TRUE(bridge.Clear());
        }
    }

    // After a watch run: each board got exactly one result line, a success
    // or, where `failed` names the board, a failure; boards at one port
    // were said to be at one port.
    static void ExpectOneLineEach(const CWatchRun& watch, const std::vector<WatchedBoard>& boards,
                                  const std::set<std::string>& failed = {})
    {
        const LinesPerBoard sorted = SortLines(watch.Lines(), boards);
        std::ostringstream counts;
        for (std::size_t i = 0; i < boards.size(); ++i) {
            counts << boards[i] << ": " << sorted.lines[i].size() << " line(s)\n";
        }
        EXPECT_TRUE(sorted.stray.empty() &&
                    std::ranges::all_of(sorted.lines, [](const auto& lines) { return lines.size() == 1; }))
            << "each board should have one result line:\n"
            << counts.str() << sorted.stray.size() << " about no board\nwhat watch printed:\n"
            << watch.Output();
        std::map<std::size_t, std::set<std::string>> portsOfBridge;
        for (std::size_t i = 0; i < boards.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "board " << boards[i]);
            if (sorted.lines[i].empty()) {
                continue;
            }
            const nlohmann::json& line = sorted.lines[i].front();
            if (failed.contains(boards[i].serial)) {
                EXPECT_NE(line["outcome"], "success") << line;
                EXPECT_NE(line["outcome"], "skipped") << line;
                EXPECT_NE(line["exitCode"], 0) << line;
            } else {
                ExpectSuccess(line);
            }
            if (line.contains("port")) {
                portsOfBridge[boards[i].bridge].insert(line["port"].dump());
            }
        }
        for (const auto& [bridge, ports] : portsOfBridge) {
            EXPECT_EQ(ports.size(), 1U)
                << "boards at port " << PORTS[bridge] << " given as at different ports";
        }
    }

    std::array<CBridgeProcess, 2> m_bridges{
        CBridgeProcess(g_strBridgeProgram, {"--serial=" + FIRST_SERIALS[0], "--phys=" + PORTS[0]}),
        CBridgeProcess(g_strBridgeProgram, {"--serial=" + FIRST_SERIALS[1], "--phys=" + PORTS[1]})};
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

// One board, one updater, through the kernel: an update that is writing a
// board holds it; a second update of the same board, started meanwhile, is
// refused with the holder named and never reaches the wire. The board got
// exactly one update's reports.
TEST_F(CliVm, SecondUpdateOfABoardBeingWrittenIsRefusedAndWritesNothing)
{
    ClearBridges();
    test::CChildProcess first(g_strCliProgram,
                              {"update", "--device", m_paths[0], "--history", GUEST_HISTORY});
    ASSERT_TRUE(first.ReadUntil(": writing 10%")) << first.Out() << first.Err();
    // Held still in the middle of its writing, so that the second surely
    // comes while it is.
    first.Signal(SIGSTOP);

    const CliRun second = RunCli({"update", "--device", m_paths[0], "--json"});
    EXPECT_EQ(second.status, 5) << second.out << second.err;
    const nlohmann::json refused = second.About(m_paths[0]);
    EXPECT_EQ(refused["outcome"], "no_access") << refused;
    const std::string holder =
        "held by another program (kestrel-update-cli, pid " + std::to_string(first.Pid()) + ")";
    EXPECT_NE(refused.value("message", "").find(holder), std::string::npos) << holder << "\n" << refused;

    first.Signal(SIGCONT);
    EXPECT_EQ(first.Finish(), 0) << first.Out() << first.Err();
    ExpectCompleteUpdateReachedTheDevice(m_bridges[0].Stats());
}

// The terminal closes in the middle of an update: the board is written to
// its end, judged by its flash, and its record completed; the status is the
// update's.
TEST_F(CliVm, HangUpMidUpdateWritesTheBoardToItsEnd)
{
    ClearBridges();
    test::CChildProcess update(g_strCliProgram,
                               {"update", "--device", m_paths[0], "--history", GUEST_HISTORY});
    ASSERT_TRUE(update.ReadUntil(": writing 10%")) << update.Out() << update.Err();
    update.Signal(SIGHUP);
    EXPECT_EQ(update.Finish(), 0) << update.Out() << update.Err();
    EXPECT_NE(update.Out().find("Stopping: waiting for 1 running update(s) to finish"), std::string::npos)
        << update.Out();
    ExpectCompleteUpdateReachedTheDevice(m_bridges[0].Stats());
    const CliRun history = RunCli({"history", "--history", GUEST_HISTORY, "--json"});
    ASSERT_FALSE(history.objects.empty()) << history.out << history.err;
    EXPECT_EQ(history.objects.back()["outcome"], "success") << history.objects.back();
}

// This machine runs no udevd: watch says it has no device events and
// finds a board plugged in after its start by its searches alone.
TEST_F(CliVm, WatchWithoutUdevdFindsALaterBoardByItsSearches)
{
    ASSERT_TRUE(m_bridges[0].Unplug());
    ASSERT_TRUE(WaitUntil([&] { return KestrelNodeOf(m_bus, FIRST_SERIALS[0]).empty(); }));
    std::vector<WatchedBoard> boards{{1, FIRST_SERIALS[1], m_paths[1]}};
    CWatchRun watch({"--verbose"});
    ASSERT_TRUE(watch.Started());
    ASSERT_TRUE(watch.WaitForALineEach(boards)) << watch.Output();

    ASSERT_TRUE(m_bridges[0].Plug());
    boards.push_back({0, FIRST_SERIALS[0], WaitForNode(FIRST_SERIALS[0])});
    ASSERT_FALSE(boards.back().node.empty());
    EXPECT_TRUE(watch.WaitForALineEach(boards)) << watch.Output();
    EXPECT_EQ(watch.Stop(), 130) << watch.Output();
    ExpectOneLineEach(watch, boards);
    const std::string output = watch.Output();
    EXPECT_NE(
        output.find("watcher: no device events (no udevd: /run/udev/control is missing): a search every "
                    "500 ms"),
        std::string::npos)
        << output;
    EXPECT_EQ(output.find("searching on a device event"), std::string::npos) << output;
}

// Two watches on one station: the first holds both boards from their
// arrival; the second is told, once per board, that another program holds
// it, and sends nothing, not even a keep-alive.
TEST_F(CliVm, SecondWatchIsRefusedEveryBoardTheFirstHolds)
{
    const std::vector<WatchedBoard> boards{{0, FIRST_SERIALS[0], m_paths[0]},
                                           {1, FIRST_SERIALS[1], m_paths[1]}};
    CWatchRun first;
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(first.WaitForALineEach(boards)) << first.Output();
    const std::string holder =
        "held by another program (kestrel-update-cli, pid " + std::to_string(first.Pid()) + ")";
    ClearBridges();

    CWatchRun second;
    ASSERT_TRUE(second.Started());
    ASSERT_TRUE(second.WaitForALineEach(boards)) << second.Output();
    EXPECT_EQ(second.Stop(), 130) << second.Output();
    EXPECT_EQ(first.Stop(), 130) << first.Output();

    ExpectOneLineEach(first, boards);
    for (const auto& line : SortLines(second.Lines(), boards).lines) {
        ASSERT_EQ(line.size(), 1U) << second.Output();
        EXPECT_EQ(line.front()["outcome"], "no_access") << line.front();
        EXPECT_NE(line.front().value("message", "").find(holder), std::string::npos) << holder << "\n"
                                                                                     << line.front();
    }
    for (CBridgeProcess& bridge : m_bridges) {
        auto stats = bridge.Stats();
        EXPECT_EQ(stats["writes"], stats["keep_alives"])
            << "only the first watch's keep-alives since the clear";
        EXPECT_EQ(stats["flash_is_image"], 1U);
    }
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
    EXPECT_NE(denied.value("fix", "").find("udev rule"), std::string::npos) << denied;
    const nlohmann::json allowed = listJson.About(m_paths[1]);
    EXPECT_EQ(allowed["canOpen"], true) << allowed;
    EXPECT_EQ(allowed["release"], FormatVersionText(OLD_RELEASE));

    const CliRun listText = RunCli({"list"}, OTHER_USER);
    EXPECT_EQ(listText.status, 5);
    EXPECT_NE(listText.out.find(m_paths[0] + "  serial"), std::string::npos) << listText.out;
    EXPECT_NE(listText.out.find("cannot be opened: open " + m_paths[0]), std::string::npos) << listText.out;
    EXPECT_NE(listText.out.find("udev rule"), std::string::npos) << listText.out;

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

// Every board each bridge has had, in order, and its flash.
using BoardFlashes = std::vector<std::pair<std::string, std::string>>;

// Board A is updated, then swapped for a new board at the same port with
// `delay` between pulling one and plugging in the other. Nothing holds the
// old node open once its update is over, so the kernel gives the new board
// the same /dev/hidrawN: only its serial number, or the handle that
// failed, tells that another board is there.
class CliWatchSwap : public CliVm, public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(CliWatchSwap, EveryBoardSwappedInAtAPortIsUpdatedOnce)
{
    const std::chrono::milliseconds delay = GetParam();
    const std::string newSerial = "KE-A-2";
    std::vector<WatchedBoard> boards{{0, FIRST_SERIALS[0], m_paths[0]}, {1, FIRST_SERIALS[1], m_paths[1]}};
    CWatchRun watch;
    ASSERT_TRUE(watch.Started());
    ASSERT_TRUE(watch.WaitForALineEach(boards)) << watch.Output();
    EXPECT_EQ(m_bridges[0].Stats()["flash_is_image"], 1U);

    ASSERT_TRUE(m_bridges[0].Swap(delay, newSerial));
    boards.push_back({0, newSerial, WaitForNode(newSerial)});
    ASSERT_FALSE(boards.back().node.empty()) << "the new board never appeared";
    std::cout << "swap after " << delay.count() << " ms: " << boards[0] << ", then " << boards.back()
              << (boards.back().node == boards[0].node ? " (the same node)" : " (another node)") << "\n";
    EXPECT_TRUE(watch.WaitForALineEach(boards)) << "no result line for the new board " << boards.back();

    EXPECT_EQ(watch.Stop(), 130) << watch.Output();
    ExpectOneLineEach(watch, boards);
    EXPECT_EQ(watch.LastErrLine(), "Stopped: updated 3, skipped 0, failed 0");
    EXPECT_EQ(m_bridges[0].Boards(), (BoardFlashes{{FIRST_SERIALS[0], "image"}, {newSerial, "image"}}));
    EXPECT_EQ(m_bridges[1].Boards(), (BoardFlashes{{FIRST_SERIALS[1], "image"}}));
}

INSTANTIATE_TEST_SUITE_P(Delays, CliWatchSwap, ::testing::Values(0ms, 10ms, 100ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& param) {
                             return std::to_string(param.param.count()) + "ms";
                         });

// Board A is pulled in the middle of its update and a new board is plugged
// in at the same port 50 ms later: the pulled board ends in one failure,
// the new one is updated, board B alongside is undisturbed.
TEST_F(CliVm, WatchBoardSwappedMidUpdateFailsOnceAndTheNewOneIsUpdated)
{
    const std::string newSerial = "KE-A-2";
    ASSERT_TRUE(m_bridges[0].SwapAt(test::TOTAL_WRITES / 2, 50ms, newSerial));
    std::vector<WatchedBoard> boards{{0, FIRST_SERIALS[0], m_paths[0]}, {1, FIRST_SERIALS[1], m_paths[1]}};
    CWatchRun watch;
    ASSERT_TRUE(watch.Started());
    boards.push_back({0, newSerial, WaitForNode(newSerial)});
    ASSERT_FALSE(boards.back().node.empty()) << "the board was never swapped\n" << watch.Output();
    std::cout << "swap mid-update: " << boards[0] << ", then " << boards.back()
              << (boards.back().node == boards[0].node ? " (the same node)" : " (another node)") << "\n";
    EXPECT_TRUE(watch.WaitForALineEach(boards)) << "a board has no result line";

    EXPECT_EQ(watch.Stop(), 130) << watch.Output();
    ExpectOneLineEach(watch, boards, {FIRST_SERIALS[0]});
    EXPECT_EQ(watch.LastErrLine(), "Stopped: updated 2, skipped 0, failed 1");
    EXPECT_EQ(m_bridges[0].Boards(), (BoardFlashes{{FIRST_SERIALS[0], "other"}, {newSerial, "image"}}));
    EXPECT_EQ(m_bridges[1].Boards(), (BoardFlashes{{FIRST_SERIALS[1], "image"}}));
}

// Board A drops off the bus after its update and comes back 1 s later with
// the same serial number at the same port and its new flash, as a board
// restarting into its new firmware does: it is the same board, with no
// second line. Then board B is replaced by hand (a new board 1 s after the
// old one is pulled); once the new board's line is in, the watch has looked
// at the bus since A came back. Both gaps are longer than watch's look at
// the bus every 500 ms, so that it sees each board gone before it is back.
TEST_F(CliVm, WatchBoardRestartingAfterItsUpdateIsCountedOnce)
{
    const std::string newSerial = "KE-B-2";
    std::vector<WatchedBoard> boards{{0, FIRST_SERIALS[0], m_paths[0]}, {1, FIRST_SERIALS[1], m_paths[1]}};
    CWatchRun watch;
    ASSERT_TRUE(watch.Started());
    ASSERT_TRUE(watch.WaitForALineEach(boards)) << watch.Output();

    ASSERT_TRUE(m_bridges[0].Restart(1000ms));
    const std::string back = WaitForNode(FIRST_SERIALS[0]);
    ASSERT_FALSE(back.empty()) << "the restarted board never came back";
    std::cout << "restart: " << boards[0] << ", back at " << back << "\n";
    ASSERT_TRUE(m_bridges[1].Swap(1000ms, newSerial));
    boards.push_back({1, newSerial, WaitForNode(newSerial)});
    ASSERT_FALSE(boards.back().node.empty()) << "the new board never appeared";
    EXPECT_TRUE(watch.WaitForALineEach(boards)) << "no result line for the new board " << boards.back();

    EXPECT_EQ(watch.Stop(), 130) << watch.Output();
    ExpectOneLineEach(watch, boards);
    EXPECT_EQ(watch.LastErrLine(), "Stopped: updated 3, skipped 0, failed 0");
    EXPECT_EQ(m_bridges[0].Boards(), (BoardFlashes{{FIRST_SERIALS[0], "image"}}));
    EXPECT_EQ(m_bridges[1].Boards(), (BoardFlashes{{FIRST_SERIALS[1], "image"}, {newSerial, "image"}}));
}

}  // namespace
}  // namespace kestrel
