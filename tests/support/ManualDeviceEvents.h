#pragma once
// Device events that the test gives by hand, as the system would give them
// when a node appears; or, made unavailable, none at all, as on a system
// without udevd.

#include "WaitDeadline.h"

#include "monitor/DeviceEvents.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace kestrel::test {

class CManualDeviceEvents final : public IDeviceEvents {
public:
    explicit CManualDeviceEvents(bool available = true) : m_bAvailable(available) {}

    bool Start(std::function<void(const std::string& what)> appeared) override
    {
        {
            const std::scoped_lock lock(m_mutex);
            if (!m_bAvailable) {
                return false;
            }
            m_appeared = std::move(appeared);
        }
        m_changed.notify_all();
        return true;
    }
    void Stop() override
    {
        const std::scoped_lock lock(m_mutex);
        m_appeared = nullptr;
    }
    std::string Source() const override { return m_bAvailable ? "the test's hand" : "none in this test"; }

    bool IsStarted() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_appeared != nullptr;
    }
    bool WaitUntilStarted()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, WAIT_DEADLINE, [this] { return m_appeared != nullptr; });
    }
    // On the calling thread, under the lock Stop() takes, so that no call
    // follows Stop(). False when the source is not started.
    bool Fire(const std::string& what)
    {
        const std::scoped_lock lock(m_mutex);
        if (!m_appeared) {
            return false;
        }
        m_appeared(what);
        return true;
    }

private:
    const bool m_bAvailable;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<void(const std::string&)> m_appeared;
};

}  // namespace kestrel::test
