#pragma once
// The check of every complete update, judged on the device's own flash:
//   EXPECT_TRUE(test::FlashHoldsImage(*kestrel));
// A failure names the first block and byte that differ.

#include "FlashDifference.h"

#include "device/virtual/VirtualKestrel.h"
#include "update/FirmwarePackage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kestrel::test {

inline ::testing::AssertionResult FlashHoldsImage(const CVirtualKestrel& kestrel,
                                                  const FirmwarePackage& package = EmbeddedFirmware())
{
    const std::vector<std::uint8_t> flash = kestrel.State().flash;
    if (const auto difference = FlashDifference(flash, package.image)) {
        return ::testing::AssertionFailure() << "the flash does not hold the image: " << *difference;
    }
    return ::testing::AssertionSuccess() << "the flash holds the image";
}

}  // namespace kestrel::test
