#pragma once
// The block checksum of the virtual Kestrel and of the sample firmware
// release: the wrapping 32-bit sum of the block's 128 little-endian 32-bit
// words. The real device's algorithm is its own; the updater never computes
// a checksum, it only compares what the device reports with the table that
// comes with the release.

#include <cstdint>
#include <span>

namespace kestrel {

std::uint32_t VirtualBlockChecksum(std::span<const std::uint8_t> block) noexcept;

}  // namespace kestrel
