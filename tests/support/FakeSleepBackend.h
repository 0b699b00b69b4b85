#pragma once
// A sleep lock that records every call and flags any that breaks the
// backend's contract, for tests of whatever takes holds.

#include "update/SleepInhibitor.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kestrel::test {

// What the fake lock saw; shared with the test, as the inhibitor owns the backend.
struct CFakeLock {
    std::mutex m_mutex;
    int m_nAcquires = 0;
    int m_nReleases = 0;
    int m_nMisuses = 0;  // Acquire while held, Release while not held, or two calls at once
    int m_nInside = 0;
    bool m_bHeld = false;
    std::deque<bool> m_answers;  // Acquire's next answers; true once they run out

    bool IsHeld()
    {
        const std::lock_guard lock(m_mutex);
        return m_bHeld;
    }
};

class CFakeBackend final : public ISleepBackend {
public:
    explicit CFakeBackend(std::shared_ptr<CFakeLock> pLock) : m_pLock(std::move(pLock)) {}

    bool Acquire(std::string& strWhy) override
    {
        Enter();
        bool bGranted = true;
        {
            const std::lock_guard lock(m_pLock->m_mutex);
            ++m_pLock->m_nAcquires;
            m_pLock->m_nMisuses += m_pLock->m_bHeld ? 1 : 0;
            if (!m_pLock->m_answers.empty()) {
                bGranted = m_pLock->m_answers.front();
                m_pLock->m_answers.pop_front();
            }
            m_pLock->m_bHeld = bGranted;
        }
        // Widens the window in which a racing hold could slip past the count.
        std::this_thread::yield();
        Leave();
        if (!bGranted) {
            strWhy = "refused";
        }
        return bGranted;
    }

    void Release() noexcept override
    {
        Enter();
        {
            const std::lock_guard lock(m_pLock->m_mutex);
            ++m_pLock->m_nReleases;
            m_pLock->m_nMisuses += m_pLock->m_bHeld ? 0 : 1;
            m_pLock->m_bHeld = false;
        }
        Leave();
    }

private:
    void Enter()
    {
        const std::lock_guard lock(m_pLock->m_mutex);
        m_pLock->m_nMisuses += m_pLock->m_nInside++ != 0 ? 1 : 0;
    }
    void Leave()
    {
        const std::lock_guard lock(m_pLock->m_mutex);
        --m_pLock->m_nInside;
    }

    std::shared_ptr<CFakeLock> m_pLock;
};

}  // namespace kestrel::test
