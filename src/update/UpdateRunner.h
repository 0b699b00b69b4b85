#pragma once
// Runs one update on a worker thread and hands everything it reports to the
// front end's own thread: the shape every front end (window, command line)
// shares, so none of them carries threads or hand-offs of its own.

#include "device/DeviceLink.h"
#include "device/LinkKeeper.h"
#include "update/FirmwarePackage.h"
#include "update/SleepInhibitor.h"
#include "update/UpdateResult.h"
#include "update/UpdateView.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kestrel {

// Time another user of the link (the monitor) is given to notice the busy
// flag before the update takes the link. The link's lock is what keeps a
// keep-alive in flight from meeting the update; the wait only lets the
// monitor stand aside first.
inline constexpr std::chrono::milliseconds STAND_ASIDE_DELAY{100};

struct UpdateRequest {
    // An older image may replace a newer one (Shift in the window,
    // --allow-older on the command line).
    bool allowOlder = false;
    // This interface; otherwise the first Kestrel on the bus.
    std::optional<std::string> devicePath;
    // The device the link holds now, as it is, without a fresh discovery:
    // for a front end that holds each board from its arrival, so that the
    // run reaches that board and never another one plugged in at its path.
    bool useHeldDevice = false;
};

// How a runner shares the link and keeps the machine awake.
struct RunnerSettings {
    // Another user of the link, kept aside while a run has it.
    ILinkKeeper* keeper = nullptr;
    // How long the keeper is given to stand aside before the run takes the
    // link (none without a keeper).
    std::chrono::milliseconds standAside = STAND_ASIDE_DELAY;
    // Keeps the machine awake during each run; null: the process's own
    // (ProcessSleepInhibitor()).
    CSleepInhibitor* inhibitor = nullptr;
};

// Through the runner, stages and progress reach the front end at most this
// often: twenty times a second the bar visibly moves, and each delivery costs
// the front end's thread a wake-up and a paint.
inline constexpr std::chrono::milliseconds HAND_OVER_PERIOD{50};

// Everything a run reports, delivered through the runner's post function.
// Through it, stages and progress are merged to at most one delivery per
// HAND_OVER_PERIOD (the latest); the final progress always arrives before
// OnDeviceRelease and OnRunEnded.
class IUpdateObserver : public IUpdateView {
public:
    // The run has started (the window shows the busy cursor).
    virtual void OnRunStarted() = 0;
    // Exactly once per run, last. The worker waits until this returns, so a
    // window may show a modal box here and the monitor stays aside until it
    // is closed.
    virtual void OnRunEnded(const UpdateResult& result) = 0;
};

// Runs `call` on the front end's thread, in the order posted. It must not
// wait for that thread (post it). The command line passes one that calls at
// once on the worker.
using PostFn = std::function<void(std::function<void()> call)>;

struct RunEndHandOff;

class CUpdateRunner {
public:
    CUpdateRunner(CDeviceLink& link, const FirmwarePackage& package, PostFn post,
                  RunnerSettings settings = {});
    ~CUpdateRunner();  // Shutdown()
    CUpdateRunner(const CUpdateRunner&) = delete;
    CUpdateRunner& operator=(const CUpdateRunner&) = delete;

    // Starts a run on the worker; false (and nothing happens) while one runs.
    // `observer` must outlive the run.
    bool Start(const UpdateRequest& request, IUpdateObserver& observer);
    // From Start until OnRunEnded has returned.
    bool IsRunning() const noexcept;
    // Blocks until the run in flight (if any) has ended.
    void Wait();
    // The front end is going away: the run's last call, if still to come, is
    // no longer waited for; blocks until the run in flight has ended.
    void Shutdown();

    // The whole run on the calling thread, observer called directly: for
    // callers that already are on a thread of their own.
    static UpdateResult RunNow(CDeviceLink& link, const FirmwarePackage& package,
                               const UpdateRequest& request, IUpdateObserver& observer,
                               const RunnerSettings& settings = {});

private:
    CDeviceLink& m_link;
    const FirmwarePackage& m_package;
    PostFn m_post;
    RunnerSettings m_settings;

    std::atomic<bool> m_bRunning{false};
    std::shared_ptr<RunEndHandOff> m_handOff;
    std::thread m_thread;
};

}  // namespace kestrel
