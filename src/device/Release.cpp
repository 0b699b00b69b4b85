/*
 * The longest result, "VFF.FF", takes seven bytes with its terminator, so the buffer never
 * truncates.
 */
#include "device/Release.h"

#include <cstdio>

namespace kestrel {

std::string FormatVersionText(std::uint16_t release)
{
    const unsigned major = release >> 8U;
    const unsigned minor = release & 0xFFU;
    char text[16];
    std::snprintf(text, sizeof text, "V%X.%02X", major, minor);
    return text;
}

}  // namespace kestrel
