#pragma once
// What the main window does, whatever its toolkit: it owns the device link,
// the monitor, the update runner and the desktop's progress indicator, keeps
// the window busy from an Update click until the run's box has been closed,
// and ends every run the same way (cursor, indicator, box). A window lays
// out its controls, turns its messages into the calls below and makes the
// toolkit calls the view interface asks for.

#include "device/DeviceLink.h"
#include "frontend/DesktopProgress.h"
#include "frontend/DeviceAccess.h"
#include "frontend/DeviceMonitor.h"
#include "update/UpdateRunner.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrel {

// The window's fields the controller writes.
enum class WindowField : std::uint8_t { Device, DeviceVersion, FileVersion };

// One window's toolkit as the controller uses it. Every call but
// PostToUiThread comes on the UI thread.
class IUpdateFirmwareView {
public:
    virtual ~IUpdateFirmwareView() = default;

    // Runs `call` on the UI thread after every call posted before it, from
    // whatever thread, the UI thread included. Never waits for the UI thread;
    // calls still queued when the window goes are dropped.
    virtual void PostToUiThread(std::function<void()> call) = 0;

    // A text wider than the Device field shows its start.
    virtual void SetFieldText(WindowField field, const std::string& text) = 0;
    // The Device field's tooltip.
    virtual void SetDeviceTip(const std::string& tip) = 0;
    virtual void EnableUpdateButton(bool enable) = 0;
    // The progress bar: its range, 0 to `total`, and its position.
    virtual void SetProgressRange(unsigned total) = 0;
    virtual void SetProgressPosition(int position) = 0;
    virtual void ShowWaitCursor(bool show) = 0;
    // A modal box owned by the window, OK only, no icon; returns once it has
    // been closed.
    virtual void ShowOutcomeBox(const std::string& text, const std::string& caption) = 0;
    // The window menu's Device Access command: enabled while a Kestrel is
    // refused.
    virtual void EnableDeviceAccess(bool enable) = 0;
};

class CUpdateFirmwareController final : private IMonitorView, private IUpdateObserver {
public:
    // `pIndicator`: the desktop's progress indicator (null: none).
    // `standAside`: how long the monitor is given to notice an update before
    // the update takes the link.
    CUpdateFirmwareController(IHidBus& bus, IUpdateFirmwareView& view,
                              std::unique_ptr<IDesktopProgress> pIndicator, MonitorTimings timings = {},
                              std::chrono::milliseconds standAside = STAND_ASIDE_DELAY);
    ~CUpdateFirmwareController() override;  // Shutdown()
    CUpdateFirmwareController(const CUpdateFirmwareController&) = delete;
    CUpdateFirmwareController& operator=(const CUpdateFirmwareController&) = delete;

    // The window has been made: the monitor starts, the fields get their
    // first texts.
    void OnInitDialog();
    // The Update click; `allowOlder`: Shift as it is while the click is
    // handled. Nothing happens while busy.
    void OnBnClickedUpdate(bool allowOlder);
    // The window is asked to end: refused (false) while busy; otherwise the
    // monitor is stopped before the window goes. The monitor's changes are
    // posted, never waited for, so this wait cannot block on the monitor
    // waiting for the UI thread.
    bool OnClose();
    // The window goes: a run still going (the message loop left mid-update)
    // goes on to its end rather than leave the device mid-write, without
    // its last call; then the monitor stops.
    void Shutdown();

    // From an Update click until its box has been closed.
    bool IsBusy() const noexcept { return m_bBusy; }
    // From a run's start until its end.
    bool ShowsWaitCursor() const noexcept { return m_bWaitCursor; }
    bool IsMonitorRunning() const noexcept { return m_monitor.IsRunning(); }

    // The Device Access box's text for the refused Kestrel, made when asked
    // (a rule installed meanwhile changes the remedy); none while no Kestrel
    // is refused.
    std::optional<std::string> AccessBoxText() const;
    bool HasAccessProblem() const noexcept { return m_accessProblem.has_value(); }
    // Where the access box looks for what is installed (this machine's
    // folders unless a test says otherwise).
    void SetAccessMachine(AccessMachine machine) { m_accessMachine = std::move(machine); }

private:
    // The monitor's changes, from its thread (and an update's), posted.
    void SetDeviceText(const std::string& text, const std::string& tip) override;
    void SetDeviceVersionText(const std::string& text) override;
    void EnableUpdate(bool enable) override;
    void SetProgressPos(int position) override;
    void SetAccessProblem(const std::optional<DeviceAccessProblem>& problem) override;

    // The run's reports, on the UI thread (the runner posts them).
    void OnRunStarted() override;
    void OnProgress(unsigned done, unsigned total) override;
    void OnDeviceRelease(std::uint16_t release) override;
    void OnRunEnded(const UpdateResult& result) override;

    void SetWaitCursor(bool show);

    IUpdateFirmwareView& m_view;
    CDesktopProgressFeed m_desktopProgress;
    CDeviceLink m_link;
    CDeviceMonitor m_monitor;
    CUpdateRunner m_runner;

    // UI thread only.
    bool m_bBusy = false;
    bool m_bWaitCursor = false;
    unsigned m_nProgressTotal = 0;  // the bar's range as last set
    std::optional<DeviceAccessProblem> m_accessProblem;
    AccessMachine m_accessMachine;
};

}  // namespace kestrel
