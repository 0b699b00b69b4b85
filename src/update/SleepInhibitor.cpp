/*
 * Counts holds on one sleep lock under a mutex: Hold() enters the shared state, and releasing or
 * destroying a hold leaves it. The backend is asked only while the lock is not held, and gives it
 * up when the count falls to zero. The inhibitor and its holds share ownership of that state, so
 * it lives until the last of them is gone.
 */
#include "update/SleepInhibitor.h"

#include "device/Trace.h"

#include <mutex>
#include <utility>

namespace kestrel {

struct CSleepInhibitor::CShared {
    explicit CShared(std::unique_ptr<ISleepBackend> pBackend) : m_pBackend(std::move(pBackend)) {}

    void Enter()
    {
        const std::lock_guard lock(m_mutex);
        if (!m_bLocked) {
            std::string strWhy;
            m_bLocked = m_pBackend->Acquire(strWhy);
            if (m_bLocked) {
                Trace("sleep lock taken: the machine stays awake while the update runs");
            } else {
                TraceF("sleep lock not taken, the update runs without it: %s", strWhy.c_str());
            }
        }
        // Counted even when Acquire failed, so that every Leave has its Enter.
        ++m_nHolds;
    }

    void Leave() noexcept
    {
        const std::lock_guard lock(m_mutex);
        // With two holds the count runs 1, 2, 1, 0, and only the last step releases.
        if (--m_nHolds == 0 && m_bLocked) {
            m_pBackend->Release();
            m_bLocked = false;
            Trace("sleep lock released");
        }
    }

    std::mutex m_mutex;
    const std::unique_ptr<ISleepBackend> m_pBackend;
    std::size_t m_nHolds = 0;
    bool m_bLocked = false;
};

CSleepInhibitor::CSleepInhibitor(std::unique_ptr<ISleepBackend> pBackend)
    : m_pShared(std::make_shared<CShared>(std::move(pBackend)))
{
}

CSleepInhibitor::~CSleepInhibitor() = default;

CSleepInhibitor::CHold CSleepInhibitor::Hold()
{
    m_pShared->Enter();
    return CHold(m_pShared);
}

CSleepInhibitor::CHold::CHold() noexcept = default;

CSleepInhibitor::CHold::CHold(std::shared_ptr<CShared> pShared) noexcept : m_pShared(std::move(pShared)) {}

CSleepInhibitor::CHold::~CHold()
{
    Release();
}

CSleepInhibitor::CHold::CHold(CHold&& other) noexcept : m_pShared(std::move(other.m_pShared)) {}

CSleepInhibitor::CHold& CSleepInhibitor::CHold::operator=(CHold&& other) noexcept
{
    if (this != &other) {
        Release();
        m_pShared = std::move(other.m_pShared);
    }
    return *this;
}

void CSleepInhibitor::CHold::Release() noexcept
{
    // The member is emptied first, so a second Release, or the destructor after one, does nothing.
    if (const auto pShared = std::exchange(m_pShared, nullptr)) {
        pShared->Leave();
    }
}

CSleepInhibitor& ProcessSleepInhibitor()
{
    static CSleepInhibitor s_inhibitor(MakePlatformSleepBackend());
    return s_inhibitor;
}

}  // namespace kestrel
