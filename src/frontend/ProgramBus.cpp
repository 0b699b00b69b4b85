/*
 * Builds either the simulated or the system's bus, keeps it owned for the object's life and lets
 * m_pBus point at it; the parser below reads the option for the former.
 */
#include "frontend/ProgramBus.h"

#ifdef _WIN32
#include "device/win32/WinHidBus.h"
#else
#include "device/hidapi/HidapiBus.h"
#endif

namespace kestrel {

CProgramBus::CProgramBus(std::span<const SimulatedKind> simulated, std::uint16_t releaseAfterUpdate)
{
    if (!simulated.empty()) {
        m_pSimulated = std::make_unique<CSimulatedBus>(simulated, releaseAfterUpdate);
        m_pBus = &m_pSimulated->Bus();
        return;
    }
#ifdef _WIN32
    m_pSystem = std::make_unique<CWinHidBus>();
#else
    auto hidapi = std::make_unique<CHidapiBus>();
    // Asked before the move, which leaves `hidapi` null.
    m_bReady = hidapi->IsInitialised();
    m_pSystem = std::move(hidapi);
#endif
    m_pBus = m_pSystem.get();
}

CProgramBus::~CProgramBus() = default;

std::optional<std::string_view> SimulateArgumentValue(std::string_view argument) noexcept
{
    constexpr std::string_view OPTION = "--simulate";
    if (!argument.starts_with(OPTION)) {
        return std::nullopt;
    }
    argument.remove_prefix(OPTION.size());
    if (argument.empty()) {
        return argument;
    }
    // "--simulated" leaves "d" and is another argument; "--simulate=" passes and gives an empty
    // value, like the bare option.
    if (argument.front() != '=') {
        return std::nullopt;
    }
    return argument.substr(1);
}

}  // namespace kestrel
