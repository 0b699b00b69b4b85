#pragma once
// The bus a program runs on: the system's HID devices, or (--simulate)
// virtual Kestrels in their place. Every front end chooses the same way.

#include "device/HidBus.h"
#include "device/virtual/SimulatedBus.h"

#include <cstdint>
#include <memory>

namespace kestrel {

class CProgramBus {
public:
    // `simulated` virtual Kestrels that take an image of `releaseAfterUpdate`
    // (unplugged until the caller plugs them); none: the system's bus.
    CProgramBus(unsigned simulated, std::uint16_t releaseAfterUpdate);
    ~CProgramBus();
    CProgramBus(const CProgramBus&) = delete;
    CProgramBus& operator=(const CProgramBus&) = delete;

    IHidBus& Bus() noexcept { return *m_pBus; }
    // Null on the system's bus.
    CSimulatedBus* Simulated() noexcept { return m_pSimulated.get(); }
    // False when the system's HID support could not be started: no device
    // will ever be found, and the program should say why.
    bool IsReady() const noexcept { return m_bReady; }

private:
    std::unique_ptr<CSimulatedBus> m_pSimulated;
    std::unique_ptr<IHidBus> m_pSystem;
    IHidBus* m_pBus = nullptr;
    bool m_bReady = true;
};

}  // namespace kestrel
