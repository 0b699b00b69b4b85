#pragma once
// The Kestrels' hidraw nodes as hidapi lists them, and the bounded wait for
// them to come and go.

#include "device/HidBus.h"
#include "device/KestrelIds.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kestrel {

// The kernel adds the hidraw node a little after the uhid device exists, and
// removes it a little after it is destroyed; there is no event for that short
// of a udev daemon, so look again until the deadline.
inline constexpr std::chrono::milliseconds APPEAR_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds LOOK_AGAIN{20};

inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = APPEAR_TIMEOUT)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(LOOK_AGAIN);
    }
    return true;
}

inline std::vector<std::string> KestrelNodes(IHidBus& bus)
{
    std::vector<std::string> paths;
    for (const HidInterfaceInfo& info : bus.Enumerate()) {
        if (info.vendorId == DEVICE_VID && info.productId == DEVICE_PID) {
            paths.push_back(info.path);
        }
    }
    return paths;
}

}  // namespace kestrel
