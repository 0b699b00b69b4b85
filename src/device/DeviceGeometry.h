#pragma once
// The Kestrel's ROM as the update protocol sees it.

#include "device/ReportFrames.h"

#include <cstddef>
#include <cstdint>

namespace kestrel {

inline constexpr std::size_t BLOCK_SIZE = 512;
inline constexpr std::size_t BLOCK_COUNT = 136;
inline constexpr std::size_t IMAGE_SIZE = BLOCK_SIZE * BLOCK_COUNT;
inline constexpr std::size_t PACKETS_PER_BLOCK = BLOCK_SIZE / PACKET_SIZE;
// Erased and loaded first, programmed last: until the rest is in place the
// device has no complete image to start from.
inline constexpr unsigned DEFERRED_BLOCK = 16;

constexpr std::uint32_t BlockAddress(unsigned block) noexcept
{
    return static_cast<std::uint32_t>(block * BLOCK_SIZE);
}

}  // namespace kestrel
