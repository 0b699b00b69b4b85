#pragma once
// Texts every window of the updater shows the same way, whatever its toolkit.

namespace kestrel {

// The Device field: a Kestrel identified, or another device that answered.
inline constexpr const char* DEVICE_NAME_TEXT = "Kestrel Update";
inline constexpr const char* UNKNOWN_DEVICE_TEXT = "Unknown device !";

// The box that tells why a Kestrel cannot be opened and how to fix it.
inline constexpr const char* DEVICE_ACCESS_CAPTION = "Device Access";

// The program ships no help file, so a request for help (F1) can only fail;
// it says so rather than doing nothing.
inline constexpr const char* MSG_FAILED_TO_LAUNCH_HELP = "Failed to launch help.";

}  // namespace kestrel
