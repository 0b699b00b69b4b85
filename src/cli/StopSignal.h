#pragma once
// Ctrl-C as a request, not a kill: the handler only counts, and the command
// that runs decides what stopping means (never abandoning a device in the
// middle of an update).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrel::cli {

class CStopSignal {
public:
    CStopSignal() = default;
    ~CStopSignal();
    CStopSignal(const CStopSignal&) = delete;
    CStopSignal& operator=(const CStopSignal&) = delete;

    // Routes Ctrl-C (and SIGTERM and SIGHUP where there are) to this object
    // until it is destroyed. One object at a time.
    void InstallHandlers();

    void RequestStop() noexcept;
    // How many times a stop was requested.
    unsigned Requests() const noexcept { return m_nRequests.load(); }
    bool IsStopRequested() const noexcept { return Requests() > 0; }

    // Ends the current or next WaitFor: something the waiting loop looks at
    // has changed (a run ended).
    void Wake() noexcept;

    // Waits at most `timeout`; returns early on RequestStop or Wake since the
    // last WaitFor returned. A signal is seen at the latest when the wait
    // runs out.
    void WaitFor(std::chrono::milliseconds timeout);

private:
    static void OnSignal(int signal);

    std::atomic<unsigned> m_nRequests{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_bWoken = false;
    bool m_bInstalled = false;
};

}  // namespace kestrel::cli
