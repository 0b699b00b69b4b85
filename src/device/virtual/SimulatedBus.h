#pragma once
// The bus behind --simulate: virtual Kestrels at an older release that take
// any image and then report `releaseAfterUpdate`, paced like full-speed
// devices (one report per 1 ms frame, a few milliseconds per flash erase or
// program), so the updater can be tried without hardware. Device N (from 1)
// has the serial number KE-SIM-000N and sits in the port "sim-N".

#include "device/virtual/VirtualHidBus.h"
#include "device/virtual/VirtualKestrel.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrel {

inline constexpr std::uint16_t SIMULATED_RELEASE = 0x0120;
// A window's virtual Kestrel is plugged in this long after start, as a user
// would, so the window is first seen without a device.
inline constexpr std::chrono::milliseconds SIMULATED_PLUG_DELAY{1000};

class CSimulatedBus {
public:
    // `count` devices, unplugged until PlugAll() or Plug(i).
    CSimulatedBus(unsigned count, std::uint16_t releaseAfterUpdate);

    IHidBus& Bus() noexcept { return m_bus; }
    unsigned Count() const noexcept { return static_cast<unsigned>(m_devices.size()); }
    CVirtualKestrel& Device(unsigned index) { return *m_devices.at(index); }
    static std::string DevicePath(unsigned index);

    void Plug(unsigned index) { m_devices.at(index)->Plug(); }
    void PlugAll();
    // PlugAll() after `delay`, unless the bus goes away first.
    void PlugAllAfter(std::chrono::milliseconds delay);

private:
    std::vector<std::shared_ptr<CVirtualKestrel>> m_devices;
    CVirtualHidBus m_bus;
    // The delayed plug's interruptible wait.
    std::mutex m_plugMutex;
    std::condition_variable_any m_plugWake;
    std::jthread m_plugger;  // last: stopped and joined before the devices go
};

}  // namespace kestrel
