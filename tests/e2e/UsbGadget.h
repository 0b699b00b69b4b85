#pragma once
// A USB HID device made in the guest's own kernel: a configfs HID gadget
// connected to the host side through a device controller (the dummy one,
// dummy_hcd). Binding it to the controller is plugging it in, unbinding is
// pulling the cable: the host sees a USB connect and disconnect, enumerates
// it and gives it to usbhid. The device's side reads the host's output
// reports from /dev/hidgN and writes its input reports there.

#include "device/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel {

struct UsbGadgetIdentity {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string product;
    std::span<const std::uint8_t> reportDescriptor;
    std::uint16_t reportLength = 0;
};

class CUsbGadget {
public:
    // Makes the gadget's tree in configfs, named after the controller it is
    // for (e.g. "dummy_udc.0"); IsMade() tells whether that worked. Full
    // speed, one configuration with the HID function, no report IDs.
    CUsbGadget(std::string controller, const UsbGadgetIdentity& identity);
    // Unbinds it and takes its tree down again.
    ~CUsbGadget();
    CUsbGadget(const CUsbGadget&) = delete;
    CUsbGadget& operator=(const CUsbGadget&) = delete;

    bool IsMade() const noexcept { return m_bMade; }
    bool IsBound() const noexcept { return m_hidg.IsValid(); }
    const std::string& Failure() const noexcept { return m_strFailure; }

    // Sets the serial number and binds the gadget to its controller, then
    // opens its /dev/hidgN (non-blocking).
    bool Bind(const std::string& serial);
    // Closes /dev/hidgN and unbinds; false when it was not bound.
    bool Unbind();

    // /dev/hidgN while bound, -1 otherwise.
    int Fd() const noexcept { return m_hidg.Get(); }

private:
    bool WriteBytes(const std::string& path, const void* bytes, std::size_t size);
    bool Write(const std::string& path, std::string_view text)
    {
        return WriteBytes(path, text.data(), text.size());
    }
    bool MakeDirectory(const std::string& path);
    bool MakeLink(const std::string& target, const std::string& path);
    bool Fail(const std::string& what);
    std::string HidgNode() const;

    std::string m_strController;
    std::string m_strRoot;                             // /sys/kernel/config/usb_gadget/kestrel-<controller>
    std::vector<std::pair<std::string, bool>> m_made;  // path, is a link; taken down in reverse
    CUniqueFd m_hidg;
    bool m_bMade = false;
    bool m_bBoundUdc = false;
    std::string m_strFailure;
};

}  // namespace kestrel
