#pragma once
// The link to one Kestrel: the held interface and the two report buffers
// that every exchange goes through.
//
// Two threads may share a link (the monitor's identification and
// keep-alives, and an update). All use goes through a CDeviceLink::CSession,
// which holds the link's lock for its lifetime, so a keep-alive in flight, a
// discovery and an update can never interleave.

#include "device/HidBus.h"
#include "device/ReportFrames.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kestrel {

// Bound on waiting for one answer. The slowest answer the device gives is to
// an erase or a write of a 512-byte flash block, which on small
// microcontroller flash takes tens of milliseconds. Three seconds is two
// orders of magnitude above that, so a slow but working device is never cut
// off, and still short enough that a device that stopped answering ends an
// update within seconds rather than hanging the program.
inline constexpr std::chrono::milliseconds READ_TIMEOUT{3000};

// What a discovery found.
struct Discovery {
    enum class Status : std::uint8_t {
        Found,     // a Kestrel is held
        NotFound,  // no Kestrel on the bus
        NoAccess,  // a Kestrel is there but none could be opened
    };
    Status status = Status::NotFound;
    std::string path;    // the interface held, or the first that failed to open
    HidFailure failure;  // NoAccess: why it could not be opened
    // The board at `path`, as the bus described it.
    std::string serialNumber;
    std::string port;

    bool Found() const noexcept { return status == Status::Found; }
};

// The identity a Kestrel reports to read-version.
struct DeviceIdentity {
    std::uint16_t productCode = 0;
    std::uint16_t release = 0;  // 0xFFFF already turned into 0

    bool IsKestrel() const noexcept;
};

class CDeviceLink {
public:
    explicit CDeviceLink(IHidBus& bus, std::chrono::milliseconds readTimeout = READ_TIMEOUT);

    class CSession {
    public:
        // Closes any held interface, then holds the first present interface
        // with the Kestrel's vendor and product ID that opens. Interfaces of
        // other devices are never opened.
        Discovery FindDevice();
        // Closes any held interface, then holds the interface at `path` if it
        // is a Kestrel and opens.
        Discovery OpenDevice(const std::string& path);
        // Closes any held interface, then holds this enumerated interface
        // if it is a Kestrel and opens.
        Discovery OpenInterface(const HidInterfaceInfo& info);
        bool IsDeviceHeld() const noexcept;
        const std::string& DevicePath() const noexcept;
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

        // Why the last Send or Receive failed.
        const HidFailure& LastFailure() const noexcept;

        const Report& OutReport() const noexcept { return m_link.m_outReport; }
        const Report& InReport() const noexcept { return m_link.m_inReport; }

        // The identity last read over this link (by the monitor's
        // identification or an update's release check), kept across
        // discoveries; none before the first answer.
        const std::optional<DeviceIdentity>& KnownIdentity() const noexcept { return m_link.m_knownIdentity; }
        void SetKnownIdentity(const DeviceIdentity& identity) { m_link.m_knownIdentity = identity; }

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
    std::string m_strDevicePath;
    Report m_outReport{};
    Report m_inReport{};
    HidFailure m_lastFailure;
    std::optional<DeviceIdentity> m_knownIdentity;
    // Answers owed by requests written on the held handle, oldest first, and
    // how many of the oldest have already run out a whole read bound.
    std::size_t m_nOwed = 0;
    std::size_t m_nOverdue = 0;
    bool m_bStalled = false;
};

// Whether the interface has the Kestrel's USB vendor and product ID.
bool IsKestrelInterface(const HidInterfaceInfo& info) noexcept;

// Sends read-version and decodes the answer, which also becomes the session's
// known identity. None when the request could not be written or no answer
// came; the identity is returned whether or not the product code is the
// Kestrel's.
std::optional<DeviceIdentity> IdentifyDevice(CDeviceLink::CSession& session);

}  // namespace kestrel
