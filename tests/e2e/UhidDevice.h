#pragma once
// The device side of a HID device made through the kernel's uhid driver:
// what a USB HID device's firmware sees of the host. Destroying the device
// is what unplugging it is to the host.

#include "device/UniqueFd.h"

#include <linux/uhid.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestrel {

struct UhidIdentity {
    std::string name;
    std::uint16_t bus = 0;
    std::uint32_t vendorId = 0;
    std::uint32_t productId = 0;
    std::span<const std::uint8_t> reportDescriptor;
    // HID_UNIQ, which hidapi reports as the serial number; empty for none.
    std::string uniq;
    // HID_PHYS, where a USB device's driver names its port
    // ("usb-0000:00:14.0-2/input0"); a uhid device has no USB parent in
    // sysfs, so this is the only place it can say where it is.
    std::string phys;
};

class CUhidDevice {
public:
    // Opens /dev/uhid; IsOpen() tells whether that worked.
    CUhidDevice();
    // Closing /dev/uhid destroys a device that is still there.
    ~CUhidDevice();
    CUhidDevice(const CUhidDevice&) = delete;
    CUhidDevice& operator=(const CUhidDevice&) = delete;

    bool IsOpen() const noexcept { return m_fd.IsValid(); }
    bool IsCreated() const noexcept { return m_bCreated; }
    int Fd() const noexcept { return m_fd.Get(); }

    bool Create(const UhidIdentity& identity);
    bool Destroy();

    // The next event from the kernel, if one comes within `timeout`.
    std::optional<uhid_event> ReadEvent(std::chrono::milliseconds timeout);

    // One input report as the device sends it: without a report ID when the
    // descriptor declares none.
    bool SendInput(std::span<const std::uint8_t> report);
    // This device has no feature reports: both requests are refused with
    // `error` (an errno value), so the kernel does not wait out its time.
    bool ReplyGetReport(std::uint32_t id, std::uint16_t error);
    bool ReplySetReport(std::uint32_t id, std::uint16_t error);

private:
    bool Send(const uhid_event& event);

    CUniqueFd m_fd;
    bool m_bCreated = false;
};

}  // namespace kestrel
