#pragma once
// The window's fields as the monitor leaves them, for tests and the bench:
// every change wakes whoever waits for a state, so nobody has to sleep.

#include "WaitDeadline.h"

#include "frontend/DeviceMonitor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kestrel::test {

struct ViewState {
    std::string device;
    std::string deviceTip;       // the Device field's tooltip
    std::string previousDevice;  // what the Device field showed before `device`
    std::string deviceVersion;
    bool bUpdateEnabled = false;
    int progress = -1;     // never set
    int timesEnabled = 0;  // EnableUpdate(true) calls
    std::optional<DeviceAccessProblem> accessProblem;
};

class CFakeMonitorView final : public IMonitorView {
public:
    void SetDeviceText(const std::string& text, const std::string& tip) override
    {
        Change([&](ViewState& s) {
            s.previousDevice = std::exchange(s.device, text);
            s.deviceTip = tip;
        });
    }
    void SetDeviceVersionText(const std::string& text) override
    {
        Change([&](ViewState& s) { s.deviceVersion = text; });
    }
    void EnableUpdate(bool enable) override
    {
        Change([&](ViewState& s) {
            s.bUpdateEnabled = enable;
            s.timesEnabled += enable ? 1 : 0;
        });
    }
    void SetProgressPos(int position) override
    {
        Change([&](ViewState& s) { s.progress = position; });
    }
    void SetAccessProblem(const std::optional<DeviceAccessProblem>& problem) override
    {
        Change([&](ViewState& s) { s.accessProblem = problem; });
    }

    // Something else happened that a waiting test may be looking for.
    void Notify()
    {
        const std::scoped_lock lock(m_mutex);
        m_changed.notify_all();
    }

    ViewState State() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_state;
    }

    // Waits until `pred(state)` holds; false when the deadline passes first.
    template <class Pred> bool WaitUntil(Pred pred, std::chrono::milliseconds deadline = WAIT_DEADLINE) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&] { return pred(std::as_const(m_state)); });
    }

private:
    template <class Fn> void Change(Fn change)
    {
        const std::scoped_lock lock(m_mutex);
        change(m_state);
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    ViewState m_state;
};

}  // namespace kestrel::test
