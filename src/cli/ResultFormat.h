#pragma once
// How results and listed interfaces are written: one human line (or two),
// or one JSON object per line for scripts.

#include "device/DeviceLink.h"
#include "device/HidBus.h"
#include "update/UpdateResult.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kestrel::cli {

// The remedy for a node the user may not open.
std::string AccessFix();

// "/dev/hidraw3: OK: Update and Verify OK! CheckSum:0x0123ABCD Release:0x0130",
// with the system's words (where the run stopped first: "block 17: program:
// write: ...") and the remedy when there are any.
std::string ResultLine(const UpdateResult& result);
// {"path", "outcome", "message", "checksumTotal", "release", "exitCode", ...};
// "failure" is the same context as the line's parenthesis.
nlohmann::json ResultJson(const UpdateResult& result);

// One attached Kestrel interface as `list` found it.
struct ListedInterface {
    HidInterfaceInfo info;
    Discovery::Status status = Discovery::Status::NotFound;
    HidFailure failure;                      // set unless opened
    std::optional<DeviceIdentity> identity;  // none: not opened, or no answer
    std::uint16_t imageRelease = 0;          // the built-in image's, beside the device's

    bool Opened() const noexcept { return status == Discovery::Status::Found; }
    // 0 when opened and identified, else the exit code of what went wrong.
    int ExitCode() const noexcept;
};

std::string ListedLine(const ListedInterface& entry);
nlohmann::json ListedJson(const ListedInterface& entry);

// The object as one line of text; bytes that are not UTF-8 are replaced.
std::string JsonLine(const nlohmann::json& object);

// "0x%08X"
std::string HexChecksum(std::uint32_t value);

}  // namespace kestrel::cli
