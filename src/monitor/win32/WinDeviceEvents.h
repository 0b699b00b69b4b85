#pragma once
// Device events on Windows: the configuration manager's notifications of
// HID device interfaces that arrive (CM_Register_Notification, Windows 8
// and later). cfgmgr32.dll is asked for the function at run time, so that a
// system without it still runs the program, on its searches alone.

#include "monitor/DeviceEvents.h"

#include <functional>
#include <memory>
#include <string>

namespace kestrel {

class CWinDeviceEvents final : public IDeviceEvents {
public:
    CWinDeviceEvents();
    ~CWinDeviceEvents() override;  // Stop()
    CWinDeviceEvents(const CWinDeviceEvents&) = delete;
    CWinDeviceEvents& operator=(const CWinDeviceEvents&) = delete;

    // Start, Stop and Source from one thread (the watcher's owner).
    bool Start(std::function<void(const std::string& what)> appeared) override;
    void Stop() override;
    std::string Source() const override;

private:
    struct Registration;
    std::unique_ptr<Registration> m_pRegistration;
    std::string m_strSource;
};

}  // namespace kestrel
