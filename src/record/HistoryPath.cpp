#include "record/HistoryPath.h"

#include <cstdlib>

namespace kestrel {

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
