#include "update/UpdateRunner.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrel {

// Whether the run's last call has been made on the front end's thread, or
// can no longer be (the runner is going away). Shared with the posted call,
// which may outlive the runner.
struct RunEndHandOff {
    std::mutex mutex;
    std::condition_variable changed;
    bool bDelivered = false;
    bool bAbandoned = false;
};

namespace {

bool EndDelivered(const std::shared_ptr<RunEndHandOff>& handOff)
{
    if (!handOff) {
        return false;
    }
    const std::scoped_lock lock(handOff->mutex);
    return handOff->bDelivered;
}

// Forwards every report of a run through the post function; the last one is
// waited for. Stages and progress come far faster than anyone can see (a
// report per millisecond at full speed): they are merged and handed over at
// most once per HAND_OVER_PERIOD, the latest winning, and every other report
// hands over what is pending first, so nothing arrives out of order.
class CPostingObserver final : public IUpdateObserver {
public:
    CPostingObserver(const PostFn& post, IUpdateObserver& target, std::shared_ptr<RunEndHandOff> handOff)
        : m_post(post), m_target(target), m_handOff(std::move(handOff))
    {
    }

    void OnStage(UpdateStage stage, unsigned block) override
    {
        m_pending.stage = {stage, block};
        HandOverProgress(false);
    }
    void OnProgress(unsigned done, unsigned total) override
    {
        m_pending.progress = {done, total};
        HandOverProgress(false);
    }
    void OnDeviceRelease(std::uint16_t release) override
    {
        HandOverProgress(true);
        m_post([&target = m_target, release] { target.OnDeviceRelease(release); });
    }
    void OnRunStarted() override
    {
        m_post([&target = m_target] { target.OnRunStarted(); });
    }
    void OnRunEnded(const UpdateResult& result) override
    {
        HandOverProgress(true);
        m_post([&target = m_target, handOff = m_handOff, result] {
            target.OnRunEnded(result);
            {
                const std::scoped_lock lock(handOff->mutex);
                handOff->bDelivered = true;
            }
            handOff->changed.notify_all();
        });
        std::unique_lock lock(m_handOff->mutex);
        m_handOff->changed.wait(lock, [this] { return m_handOff->bDelivered || m_handOff->bAbandoned; });
    }

private:
    struct Pending {
        std::optional<std::pair<UpdateStage, unsigned>> stage;
        std::optional<std::pair<unsigned, unsigned>> progress;
    };

    void HandOverProgress(bool bNow)
    {
        if (!m_pending.stage && !m_pending.progress) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!bNow && now - m_lastHandOver < HAND_OVER_PERIOD) {
            return;
        }
        m_lastHandOver = now;
        m_post([&target = m_target, pending = std::exchange(m_pending, {})] {
            if (pending.stage) {
                target.OnStage(pending.stage->first, pending.stage->second);
            }
            if (pending.progress) {
                target.OnProgress(pending.progress->first, pending.progress->second);
            }
        });
    }

    const PostFn& m_post;
    IUpdateObserver& m_target;
    std::shared_ptr<RunEndHandOff> m_handOff;
    Pending m_pending;  // worker thread only
    std::chrono::steady_clock::time_point m_lastHandOver{};
};

}  // namespace

CUpdateRunner::CUpdateRunner(CDeviceLink& link, const FirmwarePackage& package, PostFn post,
                             RunSettings settings)
    : m_link(link), m_package(package), m_post(std::move(post)), m_settings(settings)
{
}

CUpdateRunner::~CUpdateRunner()
{
    Shutdown();
}

void CUpdateRunner::Shutdown()
{
    // A front end that goes away mid-run no longer takes the run's last call;
    // the run itself goes on to its end rather than leave the device
    // mid-write.
    if (const std::shared_ptr<RunEndHandOff> handOff = m_handOff) {
        {
            const std::scoped_lock lock(handOff->mutex);
            handOff->bAbandoned = true;
        }
        handOff->changed.notify_all();
    }
    Wait();
}

bool CUpdateRunner::Start(const UpdateRequest& request, IUpdateObserver& observer)
{
    // A run whose end has been delivered is over for the front end, though
    // its thread may still be winding down: a click right after the box must
    // not be lost.
    if (m_bRunning.load() && !EndDelivered(m_handOff)) {
        return false;
    }
    Wait();  // the previous run's thread has ended or is about to
    m_bRunning = true;
    m_handOff = std::make_shared<RunEndHandOff>();
    m_thread = std::thread([this, request, &observer, handOff = m_handOff] {
        CPostingObserver posting(m_post, observer, handOff);
        RunUpdate(m_link, m_package, request, posting, m_settings);
        m_bRunning = false;
    });
    return true;
}

bool CUpdateRunner::IsRunning() const noexcept
{
    return m_bRunning.load();
}

void CUpdateRunner::Wait()
{
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

}  // namespace kestrel
