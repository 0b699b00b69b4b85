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
#include "RecordingObserver.h"
#include "UpdateTraffic.h"

#include "device/DeviceLink.h"
#include "device/KestrelIds.h"
#include "device/hidapi/HidapiBus.h"
#include "update/FirmwarePackage.h"
#include "update/FirmwareUpdater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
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

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv)
{
    return kestrel::RunGuestTests(argc, argv, "kestrel_usb_bridge");
}
