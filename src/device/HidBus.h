#pragma once
// The four things the updater needs from the platform's HID support:
// enumerate present interfaces with their USB identity, open one for shared
// read and write, write one output report, read one input report.
// Implemented over hidapi (HidapiBus), over SetupAPI and hid.dll on Windows,
// and by the virtual Kestrel. Every failure says why.

#include "device/ReportFrames.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestrel {

// Why an operation failed: which operation, and the system's own words.
struct HidFailure {
    std::string operation;          // "open /dev/hidraw3", "write", "read", "enumerate"
    int code = 0;                   // errno, or the Win32 error; 0 when the system gave none
    std::string text;               // the system's text for `code`, or the HID library's message
    bool permissionDenied = false;  // EACCES/EPERM, ERROR_ACCESS_DENIED
    // Another program has the device to itself: on Windows a sharing
    // violation, or an access denial, which is how exclusive use of a HID
    // interface shows there.
    bool heldElsewhere = false;
    // Who holds it, where that can be told: "kestrel-update-cli, pid 1234".
    std::string holder{};

    // "open /dev/hidraw3: Permission denied (error 13)"
    std::string Describe() const;
};

enum class IoStatus : std::uint8_t { Ok, TimedOut, Failed };

struct IoResult {
    IoStatus status = IoStatus::Ok;
    HidFailure failure;  // set unless Ok

    explicit operator bool() const noexcept { return status == IoStatus::Ok; }
    static IoResult Ok() { return {}; }
    static IoResult TimedOut() { return {IoStatus::TimedOut, {"read", 0, "no answer in time", false}}; }
    static IoResult Failed(HidFailure failure) { return {IoStatus::Failed, std::move(failure)}; }
};

struct HidInterfaceInfo {
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serialNumber;  // UTF-8; empty when the device has none
    // Where it is plugged in, as the system names the place: the USB port
    // path on Linux ("1-2.3"), the location on Windows. Empty when the
    // system does not tell (a device with no USB parent).
    std::string port;
};

// One open HID interface. Closing is destruction.
class IHidDevice {
public:
    virtual ~IHidDevice() = default;
    IHidDevice() = default;
    IHidDevice(const IHidDevice&) = delete;
    IHidDevice& operator=(const IHidDevice&) = delete;

    // Sends all 65 bytes as one output report, report ID first.
    virtual IoResult WriteReport(std::span<const std::uint8_t, REPORT_SIZE> report) = 0;
    // Waits at most `timeout` for one input report and stores it in wire
    // layout (report ID at byte 0). On failure or time-out the buffer's
    // contents are unspecified.
    virtual IoResult ReadReport(std::span<std::uint8_t, REPORT_SIZE> report,
                                std::chrono::milliseconds timeout) = 0;
    // Drops input reports that have arrived but were not read, without
    // waiting; returns how many. An interface that never queues input needs
    // nothing here.
    virtual std::size_t DiscardPendingInput() { return 0; }
};

using HidDevicePtr = std::unique_ptr<IHidDevice>;

struct HidOpenResult {
    HidDevicePtr device;  // null on failure
    HidFailure failure;   // set when device is null
};

class IHidBus {
public:
    virtual ~IHidBus() = default;
    IHidBus() = default;
    IHidBus(const IHidBus&) = delete;
    IHidBus& operator=(const IHidBus&) = delete;

    // Present interfaces, in the platform's enumeration order. Empty when
    // there are none or enumeration fails.
    virtual std::vector<HidInterfaceInfo> Enumerate() = 0;
    // Opens the interface for shared read and write.
    virtual HidOpenResult Open(const HidInterfaceInfo& info) = 0;
};

}  // namespace kestrel
