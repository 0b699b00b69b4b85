#pragma once
// The windows' update: one RunUpdate at a time on a worker thread, and
// everything it reports handed to the window's own thread, so the window
// keeps painting while it runs and carries no threads or hand-offs of its
// own. The command line runs RunUpdate on threads of its own instead.

#include "device/DeviceLink.h"
#include "update/FirmwarePackage.h"
#include "update/UpdateRun.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace kestrel {

// Through the runner, stages and progress reach the front end at most this
// often: twenty times a second the bar visibly moves, and each delivery costs
// the front end's thread a wake-up and a paint. Every report goes through
// the post function; stages and progress are merged to at most one delivery
// per period (the latest), and the final progress always arrives before
// OnDeviceRelease and OnRunEnded. The worker waits until OnRunEnded has
// returned on the front end's thread.
inline constexpr std::chrono::milliseconds HAND_OVER_PERIOD{50};

// Runs `call` on the front end's thread, in the order posted. It must not
// wait for that thread (post it); one that calls at once on the worker
// serves a test.
using PostFn = std::function<void(std::function<void()> call)>;

struct RunEndHandOff;

class CUpdateRunner {
public:
    CUpdateRunner(CDeviceLink& link, const FirmwarePackage& package, PostFn post, RunSettings settings = {});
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

private:
    CDeviceLink& m_link;
    const FirmwarePackage& m_package;
    PostFn m_post;
    RunSettings m_settings;

    std::atomic<bool> m_bRunning{false};
    std::shared_ptr<RunEndHandOff> m_handOff;
    std::thread m_thread;
};

}  // namespace kestrel
