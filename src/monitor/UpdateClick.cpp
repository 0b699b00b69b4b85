#include "monitor/UpdateClick.h"

#include <thread>

namespace kestrel {
namespace {

// Clears the busy flag however the update ends.
class CBusyScope {
public:
    explicit CBusyScope(CDeviceMonitor& monitor) : m_monitor(monitor) { m_monitor.SetBusy(true); }
    ~CBusyScope() { m_monitor.SetBusy(false); }
    CBusyScope(const CBusyScope&) = delete;
    CBusyScope& operator=(const CBusyScope&) = delete;

private:
    CDeviceMonitor& m_monitor;
};

}  // namespace

bool HandleUpdateClick(CDeviceLink& link, CDeviceMonitor& monitor, const RunUpdateFn& runUpdate,
                       std::chrono::milliseconds standAside)
{
    const CBusyScope busy(monitor);
    std::this_thread::sleep_for(standAside);

    CDeviceLink::CSession session = link.Acquire();
    if (!session.FindDevice()) {
        // Shown under the session, so the monitor's next arrival cannot be
        // overtaken by this loss.
        monitor.ShowDeviceLost();
        return false;
    }
    runUpdate(session);
    return true;
}

}  // namespace kestrel
