#pragma once
// The bus behind --simulate: virtual Kestrels paced like full-speed devices
// (one report per 1 ms frame, a few milliseconds per flash erase or
// program), so the updater can be tried without hardware. Each board is of
// a kind: a healthy one at an older release that takes any image and then
// reports `releaseAfterUpdate`, or one that shows a path the hardware would
// only show when something is wrong. Device N (from 1) has the serial number
// KE-SIM-000N and sits in the port "sim-N".

#include "device/virtual/VirtualHidBus.h"
#include "device/virtual/VirtualKestrel.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrel {

inline constexpr std::uint16_t SIMULATED_RELEASE = 0x0120;
// The product code of the `unknown` kind: not a Kestrel's.
inline constexpr std::uint16_t SIMULATED_UNKNOWN_PRODUCT = 0x0042;
// A window's virtual Kestrel is plugged in this long after start, as a user
// would, so the window is first seen without a device.
inline constexpr std::chrono::milliseconds SIMULATED_PLUG_DELAY{1000};
// At most this many boards in one simulation.
inline constexpr unsigned SIMULATED_MAX = 64;

// The kinds of board --simulate makes (what each one is: the manual).
enum class SimulatedKind : unsigned char {
    Ok,
    Current,
    Newer,
    Denied,
    Mute,
    Slow,
    Checksum,
    Unplug,
    Unknown
};

struct SimulatedKindRow {
    SimulatedKind kind;
    const char* name;  // as --simulate takes it
};

// Every kind's name, comma-separated, in the order of the enumeration
// ("ok, current, ..."), for --simulate's help.
std::string SimulatedKindNames();

struct ParsedSimulation {
    std::vector<SimulatedKind> kinds;  // one board each
    std::string error;                 // empty: parsed
    bool Ok() const noexcept { return error.empty(); }
};

// --simulate's value: empty (one `ok` board), a number N (N `ok` boards,
// 1 to SIMULATED_MAX) or a comma-separated list of kind names. The error
// names what was not understood and the kinds there are.
ParsedSimulation ParseSimulation(std::string_view text);

class CSimulatedBus {
public:
    // One device of each kind, in that order, unplugged until PlugAll() or
    // Plug(i).
    CSimulatedBus(std::span<const SimulatedKind> kinds, std::uint16_t releaseAfterUpdate);
    // `count` healthy devices.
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
