#pragma once
// How an update ended, as a value every front end can show or act on. The
// words and captions come from one table, so that every front end says the
// same thing.

#include "device/HidBus.h"

#include <cstdint>
#include <string>

namespace kestrel {

enum class UpdateOutcome : std::uint8_t {
    Success,               // "Update and Verify OK!..."
    VersionReadError,      // "Device version Read Error!"
    DowngradeRefused,      // "Device version is higher than File version\nCan't be Updated!"
    EraseError,            // "Device Rom Erase error!"
    UpdateError,           // "Device Rom Update error!" (a data packet not written)
    WriteError,            // "Device Rom Write error!"
    ChecksumReadError,     // "Device Checksum Read error!"
    ChecksumError,         // "Checksum error!"
    FirmwareVersionError,  // "Firmware version error!"
    // The run never reached the device. The window shows these in its
    // fields, not in a box.
    NoDevice,  // no Kestrel on the bus when the run started
    NoAccess,  // a Kestrel is there but could not be opened
};

struct UpdateResult {
    UpdateOutcome outcome = UpdateOutcome::NoDevice;
    std::uint32_t checksumTotal = 0;  // wrapping sum of the checksums the device reported
    std::uint16_t release = 0;        // the device's release as last read
    std::string devicePath;
    HidFailure failure;  // what the system said, where it said anything

    bool Succeeded() const noexcept { return outcome == UpdateOutcome::Success; }
};

// "OK" for success, "Error" otherwise.
const char* OutcomeCaption(UpdateOutcome outcome) noexcept;
// The message of a box, byte for byte; for success
// "Update and Verify OK!\nCheckSum:0x%08X\nRelease:0x%04X".
std::string OutcomeText(const UpdateResult& result);
// Whether the window shows the outcome in a box (every outcome of a run that
// reached the device).
bool HasMessageBox(UpdateOutcome outcome) noexcept;

inline constexpr const char* CAPTION_ERROR = "Error";
inline constexpr const char* CAPTION_OK = "OK";

}  // namespace kestrel
