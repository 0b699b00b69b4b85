/*
 * Finds and holds one board, then exchanges reports with it through buffers kept in the link. A
 * session locks the link for its lifetime, while the handle, the owed counts and the known
 * identity stay in the link and outlast it. A discovery must succeed before requests can: Send
 * fills the output buffer, Write sends it and counts the answer it owes, and Receive pays the
 * count down until the latest answer is in the input buffer.
 */
#include "device/DeviceLink.h"

#include "device/KestrelIds.h"
#include "device/Release.h"
#include "device/Trace.h"

#include <algorithm>

namespace kestrel {

bool IsKestrelInterface(const HidInterfaceInfo& info) noexcept
{
    return info.vendorId == DEVICE_VID && info.productId == DEVICE_PID;
}

namespace {

const char* IoStatusText(IoStatus status) noexcept
{
    switch (status) {
    case IoStatus::Ok:
        return "ok";
    case IoStatus::TimedOut:
        return "timed out";
    case IoStatus::Failed:
        return "failed";
    }
    return "?";
}

}  // namespace

bool DeviceIdentity::IsKestrel() const noexcept
{
    return productCode == DEVICE_PRODUCT_CODE;
}

CDeviceLink::CDeviceLink(IHidBus& bus, std::chrono::milliseconds readTimeout)
    : m_bus(bus), m_readTimeout(readTimeout)
{
}

// The mutex is not recursive: a thread must let its session go before it acquires another on the
// same link.
CDeviceLink::CSession CDeviceLink::Acquire()
{
    return CSession(*this);
}

CDeviceLink::CSession::CSession(CDeviceLink& link) : m_link(link), m_lock(link.m_mutex) {}

Discovery CDeviceLink::CSession::FindDevice()
{
    // Every discovery starts from a fresh handle, whose input queue starts
    // empty: what the old one was owed went with it.
    CloseDevice();
    Discovery discovery;
    for (const HidInterfaceInfo& info : m_link.m_bus.Enumerate()) {
        if (!IsKestrelInterface(info)) {
            continue;
        }
        Discovery opened = OpenInterface(info);
        if (opened.Found()) {
            return opened;
        }
        // Held elsewhere or access denied: try the next one, and remember
        // the first refusal so that "there but not ours" is not "not there".
        if (discovery.status == Discovery::Status::NotFound) {
            discovery = std::move(opened);
        }
    }
    if (discovery.status == Discovery::Status::NotFound) {
        Trace("discovery: no Kestrel on the bus");
    }
    return discovery;
}

// The path must be a string of its own, not the reference DevicePath returns, because CloseDevice
// empties that one before the comparison below.
Discovery CDeviceLink::CSession::OpenDevice(const std::string& path)
{
    CloseDevice();
    for (const HidInterfaceInfo& info : m_link.m_bus.Enumerate()) {
        if (info.path == path && IsKestrelInterface(info)) {
            return OpenInterface(info);
        }
    }
    TraceF("discovery: no Kestrel at %s", path.c_str());
    return {Discovery::Status::NotFound, path, {}, {}, {}};
}

Discovery CDeviceLink::CSession::OpenInterface(const HidInterfaceInfo& info)
{
    // This can be called directly as well as from the two searches, so it closes the old handle
    // and checks the IDs itself. A refusal therefore leaves nothing held.
    CloseDevice();
    Discovery discovery{Discovery::Status::NotFound, info.path, {}, info.serialNumber, info.port};
    if (!IsKestrelInterface(info)) {
        return discovery;
    }
    HidOpenResult opened = m_link.m_bus.Open(info);
    if (!opened.device) {
        TraceF("discovery: %s", opened.failure.Describe().c_str());
        discovery.status = Discovery::Status::NoAccess;
        discovery.failure = std::move(opened.failure);
        return discovery;
    }
    m_link.m_hDevice = std::move(opened.device);
    m_link.m_strDevicePath = info.path;
    TraceF("discovery: holding %s", info.path.c_str());
    discovery.status = Discovery::Status::Found;
    return discovery;
}

bool CDeviceLink::CSession::IsDeviceHeld() const noexcept
{
    return m_link.m_hDevice != nullptr;
}

const std::string& CDeviceLink::CSession::DevicePath() const noexcept
{
    return m_link.m_strDevicePath;
}

void CDeviceLink::CSession::CloseDevice() noexcept
{
    m_link.m_hDevice.reset();
    m_link.m_strDevicePath.clear();
    ForgetOwedAnswers();
}

const HidFailure& CDeviceLink::CSession::LastFailure() const noexcept
{
    return m_link.m_lastFailure;
}

// The counts describe one handle's input queue and mean nothing for the next, so they go with the
// handle. This is also what lifts a stall.
void CDeviceLink::CSession::ForgetOwedAnswers() noexcept
{
    m_link.m_nOwed = 0;
    m_link.m_nOverdue = 0;
    m_link.m_bStalled = false;
}

bool CDeviceLink::CSession::Send(Command command)
{
    PutFrame(m_link.m_outReport, command);
    return Write(HasAnswer(command));
}

bool CDeviceLink::CSession::Send(Command command, std::uint32_t address, std::uint8_t indexByte)
{
    PutFrame(m_link.m_outReport, command);
    PutBlockAddress(m_link.m_outReport, address, indexByte);
    return Write(HasAnswer(command));
}

bool CDeviceLink::CSession::SendDataPacket(PacketView packet)
{
    PutDataPacket(m_link.m_outReport, packet);
    // A data packet owes no answer, so it neither drops waiting input nor changes the counts.
    return Write(false);
}

bool CDeviceLink::CSession::Write(bool expectsAnswer)
{
    if (!m_link.m_hDevice) {
        m_link.m_lastFailure = {"write", 0, "no device held", false};
        return false;
    }
    if (expectsAnswer) {
        // Answers come in order, so what has arrived unread is the oldest
        // owed.
        const std::size_t paid = std::min(m_link.m_hDevice->DiscardPendingInput(), m_link.m_nOwed);
        // With 2 owed, 1 overdue and one report dropped, 1 stays owed and none overdue. With three
        // dropped, paid is capped at 2 and both counts reach 0; without the caps these unsigned
        // counts would wrap.
        m_link.m_nOwed -= paid;
        m_link.m_nOverdue -= std::min(m_link.m_nOverdue, paid);
    }
    const IoResult result = m_link.m_hDevice->WriteReport(m_link.m_outReport);
    TraceBytes(result ? "out" : "out (failed)", m_link.m_outReport);
    if (!result) {
        m_link.m_lastFailure = result.failure;
        TraceF("write: %s", result.failure.Describe().c_str());
        return false;
    }
    if (expectsAnswer) {
        // Counted only once the write has succeeded: waiting for the answer to a request that
        // never left would use up a whole read bound.
        ++m_link.m_nOwed;
    }
    return true;
}

bool CDeviceLink::CSession::ReadOne(Report& answer)
{
    const IoResult result = m_link.m_hDevice->ReadReport(answer, m_link.m_readTimeout);
    if (!result) {
        m_link.m_lastFailure = result.failure;
        TraceF("read %s: %s", IoStatusText(result.status), result.failure.Describe().c_str());
        return false;
    }
    TraceBytes("in ", answer);
    return true;
}

bool CDeviceLink::CSession::Receive()
{
    if (!m_link.m_hDevice) {
        m_link.m_lastFailure = {"read", 0, "no device held", false};
        return false;
    }
    if (m_link.m_bStalled) {
        m_link.m_lastFailure = {"read", 0, "the device has stopped answering", false};
        return false;
    }
    // Reads go into a local buffer, so a failure part way through the owed answers leaves the
    // previous answer in the input buffer.
    Report answer{};
    if (m_link.m_nOwed == 0) {
        if (!ReadOne(answer)) {
            return false;
        }
        m_link.m_inReport = answer;
        return true;
    }
    while (m_link.m_nOwed > 0) {
        if (!ReadOne(answer)) {
            // Later answers queue behind this one, so none of them can come
            // before it: waiting on would only add bounds.
            m_link.m_bStalled = m_link.m_nOverdue > 0;
            // Everything still owed has now waited through this bound. Example: one answer owed
            // and none overdue, the read fails, so overdue becomes 1 without a stall. After
            // another request 2 are owed; if the next read fails too, overdue is still 1 and the
            // link stalls. Had the late answer come instead, overdue would have dropped to 0, and
            // a failure on the second answer would only mark that one overdue.
            m_link.m_nOverdue = m_link.m_nOwed;
            return false;
        }
        --m_link.m_nOwed;
        if (m_link.m_nOverdue > 0) {
            --m_link.m_nOverdue;
        }
    }
    m_link.m_inReport = answer;
    return true;
}

std::optional<DeviceIdentity> IdentifyDevice(CDeviceLink::CSession& session)
{
    // If the write fails, Receive is not called, since it could wait for input that this request
    // never asked for.
    if (!session.Send(CMD_READ_VERSION) || !session.Receive()) {
        return std::nullopt;
    }
    const DeviceIdentity identity{DecodeProductCode(session.InReport()),
                                  NormalizeRelease(DecodeRelease(session.InReport()))};
    // Reached only with an answer in hand, so a failed identification leaves the earlier known
    // identity in place.
    session.SetKnownIdentity(identity);
    return identity;
}

}  // namespace kestrel
