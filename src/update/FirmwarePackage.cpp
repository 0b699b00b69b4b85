/*
 * Binds the built-in image, its block checksums and FILE_RELEASE into one shared package.
 */
#include "update/FirmwarePackage.h"

#include "update/FirmwareRelease.h"

namespace kestrel {

const FirmwarePackage& EmbeddedFirmware() noexcept
{
    static const FirmwarePackage package{g_firmwareImage, g_blockChecksums, FILE_RELEASE};
    return package;
}

}  // namespace kestrel
