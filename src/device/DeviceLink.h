#pragma once
// The link to the Kestrel: the held interface and the two report buffers
// that every exchange goes through.
//
// Two threads share one handle and one pair of buffers (the monitor's
// identification and keep-alives, and the update). All use goes through a
// CDeviceLink::CSession, which holds the link's lock for its lifetime, so a
// keep-alive in flight, a discovery and an update can never interleave.

#include "device/HidBus.h"
#include "device/ReportFrames.h"

#include <chrono>
#include <cstdint>
#include <mutex>

namespace kestrel {

// Bound on waiting for one answer. The slowest answer the device gives is to
// an erase or a write of a 512-byte flash block, which on small
// microcontroller flash takes tens of milliseconds. Three seconds is two
// orders of magnitude above that, so a slow but working device is never cut
// off, and still short enough that a device that stopped answering ends an
// update within seconds rather than hanging the program.
inline constexpr std::chrono::milliseconds READ_TIMEOUT{3000};

HidDevicePtr OpenHidDevice(IHidBus& bus, const HidInterfaceInfo& info);

class CDeviceLink {
public:
    explicit CDeviceLink(IHidBus& bus, std::chrono::milliseconds readTimeout = READ_TIMEOUT);

    class CSession {
    public:
        // Closes any held interface, then holds the first present interface
        // with the Kestrel's vendor and product ID that opens. Interfaces of
        // other devices are never opened.
        bool FindDevice();
        bool IsDeviceHeld() const noexcept;
        void CloseDevice() noexcept;

        // Requests: put the frame (and fields) into the output buffer and
        // write it. False when no device is held or the write fails.
        // Every answered request that is written leaves one answer owed.
        // Input that has arrived unread is dropped before an answered
        // request; what is dropped pays off owed answers first, and beyond
        // them was input nobody asked for.
        bool Send(Command command);
        bool Send(Command command, std::uint32_t address, std::uint8_t indexByte);
        bool SendDataPacket(PacketView packet);

        // Reads the answer to the latest answered request into the input
        // buffer. Answers still owed by earlier requests come first, in
        // order, and are read and thrown away, each within the read bound:
        // an answer is never taken for a later request's. An answer that
        // does not come within its bound stays owed and the call fails.
        // An answer that already ran out one bound and does not come within
        // a second one means the device has stopped answering: the link is
        // then stalled and every later call fails at once, until the next
        // FindDevice or CloseDevice. On failure the input buffer keeps the
        // previous answer. With nothing owed it reads whatever input comes.
        bool Receive();
        bool IsStalled() const noexcept { return m_link.m_bStalled; }

        const Report& OutReport() const noexcept { return m_link.m_outReport; }
        const Report& InReport() const noexcept { return m_link.m_inReport; }

    private:
        friend class CDeviceLink;
        explicit CSession(CDeviceLink& link);
        bool Write(bool expectsAnswer);
        bool ReadOne(Report& answer);
        void ForgetOwedAnswers() noexcept;

        CDeviceLink& m_link;
        std::unique_lock<std::mutex> m_lock;
    };

    // Blocks until no other session is open.
    CSession Acquire();

private:
    IHidBus& m_bus;
    std::chrono::milliseconds m_readTimeout;
    std::mutex m_mutex;
    HidDevicePtr m_hDevice;
    Report m_outReport{};
    Report m_inReport{};
    // Answers owed by requests written on the held handle, oldest first, and
    // how many of the oldest have already run out a whole read bound.
    std::size_t m_nOwed = 0;
    std::size_t m_nOverdue = 0;
    bool m_bStalled = false;
};

}  // namespace kestrel
