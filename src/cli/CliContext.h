#pragma once
// What every command runs with: the bus, the image, where it writes, and the
// stop request. Tests build one around a virtual bus.

#include "cli/PortNames.h"
#include "cli/ProgressDisplay.h"
#include "cli/StopSignal.h"
#include "device/DeviceLink.h"
#include "device/HidBus.h"
#include "monitor/BusWatcher.h"
#include "record/AttemptRecord.h"
#include "update/AttemptEnd.h"
#include "update/FirmwarePackage.h"
#include "update/UpdateResult.h"

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

namespace kestrel::cli {

using namespace std::chrono_literals;

// How often watch and --wait look for new boards: on the system's device
// events at once, and at this interval whether or not any come.
inline constexpr std::chrono::milliseconds POLL_INTERVAL = 500ms;
// A node that has just appeared may not yet be open to the user (udev sets
// its access a moment later): watch tries again for this long before it
// reports the device as one it cannot open.
inline constexpr std::chrono::milliseconds ACCESS_GRACE = 2000ms;

// One board's end: an update's result, or the board left as it is.
struct DeviceReport {
    UpdateResult result;
    // Why the board was left as it is (Skipped: watch, already current;
    // RecordBlocked); none: it ended as its update did.
    std::optional<AttemptEnd> untouched;
    // The board, as the bus described it at its arrival (no id: no board).
    BoardInfo board;
    // Its port's name on this station (--port-names); empty: none.
    std::string label;
    // The run's --work-order and --operator.
    WorkAssignment work;
    // Why the attempt could not be recorded, if it could not; with
    // `recordKept` its result waits beside the store (the journal) to be
    // written into it.
    std::string recordError;
    bool recordKept = false;
    std::string recordJournal;  // where it waits
    // Another board attached gives the same serial number (SharedSerialNote).
    std::string sharedSerial;

    AttemptEnd End() const noexcept { return untouched.value_or(EndOf(result.outcome)); }
};

// Seen by tests: moments they would otherwise have to guess.
class ICommandListener {
public:
    virtual ~ICommandListener() = default;
    // On the device's own thread, just before its update run starts.
    virtual void OnUpdateStarting(const std::string& path) { (void)path; }
    // After a device's report has been written.
    virtual void OnReported(const DeviceReport& report) { (void)report; }
    // After watch or --wait has taken in what the bus watcher reported.
    virtual void OnPolled() {}
};

class CAttemptLog;

struct CliContext {
    IHidBus& bus;
    const FirmwarePackage& package;
    // JSON results (--json); human text goes to the display.
    std::ostream& out;
    CProgressDisplay& display;
    CStopSignal& stop;
    bool json = false;
    std::chrono::milliseconds readTimeout = READ_TIMEOUT;
    std::chrono::milliseconds pollInterval = POLL_INTERVAL;
    // How often a board held between updates is kept alive: a board pulled
    // is noticed within this time.
    std::chrono::milliseconds keepAliveInterval = KEEP_ALIVE_INTERVAL;
    std::chrono::milliseconds accessGrace = ACCESS_GRACE;
    // The system's word of interfaces that appear; null: searches only.
    IDeviceEvents* deviceEvents = nullptr;
    ICommandListener* listener = nullptr;
    // The station's record of attempts; null: none is kept (--no-record).
    CAttemptLog* attempts = nullptr;
    // The names of the station's ports (--port-names).
    PortNames portNames{};
    // What every board's report and record says of who and what for.
    WorkAssignment work{};
};

}  // namespace kestrel::cli
