#include "device/hidapi/HidapiBus.h"

#include "device/Trace.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>

namespace kestrel {
namespace {

struct HidCloser {
    void operator()(hid_device* device) const noexcept { hid_close(device); }
};
struct EnumerationFreer {
    void operator()(hid_device_info* list) const noexcept { hid_free_enumeration(list); }
};

std::string ToUtf8(const wchar_t* text)
{
    if (text == nullptr) {
        return {};
    }
    std::mbstate_t state{};
    std::string out;
    for (; *text != L'\0'; ++text) {
        std::array<char, MB_LEN_MAX> bytes{};
        const std::size_t length = std::wcrtomb(bytes.data(), *text, &state);
        if (length == static_cast<std::size_t>(-1)) {
            out += '?';
            state = {};
        } else {
            out.append(bytes.data(), length);
        }
    }
    return out;
}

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

class CHidapiDevice final : public IHidDevice {
public:
    explicit CHidapiDevice(hid_device* device) : m_device(device) {}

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
};

}  // namespace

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
    std::vector<HidInterfaceInfo> interfaces;
    if (!m_bInitialised) {
        return interfaces;
    }
    std::unique_ptr<hid_device_info, EnumerationFreer> list;
    {
        const std::scoped_lock lock(HidapiGlobalLock());
        list.reset(hid_enumerate(0, 0));
    }
    for (const hid_device_info* info = list.get(); info != nullptr; info = info->next) {
        if (info->path != nullptr) {
            interfaces.push_back(
                {info->path, info->vendor_id, info->product_id, ToUtf8(info->serial_number), {}});
        }
    }
    return interfaces;
}

HidOpenResult CHidapiBus::Open(const HidInterfaceInfo& info)
{
    const std::string operation = "open " + info.path;
    if (!m_bInitialised) {
        return {nullptr, {operation, 0, "hidapi could not be initialised", false}};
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
    return {std::make_unique<CHidapiDevice>(device), {}};
}

}  // namespace kestrel
