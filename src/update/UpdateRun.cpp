#include "update/UpdateRun.h"

#include "device/Trace.h"
#include "update/FirmwareUpdater.h"

#include <thread>

namespace kestrel {

namespace {

// Keeps the other user of the link aside however the run ends.
class CBusyScope {
public:
    explicit CBusyScope(ILinkKeeper* keeper) : m_pKeeper(keeper)
    {
        if (m_pKeeper != nullptr) {
            m_pKeeper->SetBusy(true);
        }
    }
    ~CBusyScope()
    {
        if (m_pKeeper != nullptr) {
            m_pKeeper->SetBusy(false);
        }
    }
    CBusyScope(const CBusyScope&) = delete;
    CBusyScope& operator=(const CBusyScope&) = delete;

private:
    ILinkKeeper* m_pKeeper;
};

Discovery FindForRun(CDeviceLink::CSession& session, const UpdateRequest& request)
{
    if (request.useHeldDevice) {
        Discovery held;
        held.status = session.IsDeviceHeld() ? Discovery::Status::Found : Discovery::Status::NotFound;
        held.path = session.IsDeviceHeld() ? session.DevicePath() : request.devicePath.value_or("");
        return held;
    }
    return request.devicePath ? session.OpenDevice(*request.devicePath) : session.FindDevice();
}

}  // namespace

UpdateResult RunUpdate(CDeviceLink& link, const FirmwarePackage& package, const UpdateRequest& request,
                       IUpdateObserver& observer, const RunSettings& settings)
{
    ILinkKeeper* const keeper = settings.keeper;
    CSleepInhibitor* const inhibitor = settings.inhibitor;
    // A machine that suspends mid-update leaves the device with its start
    // block erased: no sleep from before the first report until the end has
    // been taken, whatever the outcome.
    const CSleepInhibitor::CHold awake = (inhibitor != nullptr ? *inhibitor : ProcessSleepInhibitor()).Hold();
    const CBusyScope busy(keeper);
    observer.OnRunStarted();
    if (keeper != nullptr) {
        std::this_thread::sleep_for(settings.standAside);
    }

    // Taken once any exchange in flight has finished; unless the run is on
    // the held device, the device is found afresh, so the run starts on a
    // fresh handle.
    CDeviceLink::CSession session = link.Acquire();
    const Discovery discovery = FindForRun(session, request);
    UpdateResult result;
    if (discovery.Found()) {
        CFirmwareUpdater updater(observer);
        result = updater.UpdateFirmware(session, package, request.allowOlder);
    } else {
        result.outcome = discovery.status == Discovery::Status::NoAccess ? UpdateOutcome::NoAccess
                                                                         : UpdateOutcome::NoDevice;
        result.devicePath = discovery.path;
        result.failure = discovery.failure;
        if (keeper != nullptr) {
            // Under the session, so that the monitor's next arrival cannot
            // be overtaken by this loss.
            keeper->ShowDeviceLost();
        }
    }
    TraceF("update of %s ended: %s", result.devicePath.c_str(), OutcomeReport(result).c_str());
    // Still under the session and still busy: a box shown here keeps the
    // device to this run until it is closed.
    observer.OnRunEnded(result);
    return result;
}

}  // namespace kestrel
