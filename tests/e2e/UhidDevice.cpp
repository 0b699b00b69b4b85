/*
 * Speaks the kernel's uhid protocol over one non-blocking descriptor: requests go out as whole
 * uhid_event structs through Send, and the kernel's events come back through ReadEvent. Create has
 * to succeed before SendInput or Destroy will do anything, and m_bCreated carries that state
 * between them. The two replies answer requests that arrive as events, matched by their id, so a
 * caller has to keep reading events to know what to answer.
 */
#include "UhidDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

// struct uhid_event is the kernel's tagged union; its type field says which
// member is live.
// NOLINTBEGIN(cppcoreguidelines-pro-type-union-access)

namespace kestrel {

CUhidDevice::CUhidDevice() : m_fd(::open("/dev/uhid", O_RDWR | O_CLOEXEC | O_NONBLOCK)) {}

CUhidDevice::~CUhidDevice()
{
    if (m_bCreated) {
        Destroy();
    }
}

bool CUhidDevice::Send(const uhid_event& event)
{
    for (;;) {
        const ssize_t written = ::write(m_fd.Get(), &event, sizeof(event));
        if (written == static_cast<ssize_t>(sizeof(event))) {
            return true;
        }
        // A signal that interrupts the write before anything was taken is retried; other errors,
        // EAGAIN included, and a short write count as failure.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

bool CUhidDevice::Create(const UhidIdentity& identity)
{
    // The size check keeps the copy into the fixed rd_data array in bounds and the 16-bit rd_size
    // exact.
    if (!IsOpen() || m_bCreated || identity.reportDescriptor.size() > HID_MAX_DESCRIPTOR_SIZE) {
        return false;
    }
    uhid_event event{};
    event.type = UHID_CREATE2;
    uhid_create2_req& request = event.u.create2;
    // Cut to leave the last byte of the zeroed event as terminator: a 200-byte name keeps 127
    // bytes in the 128-byte field.
    const std::size_t nameLength = std::min(identity.name.size(), sizeof(request.name) - 1);
    std::memcpy(request.name, identity.name.data(), nameLength);
    const std::size_t uniqLength = std::min(identity.uniq.size(), sizeof(request.uniq) - 1);
    std::memcpy(request.uniq, identity.uniq.data(), uniqLength);
    const std::size_t physLength = std::min(identity.phys.size(), sizeof(request.phys) - 1);
    std::memcpy(request.phys, identity.phys.data(), physLength);
    request.rd_size = static_cast<std::uint16_t>(identity.reportDescriptor.size());
    request.bus = identity.bus;
    request.vendor = identity.vendorId;
    request.product = identity.productId;
    std::ranges::copy(identity.reportDescriptor, request.rd_data);
    m_bCreated = Send(event);
    return m_bCreated;
}

bool CUhidDevice::Destroy()
{
    if (!m_bCreated) {
        return false;
    }
    uhid_event event{};
    event.type = UHID_DESTROY;
    // Cleared before sending, so a failed send is not tried again by the destructor.
    m_bCreated = false;
    return Send(event);
}

std::optional<uhid_event> CUhidDevice::ReadEvent(std::chrono::milliseconds timeout)
{
    if (!IsOpen()) {
        return std::nullopt;
    }
    pollfd ready{m_fd.Get(), POLLIN, 0};
    // A negative timeout would make poll wait forever, so -5 becomes 0, an immediate check; the
    // upper bound keeps the cast from overflowing.
    const auto millis =
        static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
    if (::poll(&ready, 1, millis) <= 0 || (ready.revents & POLLIN) == 0) {
        return std::nullopt;
    }
    uhid_event event{};
    const ssize_t got = ::read(m_fd.Get(), &event, sizeof(event));
    if (got <= 0) {
        return std::nullopt;
    }
    return event;
}

bool CUhidDevice::SendInput(std::span<const std::uint8_t> report)
{
    if (!m_bCreated || report.size() > UHID_DATA_MAX) {
        return false;
    }
    uhid_event event{};
    event.type = UHID_INPUT2;
    event.u.input2.size = static_cast<std::uint16_t>(report.size());
    std::ranges::copy(report, event.u.input2.data);
    return Send(event);
}

bool CUhidDevice::ReplyGetReport(std::uint32_t id, std::uint16_t error)
{
    uhid_event event{};
    event.type = UHID_GET_REPORT_REPLY;
    event.u.get_report_reply.id = id;
    event.u.get_report_reply.err = error;
    return Send(event);
}

bool CUhidDevice::ReplySetReport(std::uint32_t id, std::uint16_t error)
{
    uhid_event event{};
    event.type = UHID_SET_REPORT_REPLY;
    event.u.set_report_reply.id = id;
    event.u.set_report_reply.err = error;
    return Send(event);
}

}  // namespace kestrel

// NOLINTEND(cppcoreguidelines-pro-type-union-access)
