#include "frontend/DesktopProgress.h"

#include <cmath>
#include <utility>

namespace kestrel {

CDesktopProgressFeed::CDesktopProgressFeed(std::unique_ptr<IDesktopProgress> pIndicator)
    : m_pIndicator(std::move(pIndicator))
{
}

CDesktopProgressFeed::~CDesktopProgressFeed()
{
    // A window that goes with the indicator still shown (the event loop left
    // mid-update) leaves nothing behind in the dock.
    Ended();
}

void CDesktopProgressFeed::RunStarted()
{
    if (m_pIndicator == nullptr) {
        return;
    }
    m_bShown = true;
    m_dLastFraction = 0.0;
    m_pIndicator->Start();
}

void CDesktopProgressFeed::RunProgress(unsigned done, unsigned total)
{
    if (m_pIndicator == nullptr || !m_bShown || total == 0) {
        return;
    }
    const double fraction = done >= total ? 1.0 : static_cast<double>(done) / total;
    // The end always shows, however small the step to it.
    const bool bEnd = fraction == 1.0 && m_dLastFraction != 1.0;
    if (!bEnd && std::abs(fraction - m_dLastFraction) < DESKTOP_PROGRESS_STEP) {
        return;
    }
    m_dLastFraction = fraction;
    m_pIndicator->Progress(fraction);
}

void CDesktopProgressFeed::RunOutcome(const UpdateResult& result)
{
    if (m_pIndicator == nullptr || !m_bShown) {
        return;
    }
    // A run that found no Kestrel has no box: the window's fields say it.
    if (!result.Succeeded() && HasMessageBox(result.outcome)) {
        m_pIndicator->Failed();
    }
}

void CDesktopProgressFeed::Ended()
{
    if (m_pIndicator == nullptr || !m_bShown) {
        return;
    }
    m_bShown = false;
    m_pIndicator->Clear();
}

#if !defined(__linux__)
std::unique_ptr<IDesktopProgress> MakeLauncherEntryProgress(const std::string& /*appUri*/)
{
    return nullptr;
}
#endif

}  // namespace kestrel
