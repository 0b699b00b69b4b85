#pragma once
// The system's word that a HID interface has appeared, so that a watcher
// looks at once instead of at its next search: the udev monitor on Linux
// (where udevd runs), CM_Register_Notification on Windows. Where the system
// gives no such word (no udevd, a container, an older Windows) nothing
// comes, and the watcher's searches find new boards as they always do.

#include <functional>
#include <memory>
#include <string>

namespace kestrel {

class IDeviceEvents {
public:
    virtual ~IDeviceEvents() = default;
    IDeviceEvents() = default;
    IDeviceEvents(const IDeviceEvents&) = delete;
    IDeviceEvents& operator=(const IDeviceEvents&) = delete;

    // Starts calling `appeared` (on a thread of the source's) each time a
    // HID interface may have appeared, with what the system named:
    // "udev: add /dev/hidraw3". True when events will come; false when none
    // will, Source() says why. Once started, Start() again does nothing.
    virtual bool Start(std::function<void(const std::string& what)> appeared) = 0;
    // Once it returns, no call is in flight and none follows. Start() may
    // be called again afterwards.
    virtual void Stop() = 0;
    // Where the events come from ("the udev monitor (hidraw)"), or why none
    // come ("no udevd: /run/udev/control is missing"). Set by Start().
    virtual std::string Source() const = 0;
};

// The system's source: a libudev monitor of the hidraw subsystem on Linux,
// device interface notifications of the HID class on Windows, none on any
// other system.
std::unique_ptr<IDeviceEvents> MakeSystemDeviceEvents();

}  // namespace kestrel
