#pragma once
// A station's history of a busy line, made to measure the store at its
// size: records spread over 250 days and 4 stations, nine in ten boards
// updated at the first attempt, the others failing once and coming back.
// Written through the store itself (its tables, its statements), in large
// transactions.

#include <filesystem>
#include <string>

namespace kestrel::bench {

inline constexpr int HISTORY_STATIONS = 4;
inline constexpr int HISTORY_DAYS = 250;

struct GeneratedHistory {
    std::string error;       // empty: made
    std::string someSerial;  // a board half-way through, with its attempts
    double seconds = 0;      // the time it took
};

// Creates the store at `file` (which must not exist) with `records` records.
GeneratedHistory GenerateHistory(const std::filesystem::path& file, int records);

}  // namespace kestrel::bench
