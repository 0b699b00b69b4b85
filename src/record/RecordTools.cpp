#include "record/RecordStore.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#else
#include <unistd.h>
#endif

// What a record needs beside the store: who opens it, its id, the time, and
// where the store lives. No SQLite here.
namespace kestrel {

#ifdef _WIN32
namespace {

// When the process started, in 100 ns steps since 1601 as decimal text;
// empty when the system does not say.
std::string CreationTime(HANDLE process)
{
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (GetProcessTimes(process, &created, &exited, &kernel, &user) == 0) {
        return {};
    }
    return std::to_string((static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
}

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

}  // namespace
#endif

RecordOwner CurrentOwner()
{
#ifdef _WIN32
    return {static_cast<std::int64_t>(GetCurrentProcessId()), CreationTime(GetCurrentProcess())};
#else
    const auto pid = static_cast<std::int64_t>(::getpid());
#ifdef __linux__
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command name, which is in parentheses and may hold
    // spaces and parentheses itself: the state is field 3, the start 22.
    const auto close = line.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(line.substr(close + 1));
        std::string field;
        for (int index = 3; index <= 22 && fields >> field; ++index) {
        }
        return {pid, field};
    }
#endif
    return {pid, {}};
#endif
}

bool IsOwnerAlive(const RecordOwner& owner)
{
#ifdef _WIN32
    if (owner.pid <= 0 || owner.pid > std::int64_t{MAXDWORD}) {
        return false;
    }
    const UniqueHandle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(owner.pid)));
    if (!process) {
        // There, but not ours to look at: it cannot be told from the owner,
        // and closing a record its owner still writes would be worse.
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    // A process that has ended stays known while anyone holds a handle to it.
    if (WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) {
        return false;
    }
    return owner.start.empty() || CreationTime(process.get()) == owner.start;
#elif defined(__linux__)
    if (owner.pid <= 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(owner.pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    std::string field;
    fields >> state;
    for (int index = 4; index <= 22 && fields >> field; ++index) {
    }
    // A zombie has ended; only its parent has not looked yet.
    if (state == "Z" || state == "X") {
        return false;
    }
    return owner.start.empty() || field == owner.start;
#else
    // No portable way to ask for another process's start here: only this
    // process is known to be alive, so a second process on the station
    // closes the first one's running records as interrupted.
    const RecordOwner self = CurrentOwner();
    return owner.pid == self.pid && owner.start == self.start;
#endif
}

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

std::string UtcNowIso()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto seconds = floor<std::chrono::seconds>(now);
    const auto millis = duration_cast<milliseconds>(now - seconds).count();
    const std::time_t time = system_clock::to_time_t(seconds);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &time);
#else
    gmtime_r(&time, &utc);
#endif
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text.data();
}

std::filesystem::path DefaultHistoryPath()
{
    const std::filesystem::path file = std::filesystem::path("kestrel-update") / "history.sqlite3";
    const auto variable = [](const char* name) -> std::filesystem::path {
        const char* value = std::getenv(name);
        return value == nullptr ? std::filesystem::path() : std::filesystem::path(value);
    };
#ifdef _WIN32
    const auto local = variable("LOCALAPPDATA");
    return local.empty() ? local : local / file;
#else
    // A relative XDG_STATE_HOME is invalid and ignored, as the base
    // directory rules ask.
    if (const auto state = variable("XDG_STATE_HOME"); state.is_absolute()) {
        return state / file;
    }
    const auto home = variable("HOME");
    return home.empty() ? home : home / ".local" / "state" / file;
#endif
}

}  // namespace kestrel
