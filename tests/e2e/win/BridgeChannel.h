#pragma once
// The Windows test's handle on kestrel_uhid_bridge, which runs as a Linux
// process beside wine in the test virtual machine: its standard input and
// output are two named pipes (FIFOs) that the guest's script made, opened here
// as files through wine's Z: drive. One command line, one answer line, every
// wait bounded.

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kestrel {

inline constexpr std::chrono::milliseconds BRIDGE_ANSWER_TIMEOUT{10000};

class CBridgeChannel {
public:
    CBridgeChannel(const std::string& toBridge, const std::string& fromBridge);
    ~CBridgeChannel();
    CBridgeChannel(const CBridgeChannel&) = delete;
    CBridgeChannel& operator=(const CBridgeChannel&) = delete;

    bool IsOpen() const noexcept { return m_hToBridge != nullptr && m_pInbox != nullptr; }

    // One command and its one-line answer; empty when the bridge does not
    // answer within `timeout` or has gone.
    std::optional<std::string> Request(const std::string& command,
                                       std::chrono::milliseconds timeout = BRIDGE_ANSWER_TIMEOUT);

    bool Plug() { return Request("plug") == "plugged"; }
    bool Unplug() { return Request("unplug") == "unplugged"; }
    bool SetRelease(std::uint16_t release);
    bool SetReleaseAfterUpdate(std::uint16_t release);
    std::map<std::string, std::uint64_t> Stats();

    // Asks the bridge to destroy its device and exit (once), and waits a
    // bounded time for its output to close. False if it did not.
    bool Quit();

private:
    // What the reader thread hands over. Shared with the thread, which may
    // outlive this object when the bridge never closes its output.
    struct Inbox {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::string> lines;
        bool bClosed = false;
    };
    struct HandleCloser {
        void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
    };
    using UniqueHandle = std::unique_ptr<void, HandleCloser>;

    static void ReadLines(UniqueHandle hFromBridge, std::shared_ptr<Inbox> inbox);

    UniqueHandle m_hToBridge;
    std::shared_ptr<Inbox> m_pInbox;
    std::thread m_reader;
};

}  // namespace kestrel
