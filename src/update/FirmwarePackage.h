#pragma once
// The firmware release carried inside the updater: the image in the device's
// own enciphered form (opaque here), the checksum the device must report for
// each block once programmed, and the image's release.

#include "device/DeviceGeometry.h"
#include "device/ReportFrames.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrel {

using ImageView = std::span<const std::uint8_t, IMAGE_SIZE>;
using ChecksumTableView = std::span<const std::uint32_t, BLOCK_COUNT>;
using BlockView = std::span<const std::uint8_t, BLOCK_SIZE>;

// Built from the release folder at configure time; never read from disk.
extern const std::array<std::uint8_t, IMAGE_SIZE> g_firmwareImage;
extern const std::array<std::uint32_t, BLOCK_COUNT> g_blockChecksums;

struct FirmwarePackage {
    ImageView image;
    ChecksumTableView checksums;
    std::uint16_t release;

    BlockView Block(unsigned block) const noexcept
    {
        return image.subspan(block * BLOCK_SIZE).first<BLOCK_SIZE>();
    }
    PacketView Packet(unsigned block, unsigned packet) const noexcept
    {
        return image.subspan(block * BLOCK_SIZE + packet * PACKET_SIZE).first<PACKET_SIZE>();
    }
    std::uint32_t ExpectedChecksum(unsigned block) const noexcept { return checksums[block]; }
};

// The package built into this updater (release FILE_RELEASE).
const FirmwarePackage& EmbeddedFirmware() noexcept;

}  // namespace kestrel
