#include "update/UpdateResult.h"

#include <cstdio>

namespace kestrel {

const char* OutcomeCaption(UpdateOutcome outcome) noexcept
{
    return outcome == UpdateOutcome::Success ? CAPTION_OK : CAPTION_ERROR;
}

bool HasMessageBox(UpdateOutcome outcome) noexcept
{
    return outcome != UpdateOutcome::NoDevice && outcome != UpdateOutcome::NoAccess;
}

// The one place where the words of every outcome stand.
std::string OutcomeText(const UpdateResult& result)
{
    switch (result.outcome) {
    case UpdateOutcome::Success: {
        char text[64];
        std::snprintf(text, sizeof text, "Update and Verify OK!\nCheckSum:0x%08X\nRelease:0x%04X",
                      static_cast<unsigned>(result.checksumTotal), static_cast<unsigned>(result.release));
        return text;
    }
    case UpdateOutcome::VersionReadError:
        return "Device version Read Error!";
    case UpdateOutcome::DowngradeRefused:
        return "Device version is higher than File version\nCan't be Updated!";
    case UpdateOutcome::EraseError:
        return "Device Rom Erase error!";
    case UpdateOutcome::UpdateError:
        return "Device Rom Update error!";
    case UpdateOutcome::WriteError:
        return "Device Rom Write error!";
    case UpdateOutcome::ChecksumReadError:
        return "Device Checksum Read error!";
    case UpdateOutcome::ChecksumError:
        return "Checksum error!";
    case UpdateOutcome::FirmwareVersionError:
        return "Firmware version error!";
    case UpdateOutcome::NoDevice:
        return "No Kestrel found.";
    case UpdateOutcome::NoAccess:
        return "Kestrel found, but it could not be opened: " + result.failure.Describe();
    }
    return "Error";
}

}  // namespace kestrel
