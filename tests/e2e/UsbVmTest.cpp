// Runs inside the test virtual machine (scripts/vm/run-e2e.sh --usb) as root:
// the virtual Kestrel is a real USB device there. kestrel_usb_bridge makes it
// a configfs HID gadget on one of dummy_hcd's device controllers; the guest's
// USB host side enumerates it, usbhid and hid-generic give it a hidraw node,
// and systemd-udevd applies the project's udev rule to that node. A pull is
// an unbind from the controller: the host sees a USB disconnect.

#include "BridgeProcess.h"
#include "ChildProcess.h"
#include "CliRun.h"
#include "E2eChecks.h"
#include "GuestPrograms.h"
#include "HidrawNodes.h"
#include "Latencies.h"
#include "RecordingObserver.h"
#include "UpdateTraffic.h"

#include "device/DeviceLink.h"
#include "device/KestrelIds.h"
#include "device/UniqueFd.h"
#include "device/hidapi/HidapiBus.h"
#include "monitor/udev/UdevDeviceEvents.h"
#include "update/FirmwarePackage.h"
#include "update/FirmwareUpdater.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

constexpr std::uint16_t OLD_RELEASE = 0x0120;
// Another product of the same maker: the rule must leave its node alone.
constexpr std::uint16_t OTHER_PRODUCT = 0x00FF;
constexpr const char* UDEVADM = "/bin/udevadm";
// Set on every hidraw node by a rule of the guest's (scripts/vm/usb.sh) that
// runs after the project's: udev has handled the node.
constexpr const char* HANDLED_MARK = "KESTREL_E2E_HANDLED";

// The device controllers dummy_hcd made, in order of their names.
std::vector<std::string> Controllers()
{
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/sys/class/udc", error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

// The hidraw node of the HID device with that product ID and serial number,
// as the updater's bus lists it; empty while there is none.
HidInterfaceInfo NodeOf(IHidBus& bus, std::uint16_t productId, const std::string& serial)
{
    for (const HidInterfaceInfo& info : bus.Enumerate()) {
        if (info.vendorId == DEVICE_VID && info.productId == productId && info.serialNumber == serial) {
            return info;
        }
    }
    return {};
}

// What udev holds about a node once it has handled every event so far:
// `udevadm info`'s properties (TAGS, CURRENT_TAGS, the mark, ...).
std::map<std::string, std::string> UdevProperties(const std::string& node)
{
    test::CChildProcess settle(UDEVADM, {"settle", "--timeout=30"});
    EXPECT_EQ(settle.Finish(), 0) << "udevadm settle: " << settle.Err();
    test::CChildProcess info(UDEVADM, {"info", "--query=property", "--name=" + node});
    EXPECT_EQ(info.Finish(), 0) << "udevadm info " << node << ": " << info.Err();
    std::map<std::string, std::string> properties;
    std::istringstream lines(info.Out());
    for (std::string line; std::getline(lines, line);) {
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) {
            properties[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return properties;
}

std::string Describe(const std::map<std::string, std::string>& properties)
{
    std::string text;
    for (const auto& [name, value] : properties) {
        text.append(name).append(1, '=').append(value).append(1, '\n');
    }
    return text;
}

// udev writes tags as ":uaccess:seat:".
bool HasTag(const std::string& tags, const std::string& tag)
{
    return tags.find(':' + tag + ':') != std::string::npos;
}

// Moments stamped with the steady clock as something happened on another
// thread, for the test to wait for.
class CMoments {
public:
    void Stamp()
    {
        const auto now = std::chrono::steady_clock::now();
        {
            const std::scoped_lock lock(m_mutex);
            m_moments.push_back(now);
        }
        m_changed.notify_all();
    }
    // The `index`th moment (from 0), in microseconds of the steady clock,
    // once it has come.
    std::optional<std::int64_t> WaitFor(std::size_t index)
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_moments.size() > index; })) {
            return std::nullopt;
        }
        return std::chrono::duration_cast<std::chrono::microseconds>(m_moments[index].time_since_epoch())
            .count();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::chrono::steady_clock::time_point> m_moments;
};

// The kernel's uevents of hidraw nodes added, each stamped as it arrives:
// when the node appeared, before udevd has seen it.
class CHidrawNodesAdded {
public:
    CHidrawNodesAdded()
    {
        m_socket.Reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = 1;  // the kernel's own events
        m_stop.Reset(::eventfd(0, EFD_CLOEXEC));
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket interface's own cast
        const auto* generic = reinterpret_cast<const sockaddr*>(&address);
        if (!m_socket.IsValid() || !m_stop.IsValid() ||
            ::bind(m_socket.Get(), generic, sizeof address) != 0) {
            m_socket.Reset();
            return;
        }
        m_thread = std::thread([this] { Listen(); });
    }
    ~CHidrawNodesAdded()
    {
        if (m_thread.joinable()) {
            const std::uint64_t one = 1;
            EXPECT_EQ(::write(m_stop.Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
            m_thread.join();
        }
    }
    CHidrawNodesAdded(const CHidrawNodesAdded&) = delete;
    CHidrawNodesAdded& operator=(const CHidrawNodesAdded&) = delete;

    bool IsListening() const { return m_socket.IsValid(); }
    CMoments& Added() { return m_added; }

private:
    void Listen()
    {
        std::array<pollfd, 2> fds{{{m_socket.Get(), POLLIN, 0}, {m_stop.Get(), POLLIN, 0}}};
        std::array<char, 8192> buffer{};
        while (::poll(fds.data(), fds.size(), -1) >= 0 && fds[1].revents == 0) {
            const ssize_t size = ::recv(m_socket.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (size <= 0) {
                continue;
            }
            // "add@/devices/...", then KEY=VALUE words, each ending in a zero.
            bool add = false;
            bool hidraw = false;
            for (std::string_view rest(buffer.data(), static_cast<std::size_t>(size)); !rest.empty();) {
                const std::string_view word = rest.substr(0, rest.find('\0'));
                rest.remove_prefix(std::min(rest.size(), word.size() + 1));
                add = add || word == "ACTION=add";
                hidraw = hidraw || word == "SUBSYSTEM=hidraw";
            }
            if (add && hidraw) {
                m_added.Stamp();
            }
        }
    }

    CUniqueFd m_socket;
    CUniqueFd m_stop;
    CMoments m_added;
    std::thread m_thread;  // last: it ends before what it uses
};

// How the boards that watch's trace shows arriving were found: in the
// search on a device event; before it, by a search at its interval that
// came between the node's appearance and udevd's event; or late, after a
// search on an event had passed over the new board.
struct Arrivals {
    std::size_t onEvent = 0;
    std::size_t beforeEvent = 0;
    std::size_t late = 0;
};

Arrivals ArrivalsInTrace(const std::string& trace)
{
    Arrivals arrivals;
    bool inEventSearch = false;
    bool foundInThisSearch = false;
    bool arrivedSinceLoss = false;
    bool eventMissed = false;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("watcher: searching on a device event") != std::string::npos) {
            inEventSearch = true;
            foundInThisSearch = false;
        } else if (line.find("watcher: the search on the device event has ended") != std::string::npos) {
            inEventSearch = false;
            eventMissed = eventMissed || (!foundInThisSearch && !arrivedSinceLoss);
        } else if (line.find("watcher: board ") != std::string::npos &&
                   line.find(" arrived at ") != std::string::npos) {
            ++(inEventSearch ? arrivals.onEvent : eventMissed ? arrivals.late : arrivals.beforeEvent);
            foundInThisSearch = inEventSearch;
            arrivedSinceLoss = true;
        } else if (line.find("watcher: board ") != std::string::npos && line.ends_with(" lost")) {
            arrivedSinceLoss = false;
            eventMissed = false;
        }
    }
    return arrivals;
}

class UsbVm : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_controllers = Controllers();
        ASSERT_GE(m_controllers.size(), 2U) << "dummy_hcd should have made two device controllers";
        ASSERT_TRUE(m_bus.IsInitialised());
    }
    void TearDown() override
    {
        // A sanitizer report or a crash in a device's process fails the test too.
        for (const std::unique_ptr<CBridgeProcess>& bridge : m_bridges) {
            EXPECT_EQ(bridge->Stop(), 0) << "kestrel_usb_bridge ended badly";
        }
    }

    // A board on the `controller`th device controller, not plugged in yet.
    CBridgeProcess& Board(std::size_t controller, const std::string& serial,
                          std::uint16_t productId = DEVICE_PID)
    {
        std::vector<std::string> args{"--udc=" + m_controllers.at(controller), "--serial=" + serial};
        if (productId != DEVICE_PID) {
            args.push_back("--product=" + Hex("0x%04X", productId));
        }
        m_bridges.push_back(std::make_unique<CBridgeProcess>(g_strBridgeProgram, std::move(args)));
        CBridgeProcess& bridge = *m_bridges.back();
        EXPECT_TRUE(bridge.IsStarted()) << "cannot start " << g_strBridgeProgram;
        return bridge;
    }

    // Plugs the board in and waits for the host to give it a node.
    HidInterfaceInfo PlugAndWait(CBridgeProcess& bridge, const std::string& serial,
                                 std::uint16_t productId = DEVICE_PID)
    {
        EXPECT_TRUE(bridge.Plug());
        HidInterfaceInfo info;
        EXPECT_TRUE(WaitUntil([&] { return !(info = NodeOf(m_bus, productId, serial)).path.empty(); }))
            << "no hidraw node for " << serial << " after the host enumerated it";
        return info;
    }

    std::vector<std::string> m_controllers;
    std::vector<std::unique_ptr<CBridgeProcess>> m_bridges;
    CHidapiBus m_bus;
};

// The rule matches the USB device's idVendor and idProduct above the hidraw
// node: a Kestrel's node gets the uaccess tag, another product's node on the
// same kind of bus, which udev handled all the same, does not.
TEST_F(UsbVm, RuleTagsTheKestrelsNodeAndNotAnotherProducts)
{
    CBridgeProcess& kestrel = Board(0, "KE-USB-1");
    CBridgeProcess& other = Board(1, "OTHER-1", OTHER_PRODUCT);
    const HidInterfaceInfo kestrelNode = PlugAndWait(kestrel, "KE-USB-1");
    const HidInterfaceInfo otherNode = PlugAndWait(other, "OTHER-1", OTHER_PRODUCT);
    ASSERT_FALSE(kestrelNode.path.empty());
    ASSERT_FALSE(otherNode.path.empty());

    // Both are USB devices with a port, which a uhid device never has.
    EXPECT_FALSE(kestrelNode.port.empty());
    EXPECT_FALSE(otherNode.port.empty());
    EXPECT_NE(kestrelNode.port, otherNode.port);
    EXPECT_EQ(KestrelNodes(m_bus), std::vector<std::string>{kestrelNode.path});

    auto tagged = UdevProperties(kestrelNode.path);
    EXPECT_TRUE(HasTag(tagged["TAGS"], "uaccess")) << kestrelNode.path << " TAGS=" << tagged["TAGS"];
    EXPECT_TRUE(HasTag(tagged["CURRENT_TAGS"], "uaccess")) << "CURRENT_TAGS=" << tagged["CURRENT_TAGS"];
    EXPECT_EQ(tagged[HANDLED_MARK], "1") << Describe(tagged);

    auto untouched = UdevProperties(otherNode.path);
    EXPECT_EQ(untouched[HANDLED_MARK], "1") << "udev has not handled " << otherNode.path << ":\n"
                                            << Describe(untouched);
    EXPECT_FALSE(HasTag(untouched["TAGS"], "uaccess")) << otherNode.path << " TAGS=" << untouched["TAGS"];
}

// The whole update through the device link, hidapi, hidraw, usbhid and the
// USB transfers: every report reaches the device byte for byte (64 bytes,
// the report ID 0 dropped by usbhid), every answer comes back, and the flash
// holds the image.
TEST_F(UsbVm, UpdateThroughUsbhidWritesTheImage)
{
    const FirmwarePackage& package = EmbeddedFirmware();
    CBridgeProcess& bridge = Board(0, "KE-USB-1");
    ASSERT_TRUE(bridge.SetRelease(OLD_RELEASE));
    ASSERT_TRUE(bridge.SetReleaseAfterUpdate(package.release));
    ASSERT_FALSE(PlugAndWait(bridge, "KE-USB-1").path.empty());

    CDeviceLink link(m_bus);
    auto session = link.Acquire();
    ASSERT_TRUE(session.FindDevice().Found());
    ASSERT_TRUE(bridge.Clear());
    test::CRecordingObserver observer;
    CFirmwareUpdater updater(observer);
    const UpdateResult result = updater.UpdateFirmware(session, package, false);

    EXPECT_EQ(result.outcome, UpdateOutcome::Success);
    EXPECT_EQ(result.checksumTotal, test::TableSum(package));
    EXPECT_EQ(result.release, package.release);
    ExpectCompleteUpdateReachedTheDevice(bridge.Stats(), package);
}

// The command line updating the board it is given by serial number, read
// from the USB device's string descriptor. The board is unbound from its
// controller as the checksum request of the 41st block programmed arrives:
// the host sees a USB disconnect, the update ends in one result, with
// exactly the reports before the pull written.
TEST_F(UsbVm, DisconnectMidUpdateEndsInOneMessage)
{
    if (g_strCliProgram.empty()) {
        GTEST_SKIP() << "no --cli=PATH: the command line is not part of this run";
    }
    CBridgeProcess& bridge = Board(0, "KE-USB-1");
    ASSERT_TRUE(bridge.SetRelease(OLD_RELEASE));
    ASSERT_FALSE(PlugAndWait(bridge, "KE-USB-1").path.empty());
    const std::size_t pulledAt = test::BlockWrite(40, 10) + 1;
    ASSERT_TRUE(bridge.Clear());
    ASSERT_TRUE(bridge.UnplugAt(pulledAt));

    const CliRun update = RunCli({"update", "--serial", "KE-USB-1", "--json"});
    ASSERT_EQ(update.objects.size(), 1U) << update.out << update.err;
    const nlohmann::json& result = update.objects.front();
    EXPECT_EQ(result["outcome"], "checksum_read_error") << result;
    EXPECT_EQ(result["message"], "Device Checksum Read error!");
    EXPECT_EQ(result["exitCode"], 14);
    EXPECT_EQ(update.status, 14) << update.err;
    EXPECT_FALSE(result.value("failure", "").empty()) << "the system's words are missing";

    auto stats = bridge.Stats();
    EXPECT_EQ(stats["outputs"], pulledAt);
    EXPECT_EQ(stats["writes"], pulledAt - 1);
    EXPECT_EQ(stats["written_digest"], ExpectedDigest(pulledAt - 1));
    EXPECT_EQ(stats["flash_is_image"], 0U);
    // The host let the device go.
    EXPECT_TRUE(WaitUntil([&] { return KestrelNodes(m_bus).empty(); }));
}

// Two Kestrels on two controllers (two USB buses) updated at once by
// `update --all`: two results, each at its own port, both flashes the image.
TEST_F(UsbVm, TwoKestrelsUpdatedAtOnce)
{
    if (g_strCliProgram.empty()) {
        GTEST_SKIP() << "no --cli=PATH: the command line is not part of this run";
    }
    const std::vector<std::string> serials{"KE-USB-1", "KE-USB-2"};
    std::vector<HidInterfaceInfo> nodes;
    for (std::size_t i = 0; i < serials.size(); ++i) {
        CBridgeProcess& bridge = Board(i, serials[i]);
        ASSERT_TRUE(bridge.SetRelease(OLD_RELEASE));
        ASSERT_TRUE(bridge.SetReleaseAfterUpdate(EmbeddedFirmware().release));
        nodes.push_back(PlugAndWait(bridge, serials[i]));
        ASSERT_FALSE(nodes.back().path.empty());
        ASSERT_TRUE(bridge.Clear());
    }

    const CliRun update = RunCli({"update", "--all", "--json"});
    EXPECT_EQ(update.status, 0) << update.out << update.err;
    ASSERT_EQ(update.objects.size(), 2U) << update.out;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(serials[i] + " at " + nodes[i].path);
        const nlohmann::json result = update.About(nodes[i].path);
        ExpectSuccess(result);
        EXPECT_EQ(result.value("serialNumber", ""), serials[i]);
        EXPECT_EQ(result.value("port", ""), nodes[i].port);
        ExpectCompleteUpdateReachedTheDevice(m_bridges[i]->Stats());
    }
    EXPECT_NE(nodes[0].port, nodes[1].port);
}

// watch with udevd running: each board plugged in after its start is found
// by the search its udev event started (its trace shows it), unless a
// search at its interval came first, between the node's appearance and
// udevd's event; never later. Each board is pulled as the update's first
// report (its second read-version) arrives, which ends its run quickly; the
// time from the kernel's uevent of its hidraw node to that report is the
// figure printed.
TEST_F(UsbVm, WatchTakesEachBoardAtItsUdevEvent)
{
    if (g_strCliProgram.empty()) {
        GTEST_SKIP() << "no --cli=PATH: the command line is not part of this run";
    }
    constexpr std::size_t PLUGS = 5;
    CHidrawNodesAdded nodes;
    ASSERT_TRUE(nodes.IsListening()) << "no socket for the kernel's uevents";
    // udevd's events, as watch's own monitor hears them: the share of the
    // time that is udevd's.
    CMoments udevEvents;
    CUdevDeviceEvents udev;
    ASSERT_TRUE(udev.Start([&](const std::string&) { udevEvents.Stamp(); })) << udev.Source();
    CBridgeProcess& bridge = Board(0, "KE-USB-1");
    ASSERT_TRUE(bridge.SetRelease(OLD_RELEASE));
    test::CChildProcess watch(g_strCliProgram, {"watch", "--json", "--verbose", "--history", GUEST_HISTORY});
    ASSERT_TRUE(watch.ReadUntilOut(
        [&](const std::string&) {
            return watch.Err().find("watcher: device events from") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << watch.Err();
    EXPECT_NE(watch.Err().find("device events from the udev monitor (hidraw)"), std::string::npos)
        << watch.Err();

    std::vector<double> latenciesMs;
    std::vector<double> udevdMs;  // the uevent to udevd's event
    for (std::size_t plug = 0; plug < PLUGS; ++plug) {
        SCOPED_TRACE("plug " + std::to_string(plug + 1));
        ASSERT_TRUE(bridge.Clear());
        ASSERT_TRUE(bridge.UnplugAtReadVersion(2));
        ASSERT_TRUE(bridge.Plug());
        // One result line per board: this one's, a failure, as it was pulled.
        ASSERT_TRUE(watch.ReadUntilOut(
            [&](const std::string& out) {
                return static_cast<std::size_t>(std::ranges::count(out, '\n')) > plug;
            },
            std::chrono::seconds(60)))
            << watch.Err();
        const std::optional<std::int64_t> addedUs = nodes.Added().WaitFor(plug);
        ASSERT_TRUE(addedUs) << "no uevent of its hidraw node";
        const std::optional<std::int64_t> udevUs = udevEvents.WaitFor(plug);
        ASSERT_TRUE(udevUs) << "no udev event of its hidraw node";
        // The identification's read-version, keep-alives perhaps, then the
        // update's own read-version, the last.
        const std::vector<BridgeArrival> arrivals = bridge.Arrivals();
        ASSERT_GE(arrivals.size(), 2U);
        EXPECT_EQ(arrivals.front().command, static_cast<unsigned>(CMD_READ_VERSION));
        EXPECT_EQ(arrivals.back().command, static_cast<unsigned>(CMD_READ_VERSION));
        latenciesMs.push_back(static_cast<double>(arrivals.back().atUs - *addedUs) / 1000.0);
        udevdMs.push_back(static_cast<double>(*udevUs - *addedUs) / 1000.0);
    }
    watch.Signal(SIGINT);
    EXPECT_EQ(watch.Finish(), 130) << watch.Err();

    const Arrivals found = ArrivalsInTrace(watch.Err());
    EXPECT_EQ(found.onEvent + found.beforeEvent, PLUGS) << watch.Err();
    EXPECT_EQ(found.late, 0U) << watch.Err();
    // A search at its interval wins that race at a tenth of the plugs at
    // most: the events' own searches take the others.
    EXPECT_GE(found.onEvent, 1U) << watch.Err();
    const auto each = [](const std::vector<double>& values) {
        std::string text;
        for (const double value : values) {
            text += ' ' + std::to_string(std::lround(value));
        }
        return text;
    };
    std::cout << "watch on udev events through USB, hidraw node's uevent to the update's first report: "
              << test::LatencyFigures(latenciesMs).Describe("plugs") << " (each, ms:" << each(latenciesMs)
              << "); of which udevd, uevent to its event: " << test::LatencyFigures(udevdMs).Describe("plugs")
              << " (each, ms:" << each(udevdMs) << ")\n";
}

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv)
{
    return kestrel::RunGuestTests(argc, argv, "kestrel_usb_bridge");
}
