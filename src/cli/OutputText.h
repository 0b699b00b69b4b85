#pragma once
// The pieces every output of the command line is made of: text from outside
// as it may be shown, numbers as they are written, and a board's remedy.

#include "device/HidBus.h"
#include "monitor/BusWatcher.h"
#include "record/AttemptRecord.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kestrel::cli {

// Text from outside as a person may be shown it on a line of ours.
std::string Shown(const std::string& text);
// A message of ours, whose lines are joined, with whatever it quotes from
// outside shown as text.
std::string OneLine(std::string text);

// "0x%04X"
std::string HexWord(std::uint16_t value);
// "0x%08X"
std::string HexChecksum(std::uint32_t value);
// "41.2 s"
std::string SecondsText(std::int64_t milliseconds);

nlohmann::json OrNull(const std::string& text);
template <typename T, typename Format> nlohmann::json OrNull(const std::optional<T>& value, Format format)
{
    return value ? nlohmann::json(format(*value)) : nlohmann::json(nullptr);
}

// The object as one line of text; bytes that are not UTF-8 are replaced.
std::string JsonLine(const nlohmann::json& object);

// Where the system gives no port, scripts and people read "unknown".
nlohmann::json PortJson(const BoardInfo& board);
// "serial KS-000417  port 1-2.3": which board, among identical ones, and where.
std::string BoardWords(const BoardInfo& board);
// "  work order WO-17  operator Ann Lee": who and what for, each only where
// it was given; nothing when neither was.
std::string WorkWords(const WorkAssignment& work);

// The remedy on this machine for a board the user may not open, or that
// another program holds; empty for any other failure to open it.
std::string AccessFix(const std::string& path, const HidFailure& failure);
// The remedy for a board that cannot be opened, on the lines under its own,
// indented; nothing when there is none.
std::string FixLines(const std::string& path, const HidFailure& failure);

}  // namespace kestrel::cli
