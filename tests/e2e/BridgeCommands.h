#pragma once
// The words of kestrel_uhid_bridge's line protocol that its clients build and
// parse, kept in one place for the Linux and the Windows side of the tests.

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel {

// "release 0x012F", "release-after-update 0x0130".
inline std::string BridgeReleaseCommand(const char* command, std::uint16_t release)
{
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%s 0x%04X", command, release);
    return text.data();
}

// The "stats key=value ..." answer as key -> value; empty when there was no
// such answer.
inline std::map<std::string, std::uint64_t> ParseBridgeStats(const std::optional<std::string>& answer)
{
    std::map<std::string, std::uint64_t> stats;
    if (!answer || !answer->starts_with("stats ")) {
        return stats;
    }
    std::string_view rest = std::string_view(*answer).substr(6);
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        const std::string_view field = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        std::uint64_t value = 0;
        const char* end = field.data() + field.size();
        if (std::from_chars(field.data() + equals + 1, end, value).ec == std::errc{}) {
            stats[std::string(field.substr(0, equals))] = value;
        }
    }
    return stats;
}

// The "boards SERIAL=flash ..." answer as (serial number, flash) in the
// order the boards were plugged in; empty when there was no such answer.
inline std::vector<std::pair<std::string, std::string>>
ParseBridgeBoards(const std::optional<std::string>& answer)
{
    std::vector<std::pair<std::string, std::string>> boards;
    if (!answer || !answer->starts_with("boards ")) {
        return boards;
    }
    std::string_view rest = std::string_view(*answer).substr(7);
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        const std::string_view field = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        const std::size_t equals = field.find('=');
        if (equals != std::string_view::npos) {
            boards.emplace_back(field.substr(0, equals), field.substr(equals + 1));
        }
    }
    return boards;
}

// A report's arrival at the board: when (steady clock, microseconds) and
// its command byte.
struct BridgeArrival {
    std::int64_t atUs = 0;
    unsigned command = 0;
};

// The "arrivals 5023117:e1 ..." answer, in order; empty when there was no
// such answer.
inline std::vector<BridgeArrival> ParseBridgeArrivals(const std::optional<std::string>& answer)
{
    std::vector<BridgeArrival> arrivals;
    if (!answer || !answer->starts_with("arrivals")) {
        return arrivals;
    }
    std::string_view rest = std::string_view(*answer).substr(8);
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ', 1);
        const std::string_view field = rest.substr(1, space == std::string_view::npos ? space : space - 1);
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space);
        const std::size_t colon = field.find(':');
        BridgeArrival arrival;
        if (colon == std::string_view::npos ||
            std::from_chars(field.data(), field.data() + colon, arrival.atUs).ec != std::errc{} ||
            std::from_chars(field.data() + colon + 1, field.data() + field.size(), arrival.command, 16).ec !=
                std::errc{}) {
            return {};
        }
        arrivals.push_back(arrival);
    }
    return arrivals;
}

}  // namespace kestrel
