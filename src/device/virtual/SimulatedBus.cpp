/*
 * A line of option text becomes a list of board kinds, and the list becomes a bus of virtual
 * devices, each set up to behave as its kind. ParseSimulation returns either kinds or an error
 * text, and the constructor then makes, configures and registers one device per kind. The devices
 * start unplugged, so PlugAll has to be called, directly or through PlugAllAfter, before they are
 * plugged in.
 */
#include "device/virtual/SimulatedBus.h"

#include "device/DeviceGeometry.h"
#include "device/KestrelIds.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// The two times go to each device together, as its pacing.
constexpr auto SIMULATED_REPORT_TIME = 1000us;
constexpr auto SIMULATED_FLASH_TIME = 5000us;
// `slow`: every answer this late, well inside the link's read bound, so the
// update takes longer and still ends well.
constexpr auto SIMULATED_SLOW_ANSWER = 10ms;
// `checksum` and `unplug`: a block halfway through, so the bar has moved.
constexpr unsigned SIMULATED_FAULT_BLOCK = BLOCK_COUNT / 2;

// ParseSimulation looks names up here and SimulatedKindNames lists them in this order. A new kind
// needs a row here to be accepted and a case in the constructor to behave differently.
constexpr std::array SIMULATED_KINDS{
    SimulatedKindRow{SimulatedKind::Ok, "ok"},
    SimulatedKindRow{SimulatedKind::Current, "current"},
    SimulatedKindRow{SimulatedKind::Newer, "newer"},
    SimulatedKindRow{SimulatedKind::Denied, "denied"},
    SimulatedKindRow{SimulatedKind::Mute, "mute"},
    SimulatedKindRow{SimulatedKind::Slow, "slow"},
    SimulatedKindRow{SimulatedKind::Checksum, "checksum"},
    SimulatedKindRow{SimulatedKind::Unplug, "unplug"},
    SimulatedKindRow{SimulatedKind::Unknown, "unknown"},
};

// A phrase that completes a sentence, shared by two error messages so that both state the same
// limit.
std::string OutOfRange()
{
    return "a number of boards from 1 to " + std::to_string(SIMULATED_MAX);
}

}  // namespace

std::string SimulatedKindNames()
{
    std::string names;
    for (const SimulatedKindRow& row : SIMULATED_KINDS) {
        names += (names.empty() ? "" : ", ") + std::string(row.name);
    }
    return names;
}

// Three forms are taken: empty text is one ordinary board, digits alone are a number of ordinary
// boards, and the rest is a list of kinds, one board each. "3" gives three ok boards, and
// "ok,mute" gives two different ones. Whenever an error is set, the kinds are empty.
ParsedSimulation ParseSimulation(std::string_view text)
{
    ParsedSimulation parsed;
    if (text.empty()) {
        parsed.kinds.push_back(SimulatedKind::Ok);
        return parsed;
    }
    if (std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        unsigned count = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
        // A number too large for the type is reported by from_chars as an error instead of
        // wrapping, so it gets the same message as 0.
        if (error != std::errc() || end != text.data() + text.size() || count < 1 || count > SIMULATED_MAX) {
            parsed.error = "expected " + OutOfRange() + ", not \"" + std::string(text) + "\"";
            return parsed;
        }
        parsed.kinds.assign(count, SimulatedKind::Ok);
        return parsed;
    }
    std::string_view rest = text;
    while (true) {
        const std::size_t comma = rest.find(',');
        // With no comma left this takes all of the rest. Names must match exactly, without spaces,
        // and a trailing comma as in "ok," leaves an empty name, which is refused.
        const std::string_view name = rest.substr(0, comma);
        const auto row = std::ranges::find_if(
            SIMULATED_KINDS, [&](const SimulatedKindRow& candidate) { return name == candidate.name; });
        if (row == SIMULATED_KINDS.end()) {
            parsed.kinds.clear();
            parsed.error = (name.empty() ? std::string("an empty kind") : "\"" + std::string(name) + "\"") +
                           " is not a kind of board; kinds: " + SimulatedKindNames() + " (or " +
                           OutOfRange() + ")";
            return parsed;
        }
        parsed.kinds.push_back(row->kind);
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    // Tested after the whole list is read, so an unknown name is reported ahead of too many
    // boards.
    if (parsed.kinds.size() > SIMULATED_MAX) {
        parsed.kinds.clear();
        parsed.error = "at most " + std::to_string(SIMULATED_MAX) + " boards";
    }
    return parsed;
}

CSimulatedBus::CSimulatedBus(std::span<const SimulatedKind> kinds, std::uint16_t releaseAfterUpdate)
{
    for (unsigned index = 0; index < kinds.size(); ++index) {
        auto device = std::make_shared<CVirtualKestrel>();
        // Settings common to all kinds come first, so that the cases below can override them; a
        // Current or Newer board replaces this release.
        device->SetRelease(SIMULATED_RELEASE);
        device->SetReleaseAfterUpdate(releaseAfterUpdate);
        device->SetPacing(SIMULATED_REPORT_TIME, SIMULATED_FLASH_TIME);
        switch (kinds[index]) {
        case SimulatedKind::Ok:
        case SimulatedKind::Denied:  // the bus refuses it, below
            break;
        case SimulatedKind::Current:
            device->SetRelease(releaseAfterUpdate);
            break;
        case SimulatedKind::Newer:
            // The next release after the image's (V1.30 -> V1.31).
            device->SetRelease(static_cast<std::uint16_t>(releaseAfterUpdate + 1));
            break;
        case SimulatedKind::Mute:
            device->StopAnsweringAt(0);
            break;
        case SimulatedKind::Slow:
            device->SetAnswerDelay(SIMULATED_SLOW_ANSWER);
            break;
        case SimulatedKind::Checksum:
            device->ProgramWrongBit(SIMULATED_FAULT_BLOCK);
            break;
        case SimulatedKind::Unplug:
            device->UnplugAtErase(SIMULATED_FAULT_BLOCK);
            break;
        case SimulatedKind::Unknown:
            device->SetProductCode(SIMULATED_UNKNOWN_PRODUCT);
            break;
        }
        // Done before the device joins the bus, so that it is not there plugged in ahead of
        // PlugAll.
        device->Unplug();
        // A serial number and a port of their own, so that a station's
        // records and port names can be tried without hardware.
        const std::string number = std::to_string(index + 1);
        // The number is padded to four digits: the first board is "KE-SIM-0001" on port "sim-1",
        // the twelfth "KE-SIM-0012". The min keeps the unsigned subtraction from wrapping when a
        // number has more than four digits.
        m_bus.Add(DevicePath(index), device,
                  "KE-SIM-" + std::string(4 - std::min<std::size_t>(4, number.size()), '0') + number,
                  "sim-" + number);
        if (kinds[index] == SimulatedKind::Denied) {
            m_bus.SetOpenable(DevicePath(index), false);
        }
        m_devices.push_back(std::move(device));
    }
}

// The temporary list lives until the other constructor returns, so the span over it stays valid
// throughout.
CSimulatedBus::CSimulatedBus(unsigned count, std::uint16_t releaseAfterUpdate)
    : CSimulatedBus(std::vector<SimulatedKind>(count, SimulatedKind::Ok), releaseAfterUpdate)
{
}

std::string CSimulatedBus::DevicePath(unsigned index)
{
#ifdef _WIN32
    // Named as Windows names a HID interface: nothing a Windows user sees
    // of a simulated board is a Linux path.
    char ids[32];
    std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", DEVICE_VID, DEVICE_PID);
    return std::string("\\\\?\\hid#") + ids + "#kestrel-simulated-" + std::to_string(index);
#else
    return "/dev/hidraw-kestrel-simulated-" + std::to_string(index);
#endif
}

// Returns without waiting for the delay. If an earlier wait is still running, assigning the new
// thread asks the old one to stop and joins it.
void CSimulatedBus::PlugAllAfter(std::chrono::milliseconds delay)
{
    m_plugger = std::jthread([this, delay](const std::stop_token& stop) {
        std::unique_lock lock(m_plugMutex);
        // The predicate is always false, so wait_for returns false both when the delay has passed
        // and when a stop was requested. The second test tells them apart: a stop ends the wait
        // early and plugs nothing in.
        if (!m_plugWake.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested()) {
            PlugAll();
        }
    });
}

// Runs on the caller's thread or on the one that PlugAllAfter starts, and plugs the boards in by
// index order.
void CSimulatedBus::PlugAll()
{
    for (const auto& device : m_devices) {
        device->Plug();
    }
}

}  // namespace kestrel
