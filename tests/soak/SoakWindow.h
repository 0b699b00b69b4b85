#pragma once
// The window as the soak test sees it: one set of fields that both the
// monitor (from its thread) and the update (from the test's thread) change,
// as they change the one real window. Every change wakes the waiters.

#include "monitor/DeviceMonitor.h"
#include "update/UpdateView.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel::soak {

struct MessageBox {
    std::string text;
    std::string caption;
};

struct WindowState {
    std::string device;
    std::string deviceVersion;
    bool bUpdateEnabled = false;
    int nPos = 0;
    int nUpper = 100;
    int nStep = 10;
    int nBusyCursor = 0;  // begun minus ended
    std::vector<MessageBox> boxes;
};

class CSoakWindow final : public IMonitorView, public IUpdateView {
public:
    // Both views
    void SetDeviceVersionText(const std::string& text) override;
    void SetProgressPos(int position) override;
    // The monitor's
    void SetDeviceText(const std::string& text) override;
    void EnableUpdate(bool enable) override;
    // The update's
    void SetProgressRange(int lower, int upper) override;
    void SetProgressStep(int step) override;
    void StepProgress() override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;
    bool IsShiftKeyDown() override { return false; }
    void ShowMessage(const std::string& text, const std::string& caption) override;

    WindowState State() const;
    void ClearMessages();

    // Waits until `done(state)` holds; false after a deadline that only a
    // hung or wrong monitor reaches.
    template <typename Predicate>
    bool WaitUntil(Predicate done) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return done(m_state); });
    }

private:
    template <typename Change>
    void Apply(Change change)
    {
        {
            const std::scoped_lock lock(m_mutex);
            change(m_state);
        }
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    WindowState m_state;
};

}  // namespace kestrel::soak
