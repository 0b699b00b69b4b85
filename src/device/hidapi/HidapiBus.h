#pragma once
// The real bus: hidapi over the kernel's hidraw nodes.

#include "device/HidBus.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kestrel {

// The port path ("1-2.3") of the USB device that the hidraw node at
// `hidrawPath` ("/dev/hidraw3") belongs to, read from the sysfs tree mounted
// at `sysRoot`. Empty when the node is not a USB HID device's (one made
// through uhid, one over Bluetooth) or sysfs does not know it.
std::string HidrawUsbPort(const std::filesystem::path& sysRoot, const std::string& hidrawPath);

// The hidraw nodes that sysfs (mounted at `sysRoot`) shows, in the order of
// their numbers, with the vendor and product ID and serial number of the HID
// device each belongs to and its USB port. A node whose device is being
// removed is left out.
std::vector<HidInterfaceInfo> EnumerateHidraw(const std::filesystem::path& sysRoot);

class CHidapiBus final : public IHidBus {
public:
    CHidapiBus();
    ~CHidapiBus() override;
    CHidapiBus(const CHidapiBus&) = delete;
    CHidapiBus& operator=(const CHidapiBus&) = delete;

    std::vector<HidInterfaceInfo> Enumerate() override;
    HidOpenResult Open(const HidInterfaceInfo& info) override;

    bool IsInitialised() const noexcept { return m_bInitialised; }

private:
    bool m_bInitialised = false;
};

}  // namespace kestrel
