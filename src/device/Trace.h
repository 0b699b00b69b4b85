#pragma once
// Diagnostic trace on stderr: every report written and read, every
// discovery, and why anything failed. Off unless the user asks for it
// (KESTREL_TRACE=1 in the environment, or the programs' --verbose), so that
// a bug report can carry the exchange that went wrong.

#include <cstdint>
#include <span>
#include <string_view>

namespace kestrel {

// Reads KESTREL_TRACE once; a later EnableTrace() overrides it.
void InitTraceFromEnvironment();
void EnableTrace(bool enable) noexcept;
bool IsTraceEnabled() noexcept;

// One line, prefixed with the time since start in milliseconds; lines from
// several threads never interleave.
void Trace(std::string_view line);
// printf-style; formats only when tracing is on.
void TraceF(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "<label> xx xx ..." in hex.
void TraceBytes(std::string_view label, std::span<const std::uint8_t> bytes);

}  // namespace kestrel
