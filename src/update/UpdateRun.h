#pragma once
// One update, start to end, on the calling thread: the machine kept awake,
// another user of the link kept aside, the device found (or the held one
// taken), the image written and verified, and the end told to the observer
// while the link is still held. Every front end's update is this: the
// command line calls it on each board's own worker thread, the windows
// through CUpdateRunner's thread, the benches and the fuzzer directly.

#include "device/DeviceLink.h"
#include "device/LinkKeeper.h"
#include "update/FirmwarePackage.h"
#include "update/SleepInhibitor.h"
#include "update/UpdateResult.h"
#include "update/UpdateView.h"

#include <chrono>
#include <optional>
#include <string>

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

// How a run shares the link and keeps the machine awake.
struct RunSettings {
    // Another user of the link, kept aside while a run has it.
    ILinkKeeper* keeper = nullptr;
    // How long the keeper is given to stand aside before the run takes the
    // link (none without a keeper).
    std::chrono::milliseconds standAside = STAND_ASIDE_DELAY;
    // Keeps the machine awake during each run; null: the process's own
    // (ProcessSleepInhibitor()).
    CSleepInhibitor* inhibitor = nullptr;
};

// Everything a run reports, on the run's thread.
class IUpdateObserver : public IUpdateView {
public:
    // The run has started (the window shows the busy cursor).
    virtual void OnRunStarted() = 0;
    // Exactly once per run, last, with the link still held and the keeper
    // still aside: a window may show a modal box here and the monitor stays
    // aside until it is closed.
    virtual void OnRunEnded(const UpdateResult& result) = 0;
};

UpdateResult RunUpdate(CDeviceLink& link, const FirmwarePackage& package, const UpdateRequest& request,
                       IUpdateObserver& observer, const RunSettings& settings = {});

}  // namespace kestrel
