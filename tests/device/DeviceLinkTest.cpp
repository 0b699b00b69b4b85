#include "device/DeviceLink.h"
#include "device/virtual/VirtualHidBus.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>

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
    const Discovery found = session.FindDevice();
    EXPECT_EQ(found.status, Discovery::Status::NotFound);
    EXPECT_FALSE(found.Found());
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
    const Discovery found = session.FindDevice();
    ASSERT_TRUE(found.Found());
    EXPECT_EQ(found.path, "/dev/hidraw0");
    EXPECT_EQ(session.DevicePath(), "/dev/hidraw0");
    EXPECT_EQ(b.bus.OpenCount("/dev/hidraw0"), 1U);
    EXPECT_EQ(b.bus.OpenCount("/dev/hidraw1"), 0U);
    ASSERT_TRUE(session.Send(CMD_KEEP_ALIVE));
    EXPECT_EQ(first->State().keepAlives, 1U);
    EXPECT_EQ(second->State().writeAttempts, 0U);
}

TEST(FindDevice, OtherDevicesAreNeitherTakenNorLeftOpen)
{
    Bus b;
    b.Add("/dev/hidraw0", DEVICE_VID, 0x0002);  // same maker, other product
    b.Add("/dev/hidraw1", 0x046D, DEVICE_PID);  // other maker
    CDeviceLink link(b.bus);
    auto session = link.Acquire();
    EXPECT_EQ(session.FindDevice().status, Discovery::Status::NotFound);
    EXPECT_FALSE(session.IsDeviceHeld());
    EXPECT_EQ(b.bus.OpenHandles(), 0U);

    auto kestrel = b.Add("/dev/hidraw2");
    ASSERT_TRUE(session.FindDevice().Found());
    EXPECT_EQ(b.bus.OpenHandles(), 1U);
    EXPECT_TRUE(session.Send(CMD_KEEP_ALIVE));
    EXPECT_EQ(kestrel->State().keepAlives, 1U);
}

// A Kestrel the user may not open is "there but not ours", not "not there":
// the discovery names it and says why, unless another Kestrel opens.
TEST(FindDevice, KestrelThatCannotBeOpenedIsNoAccessUntilAnotherOpens)
{
    Bus b;
    b.Add("/dev/hidraw0", 0x046D, 0xC31C);  // a keyboard held by the system
    b.bus.SetOpenable("/dev/hidraw0", false);
    b.Add("/dev/hidraw1");  // a Kestrel we have no access to
    b.bus.SetOpenable("/dev/hidraw1", false);
    CDeviceLink link(b.bus);
    auto session = link.Acquire();

    const Discovery refused = session.FindDevice();
    EXPECT_EQ(refused.status, Discovery::Status::NoAccess);
    EXPECT_FALSE(refused.Found());
    EXPECT_EQ(refused.path, "/dev/hidraw1");  // the Kestrel, not the keyboard
    EXPECT_TRUE(refused.failure.permissionDenied);
    EXPECT_EQ(refused.failure.code, EACCES);
    EXPECT_EQ(refused.failure.Describe(), "open /dev/hidraw1: Permission denied (error 13)");
    EXPECT_FALSE(session.IsDeviceHeld());
    EXPECT_EQ(b.bus.OpenHandles(), 0U);

    auto reachable = b.Add("/dev/hidraw2");
    const Discovery found = session.FindDevice();
    ASSERT_TRUE(found.Found());
    EXPECT_EQ(found.path, "/dev/hidraw2");
    ASSERT_TRUE(session.Send(CMD_KEEP_ALIVE));
    EXPECT_EQ(reachable->State().keepAlives, 1U);
}

TEST(FindDevice, EveryDiscoveryReplacesTheHeldHandle)
{
    Bus b;
    auto kestrel = b.Add("/dev/hidraw0");
    CDeviceLink link(b.bus);
    auto session = link.Acquire();
    ASSERT_TRUE(session.FindDevice().Found());
    ASSERT_TRUE(session.FindDevice().Found());
    EXPECT_EQ(b.bus.OpenCount("/dev/hidraw0"), 2U);
    EXPECT_EQ(b.bus.OpenHandles(), 1U);

    kestrel->Unplug();
    EXPECT_EQ(session.FindDevice().status, Discovery::Status::NotFound);
    EXPECT_FALSE(session.IsDeviceHeld());
    EXPECT_EQ(b.bus.OpenHandles(), 0U);
}

TEST(OpenDevice, HoldsOnlyAKestrelAtThatPath)
{
    Bus b;
    auto first = b.Add("/dev/hidraw0");
    b.Add("/dev/hidraw1", 0x046D, 0xC31C);
    auto second = b.Add("/dev/hidraw2");
    b.Add("/dev/hidraw3");
    b.bus.SetOpenable("/dev/hidraw3", false);
    CDeviceLink link(b.bus);
    auto session = link.Acquire();

    const Discovery found = session.OpenDevice("/dev/hidraw2");
    ASSERT_TRUE(found.Found());
    EXPECT_EQ(found.path, "/dev/hidraw2");
    ASSERT_TRUE(session.Send(CMD_KEEP_ALIVE));
    EXPECT_EQ(second->State().keepAlives, 1U);
    EXPECT_EQ(b.bus.OpenCount("/dev/hidraw0"), 0U);

    // A foreign device or a missing path is not found, and drops the handle held.
    for (const char* path : {"/dev/hidraw1", "/dev/hidraw9"}) {
        SCOPED_TRACE(path);
        const Discovery missing = session.OpenDevice(path);
        EXPECT_EQ(missing.status, Discovery::Status::NotFound);
        EXPECT_FALSE(session.IsDeviceHeld());
        EXPECT_EQ(b.bus.OpenHandles(), 0U);
        EXPECT_EQ(b.bus.OpenCount("/dev/hidraw1"), 0U);
    }

    const Discovery refused = session.OpenDevice("/dev/hidraw3");
    EXPECT_EQ(refused.status, Discovery::Status::NoAccess);
    EXPECT_EQ(refused.path, "/dev/hidraw3");
    EXPECT_TRUE(refused.failure.permissionDenied);
    EXPECT_FALSE(session.IsDeviceHeld());
    EXPECT_EQ(first->State().writeAttempts, 0U);
}

TEST(DeviceLink, ExchangeDecodesTheAnswerIntoTheInputBuffer)
{
    Bus b;
    auto kestrel = b.Add("/dev/hidraw0");
    kestrel->SetRelease(0x012A);
    CDeviceLink link(b.bus);
    auto session = link.Acquire();
    ASSERT_TRUE(session.FindDevice().Found());
    ASSERT_TRUE(session.Send(CMD_READ_VERSION));
    ASSERT_TRUE(session.Receive());
    EXPECT_EQ(DecodeProductCode(session.InReport()), DEVICE_PRODUCT_CODE);
    EXPECT_EQ(DecodeRelease(session.InReport()), 0x012A);
    ASSERT_EQ(kestrel->State().written.size(), 1U);
    EXPECT_EQ(kestrel->State().written[0], session.OutReport());
}

TEST(DeviceLink, FailedReadKeepsThePreviousAnswer)
{
    Bus b;
    auto kestrel = b.Add("/dev/hidraw0");
    kestrel->SetRelease(0x0125);
    kestrel->FailReadAt(1);
    CDeviceLink link(b.bus, 50ms);
    auto session = link.Acquire();
    ASSERT_TRUE(session.FindDevice().Found());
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
    ASSERT_TRUE(session.FindDevice().Found());
    Report stale{};
    stale[7] = 0x09;
    stale[8] = 0x99;
    kestrel->InjectAnswer(stale);
    ASSERT_TRUE(session.Send(CMD_READ_VERSION));
    ASSERT_TRUE(session.Receive());
    EXPECT_EQ(DecodeRelease(session.InReport()), 0x0125);
    EXPECT_EQ(kestrel->State().discardedAnswers, 1U);

    // Requests without an answer leave pending input alone.
    kestrel->InjectAnswer(stale);
    ASSERT_TRUE(session.Send(CMD_KEEP_ALIVE));
    ASSERT_TRUE(session.Receive());
    EXPECT_EQ(DecodeRelease(session.InReport()), 0x0999);
}

// Two read-version exchanges; the device's release changes between the
// requests, so each answer says which request it belongs to. However late
// the first answer is, the second Receive must never return it.
struct PairingCase {
    const char* name;
    std::function<void(CVirtualKestrel&)> fault;
    bool firstReceived;                          // the first exchange's Receive
    std::optional<std::uint16_t> secondRelease;  // none: the second Receive fails
    std::size_t readsAttempted;                  // by the device's count
    std::size_t discarded;                       // dropped unread before the second request
    bool stalled;
};

void PrintTo(const PairingCase& c, std::ostream* out)
{
    *out << c.name;
}

class PairingTest : public ::testing::TestWithParam<PairingCase> {};

constexpr auto PAIRING_BOUND = 100ms;

TEST_P(PairingTest, AnAnswerIsNeverTakenForALaterRequest)
{
    const PairingCase& c = GetParam();
    Bus b;
    auto kestrel = b.Add("/dev/hidraw0");
    // Late is judged on the device's own clock, exactly.
    kestrel->UseTestClock();
    c.fault(*kestrel);
    CDeviceLink link(b.bus, PAIRING_BOUND);
    auto session = link.Acquire();
    ASSERT_TRUE(session.FindDevice().Found());

    kestrel->SetRelease(0x0101);
    ASSERT_TRUE(session.Send(CMD_READ_VERSION));
    EXPECT_EQ(session.Receive(), c.firstReceived);
    if (c.firstReceived) {
        EXPECT_EQ(DecodeRelease(session.InReport()), 0x0101);
    }
    kestrel->SetRelease(0x0102);
    ASSERT_TRUE(session.Send(CMD_READ_VERSION));
    EXPECT_EQ(session.Receive(), c.secondRelease.has_value());
    if (c.secondRelease) {
        EXPECT_EQ(DecodeRelease(session.InReport()), *c.secondRelease);
    } else if (!c.firstReceived) {
        EXPECT_EQ(session.InReport(), Report{});  // nothing was ever taken
    }
    EXPECT_EQ(kestrel->State().readAttempts, c.readsAttempted);
    EXPECT_EQ(kestrel->State().discardedAnswers, c.discarded);
    EXPECT_EQ(session.IsStalled(), c.stalled);

    // A stalled link gives up at once, without another read; a rediscovery
    // starts it afresh.
    ASSERT_TRUE(session.Send(CMD_READ_VERSION));
    const std::size_t readsBefore = kestrel->State().readAttempts;
    const bool third = session.Receive();
    EXPECT_EQ(kestrel->State().readAttempts == readsBefore, c.stalled);
    EXPECT_EQ(third, !c.stalled && c.secondRelease.has_value());
    ASSERT_TRUE(session.FindDevice().Found());
    EXPECT_FALSE(session.IsStalled());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PairingTest,
    ::testing::Values(PairingCase{"OnTime", [](CVirtualKestrel&) {}, true, 0x0102, 2, 0, false},
                      // Still on its way at the second request: read and thrown away by the
                      // second Receive, which then takes its own.
                      PairingCase{"FirstLateByLessThanASecondBound",
                                  [](CVirtualKestrel& k) { k.DelayAnswer(0, PAIRING_BOUND * 14 / 10); },
                                  false, 0x0102, 3, 0, false},
                      // Its read fails at once and the answer stays queued: dropped before
                      // the second request, which pays it off, so one read is enough.
                      PairingCase{"FirstReadFails", [](CVirtualKestrel& k) { k.FailReadAt(0); }, false,
                                  0x0102, 2, 1, false},
                      // Two bounds without it: the device has stopped answering.
                      PairingCase{"FirstLateByMoreThanTwoBounds",
                                  [](CVirtualKestrel& k) { k.DelayAnswer(0, PAIRING_BOUND * 5); }, false,
                                  std::nullopt, 2, 0, true},
                      PairingCase{"SilentFromTheStart", [](CVirtualKestrel& k) { k.StopAnsweringAt(0); },
                                  false, std::nullopt, 2, 0, true},
                      PairingCase{"SilentFromTheSecond", [](CVirtualKestrel& k) { k.StopAnsweringAt(1); },
                                  true, std::nullopt, 2, 0, false},
                      // The first answer never comes, the second is read in its place and
                      // thrown away: the link cannot tell them apart, so it takes neither.
                      PairingCase{"FirstLost", [](CVirtualKestrel& k) { k.LoseAnswer(0); }, false,
                                  std::nullopt, 3, 0, false}),
    [](const ::testing::TestParamInfo<PairingCase>& tested) { return std::string(tested.param.name); });

TEST(DeviceLink, ReadWithoutAnAnswerEndsAtItsBound)
{
    Bus b;
    auto kestrel = b.Add("/dev/hidraw0");
    // The wait is measured on the device's own clock: exactly the bound.
    kestrel->UseTestClock();
    constexpr auto bound = 100ms;
    CDeviceLink link(b.bus, bound);
    auto session = link.Acquire();
    ASSERT_TRUE(session.FindDevice().Found());
    ASSERT_TRUE(session.Send(CMD_KEEP_ALIVE));  // no answer to a keep-alive
    const auto start = kestrel->Now();
    EXPECT_FALSE(session.Receive());
    EXPECT_EQ(kestrel->Now() - start, bound);
    EXPECT_EQ(kestrel->State().readAttempts, 1U);
}

TEST(DeviceLink, UnplugFailsWritesAndReadsOfTheOldHandle)
{
    Bus b;
    auto kestrel = b.Add("/dev/hidraw0");
    CDeviceLink link(b.bus, 5s);
    auto session = link.Acquire();
    ASSERT_TRUE(session.FindDevice().Found());
    kestrel->Unplug();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.Receive());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_FALSE(session.Send(CMD_KEEP_ALIVE));
    EXPECT_EQ(session.LastFailure().operation, "write");
    EXPECT_EQ(session.LastFailure().code, ENODEV);
    EXPECT_FALSE(session.LastFailure().permissionDenied);
    kestrel->Plug();
    EXPECT_FALSE(session.Send(CMD_KEEP_ALIVE));  // the old handle stays dead
    ASSERT_TRUE(session.FindDevice().Found());
    EXPECT_TRUE(session.Send(CMD_KEEP_ALIVE));
}

struct IdentifyCase {
    const char* name;
    std::function<void(CVirtualKestrel&)> prepare;
    std::optional<DeviceIdentity> expected;  // none: no answer
    bool bIsKestrel;
};

void PrintTo(const IdentifyCase& c, std::ostream* out)
{
    *out << c.name;
}

class IdentifyDeviceTest : public ::testing::TestWithParam<IdentifyCase> {};

// The identity answered is returned and kept on the link whatever the
// product; without an answer the link keeps what it knew.
TEST_P(IdentifyDeviceTest, ReturnsAndKeepsWhatTheDeviceAnswered)
{
    const IdentifyCase& c = GetParam();
    Bus b;
    auto kestrel = b.Add("/dev/hidraw0");
    CDeviceLink link(b.bus, 50ms);
    auto session = link.Acquire();
    ASSERT_TRUE(session.FindDevice().Found());
    const DeviceIdentity earlier{DEVICE_PRODUCT_CODE, 0x0111};
    session.SetKnownIdentity(earlier);
    c.prepare(*kestrel);

    const std::optional<DeviceIdentity> identity = IdentifyDevice(session);
    ASSERT_EQ(identity.has_value(), c.expected.has_value());
    const DeviceIdentity kept = c.expected.value_or(earlier);
    ASSERT_TRUE(session.KnownIdentity().has_value());
    EXPECT_EQ(session.KnownIdentity()->productCode, kept.productCode);
    EXPECT_EQ(session.KnownIdentity()->release, kept.release);
    if (identity) {
        EXPECT_EQ(identity->productCode, c.expected->productCode);
        EXPECT_EQ(identity->release, c.expected->release);
        EXPECT_EQ(identity->IsKestrel(), c.bIsKestrel);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, IdentifyDeviceTest,
    ::testing::Values(
        IdentifyCase{"Kestrel", [](CVirtualKestrel& k) { k.SetRelease(0x0130); },
                     DeviceIdentity{0x009B, 0x0130}, true},
        IdentifyCase{"OtherProductIsReturnedButIsNoKestrel",
                     [](CVirtualKestrel& k) {
                         k.SetProductCode(0x0042);
                         k.SetRelease(0x0101);
                     },
                     DeviceIdentity{0x0042, 0x0101}, false},
        IdentifyCase{"NoReleaseIsZero", [](CVirtualKestrel& k) { k.SetRelease(0xFFFF); },
                     DeviceIdentity{0x009B, 0}, true},
        IdentifyCase{"WriteFails", [](CVirtualKestrel& k) { k.FailWriteAt(0); }, std::nullopt, false},
        IdentifyCase{"ReadFails", [](CVirtualKestrel& k) { k.FailReadAt(0); }, std::nullopt, false},
        IdentifyCase{"NoAnswerWithinTheReadBound", [](CVirtualKestrel& k) { k.StopAnsweringAt(0); },
                     std::nullopt, false}),
    [](const ::testing::TestParamInfo<IdentifyCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kestrel
