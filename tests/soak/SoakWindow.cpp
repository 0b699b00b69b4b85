#include "SoakWindow.h"

namespace kestrel::soak {

void CSoakWindow::SetDeviceVersionText(const std::string& text)
{
    Apply([&](WindowState& state) { state.deviceVersion = text; });
}

void CSoakWindow::SetProgressPos(int position)
{
    Apply([&](WindowState& state) { state.nPos = position; });
}

void CSoakWindow::SetDeviceText(const std::string& text)
{
    Apply([&](WindowState& state) { state.device = text; });
}

void CSoakWindow::EnableUpdate(bool enable)
{
    Apply([&](WindowState& state) { state.bUpdateEnabled = enable; });
}

void CSoakWindow::SetProgressRange(int /*lower*/, int upper)
{
    Apply([&](WindowState& state) { state.nUpper = upper; });
}

void CSoakWindow::SetProgressStep(int step)
{
    Apply([&](WindowState& state) { state.nStep = step; });
}

void CSoakWindow::StepProgress()
{
    Apply([](WindowState& state) { state.nPos += state.nStep; });
}

void CSoakWindow::BeginWaitCursor()
{
    Apply([](WindowState& state) { ++state.nBusyCursor; });
}

void CSoakWindow::EndWaitCursor()
{
    Apply([](WindowState& state) { --state.nBusyCursor; });
}

void CSoakWindow::ShowMessage(const std::string& text, const std::string& caption)
{
    Apply([&](WindowState& state) { state.boxes.push_back({text, caption}); });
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
