/*
 * Adds the block up word by word: bytes 01 00 00 00 FF FF FF FF wrap to 0, and a tail under four
 * bytes is left out.
 */
#include "device/virtual/BlockChecksum.h"

namespace kestrel {

std::uint32_t VirtualBlockChecksum(std::span<const std::uint8_t> block) noexcept
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 4 <= block.size(); i += 4) {
        sum += static_cast<std::uint32_t>(block[i]) | static_cast<std::uint32_t>(block[i + 1]) << 8U |
               static_cast<std::uint32_t>(block[i + 2]) << 16U |
               static_cast<std::uint32_t>(block[i + 3]) << 24U;
    }
    return sum;
}

}  // namespace kestrel
