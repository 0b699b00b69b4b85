#pragma once
// How long a test waits for what it expects: long enough for a loaded CI
// machine under a sanitizer; a passing test never waits it out.

#include <chrono>

namespace kestrel::test {

inline constexpr std::chrono::milliseconds WAIT_DEADLINE{10000};

}  // namespace kestrel::test
