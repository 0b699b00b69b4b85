#pragma once
// The Update button's handler without the window: the monitor stands aside,
// the Kestrel is found afresh, and the update runs on the session that holds
// it.

#include "device/DeviceLink.h"
#include "monitor/DeviceMonitor.h"

#include <chrono>
#include <functional>

namespace kestrel {

// Time the monitor is given to notice the busy flag before the Update click
// takes the link. The link's lock is what keeps a keep-alive in flight from
// meeting the update; the wait only lets the monitor stand aside first.
inline constexpr std::chrono::milliseconds STAND_ASIDE_DELAY{100};

using RunUpdateFn = std::function<void(CDeviceLink::CSession& session)>;

// Runs on the UI thread: sets the monitor busy, waits `standAside`, takes the
// link (waiting for any keep-alive or discovery in flight), rediscovers the
// device and, if it is there, calls `runUpdate` with the session that holds
// it. If it is gone, the window shows the loss and the monitor goes back to
// searching. The busy flag is cleared on every way out. True when the device
// was found and `runUpdate` ran.
bool HandleUpdateClick(CDeviceLink& link, CDeviceMonitor& monitor, const RunUpdateFn& runUpdate,
                       std::chrono::milliseconds standAside = STAND_ASIDE_DELAY);

}  // namespace kestrel
