// The udev monitor where udevd runs and where it does not. Its events need
// a kernel and udevd that make hidraw nodes, which the end-to-end machine
// has (tests/e2e); here, what is told without them, and that the listening
// thread starts and stops.

#include "TempFolder.h"

#include "monitor/udev/UdevDeviceEvents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

namespace kestrel {
namespace {

TEST(UdevDeviceEvents, WithoutUdevdNoEventsComeAndTheReasonNamesTheControlFile)
{
    const test::CTempFolder folder;
    const auto control = folder.Path() / "control";
    CUdevDeviceEvents events(control);
    std::atomic<int> calls{0};
    EXPECT_FALSE(events.Start([&](const std::string&) { ++calls; }));
    EXPECT_EQ(events.Source(), "no udevd: " + control.string() + " is missing");
    events.Stop();
    EXPECT_EQ(calls.load(), 0);
}

// With udevd's control file present the monitor listens on its own thread
// until stopped, and may be started again.
TEST(UdevDeviceEvents, ListensUntilStoppedAndStartsAgain)
{
    const test::CTempFolder folder;
    const auto control = folder.Path() / "control";
    std::ofstream(control).put('\n');
    CUdevDeviceEvents events(control);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (!events.Start([](const std::string&) {})) {
            GTEST_SKIP() << "no netlink socket for udev's monitor here: " << events.Source();
        }
        EXPECT_EQ(events.Source(), "the udev monitor (hidraw)");
        EXPECT_TRUE(events.Start([](const std::string&) {})) << "started already";
        events.Stop();
    }
}

}  // namespace
}  // namespace kestrel
