#pragma once
// The test's handle on kestrel_uhid_bridge: starts it as a child process and
// talks to it over its standard input and output, one line per command and
// per answer, every wait bounded.

#include "BridgeCommands.h"

#include "device/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrel {

inline constexpr std::chrono::milliseconds BRIDGE_ANSWER_TIMEOUT{10000};

class CBridgeProcess {
public:
    // `args`: the bridge's own (--serial=, --phys=).
    explicit CBridgeProcess(const std::string& program, std::vector<std::string> args = {});
    ~CBridgeProcess() { Stop(); }
    CBridgeProcess(const CBridgeProcess&) = delete;
    CBridgeProcess& operator=(const CBridgeProcess&) = delete;

    bool IsStarted() const noexcept { return m_pid > 0; }

    // Ends the bridge (end of input makes it destroy its device and exit),
    // killing it if it has not exited within a bounded time. Its exit
    // status, 128 + signal if a signal ended it; empty if it never ran or
    // was already stopped. A sanitizer report in the bridge shows here.
    std::optional<int> Stop();

    // One command and its one-line answer; empty when the bridge does not
    // answer within `timeout` or has gone.
    std::optional<std::string> Request(const std::string& command,
                                       std::chrono::milliseconds timeout = BRIDGE_ANSWER_TIMEOUT);

    bool Plug() { return Request("plug") == "plugged"; }
    bool Unplug() { return Request("unplug") == "unplugged"; }
    // Pulls the cable as the `report`th report since the start or the last
    // clear arrives, before the device takes it.
    bool UnplugAt(std::size_t report) { return Request("unplug-at " + std::to_string(report)) == "ok"; }
    // The same, as the `request`th read-version request arrives.
    bool UnplugAtReadVersion(std::size_t request)
    {
        return Request("unplug-at-read-version " + std::to_string(request)) == "ok";
    }
    // The board is pulled and, `delay` later, a new one (erased, a new serial
    // number) or the same one again is plugged in where it was. True once
    // the board is plugged in.
    bool Swap(std::chrono::milliseconds delay, const std::string& serial)
    {
        return Request("swap " + std::to_string(delay.count()) + ' ' + serial) == "swapped";
    }
    bool Restart(std::chrono::milliseconds delay)
    {
        return Request("restart " + std::to_string(delay.count())) == "restarted";
    }
    // Swap as the `report`th report since the start or the last clear arrives.
    bool SwapAt(std::size_t report, std::chrono::milliseconds delay, const std::string& serial)
    {
        return Request("swap-at " + std::to_string(report) + ' ' + std::to_string(delay.count()) + ' ' +
                       serial) == "ok";
    }
    bool Clear() { return Request("clear") == "cleared"; }
    // The release the device reports, now and once it has taken an update.
    bool SetRelease(std::uint16_t release) { return SetReleaseCommand("release", release); }
    bool SetReleaseAfterUpdate(std::uint16_t release)
    {
        return SetReleaseCommand("release-after-update", release);
    }
    // The "stats" answer as key -> value; empty when there was none.
    std::map<std::string, std::uint64_t> Stats();
    // When the first reports since the start or the last clear arrived.
    std::vector<BridgeArrival> Arrivals();
    // Every board the bridge has had, in order: serial number and flash
    // ("image", "blank" or "other").
    std::vector<std::pair<std::string, std::string>> Boards();

private:
    bool SetReleaseCommand(const char* command, std::uint16_t release);
    std::optional<std::string> ReadLine(std::chrono::steady_clock::time_point deadline);

    pid_t m_pid = -1;
    CUniqueFd m_toBridge;
    CUniqueFd m_fromBridge;
    std::string m_strPending;
};

}  // namespace kestrel
