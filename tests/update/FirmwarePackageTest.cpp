#include "update/FirmwarePackage.h"
#include "device/virtual/BlockChecksum.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(FirmwarePackage, Geometry)
{
    const FirmwarePackage& package = EmbeddedFirmware();
    EXPECT_EQ(package.image.size(), 136U * 512U);
    EXPECT_EQ(package.checksums.size(), 136U);
    EXPECT_EQ(PACKETS_PER_BLOCK, 8U);

    // The last block's last packet ends with the image's last byte.
    EXPECT_EQ(BlockAddress(135), 135U * 512U);
    const PacketView last = package.Packet(135, 7);
    EXPECT_EQ(last.data() + last.size(), package.image.data() + package.image.size());

    // The deferred block is image offsets 0x2000 to 0x21FF.
    EXPECT_EQ(BlockAddress(DEFERRED_BLOCK), 0x2000U);
    const BlockView deferred = package.Block(DEFERRED_BLOCK);
    EXPECT_EQ(deferred.data() - package.image.data(), 0x2000);
    EXPECT_EQ(deferred.data() + deferred.size() - package.image.data(), 0x2200);

    // Packet p of block b is bytes b*512 + p*64 onwards.
    EXPECT_EQ(package.Packet(3, 5).data() - package.image.data(), 3 * 512 + 5 * 64);
}

// The sample release is made for the virtual Kestrel: its table must be what
// that device will report, or every simulated update would fail.
TEST(FirmwarePackage, SampleTableMatchesTheVirtualDevice)
{
    const FirmwarePackage& package = EmbeddedFirmware();
    for (unsigned block = 0; block < BLOCK_COUNT; ++block) {
        EXPECT_EQ(VirtualBlockChecksum(package.Block(block)), package.ExpectedChecksum(block))
            << "block " << block;
    }
    for (unsigned block = 117; block <= 127; ++block) {
        EXPECT_EQ(package.ExpectedChecksum(block), 0U) << "block " << block;
    }
    EXPECT_EQ(package.ExpectedChecksum(135), 0U);
    EXPECT_NE(package.ExpectedChecksum(0), 0U);
}

}  // namespace
}  // namespace kestrel
