#include "device/DeviceLink.h"
#include "device/virtual/VirtualHidBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

struct Bus {
    CVirtualHidBus bus;
    std::shared_ptr<CVirtualKestrel> Add(const std::string& path, std::uint16_t vid = DEVICE_VID,
                                         std::uint16_t pid = DEVICE_PID)
    {
        auto device = std::make_shared<CVirtualKestrel>();
        bus.Add(path, device, vid, pid);
        return device;
    }
};

TEST(FindDevice, EmptyBusFindsNothingAndHoldsNothing)
{
    Bus b;
    CDeviceLink link(b.bus);
    auto session = link.Acquire();
    EXPECT_FALSE(session.FindDevice());
    EXPECT_FALSE(session.IsDeviceHeld());
    EXPECT_FALSE(session.Send(CMD_KEEP_ALIVE));
    EXPECT_FALSE(session.Receive());
}

TEST(FindDevice, FirstMatchingInterfaceWinsAndTheSecondIsNeverOpened)
{
    Bus b;
    auto first = b.Add("/dev/hidraw0");
    auto second = b.Add("/dev/hidraw1");
    CDeviceLink link(b.bus);
    auto session = link.Acquire();
    ASSERT_TRUE(session.FindDevice());
    EXPECT_EQ(b.bus.OpenCount("/dev/hidraw0"), 1U);
    EXPECT_EQ(b.bus.OpenCount("/dev/hidraw1"), 0U);
    ASSERT_TRUE(session.Send(CMD_KEEP_ALIVE));
    EXPECT_EQ(first->KeepAlives(), 1U);
    EXPECT_EQ(second->WriteAttempts(), 0U);
}

TEST(FindDevice, OtherDevicesAreNeitherTakenNorLeftOpen)
{
    Bus b;
    b.Add("/dev/hidraw0", DEVICE_VID, 0x0002);  // same maker, other product
    b.Add("/dev/hidraw1", 0x046D, DEVICE_PID);  // other maker
    CDeviceLink link(b.bus);
    auto session = link.Acquire();
    EXPECT_FALSE(session.FindDevice());
    EXPECT_FALSE(session.IsDeviceHeld());
    EXPECT_EQ(b.bus.OpenHandles(), 0U);

    auto kestrel = b.Add("/dev/hidraw2");
    ASSERT_TRUE(session.FindDevice());
    EXPECT_EQ(b.bus.OpenHandles(), 1U);
    EXPECT_TRUE(session.Send(CMD_KEEP_ALIVE));
    EXPECT_EQ(kestrel->KeepAlives(), 1U);
}

TEST(FindDevice, InterfaceThatCannotBeOpenedIsSkipped)
{
    Bus b;
    b.Add("/dev/hidraw0", 0x046D, 0xC31C);  // a keyboard held by the system
    b.bus.SetOpenable("/dev/hidraw0", false);
    b.Add("/dev/hidraw1");                  // a Kestrel we have no access to
    b.bus.SetOpenable("/dev/hidraw1", false);
    auto reachable = b.Add("/dev/hidraw2");
    CDeviceLink link(b.bus);
    auto session = link.Acquire();
    ASSERT_TRUE(session.FindDevice());
    ASSERT_TRUE(session.Send(CMD_KEEP_ALIVE));
    EXPECT_EQ(reachable->KeepAlives(), 1U);
}

TEST(FindDevice, EveryDiscoveryReplacesTheHeldHandle)
{
    Bus b;
    auto kestrel = b.Add("/dev/hidraw0");
    CDeviceLink link(b.bus);
    auto session = link.Acquire();
    ASSERT_TRUE(session.FindDevice());
    ASSERT_TRUE(session.FindDevice());
    EXPECT_EQ(b.bus.OpenCount("/dev/hidraw0"), 2U);
    EXPECT_EQ(b.bus.OpenHandles(), 1U);

    kestrel->Unplug();
    EXPECT_FALSE(session.FindDevice());
    EXPECT_FALSE(session.IsDeviceHeld());
    EXPECT_EQ(b.bus.OpenHandles(), 0U);
}

TEST(DeviceLink, ExchangeDecodesTheAnswerIntoTheInputBuffer)
{
    Bus b;
    auto kestrel = b.Add("/dev/hidraw0");
    kestrel->SetRelease(0x012A);
    CDeviceLink link(b.bus);
    auto session = link.Acquire();
    ASSERT_TRUE(session.FindDevice());
    ASSERT_TRUE(session.Send(CMD_READ_VERSION));
    ASSERT_TRUE(session.Receive());
    EXPECT_EQ(DecodeProductCode(session.InReport()), DEVICE_PRODUCT_CODE);
    EXPECT_EQ(DecodeRelease(session.InReport()), 0x012A);
    ASSERT_EQ(kestrel->Written().size(), 1U);
    EXPECT_EQ(kestrel->Written()[0], session.OutReport());
}

TEST(DeviceLink, FailedReadKeepsThePreviousAnswer)
{
    Bus b;
    auto kestrel = b.Add("/dev/hidraw0");
    kestrel->SetRelease(0x0125);
    kestrel->FailReadAt(1);
    CDeviceLink link(b.bus, 50ms);
    auto session = link.Acquire();
    ASSERT_TRUE(session.FindDevice());
    ASSERT_TRUE(session.Send(CMD_READ_VERSION));
    ASSERT_TRUE(session.Receive());
    const Report before = session.InReport();
    kestrel->SetRelease(0x0130);
    ASSERT_TRUE(session.Send(CMD_READ_VERSION));
    EXPECT_FALSE(session.Receive());
    EXPECT_EQ(session.InReport(), before);
}

// Input nobody asked for (or an answer that came after its read gave up) is
// dropped before the next answered request, so answers stay paired.
TEST(DeviceLink, StaleInputIsDroppedBeforeAnAnsweredRequest)
{
    Bus b;
    auto kestrel = b.Add("/dev/hidraw0");
    kestrel->SetRelease(0x0125);
    CDeviceLink link(b.bus, 50ms);
    auto session = link.Acquire();
    ASSERT_TRUE(session.FindDevice());
    Report stale{};
    stale[7] = 0x09;
    stale[8] = 0x99;
    kestrel->InjectAnswer(stale);
    ASSERT_TRUE(session.Send(CMD_READ_VERSION));
    ASSERT_TRUE(session.Receive());
    EXPECT_EQ(DecodeRelease(session.InReport()), 0x0125);
    EXPECT_EQ(kestrel->DiscardedAnswers(), 1U);

    // Requests without an answer leave pending input alone.
    kestrel->InjectAnswer(stale);
    ASSERT_TRUE(session.Send(CMD_KEEP_ALIVE));
    ASSERT_TRUE(session.Receive());
    EXPECT_EQ(DecodeRelease(session.InReport()), 0x0999);
}

TEST(DeviceLink, ReadWithoutAnAnswerEndsAtItsBound)
{
    Bus b;
    b.Add("/dev/hidraw0");
    constexpr auto bound = 100ms;
    CDeviceLink link(b.bus, bound);
    auto session = link.Acquire();
    ASSERT_TRUE(session.FindDevice());
    ASSERT_TRUE(session.Send(CMD_KEEP_ALIVE));  // no answer to a keep-alive
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.Receive());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, bound);
    EXPECT_LT(waited, bound + 2s);  // returns; generous for a loaded machine
}

TEST(DeviceLink, UnplugFailsWritesAndReadsOfTheOldHandle)
{
    Bus b;
    auto kestrel = b.Add("/dev/hidraw0");
    CDeviceLink link(b.bus, 5s);
    auto session = link.Acquire();
    ASSERT_TRUE(session.FindDevice());
    kestrel->Unplug();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.Receive());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_FALSE(session.Send(CMD_KEEP_ALIVE));
    kestrel->Plug();
    EXPECT_FALSE(session.Send(CMD_KEEP_ALIVE));  // the old handle stays dead
    ASSERT_TRUE(session.FindDevice());
    EXPECT_TRUE(session.Send(CMD_KEEP_ALIVE));
}

}  // namespace
}  // namespace kestrel
