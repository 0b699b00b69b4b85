#pragma once
// The window's monitor: the bus watcher, held to the first Kestrel on the
// window's own link, seen as the window's fields. It searches every second
// while nothing is held, keeps the held device alive five times a second
// while no update has it, and turns what the watcher reports into the
// Device and Device Version fields, the Update button and the progress bar.

#include "device/DeviceLink.h"
#include "device/LinkKeeper.h"
#include "frontend/DeviceAccess.h"
#include "monitor/BusWatcher.h"

#include <optional>
#include <string>

namespace kestrel {

// What the monitor changes in the window. Calls come from the watcher's
// thread (and from an update's, for a loss its discovery found) while the
// device link is locked, so that what the window shows follows the order in
// which the handle was found and lost. An implementation must therefore
// neither block nor use the link, and must deliver the calls in the order
// they are made, including those made on the UI thread itself: queue them
// all.
class IMonitorView {
public:
    virtual ~IMonitorView() = default;

    // `tip`: the field's tooltip, the whole text and, for a board, what
    // tells it from another (its serial number and port).
    virtual void SetDeviceText(const std::string& text, const std::string& tip) = 0;
    virtual void SetDeviceVersionText(const std::string& text) = 0;
    virtual void EnableUpdate(bool enable) = 0;
    virtual void SetProgressPos(int position) = 0;
    // The Kestrel the Device field names as refused, for the access box;
    // none once it is gone or opens.
    virtual void SetAccessProblem(const std::optional<DeviceAccessProblem>& problem) = 0;
};

class CDeviceMonitor final : public ILinkKeeper, private IBusEvents {
public:
    CDeviceMonitor(CDeviceLink& link, IMonitorView& view, MonitorTimings timings = {});
    ~CDeviceMonitor() override;  // stops the watcher if it still runs
    CDeviceMonitor(const CDeviceMonitor&) = delete;
    CDeviceMonitor& operator=(const CDeviceMonitor&) = delete;

    void Start() { m_watcher.Start(); }
    // Waits at most for the exchange in flight (bounded by the link's read
    // time-out) as long as the calling thread holds no session: never call
    // it from an update's observer (nor from a view call).
    void Stop() { m_watcher.Stop(); }
    // False once the watcher's thread has ended (or was never started).
    bool IsRunning() const noexcept { return m_watcher.IsRunning(); }

    // Set by an update runner around its discovery and update: no
    // keep-alive is written meanwhile.
    void SetBusy(bool busy) noexcept override { m_watcher.SetBusy(busy); }
    bool IsBusy() const noexcept { return m_watcher.IsBusy(); }

    // The update's discovery found no Kestrel, or one it may not open: empty
    // device fields, Update disabled, progress 0, until the next search
    // tells what it finds. Call it with the link's session held.
    void ShowDeviceLost() override;

private:
    void OnArrived(const BoardPtr& board) override;
    void OnIdentified(const BoardPtr& board, const std::optional<DeviceIdentity>& identity) override;
    void OnNoAccess(const BoardPtr& board, const HidFailure& failure) override;
    void OnLost(const BoardPtr& board) override;

    void ClearDevice();
    // No refusal shown any more: the access box has nothing to tell.
    void ForgetRefusal();

    IMonitorView& m_view;
    // The refusal shown in the Device field, if any. The watcher's thread
    // (or an update's, holding the session) only.
    std::string m_strNoAccessShown;
    CBusWatcher m_watcher;  // last: its thread ends before the rest goes
};

}  // namespace kestrel
