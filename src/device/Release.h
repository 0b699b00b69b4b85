#pragma once
// A firmware release: 16 bits, high byte major, low byte minor.

#include <cstdint>
#include <string>

namespace kestrel {

// What a device with no valid release reports.
inline constexpr std::uint16_t RELEASE_NONE = 0xFFFF;

// Identification and the update's first check store RELEASE_NONE as 0.
constexpr std::uint16_t NormalizeRelease(std::uint16_t release) noexcept
{
    return release == RELEASE_NONE ? 0 : release;
}

// "V%X.%02X": 0x0130 -> "V1.30", 0x012F -> "V1.2F", 0x0A05 -> "VA.05".
std::string FormatVersionText(std::uint16_t release);

}  // namespace kestrel
