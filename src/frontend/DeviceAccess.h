#pragma once
// What a person is told about a Kestrel that is plugged in but cannot be
// opened: the reason in the system's words and the remedy that fits this
// machine (the package, the udev rule's commands, or a replug once the
// rule is there; on Windows, the other program that holds it). Both windows
// show the same text.

#include "device/HidBus.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrel {

// A refused Kestrel: the interface and why it would not open.
struct DeviceAccessProblem {
    std::string path;
    HidFailure failure;
};

enum class AccessPlatform : std::uint8_t { Linux, Windows };

#ifdef _WIN32
inline constexpr AccessPlatform THIS_PLATFORM = AccessPlatform::Windows;
#else
inline constexpr AccessPlatform THIS_PLATFORM = AccessPlatform::Linux;
#endif

// Where the remedy looks for what is installed: the system's folders under
// `root`. Tests point it into a folder of their own.
struct AccessMachine {
    AccessPlatform platform = THIS_PLATFORM;
    // Text, not a path: a path in the Windows program would bring the
    // locale's conversions in with it, for folders only Linux has.
    std::string root = "/";
};

// The udev rule's file name, and where a hand installation puts it.
inline constexpr const char* ACCESS_RULE_NAME = "70-kestrel-update.rules";
inline constexpr const char* ACCESS_RULE_TARGET = "/etc/udev/rules.d/70-kestrel-update.rules";
inline constexpr const char* ACCESS_PACKAGE = "kestrel-update-common";

// "no permission to open /dev/hidraw3", "held by another program: \\?\hid#...",
// or "cannot open PATH (the system's text)".
std::string NoAccessReason(const std::string& path, const HidFailure& failure);
// The Device field's text: "Kestrel found: " and the reason.
std::string NoAccessText(const std::string& path, const HidFailure& failure);

#ifndef _WIN32
// The installed udev rule in one of the folders udev reads, if any.
std::optional<std::filesystem::path> InstalledAccessRule(const AccessMachine& machine);
// True when this program came from the Debian packages (dpkg knows one of
// them), so the rule comes with the package too.
bool ProgramFromPackages(const AccessMachine& machine);
#endif

// The remedy alone, for this machine: what the access box ends with, and
// what the command line shows under a board it cannot open.
std::string AccessRemedy(const DeviceAccessProblem& problem, const AccessMachine& machine = {});
// The access box's text: what is wrong, the system's words, the remedy.
std::string DeviceAccessText(const DeviceAccessProblem& problem, const AccessMachine& machine = {});

}  // namespace kestrel
