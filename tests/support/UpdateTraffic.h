#pragma once
// What a complete update must write, report by report, built here from the
// protocol's literal bytes rather than from the updater's frame builders, so
// the two can disagree.

#include "device/ReportFrames.h"
#include "update/FirmwarePackage.h"
#include "update/UpdateResult.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::test {

enum class Kind { READ_VERSION, ERASE, PACKET, WRITE, CHECKSUM, FINISH };

struct ExpectedReport {
    Report bytes;
    Kind kind;
    std::optional<unsigned> block;  // the block it works on; none for read-version and finish
};

// Positions in a complete run. Writes: read-version, the deferred block's
// erase and 8 packets, then 11 per programmed block (erase, 8 packets, write,
// checksum request) for the 135 blocks of the main pass and the deferred block
// last, then read-version and finish. Reads: one per read-version, erase,
// write and checksum request.
inline constexpr std::size_t TOTAL_WRITES = 1508;
inline constexpr std::size_t TOTAL_READS = 411;
inline constexpr std::size_t WRITES_PER_BLOCK = 11;
inline constexpr std::size_t READS_PER_BLOCK = 3;
// Position of the deferred block in the programming order.
inline constexpr std::size_t DEFERRED_POSITION = 135;
inline constexpr std::size_t REREAD_WRITE = TOTAL_WRITES - 2;
inline constexpr std::size_t FINISH_WRITE = TOTAL_WRITES - 1;
inline constexpr std::size_t REREAD_READ = TOTAL_READS - 1;

// offset: 0 erase, 1-8 packets, 9 write, 10 checksum request.
constexpr std::size_t BlockWrite(std::size_t position, std::size_t offset)
{
    return 10 + position * WRITES_PER_BLOCK + offset;
}
// answer: 0 erase, 1 write, 2 checksum.
constexpr std::size_t BlockRead(std::size_t position, std::size_t answer)
{
    return 2 + position * READS_PER_BLOCK + answer;
}

inline std::vector<ExpectedReport> ExpectedTraffic(const FirmwarePackage& package)
{
    using Frame = std::array<std::uint8_t, 4>;
    constexpr Frame READ_VERSION{0xA5, 0xE1, 0x5A, 0x1E};
    constexpr Frame ERASE{0xA5, 0xE3, 0x5A, 0x1C};
    constexpr Frame WRITE{0xA5, 0xE4, 0x5A, 0x1B};
    constexpr Frame CHECKSUM{0xA5, 0xE5, 0x5A, 0x1A};
    constexpr Frame FINISH{0xA5, 0xE6, 0x5A, 0x19};

    // A fresh link's output buffer is zeroed; each request overwrites only
    // its own bytes and the rest rides along from the report before.
    Report out{};
    std::vector<ExpectedReport> traffic;
    std::optional<unsigned> current;
    const auto request = [&](const Frame& frame, Kind kind) {
        out[0] = 0x00;
        for (std::size_t i = 0; i < frame.size(); ++i) {
            out[1 + i] = frame[i];
        }
        traffic.push_back({out, kind, current});
    };
    const auto addressed = [&](const Frame& frame, Kind kind, unsigned block, std::uint8_t byte9) {
        const std::uint32_t address = block * 512U;
        for (std::size_t i = 0; i < 4; ++i) {
            out[5 + i] = static_cast<std::uint8_t>(address >> (8 * i));
        }
        out[9] = byte9;
        request(frame, kind);
    };
    const auto packets = [&](unsigned block) {
        for (std::size_t i = 0; i < 512; ++i) {
            out[1 + i % 64] = package.image[block * 512 + i];
            if (i % 64 == 63) {
                traffic.push_back({out, Kind::PACKET, block});
            }
        }
    };
    const auto program = [&](unsigned block) {
        current = block;
        addressed(ERASE, Kind::ERASE, block, static_cast<std::uint8_t>(block));
        packets(block);
        request(WRITE, Kind::WRITE);
        addressed(CHECKSUM, Kind::CHECKSUM, block, 0x01);
    };

    request(READ_VERSION, Kind::READ_VERSION);
    current = 16;
    addressed(ERASE, Kind::ERASE, 16, 0x10);
    packets(16);
    for (unsigned block = 0; block < 136; ++block) {
        if (block != 16) {
            program(block);
        }
    }
    program(16);
    current.reset();
    request(READ_VERSION, Kind::READ_VERSION);
    request(FINISH, Kind::FINISH);
    return traffic;
}

// How a run ends when the request at write index `index` cannot be written:
// the outcome of the step that request belongs to.
inline UpdateOutcome OutcomeForFailedWrite(const std::vector<ExpectedReport>& traffic, std::size_t index)
{
    switch (traffic.at(index).kind) {
    case Kind::READ_VERSION:
        return index == 0 ? UpdateOutcome::VersionReadError : UpdateOutcome::FirmwareVersionError;
    case Kind::ERASE:
        return UpdateOutcome::EraseError;
    case Kind::PACKET:
        return UpdateOutcome::LoadError;
    case Kind::WRITE:
        return UpdateOutcome::ProgramError;
    case Kind::CHECKSUM:
        return UpdateOutcome::ChecksumReadError;
    case Kind::FINISH:
        return UpdateOutcome::FirmwareVersionError;
    }
    return UpdateOutcome::NoDevice;
}

// Where a run stops when the request at write index `index` cannot be
// written, in the words of a failure's context: "block 17: program",
// "read-version".
inline std::string StoppedAt(const std::vector<ExpectedReport>& traffic, std::size_t index)
{
    const ExpectedReport& report = traffic.at(index);
    const char* step = "";
    switch (report.kind) {
    case Kind::READ_VERSION:
        step = index == 0 ? "read-version" : "finish";
        break;
    case Kind::ERASE:
        step = "erase";
        break;
    case Kind::PACKET:
        step = "load";
        break;
    case Kind::WRITE:
        step = "program";
        break;
    case Kind::CHECKSUM:
        step = "verify";
        break;
    case Kind::FINISH:
        step = "finish";
        break;
    }
    return report.block ? "block " + std::to_string(*report.block) + ": " + step : std::string(step);
}

// The checksum total of a fully verified run: the wrapping sum of the table.
inline std::uint32_t TableSum(const FirmwarePackage& package)
{
    std::uint32_t sum = 0;
    for (const std::uint32_t checksum : package.checksums) {
        sum += checksum;
    }
    return sum;
}

}  // namespace kestrel::test
