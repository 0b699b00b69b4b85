#pragma once
// The bus a program runs on: the system's HID devices, or (--simulate)
// virtual Kestrels in their place. Every front end chooses the same way.

#include "device/HidBus.h"
#include "device/virtual/SimulatedBus.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace kestrel {

class CProgramBus {
public:
    // A virtual Kestrel of each of `simulated` kinds, which take an image of
    // `releaseAfterUpdate` (unplugged until the caller plugs them); none:
    // the system's bus.
    CProgramBus(std::span<const SimulatedKind> simulated, std::uint16_t releaseAfterUpdate);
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

// The windows' option that writes the diagnostic trace on standard error,
// as KESTREL_TRACE=1 does: "--" and this.
inline constexpr const char* VERBOSE_OPTION = "verbose";

// A window's command-line argument as --simulate: "--simulate" alone gives
// "" (one healthy board), "--simulate=KINDS" gives KINDS for
// ParseSimulation(); none: another argument.
std::optional<std::string_view> SimulateArgumentValue(std::string_view argument) noexcept;

}  // namespace kestrel
