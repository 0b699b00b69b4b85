#include "record/RecordId.h"

#include "record/RecordOwner.h"

#include <array>
#include <cstdint>
#include <random>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#endif

namespace kestrel {

namespace {

void FillFromEngine(std::array<std::uint8_t, 16>& bytes)
{
    // One engine per thread, seeded again in a forked child, which would
    // otherwise repeat its parent's ids.
    thread_local std::mt19937_64 engine;
    thread_local std::int64_t seededFor = -1;
    const std::int64_t pid = CurrentOwner().pid;
    if (seededFor != pid) {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        engine.seed(seed);
        seededFor = pid;
    }
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const std::uint64_t value = engine();
        for (std::size_t j = 0; j < 8; ++j) {
            bytes[i + j] = static_cast<std::uint8_t>(value >> (8 * j));
        }
    }
}

}  // namespace

std::string NewRecordId()
{
    std::array<std::uint8_t, 16> bytes{};
#ifdef _WIN32
    // The system's own generator: nothing to seed. The engine only if it
    // ever refuses.
    const bool filled = BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
    const bool filled = false;
#endif
    if (!filled) {
        FillFromEngine(bytes);
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string text;
    text.reserve(36);
    constexpr const char* HEX = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace kestrel
