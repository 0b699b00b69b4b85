#pragma once
// The wire format of the update command protocol: 65-byte HID reports, byte 0
// the report ID (always 0 here), bytes 1-4 the command frame.
//
// Builders touch only the bytes they name. The output buffer is reused from
// request to request and the device sees whatever earlier reports left in the
// other bytes: the device's firmware is known to accept exactly that traffic,
// so no byte on the wire is changed, even one the device should ignore.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrel {

inline constexpr std::size_t REPORT_SIZE = 65;
inline constexpr std::size_t PACKET_SIZE = 64;

using Report = std::array<std::uint8_t, REPORT_SIZE>;
using PacketView = std::span<const std::uint8_t, PACKET_SIZE>;

inline constexpr std::uint8_t FRAME_SYNC_1 = 0xA5;
inline constexpr std::uint8_t FRAME_SYNC_2 = 0x5A;

enum class Command : std::uint8_t {
    CMD_READ_VERSION = 0xE1,
    CMD_KEEP_ALIVE = 0xE2,
    CMD_ERASE = 0xE3,
    CMD_WRITE = 0xE4,
    CMD_READ_CHECKSUM = 0xE5,
    CMD_FINISH = 0xE6,
};
using enum Command;

// Byte 9 of a checksum request, whatever the block.
inline constexpr std::uint8_t CHECKSUM_REQUEST_FLAG = 0x01;

// Byte offsets inside a report.
inline constexpr std::size_t OFFSET_REPORT_ID = 0;
inline constexpr std::size_t OFFSET_FRAME = 1;
inline constexpr std::size_t OFFSET_FIELD = 5;  // address, product code, checksum
inline constexpr std::size_t OFFSET_RELEASE = 7;
inline constexpr std::size_t OFFSET_INDEX = 9;

// Whether the device answers a command with one input report.
constexpr bool HasAnswer(Command command) noexcept
{
    return command != CMD_KEEP_ALIVE && command != CMD_FINISH;
}

// Byte 0 = report ID 0; bytes 1-4 = A5, code, 5A, ~code.
void PutFrame(Report& report, Command command) noexcept;
// Bytes 5-8 = address (little-endian), byte 9 = indexByte.
void PutBlockAddress(Report& report, std::uint32_t address, std::uint8_t indexByte) noexcept;
// Bytes 1-64 = packet; byte 0 stays as the previous request left it.
void PutDataPacket(Report& report, PacketView packet) noexcept;

// Answer fields. Mixed byte order is the device's: the read-version fields
// are big-endian, the checksum little-endian.
std::uint16_t DecodeProductCode(const Report& report) noexcept;
std::uint16_t DecodeRelease(const Report& report) noexcept;
std::uint32_t DecodeChecksum(const Report& report) noexcept;
// The block address of an erase or checksum request (bytes 5-8,
// little-endian), as the device reads it.
std::uint32_t DecodeBlockAddress(const Report& report) noexcept;

}  // namespace kestrel
