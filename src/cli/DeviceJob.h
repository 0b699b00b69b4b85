#pragma once
// One board's update on a thread of its own, on the link the bus watcher
// holds it on, so that boards updated together never wait for or disturb
// each other and the run reaches that board and no other. Ends in exactly
// one report; nothing stops it half-way.

#include "cli/AttemptLog.h"
#include "cli/CliContext.h"
#include "monitor/BusWatcher.h"
#include "update/UpdateRun.h"

#include <atomic>
#include <optional>
#include <thread>

namespace kestrel::cli {

struct JobSettings {
    BoardPtr board;
    // What the board answered to read-version at its arrival; none: no
    // answer (the update reads the release again itself).
    std::optional<DeviceIdentity> identity;
    bool allowOlder = false;
    // Watch: a board already at the image's release is skipped.
    bool skipCurrent = false;
    // Another board attached gives the same serial number (SharedSerialNote).
    std::string sharedSerial;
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
    void RunOnBoard(CWatchedBoard& board);

    void OnStage(UpdateStage stage, unsigned block) override;
    void OnProgress(unsigned done, unsigned total) override;
    void OnDeviceRelease(std::uint16_t release) override { (void)release; }
    void OnReleaseRead(std::uint16_t productCode, std::uint16_t release) override;
    void OnRunStarted() override {}
    void OnRunEnded(const UpdateResult& result) override { m_report.result = result; }

    CliContext& m_context;
    const JobSettings m_settings;
    const CProgressDisplay::Slot m_slot;
    DeviceReport m_report;
    std::optional<Attempt> m_attempt;  // its record, once opened
    std::atomic<bool> m_bDone{false};
    std::jthread m_thread;  // last: starts once everything above is in place
};

}  // namespace kestrel::cli
