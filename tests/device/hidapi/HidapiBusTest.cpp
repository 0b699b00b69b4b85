// The system's bus used from several threads at once, as the command line's
// parallel updates use it. No Kestrel is needed: a failed open and a search
// touch hidapi's process-wide state just as a good one does, which is what
// the thread sanitizer watches here.
#include "device/hidapi/HidapiBus.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

TEST(HidapiBus, BusesOnSeveralThreadsAtOnce)
{
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 50;
    CHidapiBus bus;
    ASSERT_TRUE(bus.IsInitialised());
    std::vector<std::jthread> threads;
    threads.reserve(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&bus, t] {
            const HidInterfaceInfo absent{"/dev/hidraw-kestrel-absent-" + std::to_string(t), 0, 0, {}, {}};
            for (int i = 0; i < ROUNDS; ++i) {
                const HidOpenResult opened = bus.Open(absent);
                EXPECT_EQ(opened.device, nullptr);
                EXPECT_EQ(opened.failure.code, ENOENT) << opened.failure.Describe();
                (void)bus.Enumerate();
            }
        });
    }
}

}  // namespace
}  // namespace kestrel
