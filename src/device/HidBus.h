#pragma once
// The four things the updater needs from the platform's HID support:
// enumerate present interfaces with their USB identity, open one for shared
// read and write, write one output report, read one input report.
// Implemented over hidapi (HidapiBus) and by the virtual Kestrel.

#include "device/ReportFrames.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestrel {

struct HidInterfaceInfo {
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// One open HID interface. Closing is destruction.
class IHidDevice {
public:
    virtual ~IHidDevice() = default;
    IHidDevice() = default;
    IHidDevice(const IHidDevice&) = delete;
    IHidDevice& operator=(const IHidDevice&) = delete;

    // Sends all 65 bytes as one output report, report ID first.
    virtual bool WriteReport(std::span<const std::uint8_t, REPORT_SIZE> report) = 0;
    // Waits at most `timeout` for one input report and stores it in wire
    // layout (report ID at byte 0). False on error or time-out; the buffer's
    // contents are then unspecified.
    virtual bool ReadReport(std::span<std::uint8_t, REPORT_SIZE> report,
                            std::chrono::milliseconds timeout) = 0;
    // Drops input reports that have arrived but were not read, without
    // waiting, and says how many it dropped. An interface that never queues
    // input needs nothing here.
    virtual std::size_t DiscardPendingInput() { return 0; }
};

using HidDevicePtr = std::unique_ptr<IHidDevice>;

class IHidBus {
public:
    virtual ~IHidBus() = default;
    IHidBus() = default;
    IHidBus(const IHidBus&) = delete;
    IHidBus& operator=(const IHidBus&) = delete;

    // Present interfaces, in the platform's enumeration order. Empty when
    // there are none or enumeration fails.
    virtual std::vector<HidInterfaceInfo> Enumerate() = 0;
    // Null when the interface cannot be opened for read and write.
    virtual HidDevicePtr Open(const HidInterfaceInfo& info) = 0;
};

}  // namespace kestrel
