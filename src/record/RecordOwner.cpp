#include "record/RecordOwner.h"

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kestrel {

#ifdef _WIN32
namespace {

// When the process started, in 100 ns steps since 1601 as decimal text;
// empty when the system does not say.
std::string CreationTime(HANDLE process)
{
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (GetProcessTimes(process, &created, &exited, &kernel, &user) == 0) {
        return {};
    }
    return std::to_string((static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
}

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

}  // namespace
#endif

RecordOwner CurrentOwner()
{
#ifdef _WIN32
    return {static_cast<std::int64_t>(GetCurrentProcessId()), CreationTime(GetCurrentProcess())};
#else
    const auto pid = static_cast<std::int64_t>(::getpid());
#ifdef __linux__
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command name, which is in parentheses and may hold
    // spaces and parentheses itself: the state is field 3, the start 22.
    const auto close = line.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(line.substr(close + 1));
        std::string field;
        for (int index = 3; index <= 22 && fields >> field; ++index) {
        }
        return {pid, field};
    }
#endif
    return {pid, {}};
#endif
}

bool IsOwnerAlive(const RecordOwner& owner)
{
#ifdef _WIN32
    if (owner.pid <= 0 || owner.pid > std::int64_t{MAXDWORD}) {
        return false;
    }
    const UniqueHandle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(owner.pid)));
    if (!process) {
        // There, but not ours to look at: it cannot be told from the owner,
        // and closing a record its owner still writes would be worse.
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    // A process that has ended stays known while anyone holds a handle to it.
    if (WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) {
        return false;
    }
    return owner.start.empty() || CreationTime(process.get()) == owner.start;
#elif defined(__linux__)
    if (owner.pid <= 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(owner.pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    std::string field;
    fields >> state;
    for (int index = 4; index <= 22 && fields >> field; ++index) {
    }
    // A zombie has ended; only its parent has not looked yet.
    if (state == "Z" || state == "X") {
        return false;
    }
    return owner.start.empty() || field == owner.start;
#else
    // No portable way to ask for another process's start here: only this
    // process is known to be alive, so a second process on the station
    // closes the first one's running records as interrupted.
    const RecordOwner self = CurrentOwner();
    return owner.pid == self.pid && owner.start == self.start;
#endif
}

}  // namespace kestrel
