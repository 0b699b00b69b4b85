// The configuration manager's notifications: registered where the system
// has them, and where it has not (wine's cfgmgr32.dll lacks
// CM_Register_Notification) a reason and no events, never a failure to
// start the program.

#include "monitor/win32/WinDeviceEvents.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel {
namespace {

TEST(WinDeviceEvents, RegistersOrSaysWhyNotAndStopsEitherWay)
{
    CWinDeviceEvents events;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const bool started = events.Start([](const std::string&) {});
        if (started) {
            EXPECT_EQ(events.Source(), "the configuration manager's HID interface notifications");
            EXPECT_TRUE(events.Start([](const std::string&) {})) << "started already";
        } else {
            EXPECT_TRUE(events.Source().starts_with("no device notifications: ")) << events.Source();
        }
        events.Stop();
    }
}

}  // namespace
}  // namespace kestrel
