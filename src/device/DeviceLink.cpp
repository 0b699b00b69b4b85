#include "device/DeviceLink.h"

#include "device/KestrelIds.h"

#include <algorithm>

namespace kestrel {

HidDevicePtr OpenHidDevice(IHidBus& bus, const HidInterfaceInfo& info)
{
    return bus.Open(info);
}

CDeviceLink::CDeviceLink(IHidBus& bus, std::chrono::milliseconds readTimeout)
    : m_bus(bus), m_readTimeout(readTimeout)
{
}

CDeviceLink::CSession CDeviceLink::Acquire()
{
    return CSession(*this);
}

CDeviceLink::CSession::CSession(CDeviceLink& link) : m_link(link), m_lock(link.m_mutex) {}

bool CDeviceLink::CSession::FindDevice()
{
    // Every discovery starts from a fresh handle, whose input queue starts
    // empty: what the old one was owed went with it.
    m_link.m_hDevice.reset();
    ForgetOwedAnswers();
    for (const HidInterfaceInfo& info : m_link.m_bus.Enumerate()) {
        if (info.vendorId != DEVICE_VID || info.productId != DEVICE_PID) {
            continue;
        }
        if (HidDevicePtr device = OpenHidDevice(m_link.m_bus, info)) {
            m_link.m_hDevice = std::move(device);
            return true;
        }
        // Held elsewhere or access denied: try the next one.
    }
    return false;
}

bool CDeviceLink::CSession::IsDeviceHeld() const noexcept
{
    return m_link.m_hDevice != nullptr;
}

void CDeviceLink::CSession::CloseDevice() noexcept
{
    m_link.m_hDevice.reset();
    ForgetOwedAnswers();
}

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
    return Write(false);
}

bool CDeviceLink::CSession::Write(bool expectsAnswer)
{
    if (!m_link.m_hDevice) {
        return false;
    }
    if (expectsAnswer) {
        // Answers come in order, so what has arrived unread is the oldest
        // owed.
        const std::size_t paid = std::min(m_link.m_hDevice->DiscardPendingInput(), m_link.m_nOwed);
        m_link.m_nOwed -= paid;
        m_link.m_nOverdue -= std::min(m_link.m_nOverdue, paid);
    }
    if (!m_link.m_hDevice->WriteReport(m_link.m_outReport)) {
        return false;
    }
    if (expectsAnswer) {
        ++m_link.m_nOwed;
    }
    return true;
}

bool CDeviceLink::CSession::ReadOne(Report& answer)
{
    return m_link.m_hDevice->ReadReport(answer, m_link.m_readTimeout);
}

bool CDeviceLink::CSession::Receive()
{
    if (!m_link.m_hDevice || m_link.m_bStalled) {
        return false;
    }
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

}  // namespace kestrel
