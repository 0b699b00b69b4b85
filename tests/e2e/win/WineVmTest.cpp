// Runs under wine inside the test virtual machine (scripts/vm/run-e2e.sh
// --wine): the virtual Kestrel sits behind /dev/uhid in a Linux process
// (kestrel_uhid_bridge), and this side reaches it the way the Windows
// updater does, through SetupAPI, hid.dll and wine's HID stack over hidraw,
// with the real CWinHidBus, the device link and the update runner.

#include "BridgeChannel.h"
#include "E2eChecks.h"

#include "RecordingObserver.h"
#include "UpdateTraffic.h"

#include "device/DeviceLink.h"
#include "device/KestrelIds.h"
#include "device/win32/WinHidBus.h"
#include "update/FirmwarePackage.h"
#include "update/UpdateRun.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<CBridgeChannel> g_pBridge;

// Wine's HID stack comes up ~15 s after wine starts under software emulation
// and passes a new hidraw node on to SetupAPI a few seconds after the kernel
// made it. Nothing tells a program when a device arrives short of a window's
// device notification, so look again until the deadline (WaitUntil).
constexpr std::chrono::milliseconds FIRST_APPEAR_TIMEOUT{90000};
constexpr std::chrono::milliseconds WINE_APPEAR_TIMEOUT{30000};

double Seconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

class WineVm : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(g_pBridge, nullptr);
        ASSERT_TRUE(g_pBridge->IsOpen());
        ASSERT_EQ(g_pBridge->Request("clear"), "cleared");
    }
    void TearDown() override
    {
        // Whatever the test left, the next one starts with no Kestrel on
        // the bus ("error not plugged" when it is already gone).
        g_pBridge->Unplug();
        EXPECT_TRUE(
            WaitUntil([this] { return m_link.Acquire().FindDevice().status == Discovery::Status::NotFound; },
                      WINE_APPEAR_TIMEOUT));
    }

    // Plugs the device in and holds it on the link. The first arrival after
    // wine's start waits for its HID stack.
    void PlugAndFind(CDeviceLink::CSession& session)
    {
        static bool bStackUp = false;
        ASSERT_TRUE(g_pBridge->Plug());
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(WaitUntil([&] { return session.FindDevice().Found(); },
                              bStackUp ? WINE_APPEAR_TIMEOUT : FIRST_APPEAR_TIMEOUT))
            << "no Kestrel among SetupAPI's HID interfaces";
        std::cout << "Kestrel found through SetupAPI " << Seconds(std::chrono::steady_clock::now() - start)
                  << " s after the plug" << (bStackUp ? "" : " (wine's HID stack starting)") << "\n";
        bStackUp = true;
    }

    CWinHidBus m_bus;
    CDeviceLink m_link{m_bus};
};

TEST_F(WineVm, FindsAndIdentifiesTheKestrelAndSeesItLeave)
{
    constexpr std::uint16_t release = 0x012F;
    ASSERT_TRUE(g_pBridge->SetRelease(release));
    auto session = m_link.Acquire();
    PlugAndFind(session);
    EXPECT_FALSE(session.FindDevice().path.empty());

    const std::optional<DeviceIdentity> identity = IdentifyDevice(session);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->productCode, DEVICE_PRODUCT_CODE);
    EXPECT_EQ(identity->release, release);
    // Exactly one 65-byte output report reached the device, report ID 0
    // first, as an output report; the answer came back.
    auto stats = g_pBridge->Stats();
    EXPECT_EQ(stats["outputs"], 1U);
    EXPECT_EQ(stats["inputs"], 1U);
    ExpectWholeReports(stats);
    EXPECT_EQ(stats["protocol_errors"], 0U);

    ASSERT_TRUE(g_pBridge->Unplug());
    EXPECT_TRUE(WaitUntil([&] { return session.FindDevice().status == Discovery::Status::NotFound; },
                          WINE_APPEAR_TIMEOUT));
    EXPECT_FALSE(session.IsDeviceHeld());
}

// The whole update as the window runs it: every report reaches the device
// byte for byte, every answer comes back, the device ends up holding the
// image, and the one result is the box "OK".
TEST_F(WineVm, CompleteUpdateEndsInOkWithTheImageInFlash)
{
    const FirmwarePackage& package = EmbeddedFirmware();
    ASSERT_TRUE(g_pBridge->SetRelease(0x0120));
    ASSERT_TRUE(g_pBridge->SetReleaseAfterUpdate(package.release));
    {
        auto session = m_link.Acquire();
        PlugAndFind(session);
    }
    ASSERT_EQ(g_pBridge->Request("clear"), "cleared");

    test::CRecordingObserver observer;
    const auto start = std::chrono::steady_clock::now();
    const UpdateResult result = RunUpdate(m_link, package, {}, observer);
    std::cout << "complete update through wine's HID stack: "
              << Seconds(std::chrono::steady_clock::now() - start) << " s\n";

    EXPECT_EQ(result.outcome, UpdateOutcome::Success);
    EXPECT_TRUE(OutcomeText(result).starts_with("Update and Verify OK!\n")) << OutcomeText(result);
    EXPECT_EQ(result.checksumTotal, test::TableSum(package));
    EXPECT_EQ(result.release, package.release);
    const auto recorded = observer.Recorded();
    EXPECT_EQ(recorded.started, 1U);
    EXPECT_EQ(recorded.results.size(), 1U);
    EXPECT_EQ(recorded.done, PROGRESS_STEPS);

    ExpectCompleteUpdateReachedTheDevice(g_pBridge->Stats(), package);
}

// The cable pulled mid-update: the run ends in its one error message, within
// the link's bounds rather than hanging on the vanished handle.
TEST_F(WineVm, UnplugMidUpdateEndsInTheEraseErrorWithinTheBound)
{
    constexpr unsigned unplugAtStep = 40;
    const FirmwarePackage& package = EmbeddedFirmware();
    ASSERT_TRUE(g_pBridge->SetRelease(0x0120));
    {
        auto session = m_link.Acquire();
        PlugAndFind(session);
    }
    ASSERT_EQ(g_pBridge->Request("clear"), "cleared");

    CUnpluggingObserver<CBridgeChannel> observer(*g_pBridge, unplugAtStep);
    const UpdateResult result = RunUpdate(m_link, package, {}, observer);
    ASSERT_TRUE(observer.IsUnplugged());
    const auto afterUnplug = std::chrono::steady_clock::now() - observer.UnpluggedAt();
    std::cout << "unplugged at step " << unplugAtStep << ": \"" << OutcomeText(result) << "\" after "
              << Seconds(afterUnplug) << " s; the system said: " << result.failure.operation << ": "
              << result.failure.text << "\n";

    // The erase of the next block is the first report after the pull: its
    // write fails, or its answer never comes within the read bound.
    EXPECT_EQ(result.outcome, UpdateOutcome::EraseError);
    EXPECT_EQ(OutcomeText(result), "Device Rom Erase error!");
    EXPECT_FALSE(result.failure.text.empty());
    EXPECT_LT(afterUnplug, READ_TIMEOUT + CANCEL_TIMEOUT + 2s);
    const auto recorded = observer.Recorded();
    EXPECT_EQ(recorded.started, 1U);
    ASSERT_EQ(recorded.results.size(), 1U);
    EXPECT_EQ(recorded.results[0].outcome, UpdateOutcome::EraseError);
    EXPECT_EQ(recorded.done, unplugAtStep);
    // Every report up to the pull arrived, and none after it.
    auto stats = g_pBridge->Stats();
    EXPECT_EQ(stats["writes"], test::BlockWrite(unplugAtStep, 0));
    EXPECT_EQ(stats["protocol_errors"], 0U);
}

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::string toBridge;
    std::string fromBridge;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.starts_with("--bridge-in=")) {
            toBridge = argument.substr(12);
        } else if (argument.starts_with("--bridge-out=")) {
            fromBridge = argument.substr(13);
        }
    }
    if (toBridge.empty() || fromBridge.empty()) {
        std::cerr << "usage: " << argv[0]
                  << " --bridge-in=PIPE --bridge-out=PIPE (kestrel_uhid_bridge's input and output) [gtest "
                     "options]\n";
        return 2;
    }
    kestrel::g_pBridge = std::make_unique<kestrel::CBridgeChannel>(toBridge, fromBridge);
    const int status = RUN_ALL_TESTS();
    // The bridge destroys its device and exits; the guest checks its status.
    if (!kestrel::g_pBridge->Quit()) {
        std::cerr << "kestrel_uhid_bridge did not exit on quit\n";
        return 1;
    }
    return status;
}
