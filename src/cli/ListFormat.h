#pragma once
// How `list` writes the attached Kestrel interfaces: one line each (two
// with a remedy), or one JSON object per line for scripts.

#include "device/DeviceLink.h"
#include "device/HidBus.h"
#include "monitor/BusWatcher.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::cli {

// One attached Kestrel interface as `list` found it.
struct ListedInterface {
    BoardInfo board;
    Discovery::Status status = Discovery::Status::NotFound;
    HidFailure failure;                      // set unless opened
    std::optional<DeviceIdentity> identity;  // none: not opened, or no answer
    std::uint16_t imageRelease = 0;          // the built-in image's, beside the device's
    // SharedSerialNote's: another interface gives the same serial number.
    std::string sharedSerial;

    bool Opened() const noexcept { return status == Discovery::Status::Found; }
    // 0 when opened and identified, else the exit code of what went wrong.
    int ExitCode() const noexcept;
};

std::string ListedLine(const ListedInterface& entry);
nlohmann::json ListedJson(const ListedInterface& entry);

// "serial K1 is on two boards: 1-2, 1-3" when another of `boards` gives
// `board`'s serial number (each named by its port, else its path); empty
// when none does or the board has none.
std::string SharedSerialNote(const BoardInfo& board, const std::vector<BoardInfo>& boards);

}  // namespace kestrel::cli
