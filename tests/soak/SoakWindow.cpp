/*
 * A run's progress and release go to the fake monitor view, which locks for itself and wakes
 * waiters, while the busy count and boxes stay here under m_mutex.
 */
#include "SoakWindow.h"

#include "device/Release.h"

namespace kestrel::soak {

void CSoakWindow::OnRunStarted()
{
    const std::scoped_lock lock(m_mutex);
    ++m_marks.nBusyCursor;
}

void CSoakWindow::OnStage(UpdateStage stage, unsigned /*block*/)
{
    // The hook runs without m_mutex held, so it may call Marks or ClearMessages.
    if (stage == UpdateStage::CheckRelease && m_onDeviceFound) {
        m_onDeviceFound();
    }
}

void CSoakWindow::OnProgress(unsigned done, unsigned /*total*/)
{
    m_view.SetProgressPos(static_cast<int>(done));
}

void CSoakWindow::OnDeviceRelease(std::uint16_t release)
{
    m_view.SetDeviceVersionText(FormatVersionText(release));
}

void CSoakWindow::OnRunEnded(const UpdateResult& result)
{
    // As the window: the cursor goes, then the box (if the run reached the
    // device).
    const std::scoped_lock lock(m_mutex);
    // Count and box change under one lock, so Marks cannot show a run ended with its box still to
    // come.
    --m_marks.nBusyCursor;
    if (HasMessageBox(result.outcome)) {
        m_marks.boxes.push_back({result, OutcomeCaption(result.outcome)});
    }
}

RunMarks CSoakWindow::Marks() const
{
    const std::scoped_lock lock(m_mutex);
    return m_marks;
}

void CSoakWindow::ClearMessages()
{
    const std::scoped_lock lock(m_mutex);
    m_marks.boxes.clear();
}

}  // namespace kestrel::soak
