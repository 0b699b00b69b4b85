#pragma once
// A file written whole or not at all: the text goes to a new file beside it,
// which is synced and then renamed over it, so that a reader (or a browser)
// never finds it half-written and a failure leaves what was there before.

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrel::cli {

// Empty when written; else why not, in the system's words.
std::string WriteFileAtomically(const std::filesystem::path& path, std::string_view text);

}  // namespace kestrel::cli
