#include "UsbGadget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kestrel {
namespace {

constexpr const char* GADGETS = "/sys/kernel/config/usb_gadget/";

std::string Hex4(std::uint16_t value)
{
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "0x%04x", value);
    return text.data();
}

}  // namespace

CUsbGadget::CUsbGadget(std::string controller, const UsbGadgetIdentity& identity)
    : m_strController(std::move(controller)), m_strRoot(GADGETS + ("kestrel-" + m_strController))
{
    const std::string function = m_strRoot + "/functions/hid.usb0";
    const std::string config = m_strRoot + "/configs/c.1";
    m_bMade = MakeDirectory(m_strRoot) && Write(m_strRoot + "/idVendor", Hex4(identity.vendorId)) &&
              Write(m_strRoot + "/idProduct", Hex4(identity.productId)) &&
              Write(m_strRoot + "/bcdUSB", "0x0200") && Write(m_strRoot + "/bcdDevice", "0x0100") &&
              Write(m_strRoot + "/max_speed", "full-speed") && MakeDirectory(m_strRoot + "/strings/0x409") &&
              Write(m_strRoot + "/strings/0x409/manufacturer", "Kestrel Update tests") &&
              Write(m_strRoot + "/strings/0x409/product", identity.product) && MakeDirectory(function) &&
              Write(function + "/protocol", "0") && Write(function + "/subclass", "0") &&
              Write(function + "/report_length", std::to_string(identity.reportLength)) &&
              WriteBytes(function + "/report_desc", identity.reportDescriptor.data(),
                         identity.reportDescriptor.size()) &&
              MakeDirectory(config) && Write(config + "/MaxPower", "100") &&
              MakeLink(function, config + "/hid.usb0");
}

CUsbGadget::~CUsbGadget()
{
    Unbind();
    // configfs takes a tree down as it was made, in reverse; a link is
    // unlinked, a folder removed (its attributes go with it).
    std::reverse(m_made.begin(), m_made.end());
    for (const auto& [path, isLink] : m_made) {
        if (isLink) {
            ::unlink(path.c_str());
        } else {
            ::rmdir(path.c_str());
        }
    }
}

bool CUsbGadget::Fail(const std::string& what)
{
    if (m_strFailure.empty()) {
        m_strFailure = what + ": " + std::strerror(errno);
    }
    return false;
}

bool CUsbGadget::WriteBytes(const std::string& path, const void* bytes, std::size_t size)
{
    const CUniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file.IsValid()) {
        return Fail("open " + path);
    }
    // configfs takes an attribute in one write.
    if (::write(file.Get(), bytes, size) != static_cast<ssize_t>(size)) {
        return Fail("write " + path);
    }
    return true;
}

bool CUsbGadget::MakeDirectory(const std::string& path)
{
    // Folders under strings/ and configs/ and the function's are made by
    // configfs itself on mkdir; a folder left by another run is refused.
    if (::mkdir(path.c_str(), 0755) != 0) {
        return Fail("mkdir " + path);
    }
    m_made.emplace_back(path, false);
    return true;
}

bool CUsbGadget::MakeLink(const std::string& target, const std::string& path)
{
    if (::symlink(target.c_str(), path.c_str()) != 0) {
        return Fail("symlink " + path);
    }
    m_made.emplace_back(path, true);
    return true;
}

// The function's "dev" attribute holds the node's numbers; the kernel's
// name for that node is in its uevent.
std::string CUsbGadget::HidgNode() const
{
    std::ifstream dev(m_strRoot + "/functions/hid.usb0/dev");
    std::string numbers;
    if (!std::getline(dev, numbers) || numbers.empty()) {
        return {};
    }
    std::ifstream uevent("/sys/dev/char/" + numbers + "/uevent");
    for (std::string line; std::getline(uevent, line);) {
        if (line.starts_with("DEVNAME=")) {
            return "/dev/" + line.substr(8);
        }
    }
    return {};
}

bool CUsbGadget::Bind(const std::string& serial)
{
    if (!m_bMade || m_bBoundUdc) {
        return false;
    }
    m_strFailure.clear();
    if (!Write(m_strRoot + "/strings/0x409/serialnumber", serial.empty() ? "\n" : serial) ||
        !Write(m_strRoot + "/UDC", m_strController)) {
        return false;
    }
    m_bBoundUdc = true;
    // The function made its node as it was bound.
    const std::string node = HidgNode();
    m_hidg.Reset(node.empty() ? -1 : ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!m_hidg.IsValid()) {
        Fail("open the gadget's node " + node);
        Unbind();
        return false;
    }
    return true;
}

bool CUsbGadget::Unbind()
{
    if (!m_bBoundUdc) {
        return false;
    }
    // The node goes with the binding: close it first.
    m_hidg.Reset();
    m_bBoundUdc = false;
    return Write(m_strRoot + "/UDC", "\n");
}

}  // namespace kestrel
