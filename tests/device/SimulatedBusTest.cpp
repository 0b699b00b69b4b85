// --simulate's value, as every front end hands it over, and the boards it
// makes: each kind is judged by what a host sees of it on the bus.
#include "device/virtual/SimulatedBus.h"
#include "device/DeviceLink.h"
#include "device/KestrelIds.h"
#include "device/ReportFrames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kestrel {
namespace {

using enum SimulatedKind;

struct SimulationCase {
    const char* text;
    std::vector<SimulatedKind> kinds;  // empty: an error
    const char* errorFragment = "";
};

// Named by the value given, so that the cases' names stay the same from
// run to run.
std::ostream& operator<<(std::ostream& out, const SimulationCase& c)
{
    return out << '"' << c.text << '"';
}

class ParseSimulationTest : public ::testing::TestWithParam<SimulationCase> {};

TEST_P(ParseSimulationTest, ReadsKindsAndCounts)
{
    const SimulationCase& tested = GetParam();
    const ParsedSimulation parsed = ParseSimulation(tested.text);
    EXPECT_EQ(parsed.kinds, tested.kinds);
    EXPECT_EQ(parsed.Ok(), !tested.kinds.empty());
    EXPECT_NE(parsed.error.find(tested.errorFragment), std::string::npos) << parsed.error;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ParseSimulationTest,
    ::testing::Values(
        SimulationCase{"", {Ok}}, SimulationCase{"1", {Ok}}, SimulationCase{"3", {Ok, Ok, Ok}},
        SimulationCase{"64", std::vector<SimulatedKind>(64, Ok)},
        SimulationCase{"0", {}, "from 1 to 64, not \"0\""}, SimulationCase{"65", {}, "from 1 to 64"},
        SimulationCase{"99999999999999999999", {}, "from 1 to 64"},
        SimulationCase{"ok,current,newer,denied,mute,slow,checksum,unplug,unknown",
                       {Ok, Current, Newer, Denied, Mute, Slow, Checksum, Unplug, Unknown}},
        SimulationCase{"checksum,checksum", {Checksum, Checksum}},
        SimulationCase{"ok,chksum", {}, "\"chksum\" is not a kind of board; kinds: ok, current,"},
        SimulationCase{"ok,,ok", {}, "an empty kind"}, SimulationCase{"ok,", {}, "an empty kind"},
        SimulationCase{"OK", {}, "\"OK\""}, SimulationCase{"2,ok", {}, "\"2\""},
        SimulationCase{"-1", {}, "\"-1\""}));

TEST(ParseSimulationTest, AtMostSixtyFourBoards)
{
    std::string many = "ok";
    for (int i = 1; i < 65; ++i) {
        many += ",ok";
    }
    EXPECT_FALSE(ParseSimulation(many).Ok());
    EXPECT_EQ(ParseSimulation(many.substr(3)).kinds.size(), 64U);
}

// What a host reads from each board before any update: its identity, or
// why it cannot be read.
TEST(SimulatedBusTest, EachKindShowsItselfOnTheBus)
{
    constexpr std::uint16_t IMAGE = 0x0130;
    const std::vector<SimulatedKind> kinds{Ok, Current, Newer, Denied, Mute, Unknown};
    CSimulatedBus simulated(kinds, IMAGE);
    simulated.PlugAll();
    const std::vector<HidInterfaceInfo> found = simulated.Bus().Enumerate();
    ASSERT_EQ(found.size(), kinds.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].serialNumber, "KE-SIM-000" + std::to_string(i + 1));
    }

    struct Seen {
        bool opened = false;
        bool answered = false;
        std::uint16_t productCode = 0;
        std::uint16_t release = 0;
    };
    std::vector<Seen> seen;
    for (const HidInterfaceInfo& info : found) {
        CDeviceLink link(simulated.Bus(), std::chrono::milliseconds(200));
        CDeviceLink::CSession session = link.Acquire();
        Seen board;
        board.opened = session.OpenInterface(info).Found();
        board.answered = board.opened && session.Send(CMD_READ_VERSION) && session.Receive();
        if (board.answered) {
            board.productCode = DecodeProductCode(session.InReport());
            board.release = DecodeRelease(session.InReport());
        }
        seen.push_back(board);
    }
    EXPECT_EQ(seen[0].release, SIMULATED_RELEASE);
    EXPECT_EQ(seen[0].productCode, DEVICE_PRODUCT_CODE);
    EXPECT_EQ(seen[1].release, IMAGE);
    EXPECT_EQ(seen[2].release, 0x0131);
    EXPECT_FALSE(seen[3].opened);
    EXPECT_TRUE(seen[4].opened);
    EXPECT_FALSE(seen[4].answered);
    EXPECT_EQ(seen[5].productCode, SIMULATED_UNKNOWN_PRODUCT);
}

// A simulated board is named as the system it runs on names a HID
// interface: a Windows user never sees a Linux path.
TEST(SimulatedBusTest, PathsAreTheSystemsOwnKind)
{
    const std::string path = CSimulatedBus::DevicePath(2);
#ifdef _WIN32
    EXPECT_EQ(path.rfind("\\\\?\\hid#vid_2f24&pid_0001#", 0), 0U) << path;
    EXPECT_EQ(path.find('/'), std::string::npos) << path;
#else
    EXPECT_EQ(path.rfind("/dev/hidraw", 0), 0U) << path;
#endif
    EXPECT_NE(CSimulatedBus::DevicePath(0), CSimulatedBus::DevicePath(1));
}

}  // namespace
}  // namespace kestrel
