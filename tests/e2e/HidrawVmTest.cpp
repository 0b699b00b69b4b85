// Runs inside the test virtual machine (scripts/vm/run-e2e.sh) as root, with
// the kernel's hid, hid-generic and uhid modules loaded: the virtual Kestrel
// sits behind /dev/uhid in a second process (kestrel_uhid_bridge), and this
// side reaches it as /dev/hidrawN the way the updater does, through hidapi's
// hidraw backend and the device link.

#include "BridgeProcess.h"
#include "E2eChecks.h"
#include "GuestPrograms.h"
#include "HidrawNodes.h"

#include "RecordingObserver.h"
#include "UpdateTraffic.h"

#include "device/DeviceLink.h"
#include "device/KestrelIds.h"
#include "device/Release.h"
#include "device/hidapi/HidapiBus.h"
#include "frontend/DeviceMonitor.h"
#include "frontend/MonitorFixture.h"
#include "frontend/WindowTexts.h"
#include "update/FirmwarePackage.h"
#include "update/FirmwareUpdater.h"
#include "update/UpdateRun.h"

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

constexpr const char* FIRST_SERIAL = "KE-E2E-0001";

bool KestrelEnumerated(CHidapiBus& bus)
{
    return !KestrelNodes(bus).empty();
}

class HidrawVm : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_bridge.IsStarted()) << "cannot start " << g_strBridgeProgram;
        ASSERT_TRUE(m_bus.IsInitialised());
    }
    void TearDown() override
    {
        // A sanitizer report or a crash in the device's process fails the test too.
        EXPECT_EQ(m_bridge.Stop(), 0) << "kestrel_uhid_bridge ended badly";
    }

    // Plugs the device in and holds it on the link.
    void PlugAndFind(CDeviceLink::CSession& session)
    {
        ASSERT_TRUE(m_bridge.Plug());
        ASSERT_TRUE(WaitUntil([&] { return session.FindDevice().Found(); }))
            << "no Kestrel among the hidraw nodes";
    }

    CBridgeProcess m_bridge{g_strBridgeProgram, {std::string("--serial=") + FIRST_SERIAL}};
    CHidapiBus m_bus;
    CDeviceLink m_link{m_bus};
};

TEST_F(HidrawVm, DiscoveryFollowsPlugAndUnplug)
{
    auto session = m_link.Acquire();
    EXPECT_EQ(session.FindDevice().status, Discovery::Status::NotFound);
    EXPECT_FALSE(KestrelEnumerated(m_bus));

    PlugAndFind(session);
    EXPECT_TRUE(session.IsDeviceHeld());

    ASSERT_TRUE(m_bridge.Unplug());
    EXPECT_TRUE(WaitUntil([&] { return !KestrelEnumerated(m_bus); }));
    EXPECT_EQ(session.FindDevice().status, Discovery::Status::NotFound);
    EXPECT_FALSE(session.IsDeviceHeld());
}

TEST_F(HidrawVm, ReadVersionIdentifiesTheKestrel)
{
    constexpr std::uint16_t release = 0x012F;
    ASSERT_TRUE(m_bridge.SetRelease(release));
    auto session = m_link.Acquire();
    PlugAndFind(session);

    ASSERT_TRUE(session.Send(CMD_READ_VERSION));
    ASSERT_TRUE(session.Receive());
    EXPECT_EQ(DecodeProductCode(session.InReport()), DEVICE_PRODUCT_CODE);
    EXPECT_EQ(DecodeRelease(session.InReport()), release);
    // The device echoes the frame: the 64-byte payload landed at bytes 1-64.
    const Report& answer = session.InReport();
    EXPECT_EQ(answer[OFFSET_REPORT_ID], 0);
    EXPECT_TRUE(std::equal(answer.begin() + OFFSET_FRAME, answer.begin() + OFFSET_FIELD,
                           session.OutReport().begin() + OFFSET_FRAME));

    // The 65-byte write reached the device whole, report ID 0 first.
    auto stats = m_bridge.Stats();
    EXPECT_EQ(stats["outputs"], 1U);
    EXPECT_EQ(stats["inputs"], 1U);
    ExpectWholeReports(stats);
}

// What the link relies on: hidraw hands over an unnumbered input report as
// its 64 bytes, without a report ID byte.
TEST_F(HidrawVm, UnnumberedInputReportReadsAs64Bytes)
{
    ASSERT_TRUE(m_bridge.Plug());
    std::string path;
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<std::string> nodes = KestrelNodes(m_bus);
        path = nodes.empty() ? std::string() : nodes.front();
        return !nodes.empty();
    }));
    const std::unique_ptr<hid_device, decltype(&hid_close)> device(hid_open_path(path.c_str()), &hid_close);
    ASSERT_NE(device, nullptr);

    Report request{};
    PutFrame(request, CMD_READ_VERSION);
    EXPECT_EQ(hid_write(device.get(), request.data(), request.size()), static_cast<int>(REPORT_SIZE));
    std::array<std::uint8_t, 2 * REPORT_SIZE> buffer{};
    const int read =
        hid_read_timeout(device.get(), buffer.data(), buffer.size(), static_cast<int>(READ_TIMEOUT.count()));
    EXPECT_EQ(read, static_cast<int>(PACKET_SIZE));
    EXPECT_EQ(buffer[0], FRAME_SYNC_1);
    std::cout << "hid_write of " << REPORT_SIZE << " bytes (report ID 0 first), hid_read gave " << read
              << " bytes\n";
}

class BlockRoundTrip : public HidrawVm, public ::testing::WithParamInterface<unsigned> {};

TEST_P(BlockRoundTrip, EraseLoadWriteAndChecksumByHand)
{
    const unsigned block = GetParam();
    const FirmwarePackage& package = EmbeddedFirmware();
    auto session = m_link.Acquire();
    PlugAndFind(session);

    ASSERT_TRUE(session.Send(CMD_ERASE, BlockAddress(block), static_cast<std::uint8_t>(block)));
    EXPECT_TRUE(session.Receive());
    for (unsigned packet = 0; packet < PACKETS_PER_BLOCK; ++packet) {
        ASSERT_TRUE(session.SendDataPacket(package.Packet(block, packet)));
    }
    ASSERT_TRUE(session.Send(CMD_WRITE));
    EXPECT_TRUE(session.Receive());
    ASSERT_TRUE(session.Send(CMD_READ_CHECKSUM, BlockAddress(block), CHECKSUM_REQUEST_FLAG));
    ASSERT_TRUE(session.Receive());
    EXPECT_EQ(DecodeChecksum(session.InReport()), package.ExpectedChecksum(block));

    auto stats = m_bridge.Stats();
    EXPECT_EQ(stats["writes"], 1U + PACKETS_PER_BLOCK + 1U + 1U);
    EXPECT_EQ(stats["inputs"], 3U);
    EXPECT_EQ(stats["protocol_errors"], 0U);
    EXPECT_EQ(stats["output_bad_size"], 0U);
}

// The first block, the deferred one and the last.
INSTANTIATE_TEST_SUITE_P(Blocks, BlockRoundTrip, ::testing::Values(0U, DEFERRED_BLOCK, BLOCK_COUNT - 1));

TEST_F(HidrawVm, KeepAliveAndFinishGetNoAnswer)
{
    CDeviceLink quickLink(m_bus, 300ms);
    auto session = quickLink.Acquire();
    PlugAndFind(session);

    ASSERT_TRUE(session.Send(CMD_KEEP_ALIVE));
    EXPECT_FALSE(session.Receive());
    ASSERT_TRUE(session.Send(CMD_FINISH));
    EXPECT_FALSE(session.Receive());

    auto stats = m_bridge.Stats();
    EXPECT_EQ(stats["keep_alives"], 1U);
    EXPECT_EQ(stats["finishes"], 1U);
    EXPECT_EQ(stats["inputs"], 0U);
}

// A pulled cable: the held handle's writes fail, and a read fails without
// waiting out its bound.
TEST_F(HidrawVm, HeldHandleFailsOnceUnplugged)
{
    auto session = m_link.Acquire();
    PlugAndFind(session);
    ASSERT_TRUE(session.Send(CMD_KEEP_ALIVE));

    ASSERT_TRUE(m_bridge.Unplug());
    EXPECT_FALSE(session.Send(CMD_KEEP_ALIVE));
    // The system's reason, for the trace and the command line.
    EXPECT_EQ(session.LastFailure().operation, "write");
    EXPECT_FALSE(session.LastFailure().text.empty());
    EXPECT_FALSE(session.LastFailure().permissionDenied);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.Receive());
    EXPECT_LT(std::chrono::steady_clock::now() - start, READ_TIMEOUT);
    EXPECT_EQ(m_bridge.Stats()["keep_alives"], 1U);
}

// A board swapped for another at the same port, as an operator does on the
// production line: the new one comes with its own serial number and, as long
// as nothing holds the old node open, the kernel gives it the old board's
// /dev/hidrawN (the lowest number free). A handle still open on the old node
// keeps its number taken until it is closed: the new board gets another.
struct BoardSwapCase {
    std::chrono::milliseconds delay;
    bool oldNodeHeld;
};

class BoardSwap : public HidrawVm, public ::testing::WithParamInterface<BoardSwapCase> {};

TEST_P(BoardSwap, NewSerialNumberAndTheOldNodeUnlessItIsHeld)
{
    const auto [delay, oldNodeHeld] = GetParam();
    const std::string newSerial = "KE-E2E-0002";
    ASSERT_TRUE(m_bridge.Plug());
    std::string oldNode;
    ASSERT_TRUE(WaitUntil([&] { return !(oldNode = KestrelNodeOf(m_bus, FIRST_SERIAL)).empty(); }))
        << "no hidraw node with serial number " << FIRST_SERIAL;
    std::unique_ptr<hid_device, decltype(&hid_close)> held(
        oldNodeHeld ? hid_open_path(oldNode.c_str()) : nullptr, &hid_close);
    ASSERT_EQ(held != nullptr, oldNodeHeld);

    ASSERT_TRUE(m_bridge.Swap(delay, newSerial));
    std::string newNode;
    ASSERT_TRUE(WaitUntil([&] { return !(newNode = KestrelNodeOf(m_bus, newSerial)).empty(); }))
        << "the new board never appeared";
    EXPECT_EQ(KestrelNodeOf(m_bus, FIRST_SERIAL), "") << "the pulled board is still listed";
    EXPECT_EQ(KestrelNodes(m_bus).size(), 1U);
    if (oldNodeHeld) {
        EXPECT_NE(newNode, oldNode) << "a node held open was given to the new board";
    } else {
        EXPECT_EQ(newNode, oldNode) << "the kernel did not give the new board the free node";
    }
    std::cout << "swap after " << delay.count() << " ms" << (oldNodeHeld ? ", old node held" : "") << ": "
              << FIRST_SERIAL << " at " << oldNode << ", " << newSerial << " at " << newNode << "\n";

    // The new board is a new one: erased, and it answers.
    const std::vector<std::pair<std::string, std::string>> expected{{FIRST_SERIAL, "blank"},
                                                                    {newSerial, "blank"}};
    EXPECT_EQ(m_bridge.Boards(), expected);
    auto session = m_link.Acquire();
    ASSERT_TRUE(session.OpenDevice(newNode).Found());
    const std::optional<DeviceIdentity> identity = IdentifyDevice(session);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->productCode, DEVICE_PRODUCT_CODE);
}

INSTANTIATE_TEST_SUITE_P(Delays, BoardSwap,
                         ::testing::Values(BoardSwapCase{0ms, false}, BoardSwapCase{10ms, false},
                                           BoardSwapCase{100ms, false}, BoardSwapCase{10ms, true}));

// The monitor with the updater's own timings, over hidraw: it finds and
// identifies the device when it is plugged in, keeps it alive, notices when
// it is pulled, and finds it again.
TEST_F(HidrawVm, MonitorNoticesArrivalAndLoss)
{
    constexpr std::uint16_t release = 0x0120;
    ASSERT_TRUE(m_bridge.SetRelease(release));
    CProbe probe;
    CDeviceMonitor monitor(m_link, probe);
    monitor.Start();
    const auto arrived = [](const ViewState& s) { return s.device == DEVICE_NAME_TEXT && s.bUpdateEnabled; };
    const auto lost = [](const ViewState& s) {
        return s.device.empty() && s.deviceVersion.empty() && !s.bUpdateEnabled && s.progress == 0;
    };

    for (int plug = 1; plug <= 2; ++plug) {
        SCOPED_TRACE(plug);
        ASSERT_TRUE(m_bridge.Plug());
        ASSERT_TRUE(probe.WaitUntil(arrived));
        EXPECT_EQ(probe.State().deviceVersion, FormatVersionText(release));
        EXPECT_EQ(probe.State().timesEnabled, plug);
        const std::optional<DeviceIdentity> known = m_link.Acquire().KnownIdentity();
        ASSERT_TRUE(known.has_value());
        EXPECT_EQ(known->productCode, DEVICE_PRODUCT_CODE);
        EXPECT_TRUE(WaitUntil([&] { return m_bridge.Stats()["keep_alives"] >= 2; }));

        ASSERT_TRUE(m_bridge.Unplug());
        EXPECT_TRUE(probe.WaitUntil(lost));
    }
    monitor.Stop();
    EXPECT_FALSE(monitor.IsRunning());
    EXPECT_EQ(m_bridge.Stats()["protocol_errors"], 0U);
}

// The whole update through hidapi, hidraw and uhid: every report reaches the
// device byte for byte as a fresh link builds it, every answer comes back,
// and the device ends up holding the image.
TEST_F(HidrawVm, CompleteUpdateWritesTheImage)
{
    const FirmwarePackage& package = EmbeddedFirmware();
    ASSERT_TRUE(m_bridge.SetRelease(0x0120));
    ASSERT_TRUE(m_bridge.SetReleaseAfterUpdate(package.release));
    auto session = m_link.Acquire();
    PlugAndFind(session);

    test::CRecordingObserver observer;
    CFirmwareUpdater updater(observer);
    const UpdateResult result = updater.UpdateFirmware(session, package, false);

    EXPECT_EQ(result.outcome, UpdateOutcome::Success);
    EXPECT_EQ(result.checksumTotal, test::TableSum(package));
    EXPECT_EQ(result.release, package.release);
    const auto recorded = observer.Recorded();
    EXPECT_EQ(recorded.progressCalls, PROGRESS_STEPS + 1);  // the start, then every step
    EXPECT_EQ(recorded.done, PROGRESS_STEPS);
    EXPECT_EQ(recorded.deviceRelease, package.release);

    ExpectCompleteUpdateReachedTheDevice(m_bridge.Stats(), package);
}

// The cable pulled in the middle of an update started the way the window
// starts it, on the runner with the monitor running: the update ends at once
// in its one result, the monitor then shows the loss, and finds the device again when
// it comes back.
TEST_F(HidrawVm, UnplugMidUpdateEndsInOneMessageAndTheMonitorSeesTheLoss)
{
    constexpr unsigned unplugAtStep = 40;
    const FirmwarePackage& package = EmbeddedFirmware();
    ASSERT_TRUE(m_bridge.SetRelease(0x0120));
    CProbe probe;
    CDeviceMonitor monitor(m_link, probe);
    monitor.Start();
    ASSERT_TRUE(m_bridge.Plug());
    ASSERT_TRUE(probe.WaitUntil([](const ViewState& s) { return s.bUpdateEnabled; }));
    ASSERT_TRUE(m_bridge.Clear());

    CUnpluggingObserver<CBridgeProcess> observer(m_bridge, unplugAtStep);
    const UpdateResult result = RunUpdate(m_link, package, {}, observer, {&monitor});
    ASSERT_TRUE(observer.IsUnplugged());

    // The erase of the next block is the first write after the pull.
    EXPECT_EQ(result.outcome, UpdateOutcome::EraseError);
    EXPECT_FALSE(result.failure.text.empty());
    const auto recorded = observer.Recorded();
    EXPECT_EQ(recorded.started, 1U);
    ASSERT_EQ(recorded.results.size(), 1U);
    EXPECT_EQ(recorded.results[0].outcome, UpdateOutcome::EraseError);
    EXPECT_EQ(recorded.done, unplugAtStep);
    auto stats = m_bridge.Stats();
    EXPECT_EQ(stats["writes"] - stats["keep_alives"], test::BlockWrite(unplugAtStep, 0));
    EXPECT_EQ(stats["flash_is_image"], 0U);

    EXPECT_TRUE(probe.WaitUntil([](const ViewState& s) { return s.device.empty() && !s.bUpdateEnabled; }));
    ASSERT_TRUE(m_bridge.Plug());
    EXPECT_TRUE(probe.WaitUntil([](const ViewState& s) { return s.bUpdateEnabled && s.timesEnabled == 2; }));
    monitor.Stop();
}

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv)
{
    return kestrel::RunGuestTests(argc, argv, "kestrel_uhid_bridge");
}
