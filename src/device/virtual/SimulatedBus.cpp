/*
 * Fills a virtual bus with identically configured devices and plugs them in, at once or after a
 * delay. The bus and m_devices share each device, so plugging one in through m_devices makes it
 * appear in the bus's next enumeration.
 */
#include "device/virtual/SimulatedBus.h"

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

constexpr auto SIMULATED_REPORT_TIME = 1000us;
constexpr auto SIMULATED_FLASH_TIME = 5000us;

}  // namespace

CSimulatedBus::CSimulatedBus(unsigned count, std::uint16_t releaseAfterUpdate)
{
    for (unsigned index = 0; index < count; ++index) {
        auto device = std::make_shared<CVirtualKestrel>();
        device->SetRelease(SIMULATED_RELEASE);
        device->SetReleaseAfterUpdate(releaseAfterUpdate);
        device->SetPacing(SIMULATED_REPORT_TIME, SIMULATED_FLASH_TIME);
        device->Unplug();
        // A serial number and a port of their own, so that a station's
        // records and port names can be tried without hardware.
        const std::string number = std::to_string(index + 1);
        // Pads the number to four digits: "12" gives KE-SIM-0012. The min keeps the unsigned
        // subtraction from wrapping once a number has more than four digits.
        m_bus.Add(DevicePath(index), device,
                  "KE-SIM-" + std::string(4 - std::min<std::size_t>(4, number.size()), '0') + number,
                  "sim-" + number);
        m_devices.push_back(std::move(device));
    }
}

std::string CSimulatedBus::DevicePath(unsigned index)
{
    return "/dev/hidraw-kestrel-simulated-" + std::to_string(index);
}

void CSimulatedBus::PlugAllAfter(std::chrono::milliseconds delay)
{
    // Assigning over an earlier plugger stops and joins it, so a second call replaces a delay that
    // is still running.
    m_plugger = std::jthread([this, delay](const std::stop_token& stop) {
        std::unique_lock lock(m_plugMutex);
        // The predicate is constantly false, so the wait ends only by timeout or stop, and the
        // stop check tells the two apart.
        if (!m_plugWake.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested()) {
            PlugAll();
        }
    });
}

void CSimulatedBus::PlugAll()
{
    for (const auto& device : m_devices) {
        device->Plug();
    }
}

}  // namespace kestrel
