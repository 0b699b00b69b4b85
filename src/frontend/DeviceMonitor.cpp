#include "frontend/DeviceMonitor.h"

#include "device/Release.h"
#include "frontend/WindowTexts.h"

namespace kestrel {
namespace {

// Where a board is plugged in, as each system calls it.
#ifdef _WIN32
constexpr const char* PLACE_WORD = "Location";
#else
constexpr const char* PLACE_WORD = "Port";
#endif

// The field's text, then what tells this board from another of its kind;
// the field itself keeps the window's own texts.
std::string DeviceTip(const std::string& text, const BoardInfo& board)
{
    std::string tip = text;
    if (!board.serialNumber.empty()) {
        tip += "\nSerial number: " + board.serialNumber;
    }
    if (!board.port.empty()) {
        tip += std::string("\n") + PLACE_WORD + ": " + board.port;
    }
    return tip;
}

}  // namespace

CDeviceMonitor::CDeviceMonitor(CDeviceLink& link, IMonitorView& view, MonitorTimings timings)
    : m_view(view), m_watcher(link, *this, timings)
{
}

CDeviceMonitor::~CDeviceMonitor()
{
    m_watcher.Stop();
}

void CDeviceMonitor::ClearDevice()
{
    ForgetRefusal();
    m_view.SetDeviceText("", "");
    m_view.SetDeviceVersionText("");
    m_view.EnableUpdate(false);
    m_view.SetProgressPos(0);
}

void CDeviceMonitor::ShowDeviceLost()
{
    // A held board's loss clears the window through OnLost. A refused one
    // is lost as well, so that the next search names the refusal again.
    if (!m_watcher.LoseSharedBoard()) {
        ClearDevice();
    }
}

void CDeviceMonitor::OnArrived(const BoardPtr& board)
{
    (void)board;
    // No longer refused: the refusal goes before the board is named.
    if (!m_strNoAccessShown.empty()) {
        ForgetRefusal();
        m_view.SetDeviceText("", "");
    }
}

void CDeviceMonitor::ForgetRefusal()
{
    if (!m_strNoAccessShown.empty()) {
        m_strNoAccessShown.clear();
        m_view.SetAccessProblem(std::nullopt);
    }
}

void CDeviceMonitor::OnIdentified(const BoardPtr& board, const std::optional<DeviceIdentity>& identity)
{
    if (identity && identity->IsKestrel()) {
        m_view.SetDeviceText(DEVICE_NAME_TEXT, DeviceTip(DEVICE_NAME_TEXT, board->Info()));
        m_view.SetDeviceVersionText(FormatVersionText(identity->release));
        m_view.EnableUpdate(true);
    } else {
        // Kept anyway: it gets keep-alives like an accepted device, and its
        // removal clears the field.
        m_view.SetDeviceText(UNKNOWN_DEVICE_TEXT, DeviceTip(UNKNOWN_DEVICE_TEXT, board->Info()));
    }
}

void CDeviceMonitor::OnNoAccess(const BoardPtr& board, const HidFailure& failure)
{
    // Not "no Kestrel": the user must be told why it cannot be used.
    // The system's words may change while the field's text stays.
    m_view.SetAccessProblem(DeviceAccessProblem{board->Info().path, failure});
    const std::string text = NoAccessText(board->Info().path, failure);
    if (text == m_strNoAccessShown) {
        return;
    }
    m_strNoAccessShown = text;
    m_view.SetDeviceText(text, DeviceTip(text, board->Info()));
    m_view.SetDeviceVersionText("");
    m_view.EnableUpdate(false);
}

void CDeviceMonitor::OnLost(const BoardPtr& board)
{
    (void)board;
    if (!m_strNoAccessShown.empty()) {
        // A refused board was never shown as held: only its text goes.
        ForgetRefusal();
        m_view.SetDeviceText("", "");
        return;
    }
    ClearDevice();
}

}  // namespace kestrel
