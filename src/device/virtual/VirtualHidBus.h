#pragma once
// A HID bus made of virtual interfaces, in a fixed enumeration order. Each
// interface is backed by a CVirtualKestrel (a foreign device is one with
// another vendor or product ID). Counts opens and open handles so tests can
// prove that nothing is opened needlessly or left open.

#include "device/HidBus.h"
#include "device/KestrelIds.h"
#include "device/virtual/VirtualKestrel.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel {

class CVirtualHidBus final : public IHidBus {
public:
    CVirtualHidBus();

    // Appends an interface to the enumeration order. An unplugged device's
    // interface is not enumerated.
    void Add(std::string path, std::shared_ptr<CVirtualKestrel> device, std::uint16_t vendorId = DEVICE_VID,
             std::uint16_t productId = DEVICE_PID);
    // A Kestrel with a serial number, in a port. Several devices may share
    // one path: plugged one at a time, they are boards swapped at one node,
    // and the path names whichever is plugged.
    void Add(std::string path, std::shared_ptr<CVirtualKestrel> device, std::string serialNumber,
             std::string port);
    void SetSerialNumber(const std::string& path, const std::string& serialNumber);
    // An interface present but not openable for read and write: the user
    // has no access to it (opening fails with "Permission denied").
    void SetOpenable(const std::string& path, bool openable);
    // The interface is claimed as a real node is (CBoardLock), on the file
    // `claimFile` in its stead: another program, or another claim of this
    // one, that holds it keeps the interface from opening.
    void ClaimThrough(const std::string& path, const std::string& claimFile);

    std::size_t OpenCount(const std::string& path) const;  // successful opens so far
    std::size_t OpenHandles() const;                       // handles not yet closed

    std::vector<HidInterfaceInfo> Enumerate() override;
    HidOpenResult Open(const HidInterfaceInfo& info) override;

private:
    struct Interface {
        std::string path;
        std::shared_ptr<CVirtualKestrel> device;
        std::uint16_t vendorId;
        std::uint16_t productId;
        std::string serialNumber;
        std::string port;
        bool openable = true;
        std::size_t opens = 0;
        std::string claimFile{};  // empty: not claimed
    };

    mutable std::mutex m_mutex;
    std::vector<Interface> m_interfaces;
    std::shared_ptr<std::atomic<std::size_t>> m_openHandles;
};

}  // namespace kestrel
