/*
 * Reaches HID interfaces through hidapi: lists them, opens one by its path and moves reports in
 * and out. The bus starts the library in its constructor, and listing and opening yield nothing if
 * that failed. An opened device owns its handle and closes it on destruction, which should come
 * before the bus is destroyed, because that shuts hidapi down.
 */
#include "device/HidapiBus.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

namespace kestrel {
namespace {

struct HidCloser {
    void operator()(hid_device* device) const noexcept { hid_close(device); }
};
// Frees the whole linked list from its head, so only the head may be owned.
struct EnumerationFreer {
    void operator()(hid_device_info* list) const noexcept { hid_free_enumeration(list); }
};

class CHidapiDevice final : public IHidDevice {
public:
    explicit CHidapiDevice(hid_device* device) : m_device(device) {}

    bool WriteReport(std::span<const std::uint8_t, REPORT_SIZE> report) override
    {
        // Report ID 0 first: hidraw sends the remaining 64 bytes as the
        // device's unnumbered output report.
        return hid_write(m_device.get(), report.data(), report.size()) ==
               static_cast<int>(report.size());
    }

    // hidapi takes a negative timeout as waiting without end, so negative values become 0, and
    // values too large for an int are cut to INT_MAX.
    bool ReadReport(std::span<std::uint8_t, REPORT_SIZE> report,
                    std::chrono::milliseconds timeout) override
    {
        // hidraw hands an unnumbered input report over without its report ID
        // byte; put the payload back at bytes 1-64 so the wire offsets hold.
        const auto millis = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
            timeout.count(), 0, INT_MAX));
        // Clearing first makes byte 0 the report ID 0 and leaves zeros, not old data, behind a
        // short report.
        std::ranges::fill(report, std::uint8_t{0});
        const int read = hid_read_timeout(m_device.get(), report.data() + 1, REPORT_SIZE - 1, millis);
        return read > 0;
    }

    std::size_t DiscardPendingInput() override
    {
        // Bounded: a device that floods input cannot keep us here.
        std::array<std::uint8_t, REPORT_SIZE> stale{};
        std::size_t dropped = 0;
        // A timeout of 0 only polls, so the loop ends at the first empty queue or read error.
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

CHidapiBus::CHidapiBus() : m_bInitialised(hid_init() == 0) {}

CHidapiBus::~CHidapiBus()
{
    if (m_bInitialised) {
        hid_exit();
    }
}

std::vector<HidInterfaceInfo> CHidapiBus::Enumerate()
{
    std::vector<HidInterfaceInfo> interfaces;
    if (!m_bInitialised) {
        return interfaces;
    }
    // Zero for both IDs matches every vendor and product; choosing among them is left to the
    // caller. The paths are copied into strings before the list is freed on return.
    const std::unique_ptr<hid_device_info, EnumerationFreer> list(hid_enumerate(0, 0));
    for (const hid_device_info* info = list.get(); info != nullptr; info = info->next) {
        if (info->path != nullptr) {
            interfaces.push_back({info->path, info->vendor_id, info->product_id});
        }
    }
    return interfaces;
}

HidDevicePtr CHidapiBus::Open(const HidInterfaceInfo& info)
{
    if (!m_bInitialised) {
        return nullptr;
    }
    hid_device* device = hid_open_path(info.path.c_str());
    if (device == nullptr) {
        return nullptr;
    }
    return std::make_unique<CHidapiDevice>(device);
}

}  // namespace kestrel
