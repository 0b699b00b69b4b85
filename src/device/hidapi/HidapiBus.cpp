#include "device/hidapi/HidapiBus.h"

#include "device/BoardLock.h"
#include "device/Text.h"
#include "device/Trace.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

namespace kestrel {
namespace {

struct HidCloser {
    void operator()(hid_device* device) const noexcept { hid_close(device); }
};

// Where the kernel shows its devices: the hidraw nodes, their identity and
// their USB ports are read there.
constexpr const char* SYSFS_ROOT = "/sys";

// hidapi keeps process-wide state, its last error, which hid_init,
// hid_enumerate and hid_open_path set and free without a lock of their own:
// two threads opening Kestrels at once (the command line's parallel updates)
// would free it under each other. Those calls take this lock; a device's own
// reads and writes keep their error with the device and need none.
std::mutex& HidapiGlobalLock()
{
    static std::mutex lock;
    return lock;
}

// hidraw reports through errno; hidapi's own text, when it has one, says the
// same in other words.
HidFailure FailureFromErrno(std::string operation, int error)
{
    return {std::move(operation), error, std::strerror(error), error == EACCES || error == EPERM};
}

bool IsDigits(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A USB device's own directory in sysfs: "<bus>-<port>[.<port>...]". Its
// interfaces ("1-2.3:1.0") and the root hubs ("usb1") are named otherwise.
bool IsUsbDeviceName(std::string_view name)
{
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || !IsDigits(name.substr(0, dash))) {
        return false;
    }
    std::string_view ports = name.substr(dash + 1);
    for (std::size_t dot = ports.find('.'); dot != std::string_view::npos; dot = ports.find('.')) {
        if (!IsDigits(ports.substr(0, dot))) {
            return false;
        }
        ports.remove_prefix(dot + 1);
    }
    return IsDigits(ports);
}

class CHidapiDevice final : public IHidDevice {
public:
    CHidapiDevice(hid_device* device, BoardLockPtr lock) : m_device(device), m_lock(std::move(lock)) {}

    IoResult WriteReport(std::span<const std::uint8_t, REPORT_SIZE> report) override
    {
        // Report ID 0 first: hidraw sends the remaining 64 bytes as the
        // device's unnumbered output report.
        errno = 0;
        const int written = hid_write(m_device.get(), report.data(), report.size());
        if (written == static_cast<int>(report.size())) {
            return IoResult::Ok();
        }
        const int error = errno;
        if (written >= 0) {
            return IoResult::Failed(
                {"write", 0, "short write of " + std::to_string(written) + " bytes", false});
        }
        return IoResult::Failed(FailureFromErrno("write", error != 0 ? error : EIO));
    }

    IoResult ReadReport(std::span<std::uint8_t, REPORT_SIZE> report,
                        std::chrono::milliseconds timeout) override
    {
        // hidraw hands an unnumbered input report over without its report ID
        // byte; put the payload back at bytes 1-64 so the wire offsets hold.
        const auto millis =
            static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
        std::ranges::fill(report, std::uint8_t{0});
        errno = 0;
        const int read = hid_read_timeout(m_device.get(), report.data() + 1, REPORT_SIZE - 1, millis);
        if (read > 0) {
            return IoResult::Ok();
        }
        if (read == 0) {
            return IoResult::TimedOut();
        }
        const int error = errno;
        return IoResult::Failed(FailureFromErrno("read", error != 0 ? error : EIO));
    }

    std::size_t DiscardPendingInput() override
    {
        // Bounded: a device that floods input cannot keep us here.
        std::array<std::uint8_t, REPORT_SIZE> stale{};
        std::size_t dropped = 0;
        while (dropped < MAX_STALE_REPORTS &&
               hid_read_timeout(m_device.get(), stale.data(), stale.size(), 0) > 0) {
            ++dropped;
        }
        return dropped;
    }

private:
    static constexpr std::size_t MAX_STALE_REPORTS = 64;
    std::unique_ptr<hid_device, HidCloser> m_device;
    // Released after the handle has closed: nobody else writes before.
    BoardLockPtr m_lock;
};

}  // namespace

std::string HidrawUsbPort(const std::filesystem::path& sysRoot, const std::string& hidrawPath)
{
    namespace fs = std::filesystem;
    const std::string node = fs::path(hidrawPath).filename().string();
    if (!node.starts_with("hidraw")) {
        return {};
    }
    std::error_code error;
    const fs::path root = fs::canonical(sysRoot, error);
    if (error) {
        return {};
    }
    // The node's HID device, e.g. devices/.../1-2.3/1-2.3:1.0/0003:2F24:0001.0005;
    // its name starts with the bus type, and 0003 is USB.
    const fs::path hidDevice = fs::canonical(root / "class" / "hidraw" / node / "device", error);
    if (error || !hidDevice.filename().string().starts_with("0003:")) {
        return {};
    }
    // The nearest USB device above it. Only what lies under the root counts:
    // a directory above it is no device of this tree.
    const fs::path inside = hidDevice.lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..") {
        return {};
    }
    std::string port;
    for (const fs::path& part : inside) {
        if (IsUsbDeviceName(part.string())) {
            port = part.string();
        }
    }
    return port;
}

namespace {

// The HID device's identity from its uevent: "HID_ID=0003:00002F24:00000001"
// (bus, vendor, product) and "HID_UNIQ=<serial number>". False when the file
// is gone or holds no identity (the device is being removed).
bool ReadHidUevent(const std::filesystem::path& uevent, HidInterfaceInfo& info)
{
    std::ifstream in(uevent);
    bool identified = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("HID_ID=")) {
            unsigned bus = 0;
            unsigned vendor = 0;
            unsigned product = 0;
            if (std::sscanf(line.c_str() + 7, "%x:%x:%x", &bus, &vendor, &product) == 3 && vendor <= 0xFFFF &&
                product <= 0xFFFF) {
                info.vendorId = static_cast<std::uint16_t>(vendor);
                info.productId = static_cast<std::uint16_t>(product);
                identified = true;
            }
        } else if (line.starts_with("HID_UNIQ=")) {
            // Whatever the device says, passed on by the kernel as it is.
            info.serialNumber = ValidUtf8(std::string_view(line).substr(9));
        }
    }
    return identified;
}

unsigned NodeNumber(const std::string& node)
{
    unsigned number = 0;
    std::from_chars(node.data() + 6, node.data() + node.size(), number);
    return number;
}

}  // namespace

// Read from sysfs rather than through the HID library's enumeration: a device
// removed while the list is being read only drops out of it, and a line that
// watches the bus all day sees many removals.
std::vector<HidInterfaceInfo> EnumerateHidraw(const std::filesystem::path& sysRoot)
{
    namespace fs = std::filesystem;
    std::vector<std::string> nodes;
    std::error_code error;
    for (fs::directory_iterator it(sysRoot / "class" / "hidraw", error), end; !error && it != end;
         it.increment(error)) {
        std::string node = it->path().filename().string();
        if (node.starts_with("hidraw") && IsDigits(std::string_view(node).substr(6))) {
            nodes.push_back(std::move(node));
        }
    }
    std::ranges::sort(nodes, {}, NodeNumber);
    std::vector<HidInterfaceInfo> interfaces;
    for (const std::string& node : nodes) {
        HidInterfaceInfo info;
        info.path = "/dev/" + node;
        if (ReadHidUevent(sysRoot / "class" / "hidraw" / node / "device" / "uevent", info)) {
            info.port = HidrawUsbPort(sysRoot, info.path);
            interfaces.push_back(std::move(info));
        }
    }
    return interfaces;
}

CHidapiBus::CHidapiBus()
{
    {
        const std::scoped_lock lock(HidapiGlobalLock());
        m_bInitialised = hid_init() == 0;
    }
    if (!m_bInitialised) {
        Trace("hidapi could not be initialised: no HID devices will be found");
    }
}

CHidapiBus::~CHidapiBus()
{
    if (m_bInitialised) {
        const std::scoped_lock lock(HidapiGlobalLock());
        hid_exit();
    }
}

std::vector<HidInterfaceInfo> CHidapiBus::Enumerate()
{
    if (!m_bInitialised) {
        return {};
    }
    return EnumerateHidraw(SYSFS_ROOT);
}

HidOpenResult CHidapiBus::Open(const HidInterfaceInfo& info)
{
    const std::string operation = "open " + info.path;
    if (!m_bInitialised) {
        return {nullptr, {operation, 0, "hidapi could not be initialised", false}};
    }
    // Claimed before the handle opens, so that a board another program of
    // ours is talking to never hears a report from this one.
    BoardLockResult claim = CBoardLock::Take(info.path);
    if (claim.held) {
        return {nullptr, std::move(claim.failure)};
    }
    hid_device* device = nullptr;
    int error = 0;
    {
        const std::scoped_lock lock(HidapiGlobalLock());
        errno = 0;
        device = hid_open_path(info.path.c_str());
        error = errno;
    }
    if (device == nullptr) {
        return {nullptr, FailureFromErrno(operation, error != 0 ? error : ENODEV)};
    }
    return {std::make_unique<CHidapiDevice>(device, std::move(claim.lock)), {}};
}

}  // namespace kestrel
