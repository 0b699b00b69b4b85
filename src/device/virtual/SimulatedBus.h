#pragma once
// The bus behind --simulate: virtual Kestrels at an older release that take
// any image and then report `releaseAfterUpdate`, paced like full-speed
// devices (one report per 1 ms frame, a few milliseconds per flash erase or
// program), so the updater can be tried without hardware.

#include "device/virtual/VirtualHidBus.h"
#include "device/virtual/VirtualKestrel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrel {

inline constexpr std::uint16_t SIMULATED_RELEASE = 0x0120;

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

private:
    std::vector<std::shared_ptr<CVirtualKestrel>> m_devices;
    CVirtualHidBus m_bus;
};

}  // namespace kestrel
