#include "frontend/UpdateFirmwareController.h"

#include "device/Release.h"
#include "update/FirmwarePackage.h"
#include "update/FirmwareRelease.h"
#include "update/UpdateResult.h"

#include <utility>

namespace kestrel {

CUpdateFirmwareController::CUpdateFirmwareController(IHidBus& bus, IUpdateFirmwareView& view,
                                                     std::unique_ptr<IDesktopProgress> pIndicator,
                                                     MonitorTimings timings,
                                                     std::chrono::milliseconds standAside)
    : m_view(view), m_desktopProgress(std::move(pIndicator)), m_link(bus), m_monitor(m_link, *this, timings),
      m_runner(m_link, EmbeddedFirmware(),
               [this](std::function<void()> call) { m_view.PostToUiThread(std::move(call)); },
               {.keeper = &m_monitor, .standAside = standAside, .inhibitor = nullptr})
{
}

CUpdateFirmwareController::~CUpdateFirmwareController()
{
    Shutdown();
}

void CUpdateFirmwareController::Shutdown()
{
    m_runner.Shutdown();
    m_monitor.Stop();
}

void CUpdateFirmwareController::OnInitDialog()
{
    m_bBusy = false;
    m_monitor.Start();

    m_view.SetFieldText(WindowField::Device, "");
    m_view.SetFieldText(WindowField::DeviceVersion, "");
    // The release built in; this field never changes afterwards.
    m_view.SetFieldText(WindowField::FileVersion, FormatVersionText(FILE_RELEASE));
}

void CUpdateFirmwareController::OnBnClickedUpdate(bool allowOlder)
{
    // The runner tells the run's start (OnRunStarted) once it has begun.
    if (m_bBusy || !m_runner.Start({.allowOlder = allowOlder, .devicePath = {}}, *this)) {
        return;
    }
    m_bBusy = true;
}

bool CUpdateFirmwareController::OnClose()
{
    if (m_bBusy) {
        return false;
    }
    m_monitor.Stop();
    m_desktopProgress.Ended();
    return true;
}

std::optional<std::string> CUpdateFirmwareController::AccessBoxText() const
{
    if (!m_accessProblem) {
        return std::nullopt;
    }
    return DeviceAccessText(*m_accessProblem, m_accessMachine);
}

void CUpdateFirmwareController::SetDeviceText(const std::string& text, const std::string& tip)
{
    m_view.PostToUiThread([this, text, tip] {
        m_view.SetFieldText(WindowField::Device, text);
        // The whole text, and what tells the board from another, in the tip.
        m_view.SetDeviceTip(tip);
    });
}

void CUpdateFirmwareController::SetDeviceVersionText(const std::string& text)
{
    m_view.PostToUiThread([this, text] { m_view.SetFieldText(WindowField::DeviceVersion, text); });
}

void CUpdateFirmwareController::EnableUpdate(bool enable)
{
    m_view.PostToUiThread([this, enable] { m_view.EnableUpdateButton(enable); });
}

void CUpdateFirmwareController::SetProgressPos(int position)
{
    m_view.PostToUiThread([this, position] { m_view.SetProgressPosition(position); });
}

void CUpdateFirmwareController::SetAccessProblem(const std::optional<DeviceAccessProblem>& problem)
{
    m_view.PostToUiThread([this, problem] {
        m_accessProblem = problem;
        m_view.EnableDeviceAccess(problem.has_value());
    });
}

void CUpdateFirmwareController::SetWaitCursor(bool show)
{
    if (m_bWaitCursor != show) {
        m_bWaitCursor = show;
        m_view.ShowWaitCursor(show);
    }
}

void CUpdateFirmwareController::OnRunStarted()
{
    m_desktopProgress.RunStarted();
    SetWaitCursor(true);
}

void CUpdateFirmwareController::OnProgress(unsigned done, unsigned total)
{
    if (total != m_nProgressTotal) {
        m_nProgressTotal = total;
        m_view.SetProgressRange(total);
    }
    m_view.SetProgressPosition(static_cast<int>(done));
    m_desktopProgress.RunProgress(done, total);
}

void CUpdateFirmwareController::OnDeviceRelease(std::uint16_t release)
{
    m_view.SetFieldText(WindowField::DeviceVersion, FormatVersionText(release));
}

void CUpdateFirmwareController::OnRunEnded(const UpdateResult& result)
{
    // The box comes over the final progress bar, with the cursor back; input
    // stays refused until it is closed. A run that found no device has shown
    // the loss in the fields already.
    SetWaitCursor(false);
    // A failure shows on the indicator for as long as its box is up.
    m_desktopProgress.RunOutcome(result);
    if (HasMessageBox(result.outcome)) {
        m_view.ShowOutcomeBox(OutcomeText(result), OutcomeCaption(result.outcome));
    }
    m_desktopProgress.Ended();
    m_bBusy = false;
}

}  // namespace kestrel
