#pragma once
// How an update ended, as a value every front end can show or act on. The
// words, names and captions come from one table, so that every front end
// says the same thing.

#include "device/DeviceLink.h"
#include "device/HidBus.h"
#include "update/UpdateView.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestrel {

// Named after the steps of the sequence: the data packets "load" a block
// into the device, the write command "programs" it.
enum class UpdateOutcome : std::uint8_t {
    Success,           // "Update and Verify OK!..."
    VersionReadError,  // "Device version Read Error!"
    DowngradeRefused,  // "Device version is higher than File version\nCan't be Updated!"
    // Its read-version answer gave another product's code: the board is
    // never erased or written.
    NotKestrel,            // "not a Kestrel: product code 0x1234"
    EraseError,            // "Device Rom Erase error!"
    LoadError,             // "Device Rom Update error!" (a data packet not written)
    ProgramError,          // "Device Rom Write error!"
    ChecksumReadError,     // "Device Checksum Read error!"
    ChecksumError,         // "Checksum error!"
    FirmwareVersionError,  // "Firmware version error!"
    // The run never reached the device. The window shows these in its
    // fields, not in a box.
    NoDevice,  // no Kestrel on the bus when the run started
    NoAccess,  // a Kestrel is there but could not be opened
};

// What follows an outcome's words in its text.
enum class OutcomeDetail : std::uint8_t {
    None,
    ChecksumAndRelease,  // "\nCheckSum:0x%08X\nRelease:0x%04X"
    SystemWords,         // ": " and what the system said
    ProductCode,         // ": product code 0x%04X", the code the device gave
};

struct OutcomeRow {
    UpdateOutcome outcome = UpdateOutcome::NoDevice;
    // Stable name for scripts (the command line's JSON "outcome").
    const char* name = "";
    // The message, byte for byte, up to its detail.
    const char* words = "";
    OutcomeDetail detail = OutcomeDetail::None;
    // False when the run ended before it could talk to a Kestrel.
    bool reachedDevice = false;
    // The step of the sequence the outcome reports on; none for success and
    // for runs that never reached the device.
    std::optional<UpdateStage> stage;
};

struct UpdateResult {
    UpdateOutcome outcome = UpdateOutcome::NoDevice;
    std::uint32_t checksumTotal = 0;  // wrapping sum of the checksums the device reported
    std::uint16_t release = 0;        // the device's release as last read
    std::string devicePath;
    HidFailure failure;  // what the system said, where it said anything
    // Where a run on the device stopped short of success: the step, and the
    // block when the step works on one.
    std::optional<UpdateStage> stage;
    std::optional<unsigned> block;
    // The product code and release the run started from: what its release
    // check read, else what was known of the device; none when nothing was.
    std::optional<DeviceIdentity> identityBefore;

    bool Succeeded() const noexcept { return outcome == UpdateOutcome::Success; }
};

// Every outcome, in the order of the enumeration.
std::span<const OutcomeRow> OutcomeTable() noexcept;
const OutcomeRow& RowOf(UpdateOutcome outcome) noexcept;

const char* OutcomeName(UpdateOutcome outcome) noexcept;
bool ReachedDevice(UpdateOutcome outcome) noexcept;
// "OK" for success, "Error" otherwise.
const char* OutcomeCaption(UpdateOutcome outcome) noexcept;
// The message of a box, byte for byte; for success
// "Update and Verify OK!\nCheckSum:0x%08X\nRelease:0x%04X".
std::string OutcomeText(const UpdateResult& result);
// Whether the window shows the outcome in a box (every outcome of a run that
// reached the device).
bool HasMessageBox(UpdateOutcome outcome) noexcept;

// The step's word in a failure's context: "read-version", "erase", "load",
// "program", "verify", "finish".
const char* StageWord(UpdateStage stage) noexcept;
// Where the run stopped and what the system said, most specific last:
// "block 17: program: write: Broken pipe (error 32)",
// "read-version: write: No such device (error 19)", or the system's words
// alone for a run that never reached a step. Empty when nothing is known.
std::string FailureContext(const UpdateResult& result);
// The text, followed by the failure's context in parentheses where the
// system said something the text does not already hold.
std::string OutcomeReport(const UpdateResult& result);

inline constexpr const char* CAPTION_ERROR = "Error";
inline constexpr const char* CAPTION_OK = "OK";

}  // namespace kestrel
