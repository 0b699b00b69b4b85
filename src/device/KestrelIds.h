#pragma once
// How the Kestrel is recognised: USB identity on the bus, product code in
// its read-version answer.

#include <cstdint>

namespace kestrel {

inline constexpr std::uint16_t DEVICE_VID = 0x2F24;
inline constexpr std::uint16_t DEVICE_PID = 0x0001;
inline constexpr std::uint16_t DEVICE_PRODUCT_CODE = 0x009B;

}  // namespace kestrel
