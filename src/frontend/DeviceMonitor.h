#pragma once
// The device monitor: a worker thread that notices the Kestrel's arrival and
// loss, identifies it, and keeps the link alive while no update runs.

#include "device/DeviceLink.h"
#include "frontend/WindowTexts.h"
#include "update/UpdateRunner.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kestrel {

// The Device field's text for a Kestrel that is there but cannot be opened:
// "Kestrel found: no permission to open /dev/hidraw3".
std::string NoAccessText(const Discovery& discovery);

inline constexpr std::chrono::milliseconds SEARCH_INTERVAL{1000};
inline constexpr std::chrono::milliseconds KEEP_ALIVE_INTERVAL{200};

struct MonitorTimings {
    std::chrono::milliseconds searchInterval = SEARCH_INTERVAL;
    std::chrono::milliseconds keepAliveInterval = KEEP_ALIVE_INTERVAL;
};

// What the monitor changes in the window. Calls come from the monitor's
// thread; the window must not block on its UI thread (it posts them).
// Calls are made while the device link is locked, so that what the window
// shows follows the order in which the handle was found and lost. An
// implementation must therefore neither block nor use the link, and must
// deliver the calls in the order they are made, including those made on the
// UI thread itself (ShowDeviceLost from an update's discovery): queue them
// all.
class IMonitorView {
public:
    virtual ~IMonitorView() = default;

    virtual void SetDeviceText(const std::string& text) = 0;
    virtual void SetDeviceVersionText(const std::string& text) = 0;
    virtual void EnableUpdate(bool enable) = 0;
    virtual void SetProgressPos(int position) = 0;
};

class CDeviceMonitor final : public ILinkKeeper {
public:
    CDeviceMonitor(CDeviceLink& link, IMonitorView& view, MonitorTimings timings = {});
    ~CDeviceMonitor() override;  // stops the thread if it still runs
    CDeviceMonitor(const CDeviceMonitor&) = delete;
    CDeviceMonitor& operator=(const CDeviceMonitor&) = delete;

    void Start();
    // Drops the run flag, wakes the thread from its sleep and waits until it
    // has marked itself ended. Waits at most for the exchange in flight
    // (bounded by the link's read time-out) as long as the calling thread
    // holds no session: never call it from an update's observer (nor from a
    // view call, which runs on the monitor's own thread).
    void Stop();
    // False once the thread has marked itself ended (or was never started).
    bool IsRunning() const noexcept;

    // Set by an update runner around its discovery and update: no
    // keep-alive is written meanwhile.
    void SetBusy(bool busy) noexcept override;
    bool IsBusy() const noexcept;

    // The device is gone: empty device fields, Update disabled, progress 0.
    // Call it with the link's session held (see IMonitorView).
    void ShowDeviceLost() override;

private:
    void MonitorThreadProc();
    // Searching: one discovery and identification; true when a device is
    // now held.
    bool SearchOnce();
    void ShowDeviceIdentified(std::uint16_t release);
    // Sleeps for `interval` or until Stop(); false when stopping.
    bool SleepUnlessStopped(std::chrono::milliseconds interval);

    CDeviceLink& m_link;
    IMonitorView& m_view;
    MonitorTimings m_timings;

    std::string m_strNoAccessShown;  // monitor thread only
    std::atomic<bool> m_bRun{false};
    std::atomic<bool> m_bBusy{false};
    std::atomic<bool> m_bThreadRunning{false};
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    std::thread m_thread;
};

}  // namespace kestrel
