#pragma once
// The window as the soak test sees it: the real controller's view, whose UI
// thread is the test's own. What the monitor and a run post waits in a
// queue until the test runs it (as a window's message loop would), and
// every change the controller makes is kept: the fields, the bar, the busy
// cursor, the boxes and what the desktop's indicator was told.

#include "frontend/UpdateFirmwareController.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel::soak {

struct MessageBox {
    std::string text;
    std::string caption;
};

// UI thread only, as in a window.
struct WindowState {
    std::string device;
    std::string deviceVersion;
    bool bUpdateEnabled = false;
    int progress = -1;  // never set
    bool bWaitCursor = false;
    std::vector<MessageBox> boxes;
    // The desktop's indicator: runs started on it, and whether it shows one.
    int nIndicatorStarts = 0;
    bool bIndicatorShown = false;
};

class CSoakView final : public IUpdateFirmwareView {
public:
    // The indicator the controller is given; it reports into this view.
    std::unique_ptr<IDesktopProgress> MakeIndicator();

    // Runs what was posted, as the window's thread, until `done(state)`
    // holds; false after a deadline that only a hung or wrong controller
    // reaches.
    bool RunUntil(const std::function<bool(const WindowState&)>& done);

    WindowState& State() noexcept { return m_state; }

    void PostToUiThread(std::function<void()> call) override;
    void SetFieldText(WindowField field, const std::string& text) override;
    void SetDeviceTip(const std::string& /*tip*/) override {}
    void EnableUpdateButton(bool enable) override { m_state.bUpdateEnabled = enable; }
    void SetProgressRange(unsigned /*total*/) override {}
    void SetProgressPosition(int position) override { m_state.progress = position; }
    void ShowWaitCursor(bool show) override { m_state.bWaitCursor = show; }
    void ShowOutcomeBox(const std::string& text, const std::string& caption) override
    {
        m_state.boxes.push_back({text, caption});
    }
    void EnableDeviceAccess(bool /*enable*/) override {}

private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_calls;
    WindowState m_state;
};

}  // namespace kestrel::soak
