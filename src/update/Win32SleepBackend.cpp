// The sleep lock on Windows: the thread execution state "system required".
// That state belongs to the thread that sets it, and updates take and drop
// their holds on threads of their own, so one thread of this backend makes
// both calls.

#include "update/SleepInhibitor.h"

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kestrel {
namespace {

class CWin32SleepBackend final : public ISleepBackend {
public:
    CWin32SleepBackend() : m_thread([this] { Run(); }) {}

    ~CWin32SleepBackend() override
    {
        {
            const std::lock_guard lock(m_mutex);
            m_bStop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

    CWin32SleepBackend(const CWin32SleepBackend&) = delete;
    CWin32SleepBackend& operator=(const CWin32SleepBackend&) = delete;

    bool Acquire(std::string& strWhy) override
    {
        std::unique_lock lock(m_mutex);
        switch (Apply(lock, true)) {
        case Outcome::SET:
            return true;
        case Outcome::REFUSED:
            strWhy = "SetThreadExecutionState refused";
            return false;
        case Outcome::NO_ANSWER:
            break;
        }
        // Taken late it would never be dropped: have the thread clear it instead.
        m_bWanted = false;
        ++m_nRequested;
        m_cv.notify_all();
        strWhy = "the execution state thread did not answer";
        return false;
    }

    void Release() noexcept override
    {
        std::unique_lock lock(m_mutex);
        Apply(lock, false);
    }

private:
    enum class Outcome { SET, REFUSED, NO_ANSWER };

    // Hands the wanted state to the thread and waits, bounded, for it to be set.
    Outcome Apply(std::unique_lock<std::mutex>& lock, bool bHold)
    {
        m_bWanted = bHold;
        const std::uint64_t nRequest = ++m_nRequested;
        m_cv.notify_all();
        if (!m_cv.wait_for(lock, SLEEP_LOCK_TIMEOUT, [&] { return m_nApplied >= nRequest; })) {
            return Outcome::NO_ANSWER;
        }
        return m_bApplied ? Outcome::SET : Outcome::REFUSED;
    }

    void Run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [&] { return m_bStop || m_nApplied != m_nRequested; });
            if (m_nApplied != m_nRequested) {
                const EXECUTION_STATE flags =
                    m_bWanted ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS;
                m_bApplied = SetThreadExecutionState(flags) != 0;
                m_nApplied = m_nRequested;
                m_cv.notify_all();
            } else {
                SetThreadExecutionState(ES_CONTINUOUS);
                return;
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bWanted = false;
    bool m_bApplied = false;
    bool m_bStop = false;
    std::uint64_t m_nRequested = 0;
    std::uint64_t m_nApplied = 0;
    std::thread m_thread;  // last: starts once everything it reads is ready
};

}  // namespace

std::unique_ptr<ISleepBackend> MakePlatformSleepBackend()
{
    return std::make_unique<CWin32SleepBackend>();
}

}  // namespace kestrel
