/*
 * Presents virtual boards to the host as HID interfaces, with no operating-system device behind
 * them. Enumerate lists the entries whose board is plugged in, and Open turns a path into a handle
 * that forwards reports to the board found there. The handle keeps the board's generation from the
 * moment of opening, so it stays dead once the board is unplugged and plugged again. The bus mutex
 * guards the interface list, while open handles are counted in a shared atomic that they change
 * without touching the bus.
 */
#include "device/virtual/VirtualHidBus.h"

#include "device/BoardLock.h"
#include "device/Text.h"

#include <algorithm>
#include <cerrno>

namespace kestrel {
namespace {

class CVirtualHidDevice final : public IHidDevice {
public:
    // The generation is read through m_device because the parameter has been moved from by then,
    // so m_device must stay declared before m_generation. A handle opened at generation 1 fails
    // after a replug, which makes it 2.
    CVirtualHidDevice(std::shared_ptr<CVirtualKestrel> device,
                      std::shared_ptr<std::atomic<std::size_t>> openHandles, BoardLockPtr claim)
        : m_device(std::move(device)), m_generation(m_device->Generation()),
          m_openHandles(std::move(openHandles)), m_claim(std::move(claim))
    {
        ++*m_openHandles;
    }
    ~CVirtualHidDevice() override { --*m_openHandles; }
    // A copied or moved handle would run the destructor's decrement twice for one increment and
    // throw the count off.
    CVirtualHidDevice(const CVirtualHidDevice&) = delete;
    CVirtualHidDevice& operator=(const CVirtualHidDevice&) = delete;
    CVirtualHidDevice(CVirtualHidDevice&&) = delete;
    CVirtualHidDevice& operator=(CVirtualHidDevice&&) = delete;

    IoResult WriteReport(std::span<const std::uint8_t, REPORT_SIZE> report) override
    {
        // False stands for an unplugged board, an old generation or a write planted with
        // FailWriteAt; the caller sees ENODEV for each.
        if (m_device->HostWrite(m_generation, report)) {
            return IoResult::Ok();
        }
        return IoResult::Failed(Gone("write"));
    }
    IoResult ReadReport(std::span<std::uint8_t, REPORT_SIZE> report,
                        std::chrono::milliseconds timeout) override
    {
        if (m_device->HostRead(m_generation, report, timeout)) {
            return IoResult::Ok();
        }
        // A handle of an earlier plug-in fails as a removed device does; a
        // live one's read has run out of time.
        if (m_device->IsPlugged() && m_device->Generation() == m_generation) {
            // A read planted with FailReadAt on a live board also ends here, as HostRead returns
            // the same false for it.
            return IoResult::TimedOut();
        }
        return IoResult::Failed(Gone("read"));
    }
    std::size_t DiscardPendingInput() override { return m_device->HostDiscardPending(m_generation); }

private:
    static HidFailure Gone(const char* operation) { return {operation, ENODEV, "No such device", false}; }

    std::shared_ptr<CVirtualKestrel> m_device;
    std::uint64_t m_generation;
    // Shared with the bus, so a handle closed after the bus is gone still has a counter to
    // decrement.
    std::shared_ptr<std::atomic<std::size_t>> m_openHandles;
    BoardLockPtr m_claim;  // held as long as the handle
};

}  // namespace

CVirtualHidBus::CVirtualHidBus() : m_openHandles(std::make_shared<std::atomic<std::size_t>>(0)) {}

void CVirtualHidBus::Add(std::string path, std::shared_ptr<CVirtualKestrel> device, std::uint16_t vendorId,
                         std::uint16_t productId)
{
    const std::scoped_lock lock(m_mutex);
    // The two empty braces are the serial number and the port; claimFile keeps its empty default,
    // so opening takes no board lock.
    m_interfaces.push_back({std::move(path), std::move(device), vendorId, productId, {}, {}, true, 0});
}

void CVirtualHidBus::Add(std::string path, std::shared_ptr<CVirtualKestrel> device, std::string serialNumber,
                         std::string port)
{
    const std::scoped_lock lock(m_mutex);
    m_interfaces.push_back({std::move(path), std::move(device), DEVICE_VID, DEVICE_PID,
                            std::move(serialNumber), std::move(port), true, 0});
}

void CVirtualHidBus::SetSerialNumber(const std::string& path, const std::string& serialNumber)
{
    const std::scoped_lock lock(m_mutex);
    // No break after a match: boards may share a path, and then each of them gets the serial
    // number. An unknown path changes nothing.
    for (Interface& entry : m_interfaces) {
        if (entry.path == path) {
            entry.serialNumber = serialNumber;
        }
    }
}

void CVirtualHidBus::ClaimThrough(const std::string& path, const std::string& claimFile)
{
    const std::scoped_lock lock(m_mutex);
    for (Interface& entry : m_interfaces) {
        if (entry.path == path) {
            entry.claimFile = claimFile;
        }
    }
}

void CVirtualHidBus::SetOpenable(const std::string& path, bool openable)
{
    const std::scoped_lock lock(m_mutex);
    for (Interface& entry : m_interfaces) {
        if (entry.path == path) {
            entry.openable = openable;
        }
    }
}

std::size_t CVirtualHidBus::OpenCount(const std::string& path) const
{
    const std::scoped_lock lock(m_mutex);
    const auto it = std::ranges::find(m_interfaces, path, &Interface::path);
    return it == m_interfaces.end() ? 0 : it->opens;
}

std::size_t CVirtualHidBus::OpenHandles() const
{
    // Needs no lock: the counter is atomic and the pointer to it is set once, in the constructor.
    return m_openHandles->load();
}

std::vector<HidInterfaceInfo> CVirtualHidBus::Enumerate()
{
    const std::scoped_lock lock(m_mutex);
    std::vector<HidInterfaceInfo> present;
    for (const Interface& entry : m_interfaces) {
        // Takes the board's mutex under the bus mutex. A board never calls into the bus, so the
        // order cannot reverse and deadlock.
        if (entry.device->IsPlugged()) {
            // As a real bus hands them over: the device's strings as text.
            present.push_back({entry.path, entry.vendorId, entry.productId, ValidUtf8(entry.serialNumber),
                               ValidUtf8(entry.port)});
        }
    }
    return present;
}

HidOpenResult CVirtualHidBus::Open(const HidInterfaceInfo& info)
{
    const std::string operation = "open " + info.path;
    const std::scoped_lock lock(m_mutex);
    // The device plugged in at the path now, whichever board that is.
    const auto it = std::ranges::find_if(m_interfaces, [&](const Interface& entry) {
        return entry.path == info.path && entry.device->IsPlugged();
    });
    if (it == m_interfaces.end()) {
        return {nullptr, {operation, ENOENT, "No such file or directory", false}};
    }
    // Checked after presence, so an unplugged board gives ENOENT even when it is also not
    // openable.
    if (!it->openable) {
        return {nullptr, {operation, EACCES, "Permission denied", true}};
    }
    BoardLockPtr claim;
    if (!it->claimFile.empty()) {
        BoardLockResult taken = CBoardLock::Take(it->claimFile);
        if (taken.held) {
            return {nullptr, HeldElsewhere(info.path, taken.failure.holder)};
        }
        claim = std::move(taken.lock);
    }
    // Counted after the last refusal, so failed openings leave the number alone.
    ++it->opens;
    return {std::make_unique<CVirtualHidDevice>(it->device, m_openHandles, std::move(claim)), {}};
}

}  // namespace kestrel
