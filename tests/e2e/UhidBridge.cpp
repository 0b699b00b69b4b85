// kestrel_uhid_bridge: the virtual Kestrel behind /dev/uhid, so that the
// updater's side reaches it as /dev/hidrawN through the kernel's HID core,
// exactly as it reaches a real one.
//
// Controlled line by line on standard input; every command gets one line of
// answer on standard output:
//   plug               -> "plugged"     create the HID device (USB, 2F24:0001)
//   unplug             -> "unplugged"   destroy it, as pulling the cable does
//   unplug-at 450      -> "ok"          destroy it when the 450th report
//                                       since the start or the last clear
//                                       arrives, before the device takes it
//   release 0x012F     -> "ok"          the release the device reports
//   release-after-update 0x0130 -> "ok" the release it reports once the
//                                       deferred block is programmed
//   stats              -> "stats key=value ..."
//   clear              -> "cleared"     forget the report log and the counters
//   quit, end of input                  destroy the device and exit
// A command that cannot be carried out answers "error <reason>".

#include "FlashDifference.h"
#include "ReportDigest.h"
#include "UhidDevice.h"

#include "device/KestrelIds.h"
#include "device/virtual/VirtualKestrel.h"
#include "update/FirmwarePackage.h"

#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// Vendor-defined page, one 64-byte input and one 64-byte output report,
// no report IDs: the Kestrel's interface as the host sees it.
// clang-format off
constexpr std::array<std::uint8_t, 28> REPORT_DESCRIPTOR{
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

class CKestrelBridge {
public:
    CKestrelBridge() { m_device.Unplug(); }

    bool IsUhidOpen() const noexcept { return m_uhid.IsOpen(); }

    int Run()
    {
        std::string pending;
        for (;;) {
            std::array<pollfd, 2> fds{{{STDIN_FILENO, POLLIN, 0}, {m_uhid.Fd(), POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), 1000) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return 1;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                HandleUhidEvents();
            }
            if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
                std::array<char, 256> chunk{};
                const ssize_t got = ::read(STDIN_FILENO, chunk.data(), chunk.size());
                if (got <= 0) {
                    return 0;  // the controlling side is gone: so is the device
                }
                pending.append(chunk.data(), static_cast<std::size_t>(got));
                for (std::size_t end = pending.find('\n'); end != std::string::npos;
                     end = pending.find('\n')) {
                    const std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    if (!HandleCommand(line)) {
                        return 0;
                    }
                }
            }
        }
    }

private:
    static void Answer(const std::string& line)
    {
        const std::string text = line + '\n';
        // A short pipe write of one line is atomic; nothing to retry.
        [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    }

    bool HandleCommand(std::string_view line)
    {
        if (line == "quit") {
            return false;
        }
        if (line == "plug") {
            if (m_uhid.IsCreated()) {
                Answer("error already plugged");
            } else {
                m_device.Plug();
                m_nGeneration = m_device.Generation();
                const UhidIdentity identity{"Kestrel", BUS_USB, DEVICE_VID, DEVICE_PID, REPORT_DESCRIPTOR};
                Answer(m_uhid.Create(identity) ? "plugged" : "error UHID_CREATE2 failed");
            }
        } else if (line == "unplug") {
            m_device.Unplug();
            Answer(m_uhid.Destroy() ? "unplugged" : "error not plugged");
        } else if (line.starts_with("unplug-at ")) {
            const std::string_view text = line.substr(10);
            std::size_t report = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), report);
            if (error != std::errc{} || end != text.data() + text.size() || report <= m_nOutputs) {
                Answer("error unplug-at takes a report number still to come");
            } else {
                m_nUnplugAt = report;
                Answer("ok");
            }
        } else if (line.starts_with("release ")) {
            SetRelease(line.substr(8), [this](std::uint16_t release) { m_device.SetRelease(release); });
        } else if (line.starts_with("release-after-update ")) {
            SetRelease(line.substr(21),
                       [this](std::uint16_t release) { m_device.SetReleaseAfterUpdate(release); });
        } else if (line == "stats") {
            Answer(Stats());
        } else if (line == "clear") {
            m_device.ClearLog();
            m_nOutputs = m_nBadSize = m_nBadReportId = m_nBadType = m_nInputFailures = m_nUnplugAt = 0;
            Answer("cleared");
        } else {
            Answer("error unknown command");
        }
        return true;
    }

    template <class Setter> static void SetRelease(std::string_view text, Setter set)
    {
        if (text.starts_with("0x") || text.starts_with("0X")) {
            text.remove_prefix(2);
        }
        std::uint16_t release = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), release, 16);
        if (error != std::errc{} || end != text.data() + text.size()) {
            Answer("error a release is hex, e.g. 0x012F");
            return;
        }
        set(release);
        Answer("ok");
    }

    std::string Stats() const
    {
        const bool flashIsImage = !test::FlashDifference(m_device.State().flash, EmbeddedFirmware().image);
        std::string text = "stats";
        const auto add = [&text](const char* key, std::uint64_t value) {
            text += ' ';
            text += key;
            text += '=';
            text += std::to_string(value);
        };
        add("outputs", m_nOutputs);
        add("output_bad_size", m_nBadSize);
        add("output_bad_report_id", m_nBadReportId);
        add("output_bad_type", m_nBadType);
        const std::vector<Report> written = m_device.State().written;
        add("writes", written.size());
        add("written_digest", DigestReports(written));
        add("inputs", m_device.State().answered.size());
        add("input_failures", m_nInputFailures);
        add("keep_alives", m_device.State().keepAlives);
        add("finishes", m_device.State().finishes);
        add("protocol_errors", m_device.State().protocolErrors);
        add("flash_is_image", flashIsImage ? 1 : 0);
        add("opens", m_nOpens);
        return text;
    }

    // struct uhid_event is the kernel's tagged union; `type` names the live member.
    // NOLINTBEGIN(cppcoreguidelines-pro-type-union-access)
    void HandleUhidEvents()
    {
        while (const std::optional<uhid_event> event = m_uhid.ReadEvent(0ms)) {
            switch (event->type) {
            case UHID_OPEN:
                ++m_nOpens;
                break;
            case UHID_OUTPUT:
                HandleOutput(event->u.output);
                break;
            case UHID_GET_REPORT:
                m_uhid.ReplyGetReport(event->u.get_report.id, EIO);
                break;
            case UHID_SET_REPORT:
                m_uhid.ReplySetReport(event->u.set_report.id, EIO);
                break;
            default:  // start, stop, close: nothing to do
                break;
            }
        }
    }
    // NOLINTEND(cppcoreguidelines-pro-type-union-access)

    // uhid hands over the whole buffer that was written to hidraw: the report
    // ID byte first, then the 64 bytes a USB device would receive. That is
    // the wire layout the model takes. A planned pull happens as a report
    // arrives: the host's write of it has succeeded, its wait for the answer
    // fails.
    void HandleOutput(const uhid_output_req& output)
    {
        ++m_nOutputs;
        if (m_nOutputs == m_nUnplugAt) {
            m_nUnplugAt = 0;
            m_device.Unplug();
            m_uhid.Destroy();
            return;
        }
        if (output.rtype != UHID_OUTPUT_REPORT) {
            ++m_nBadType;
        }
        if (output.size != REPORT_SIZE) {
            ++m_nBadSize;
            return;
        }
        if (output.data[0] != 0) {
            ++m_nBadReportId;
        }
        m_device.HostWrite(m_nGeneration,
                           std::span<const std::uint8_t, REPORT_SIZE>(output.data, REPORT_SIZE));
        Report answer{};
        while (m_device.HostRead(m_nGeneration, answer, 0ms)) {
            if (!m_uhid.SendInput(std::span(answer).subspan(1))) {
                ++m_nInputFailures;
            }
        }
    }

    CUhidDevice m_uhid;
    CVirtualKestrel m_device;
    std::uint64_t m_nGeneration = 0;
    std::size_t m_nOutputs = 0;
    std::size_t m_nBadSize = 0;
    std::size_t m_nBadReportId = 0;
    std::size_t m_nBadType = 0;
    std::size_t m_nInputFailures = 0;
    std::size_t m_nOpens = 0;
    std::size_t m_nUnplugAt = 0;  // 0: no pull planned
};

}  // namespace
}  // namespace kestrel

int main()
{
    // The controlling side may go away first; its end is seen as end of input.
    std::signal(SIGPIPE, SIG_IGN);
    kestrel::CKestrelBridge bridge;
    if (!bridge.IsUhidOpen()) {
        std::perror("kestrel_uhid_bridge: /dev/uhid");
        return 1;
    }
    return bridge.Run();
}
