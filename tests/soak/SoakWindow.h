#pragma once
// The window as the soak test sees it: one set of fields that both the
// monitor (from its thread) and an update run (from the test's thread)
// change, as they change the one real window. Every change wakes the
// waiters.

#include "frontend/DeviceMonitor.h"
#include "update/UpdateRunner.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel::soak {

struct MessageBox {
    UpdateResult result;
    std::string caption;
};

struct WindowState {
    std::string device;
    std::string deviceVersion;
    bool bUpdateEnabled = false;
    int nPos = 0;
    int nUpper = 100;
    int nBusyCursor = 0;  // runs started minus runs ended
    std::vector<MessageBox> boxes;
};

class CSoakWindow final : public IMonitorView, public IUpdateObserver {
public:
    // The monitor's
    void SetDeviceText(const std::string& text) override;
    void SetDeviceVersionText(const std::string& text) override;
    void EnableUpdate(bool enable) override;
    void SetProgressPos(int position) override;
    // The run's
    void OnRunStarted() override;
    void OnStage(UpdateStage stage, unsigned block) override;
    void OnProgress(unsigned done, unsigned total) override;
    void OnDeviceRelease(std::uint16_t release) override;
    void OnRunEnded(const UpdateResult& result) override;

    // Called when a run has found the device and is about to write its
    // first report (the link is held by the run).
    void SetOnDeviceFound(std::function<void()> hook) { m_onDeviceFound = std::move(hook); }

    WindowState State() const;
    void ClearMessages();

    // Waits until `done(state)` holds; false after a deadline that only a
    // hung or wrong monitor reaches.
    template <typename Predicate> bool WaitUntil(Predicate done) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return done(m_state); });
    }

private:
    template <typename Change> void Apply(Change change)
    {
        {
            const std::scoped_lock lock(m_mutex);
            change(m_state);
        }
        m_changed.notify_all();
    }

    std::function<void()> m_onDeviceFound;  // test thread only
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    WindowState m_state;
};

}  // namespace kestrel::soak
