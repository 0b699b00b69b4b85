#include "SoakWindow.h"

#include "device/Release.h"

namespace kestrel::soak {

void CSoakWindow::SetDeviceText(const std::string& text)
{
    Apply([&](WindowState& state) { state.device = text; });
}

void CSoakWindow::SetDeviceVersionText(const std::string& text)
{
    Apply([&](WindowState& state) { state.deviceVersion = text; });
}

void CSoakWindow::EnableUpdate(bool enable)
{
    Apply([&](WindowState& state) { state.bUpdateEnabled = enable; });
}

void CSoakWindow::SetProgressPos(int position)
{
    Apply([&](WindowState& state) { state.nPos = position; });
}

void CSoakWindow::OnRunStarted()
{
    Apply([](WindowState& state) { ++state.nBusyCursor; });
}

void CSoakWindow::OnStage(UpdateStage stage, unsigned /*block*/)
{
    if (stage == UpdateStage::CheckRelease && m_onDeviceFound) {
        m_onDeviceFound();
    }
}

void CSoakWindow::OnProgress(unsigned done, unsigned total)
{
    Apply([&](WindowState& state) {
        state.nUpper = static_cast<int>(total);
        state.nPos = static_cast<int>(done);
    });
}

void CSoakWindow::OnDeviceRelease(std::uint16_t release)
{
    Apply([&](WindowState& state) { state.deviceVersion = FormatVersionText(release); });
}

void CSoakWindow::OnRunEnded(const UpdateResult& result)
{
    // As the window: the cursor goes, then the box (if the run reached the
    // device).
    Apply([&](WindowState& state) {
        --state.nBusyCursor;
        if (HasMessageBox(result.outcome)) {
            state.boxes.push_back({result, OutcomeCaption(result.outcome)});
        }
    });
}

WindowState CSoakWindow::State() const
{
    const std::scoped_lock lock(m_mutex);
    return m_state;
}

void CSoakWindow::ClearMessages()
{
    Apply([](WindowState& state) { state.boxes.clear(); });
}

}  // namespace kestrel::soak
