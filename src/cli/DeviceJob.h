#pragma once
// One device's update on a link and a thread of its own, so that devices
// updated together never wait for or disturb each other. Ends in exactly
// one report; nothing stops it half-way.

#include "cli/CliContext.h"
#include "update/UpdateRunner.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace kestrel::cli {

struct JobSettings {
    std::optional<std::string> path;  // none: the first Kestrel on the bus
    bool allowOlder = false;
    // Watch: identify first and skip a device already at the image's release.
    bool skipCurrent = false;
    // Watch: retry a node that cannot be opened yet for up to this long.
    std::chrono::milliseconds accessGrace{0};
};

class CDeviceJob final : private IUpdateObserver {
public:
    // Starts at once.
    CDeviceJob(CliContext& context, JobSettings settings);
    // Waits for the run to end.
    ~CDeviceJob() override;
    CDeviceJob(const CDeviceJob&) = delete;
    CDeviceJob& operator=(const CDeviceJob&) = delete;

    bool IsDone() const noexcept { return m_bDone.load(); }
    // Once IsDone().
    const DeviceReport& Report() const noexcept { return m_report; }

private:
    void Run();
    bool IsAlreadyCurrent();

    void OnStage(UpdateStage stage, unsigned block) override;
    void OnProgress(unsigned done, unsigned total) override;
    void OnDeviceRelease(std::uint16_t release) override;
    void OnRunStarted() override {}
    void OnRunEnded(const UpdateResult& result) override;

    CliContext& m_context;
    const JobSettings m_settings;
    CDeviceLink m_link;
    const CProgressBoard::Slot m_slot;
    DeviceReport m_report;
    std::atomic<bool> m_bDone{false};
    std::jthread m_thread;  // last: starts once everything above is in place
};

}  // namespace kestrel::cli
