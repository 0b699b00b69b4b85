#pragma once
// The time a record is stamped with.

#include <string>

namespace kestrel {

// The time now, UTC, ISO 8601 with milliseconds: "2026-12-15T19:25:08.123Z".
std::string UtcNowIso();

}  // namespace kestrel
