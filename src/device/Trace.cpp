/*
 * Prints diagnostic lines to stderr while one process-wide flag is on. TraceF and TraceBytes build
 * their text first and pass it to Trace, which adds the time and writes under a mutex.
 */
#include "device/Trace.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace kestrel {
namespace {

std::atomic<bool> g_bTrace{false};
std::mutex g_traceMutex;
// Taken during static initialisation from the steady clock, so setting the system time does not
// disturb the elapsed times.
const std::chrono::steady_clock::time_point g_traceStart = std::chrono::steady_clock::now();

}  // namespace

void InitTraceFromEnvironment()
{
    const char* value = std::getenv("KESTREL_TRACE");
    // Unset, empty and "0" mean off; other values, even "false", turn tracing on.
    EnableTrace(value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0);
}

void EnableTrace(bool enable) noexcept
{
    // Relaxed order is enough because the flag publishes no other data.
    g_bTrace.store(enable, std::memory_order_relaxed);
}

bool IsTraceEnabled() noexcept
{
    return g_bTrace.load(std::memory_order_relaxed);
}

void Trace(std::string_view line)
{
    if (!IsTraceEnabled()) {
        return;
    }
    const auto elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_traceStart);
    const std::lock_guard lock(g_traceMutex);
    std::fprintf(stderr, "[%10.3f] %.*s\n", elapsed.count(), static_cast<int>(line.size()), line.data());
}

void TraceF(const char* format, ...)
{
    if (!IsTraceEnabled()) {
        return;
    }
    // Longer text is cut to 511 characters.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Trace(text);
}

void TraceBytes(std::string_view label, std::span<const std::uint8_t> bytes)
{
    if (!IsTraceEnabled()) {
        return;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string line(label);
    line.reserve(label.size() + bytes.size() * 3);
    for (const std::uint8_t byte : bytes) {
        line += ' ';
        line += HEX[byte >> 4];
        line += HEX[byte & 0x0F];
    }
    Trace(line);
}

}  // namespace kestrel
