#pragma once
// Whether a virtual Kestrel's flash holds the image, the yardstick of every
// complete update; when it does not, where the two first part, so a failure
// points at the block that went wrong instead of 68 KB of bytes. Plain C++
// for the programs without GoogleTest (the fuzzer, the uhid bridge, the
// benchmarks); tests use FlashChecks.h.

#include "device/DeviceGeometry.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace kestrel::test {

// None when `flash` holds `image` byte for byte. Otherwise the first
// differing block and byte with both values, and how many blocks differ
// (one wrong block and a flash left half erased read differently).
inline std::optional<std::string> FlashDifference(std::span<const std::uint8_t> flash,
                                                  std::span<const std::uint8_t> image)
{
    if (flash.size() != image.size()) {
        return "the flash is " + std::to_string(flash.size()) + " bytes, the image " +
               std::to_string(image.size());
    }
    std::optional<std::size_t> first;
    std::size_t differingBlocks = 0;
    for (std::size_t start = 0; start < image.size(); start += BLOCK_SIZE) {
        const std::size_t length = std::min(BLOCK_SIZE, image.size() - start);
        const auto flashBlock = flash.subspan(start, length);
        const auto imageBlock = image.subspan(start, length);
        const auto at = std::ranges::mismatch(flashBlock, imageBlock).in1;
        if (at != flashBlock.end()) {
            ++differingBlocks;
            if (!first) {
                first = start + static_cast<std::size_t>(at - flashBlock.begin());
            }
        }
    }
    if (!first) {
        return std::nullopt;
    }
    const std::size_t blockCount = (image.size() + BLOCK_SIZE - 1) / BLOCK_SIZE;
    char text[160];
    std::snprintf(
        text, sizeof text,
        "block %zu byte %zu (offset 0x%05zX) holds 0x%02X, the image 0x%02X; %zu of %zu blocks differ",
        *first / BLOCK_SIZE, *first % BLOCK_SIZE, *first, unsigned{flash[*first]}, unsigned{image[*first]},
        differingBlocks, blockCount);
    return std::string(text);
}

}  // namespace kestrel::test
