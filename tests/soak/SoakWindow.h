#pragma once
// The window as the soak test sees it: one set of fields (the fake monitor
// view) that both the monitor (from its thread) and an update run (from the
// test's thread) change, as they change the one real window, and the run's
// own marks: the busy cursor and the message boxes. Every change of the
// fields wakes the waiters.

#include "FakeMonitorView.h"

#include "update/UpdateRunner.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel::soak {

struct MessageBox {
    UpdateResult result;
    std::string caption;
};

struct RunMarks {
    int nBusyCursor = 0;  // runs started minus runs ended
    std::vector<MessageBox> boxes;
};

class CSoakWindow final : public IUpdateObserver {
public:
    // What the monitor is given.
    IMonitorView& MonitorView() noexcept { return m_view; }

    // The run's
    void OnRunStarted() override;
    void OnStage(UpdateStage stage, unsigned block) override;
    void OnProgress(unsigned done, unsigned total) override;
    void OnDeviceRelease(std::uint16_t release) override;
    void OnRunEnded(const UpdateResult& result) override;

    // Called when a run has found the device and is about to write its
    // first report (the link is held by the run).
    void SetOnDeviceFound(std::function<void()> hook) { m_onDeviceFound = std::move(hook); }

    test::ViewState Fields() const { return m_view.State(); }
    RunMarks Marks() const;
    void ClearMessages();

    // Waits until `done(fields)` holds; false after a deadline that only a
    // hung or wrong monitor reaches.
    template <typename Predicate> bool WaitUntil(Predicate done) const
    {
        return m_view.WaitUntil(done, std::chrono::seconds(20));
    }

private:
    test::CFakeMonitorView m_view;
    std::function<void()> m_onDeviceFound;  // test thread only
    mutable std::mutex m_mutex;
    RunMarks m_marks;
};

}  // namespace kestrel::soak
