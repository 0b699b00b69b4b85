// kestrel_usb_bridge: the virtual Kestrel as a real USB device of the guest's
// kernel, a configfs HID gadget on a device controller of dummy_hcd, so that
// the host side sees a USB device plugged in, enumerates it, and reaches it
// through usbhid and /dev/hidrawN, under the udev rule.
//
//   kestrel_usb_bridge --udc=dummy_udc.0 [--serial=KE-0001] [--product=0x0001]
// --udc: the device controller it is plugged into (one board at a time each);
// --serial: the board's serial number (the USB string descriptor);
// --product: another product ID, for a device that is not a Kestrel.
//
// Its commands on standard input are the bridge's (KestrelBridge.cpp); "plug"
// binds the gadget to the controller, a pull unbinds it, which the host sees
// as a USB disconnect.

#include "KestrelBridge.h"
#include "UsbGadget.h"

#include "device/KestrelIds.h"
#include "device/ReportFrames.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrel {
namespace {

constexpr std::size_t PAYLOAD_SIZE = REPORT_SIZE - 1;  // no report ID on the wire

// The gadget's node takes one input report at a time: answers wait here
// until it takes the next, so the bridge never blocks on the host.
class CUsbGadgetPort final : public IBoardPort {
public:
    CUsbGadgetPort(std::string controller, std::uint16_t productId)
        : m_gadget(std::move(controller), UsbGadgetIdentity{DEVICE_VID, productId, "Kestrel",
                                                            KESTREL_REPORT_DESCRIPTOR, PAYLOAD_SIZE})
    {
    }

    const CUsbGadget& Gadget() const noexcept { return m_gadget; }

    bool IsPlugged() const override { return m_gadget.IsBound(); }
    bool Plug(const std::string& serial) override
    {
        if (!m_gadget.Bind(serial)) {
            m_strPlugFailure = "error " + m_gadget.Failure();
            return false;
        }
        return true;
    }
    bool Pull() override
    {
        m_waiting.clear();
        return m_gadget.Unbind();
    }
    const char* PlugFailure() const override { return m_strPlugFailure.c_str(); }
    pollfd WaitFor() const override
    {
        return {m_gadget.Fd(), static_cast<short>(POLLIN | (m_waiting.empty() ? 0 : POLLOUT)), 0};
    }

    void Service(short revents, IHostReports& host) override
    {
        if ((revents & POLLOUT) != 0) {
            Flush(host);
        }
        if ((revents & POLLIN) == 0) {
            return;
        }
        // Each read is one report as it came in the host's transfer. The
        // model takes the wire layout with the report ID byte first: the
        // host's driver sent no report ID, so it is 0. A pull while handling
        // one closes the node: stop there.
        while (m_gadget.IsBound()) {
            std::array<std::uint8_t, 2 * REPORT_SIZE> wire{};
            const ssize_t got = ::read(m_gadget.Fd(), wire.data() + 1, wire.size() - 1);
            if (got <= 0) {
                break;  // EAGAIN: nothing more for now
            }
            host.OnOutput(std::span(wire).first(static_cast<std::size_t>(got) + 1), true);
        }
    }

    bool SendInput(std::span<const std::uint8_t> report) override
    {
        if (!m_gadget.IsBound() || report.size() != PAYLOAD_SIZE) {
            return false;
        }
        m_waiting.emplace_back(report.begin(), report.end());
        return FlushNow();
    }

private:
    void Flush(IHostReports& host)
    {
        if (!FlushNow()) {
            host.OnInputFailed();
        }
    }

    // Writes waiting answers until the node takes no more; false when one
    // was refused for good (it is dropped).
    bool FlushNow()
    {
        while (!m_waiting.empty() && m_gadget.IsBound()) {
            const std::vector<std::uint8_t>& next = m_waiting.front();
            const ssize_t written = ::write(m_gadget.Fd(), next.data(), next.size());
            if (written < 0 && errno == EAGAIN) {
                return true;  // the one before is still on its way to the host
            }
            m_waiting.pop_front();
            if (written != static_cast<ssize_t>(PAYLOAD_SIZE)) {
                return false;
            }
        }
        return true;
    }

    CUsbGadget m_gadget;
    std::deque<std::vector<std::uint8_t>> m_waiting;
    std::string m_strPlugFailure = "error not bound";
};

std::optional<std::uint16_t> ParseProductId(std::string_view text)
{
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
    }
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv)
{
    std::string serial;
    std::string controller;
    std::uint16_t productId = kestrel::DEVICE_PID;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("--serial=") && kestrel::IsSerialWord(argument.substr(9))) {
            serial = argument.substr(9);
        } else if (argument.starts_with("--udc=") && argument.size() > 6) {
            controller = argument.substr(6);
        } else if (const auto product = argument.starts_with("--product=")
                                            ? kestrel::ParseProductId(argument.substr(10))
                                            : std::nullopt) {
            productId = *product;
        } else {
            usage = true;
        }
    }
    if (usage || controller.empty()) {
        std::fprintf(stderr,
                     "usage: kestrel_usb_bridge --udc=CONTROLLER [--serial=SERIAL] [--product=0xPPPP]\n");
        return 2;
    }
    // The controlling side may go away first; its end is seen as end of input.
    std::signal(SIGPIPE, SIG_IGN);
    kestrel::CUsbGadgetPort port(std::move(controller), productId);
    if (!port.Gadget().IsMade()) {
        std::fprintf(stderr, "kestrel_usb_bridge: cannot make the gadget: %s\n",
                     port.Gadget().Failure().c_str());
        return 1;
    }
    kestrel::CKestrelBridge bridge(port, std::move(serial));
    return bridge.Run();
}
