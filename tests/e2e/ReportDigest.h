#pragma once
// A digest of a run of reports in order (64-bit FNV-1a over every byte), so
// the device's process can tell the test exactly what reached it without
// sending every byte back.

#include "device/ReportFrames.h"

#include <cstdint>
#include <span>

namespace kestrel {

inline std::uint64_t DigestReports(std::span<const Report> reports) noexcept
{
    std::uint64_t digest = 0xCBF29CE484222325ULL;
    for (const Report& report : reports) {
        for (const std::uint8_t byte : report) {
            digest = (digest ^ byte) * 0x100000001B3ULL;
        }
    }
    return digest;
}

}  // namespace kestrel
