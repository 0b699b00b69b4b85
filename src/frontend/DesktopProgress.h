#pragma once
// The desktop's own progress indicator of this program: the taskbar button on
// Windows, the launcher entry in a Linux dock. It repeats the window's bar
// where a person sees it with the window covered or on another workspace, and
// turns to an error state when the update fails.

#include "update/UpdateResult.h"

#include <memory>
#include <string>

namespace kestrel {

class IDesktopProgress {
public:
    virtual ~IDesktopProgress() = default;
    // An update has begun: shown, empty.
    virtual void Start() = 0;
    // `fraction` of the update done, 0 to 1.
    virtual void Progress(double fraction) = 0;
    // The update failed: shown as an error, at the point reached, until
    // cleared.
    virtual void Failed() = 0;
    // No update: nothing shown.
    virtual void Clear() = 0;
};

// The desktop entry the launcher shows this program by (resources/).
inline constexpr const char* LAUNCHER_APP_URI = "application://kestrel-update.desktop";

// The launcher entry on the session bus (Linux; null elsewhere). Never blocks
// the caller: the bus is served on a thread of its own, and without a bus the
// entry silently shows nothing.
std::unique_ptr<IDesktopProgress> MakeLauncherEntryProgress(const std::string& appUri = LAUNCHER_APP_URI);

// Below this change of the fraction the indicator is not touched: the
// runner's hand-over already paces the calls, this keeps a dock from being
// woken for a change no one could see (the whole run is about a hundred
// steps of it).
inline constexpr double DESKTOP_PROGRESS_STEP = 0.01;

// What both windows do with a run's reports: each goes to the indicator,
// progress only when it has moved noticeably. A window calls Ended after the
// run's box has been closed, so a failure shows as an error for as long as
// the box asks for attention, and the indicator is cleared when the box goes.
class CDesktopProgressFeed {
public:
    // Null: nothing is shown anywhere.
    explicit CDesktopProgressFeed(std::unique_ptr<IDesktopProgress> pIndicator);
    ~CDesktopProgressFeed();
    CDesktopProgressFeed(const CDesktopProgressFeed&) = delete;
    CDesktopProgressFeed& operator=(const CDesktopProgressFeed&) = delete;

    void RunStarted();
    void RunProgress(unsigned done, unsigned total);
    // The run's outcome, before its box: a failure the person is told about
    // turns the indicator to its error state.
    void RunOutcome(const UpdateResult& result);
    // The run's box has been closed (or there was none): cleared.
    void Ended();

private:
    std::unique_ptr<IDesktopProgress> m_pIndicator;
    bool m_bShown = false;
    double m_dLastFraction = 0.0;
};

}  // namespace kestrel
