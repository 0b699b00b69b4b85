#include "frontend/DeviceMonitor.h"

#include "device/Release.h"

namespace kestrel {

std::string NoAccessText(const Discovery& discovery)
{
    if (discovery.failure.permissionDenied) {
        return "Kestrel found: no permission to open " + discovery.path;
    }
    return "Kestrel found: cannot open " + discovery.path + " (" + discovery.failure.text + ")";
}

CDeviceMonitor::CDeviceMonitor(CDeviceLink& link, IMonitorView& view, MonitorTimings timings)
    : m_link(link), m_view(view), m_timings(timings)
{
}

CDeviceMonitor::~CDeviceMonitor()
{
    Stop();
}

void CDeviceMonitor::Start()
{
    if (m_thread.joinable()) {
        return;
    }
    m_bRun = true;
    // Set before the thread exists, so that IsRunning() holds from here on
    // until the thread itself clears it.
    m_bThreadRunning = true;
    m_thread = std::thread(&CDeviceMonitor::MonitorThreadProc, this);
}

void CDeviceMonitor::Stop()
{
    {
        // Under the wake mutex, so the thread cannot miss the drop between
        // testing the flag and starting to wait.
        const std::scoped_lock lock(m_wakeMutex);
        m_bRun = false;
    }
    m_wake.notify_all();
    if (!m_thread.joinable()) {
        return;
    }
    {
        std::unique_lock lock(m_wakeMutex);
        m_wake.wait(lock, [this] { return !m_bThreadRunning.load(); });
    }
    m_thread.join();
}

bool CDeviceMonitor::IsRunning() const noexcept
{
    return m_bThreadRunning.load();
}

void CDeviceMonitor::SetBusy(bool busy) noexcept
{
    m_bBusy = busy;
}

bool CDeviceMonitor::IsBusy() const noexcept
{
    return m_bBusy.load();
}

void CDeviceMonitor::ShowDeviceIdentified(std::uint16_t release)
{
    m_view.SetDeviceText(DEVICE_NAME_TEXT);
    m_view.SetDeviceVersionText(FormatVersionText(release));
    m_view.EnableUpdate(true);
}

void CDeviceMonitor::ShowDeviceLost()
{
    m_view.SetDeviceText("");
    m_view.SetDeviceVersionText("");
    m_view.EnableUpdate(false);
    m_view.SetProgressPos(0);
}

bool CDeviceMonitor::SleepUnlessStopped(std::chrono::milliseconds interval)
{
    std::unique_lock lock(m_wakeMutex);
    m_wake.wait_for(lock, interval, [this] { return !m_bRun.load(); });
    return m_bRun.load();
}

bool CDeviceMonitor::SearchOnce()
{
    CDeviceLink::CSession session = m_link.Acquire();
    const Discovery discovery = session.FindDevice();
    if (discovery.status == Discovery::Status::NoAccess) {
        // Not "no Kestrel": the user must be told why it cannot be used.
        if (const std::string text = NoAccessText(discovery); text != m_strNoAccessShown) {
            m_strNoAccessShown = text;
            m_view.SetDeviceText(text);
            m_view.SetDeviceVersionText("");
            m_view.EnableUpdate(false);
        }
        return false;
    }
    if (!m_strNoAccessShown.empty()) {
        m_strNoAccessShown.clear();
        m_view.SetDeviceText("");
    }
    if (!discovery.Found()) {
        return false;
    }
    const std::optional<DeviceIdentity> identity = IdentifyDevice(session);
    if (identity && identity->IsKestrel()) {
        ShowDeviceIdentified(identity->release);
    } else {
        // Kept anyway: it gets keep-alives like an accepted device, and its
        // removal clears the field.
        m_view.SetDeviceText(UNKNOWN_DEVICE_TEXT);
    }
    return true;
}

void CDeviceMonitor::MonitorThreadProc()
{
    // Whether the last pass left a device held. The truth lives in the link
    // and is read again under each pass's session: the Update click may
    // have replaced or dropped the handle meanwhile.
    bool bHeld = false;

    while (m_bRun.load()) {
        if (!bHeld) {
            // Searching: discovery and identification under one session,
            // so an Update click can neither interleave nor overlap them.
            if (!SleepUnlessStopped(m_timings.searchInterval)) {
                break;
            }
            bHeld = SearchOnce();
        } else {
            // Held: keep the link alive unless an update has it.
            if (!SleepUnlessStopped(m_timings.keepAliveInterval)) {
                break;
            }
            if (m_bBusy.load()) {
                continue;
            }
            CDeviceLink::CSession session = m_link.Acquire();
            // An update may have set the flag and taken the link while this
            // thread waited for the session.
            if (m_bBusy.load()) {
                continue;
            }
            if (!session.IsDeviceHeld()) {
                // An update's discovery found nothing and has shown the loss
                // already.
                bHeld = false;
                continue;
            }
            if (session.Send(CMD_KEEP_ALIVE)) {
                continue;
            }
            // The first keep-alive that cannot be written is the removal.
            session.CloseDevice();
            bHeld = false;
            ShowDeviceLost();
        }
    }

    // The very last act: Stop() waits for this before it joins.
    const std::scoped_lock lock(m_wakeMutex);
    m_bThreadRunning = false;
    m_wake.notify_all();
}

}  // namespace kestrel
