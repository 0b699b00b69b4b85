#pragma once
// Where the station's history lives unless told.

#include <filesystem>

namespace kestrel {

// $XDG_STATE_HOME/kestrel-update/history.sqlite3, else under
// $HOME/.local/state; on Windows %LOCALAPPDATA%\kestrel-update\history.sqlite3.
// Empty when none of these is set.
std::filesystem::path DefaultHistoryPath();

}  // namespace kestrel
