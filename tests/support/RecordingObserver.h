#pragma once
// What a front end is told of an update, recorded. Thread-safe: a run's
// reports may arrive on the runner's worker while a test waits on its own
// thread.

#include "update/UpdateRun.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrel::test {

class CRecordingObserver : public IUpdateObserver {
public:
    struct Snapshot {
        unsigned started = 0;
        unsigned progressCalls = 0;
        std::optional<unsigned> done;  // last OnProgress
        unsigned total = 0;
        std::optional<std::uint16_t> deviceRelease;
        std::vector<UpdateResult> results;
    };

    void OnStage(UpdateStage /*stage*/, unsigned /*block*/) override {}
    void OnProgress(unsigned done, unsigned total) override
    {
        const std::scoped_lock lock(m_mutex);
        ++m_state.progressCalls;
        m_state.done = done;
        m_state.total = total;
    }
    void OnDeviceRelease(std::uint16_t release) override
    {
        const std::scoped_lock lock(m_mutex);
        m_state.deviceRelease = release;
    }
    void OnRunStarted() override
    {
        const std::scoped_lock lock(m_mutex);
        ++m_state.started;
    }
    void OnRunEnded(const UpdateResult& result) override
    {
        {
            const std::scoped_lock lock(m_mutex);
            m_state.results.push_back(result);
        }
        m_changed.notify_all();
    }

    Snapshot Recorded() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_state;
    }
    void Reset()
    {
        const std::scoped_lock lock(m_mutex);
        m_state = {};
    }
    // Waits for the `count`-th result; false if it has not come by `timeout`
    // (a bound against a hang, not a measurement).
    bool WaitForResults(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_state.results.size() >= count; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Snapshot m_state;
};

}  // namespace kestrel::test
