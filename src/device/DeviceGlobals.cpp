/*
 * Defines the three shared values, zero until something first stores one.
 */
#include "device/DeviceGlobals.h"

namespace kestrel {

std::atomic<unsigned> g_deviceProductCode{0};
std::atomic<unsigned> g_deviceRelease{0};
std::atomic<std::uint32_t> g_checksumTotal{0};

}  // namespace kestrel
