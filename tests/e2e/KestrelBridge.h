#pragma once
// The virtual Kestrel behind a port of the guest's kernel, driven line by
// line on standard input (the commands are listed in KestrelBridge.cpp).
// The port is what makes it a device the host sees: a uhid device
// (kestrel_uhid_bridge) or a USB gadget on a device controller
// (kestrel_usb_bridge). Everything else, the boards, their flash, the
// planned pulls and swaps and the bridge's account of what reached the
// device, is the same for both.

#include "device/virtual/VirtualKestrel.h"

#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel {

// Vendor-defined page, one 64-byte input and one 64-byte output report,
// no report IDs: the Kestrel's interface as the host sees it.
// clang-format off
inline constexpr std::array<std::uint8_t, 28> KESTREL_REPORT_DESCRIPTOR{
    0x06, 0x00, 0xFF,  // Usage Page (Vendor Defined 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x40,        //   Report Count (64)
    0x09, 0x01,        //   Usage (1)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x95, 0x40,        //   Report Count (64)
    0x09, 0x01,        //   Usage (1)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};
// clang-format on

// A serial number goes into the "boards" answer as one word before '='.
bool IsSerialWord(std::string_view serial);

// What the host does to the board, as its port hands it over.
class IHostReports {
public:
    // The host opened the device's node.
    virtual void OnOpened() = 0;
    // One report from the host in the wire layout the model takes: the report
    // ID byte first, then the 64 bytes a USB device receives. `isOutput`:
    // it came as an output report (not a feature report or another type).
    virtual void OnOutput(std::span<const std::uint8_t> wire, bool isOutput) = 0;
    // An answer the port had taken could not be sent after all.
    virtual void OnInputFailed() = 0;

protected:
    IHostReports() = default;
    ~IHostReports() = default;
    IHostReports(const IHostReports&) = default;
    IHostReports& operator=(const IHostReports&) = default;
};

// Where the board is plugged in.
class IBoardPort {
public:
    virtual ~IBoardPort() = default;
    IBoardPort() = default;
    IBoardPort(const IBoardPort&) = delete;
    IBoardPort& operator=(const IBoardPort&) = delete;

    virtual bool IsPlugged() const = 0;
    // Plugs a board with that serial number in; false when that failed.
    virtual bool Plug(const std::string& serial) = 0;
    // Pulls it out, as pulling the cable does; false when none was plugged.
    virtual bool Pull() = 0;
    // The answer to a plug that failed, e.g. "error UHID_CREATE2 failed".
    virtual const char* PlugFailure() const = 0;
    // What the bridge's poll waits for on the port's behalf (fd -1: nothing).
    virtual pollfd WaitFor() const = 0;
    // Handles what the poll found; reports from the host go to `host`.
    virtual void Service(short revents, IHostReports& host) = 0;
    // One 64-byte input report to the host; false when it cannot go.
    virtual bool SendInput(std::span<const std::uint8_t> report) = 0;
};

class CKestrelBridge final : private IHostReports {
public:
    CKestrelBridge(IBoardPort& port, std::string serial);

    // Until quit or the end of standard input: 0, or 1 when poll fails.
    int Run();

private:
    // A board plugged in a given time after a pull: a new one, or the same
    // one again.
    struct PlannedPlug {
        std::chrono::steady_clock::time_point at;
        std::optional<std::string> newSerial;  // none: the same board
        const char* answer = nullptr;          // the command's, once plugged; none for swap-at
    };

    // When a report arrived, and its command byte.
    struct Arrival {
        std::chrono::steady_clock::time_point at;
        unsigned command = 0;
    };
    static constexpr std::size_t MAX_ARRIVALS = 16;

    int MillisUntilPlannedPlug() const;
    bool HandleCommand(std::string_view line);
    void ClearCounters();
    bool PlugBoard();
    bool Pull();
    void ReplaceBoard(std::string serial);
    void PlugPlanned();
    std::string Boards() const;
    std::string Stats() const;

    void OnOpened() override { ++m_nOpens; }
    void OnOutput(std::span<const std::uint8_t> wire, bool isOutput) override;
    void OnInputFailed() override { ++m_nInputFailures; }

    IBoardPort& m_port;
    std::unique_ptr<CVirtualKestrel> m_pDevice = std::make_unique<CVirtualKestrel>();
    std::string m_strSerial;
    std::optional<std::uint16_t> m_release;
    std::optional<std::uint16_t> m_releaseAfterUpdate;
    std::vector<std::pair<std::string, const char*>> m_boards;  // earlier boards: serial, flash
    std::optional<PlannedPlug> m_pendingPlug;
    std::optional<std::pair<std::chrono::milliseconds, std::string>> m_swapAfterPull;  // with unplug-at
    std::uint64_t m_nGeneration = 0;
    std::size_t m_nOutputs = 0;
    std::size_t m_nBadSize = 0;
    std::size_t m_nBadReportId = 0;
    std::size_t m_nBadType = 0;
    std::size_t m_nInputFailures = 0;
    std::size_t m_nOpens = 0;
    std::size_t m_nUnplugAt = 0;  // 0: no pull planned
    std::size_t m_nReadVersions = 0;
    std::size_t m_nUnplugAtReadVersion = 0;  // 0: no pull planned
    std::vector<Arrival> m_arrivals;         // the first MAX_ARRIVALS since the clear
};

}  // namespace kestrel
