#include "frontend/DeviceAccess.h"

#include "frontend/AccessRule.h"

#include "device/Text.h"

#include <array>
#include <system_error>

namespace kestrel {
namespace {

// WindowsRemedy cuts the opening "To fix it, " off this text by length, so a new opening here must
// be changed there too.
std::string ReplugRemedy()
{
    return "To fix it, replug the device: unplug the Kestrel and plug it in again.";
}

// Another program has the board to itself: one of ours lets go when it is
// done; another program is named by the system only on Windows.
std::string HeldRemedy(const HidFailure& failure)
{
    if (!failure.holder.empty()) {
        return "To fix it, let that program (" + DisplayText(failure.holder) +
               ") finish with the Kestrel, or close it: the Kestrel is free again as soon as it lets go.";
    }
    return "To fix it, close the other program that uses the Kestrel (another Kestrel Update window or "
           "command, or another device tool), then " +
           ReplugRemedy().substr(std::string("To fix it, ").size());
}

std::string WindowsRemedy(const DeviceAccessProblem& problem)
{
    if (problem.failure.heldElsewhere) {
        return HeldRemedy(problem.failure);
    }
    return ReplugRemedy() + " If it still cannot be opened, keep the system's words above for a bug report.";
}

#ifndef _WIN32
// The udev rule and dpkg are Linux's: a Windows build has neither to look
// for, and leaves out the path conversions looking for them would need.
// The folders udev reads rules from, those an administrator fills first.
constexpr std::array RULE_FOLDERS{"etc/udev/rules.d", "run/udev/rules.d", "usr/lib/udev/rules.d",
                                  "lib/udev/rules.d"};
// dpkg's file lists of the packages that bring the rule or depend on it.
constexpr std::array PACKAGE_LISTS{"var/lib/dpkg/info/kestrel-update-common.list",
                                   "var/lib/dpkg/info/kestrel-update.list",
                                   "var/lib/dpkg/info/kestrel-update-cli.list"};

bool IsFile(const std::filesystem::path& path)
{
    // An unreadable folder is a folder without the file.
    std::error_code error;
    // The overload with an error code returns false on failure, where the other would throw.
    return std::filesystem::is_regular_file(path, error);
}

std::string LinuxRemedy(const DeviceAccessProblem& problem, const AccessMachine& machine)
{
    if (problem.failure.heldElsewhere) {
        return HeldRemedy(problem.failure);
    }
    if (!problem.failure.permissionDenied) {
        return ReplugRemedy() +
               " If it still cannot be opened, keep the system's words above for a bug report.";
    }
    if (const auto rule = InstalledAccessRule(machine)) {
        return "The udev rule that gives access is installed (" + rule->generic_string() +
               "), but it has not reached this Kestrel yet. " + ReplugRemedy() +
               "\n\nThe rule gives access to the user logged in at this computer's screen, not to a remote "
               "session.";
    }
    if (ProgramFromPackages(machine)) {
        return std::string("To fix it, install the package ") + ACCESS_PACKAGE +
               ", which holds the udev rule that gives the user at this computer's screen access to the "
               "Kestrel, and applies it at once. In the folder with the package files:\n\n"
               "    sudo apt install ./" +
               ACCESS_PACKAGE + "_" + PACKAGE_VERSION + "_all.deb";
    }
    return std::string("To fix it, install the udev rule that gives the user at this computer's screen "
                       "access to the Kestrel, with these three commands in a terminal:\n\n"
                       "    echo '") +
           ACCESS_RULE + "' | sudo tee " + ACCESS_RULE_TARGET +
           " >/dev/null\n"
           "    sudo udevadm control --reload\n"
           "    sudo udevadm trigger --subsystem-match=hidraw --action=change\n\n"
           "The Kestrel opens then, without a replug.";
}

#endif

}  // namespace

// Both windows' fields and boxes and the command line show these: what
// they quote from the device, the system or another program is shown as
// text.
std::string NoAccessReason(const std::string& rawPath, const HidFailure& failure)
{
    const std::string path = DisplayText(rawPath);
    if (failure.heldElsewhere) {
        return failure.holder.empty()
                   ? "held by another program: " + path
                   : "held by another program (" + DisplayText(failure.holder) + "): " + path;
    }
    if (failure.permissionDenied) {
        return "no permission to open " + path;
    }
    return "cannot open " + path + " (" + DisplayText(failure.text) + ")";
}

std::string NoAccessText(const std::string& path, const HidFailure& failure)
{
    return "Kestrel found: " + NoAccessReason(path, failure);
}

#ifndef _WIN32
std::optional<std::filesystem::path> InstalledAccessRule(const AccessMachine& machine)
{
    for (const char* folder : RULE_FOLDERS) {
        const std::filesystem::path relative = std::filesystem::path(folder) / ACCESS_RULE_NAME;
        // The folders have no leading slash because joining an absolute path would discard the
        // root.
        if (IsFile(std::filesystem::path(machine.root) / relative)) {
            // The path is given as the running system names it, without the root: a find under
            // "/tmp/t" still returns "/etc/udev/rules.d/70-kestrel-update.rules".
            return std::filesystem::path("/") / relative;
        }
    }
    return std::nullopt;
}

bool ProgramFromPackages(const AccessMachine& machine)
{
    // One list is enough, whichever package it belongs to.
    for (const char* list : PACKAGE_LISTS) {
        if (IsFile(std::filesystem::path(machine.root) / list)) {
            return true;
        }
    }
    return false;
}

#endif

std::string DeviceAccessText(const DeviceAccessProblem& problem, const AccessMachine& machine)
{
    std::string text = "A Kestrel is plugged in, but this program cannot open it: " +
                       NoAccessReason(problem.path, problem.failure) +
                       ".\n\nThe system says: " + DisplayText(problem.failure.Describe()) + "\n\n";
    return text + AccessRemedy(problem, machine);
}

std::string AccessRemedy(const DeviceAccessProblem& problem, const AccessMachine& machine)
{
#ifdef _WIN32
    (void)machine;
    return WindowsRemedy(problem);
#else
    // Chosen at run time here, so a Linux build can produce the Windows text as well.
    return machine.platform == AccessPlatform::Windows ? WindowsRemedy(problem)
                                                       : LinuxRemedy(problem, machine);
#endif
}

}  // namespace kestrel
