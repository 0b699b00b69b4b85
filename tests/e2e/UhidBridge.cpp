// kestrel_uhid_bridge: the virtual Kestrel behind /dev/uhid, so that the
// updater's side reaches it as /dev/hidrawN through the kernel's HID core,
// exactly as it reaches a real one.
//
//   kestrel_uhid_bridge [--serial=KE-0001] [--phys=usb-0000:00:14.0-1/input0]
// --serial: the board's serial number (HID_UNIQ); --phys: where it is
// plugged in (HID_PHYS), which stays when boards are swapped there.
//
// Its commands on standard input are the bridge's (KestrelBridge.cpp); "plug"
// creates the HID device (USB, 2F24:0001), a pull destroys it.

#include "KestrelBridge.h"
#include "UhidDevice.h"

#include "device/KestrelIds.h"

#include <linux/input.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

class CUhidPort final : public IBoardPort {
public:
    explicit CUhidPort(std::string phys) : m_strPhys(std::move(phys)) {}

    bool IsOpen() const noexcept { return m_uhid.IsOpen(); }

    bool IsPlugged() const override { return m_uhid.IsCreated(); }
    bool Plug(const std::string& serial) override
    {
        const UhidIdentity identity{"Kestrel", BUS_USB,  DEVICE_VID, DEVICE_PID, KESTREL_REPORT_DESCRIPTOR,
                                    serial,    m_strPhys};
        return m_uhid.Create(identity);
    }
    bool Pull() override { return m_uhid.Destroy(); }
    const char* PlugFailure() const override { return "error UHID_CREATE2 failed"; }
    pollfd WaitFor() const override { return {m_uhid.Fd(), POLLIN, 0}; }

    // struct uhid_event is the kernel's tagged union; `type` names the live member.
    // NOLINTBEGIN(cppcoreguidelines-pro-type-union-access)
    void Service(short revents, IHostReports& host) override
    {
        if ((revents & POLLIN) == 0) {
            return;
        }
        while (const std::optional<uhid_event> event = m_uhid.ReadEvent(0ms)) {
            switch (event->type) {
            case UHID_OPEN:
                host.OnOpened();
                break;
            case UHID_OUTPUT:
                // The whole buffer that was written to hidraw: the report ID
                // byte first, then the 64 bytes a USB device would receive.
                host.OnOutput(std::span<const std::uint8_t>(event->u.output.data, event->u.output.size),
                              event->u.output.rtype == UHID_OUTPUT_REPORT);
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

    bool SendInput(std::span<const std::uint8_t> report) override { return m_uhid.SendInput(report); }

private:
    CUhidDevice m_uhid;
    const std::string m_strPhys;
};

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv)
{
    std::string serial;
    std::string phys;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("--serial=") && kestrel::IsSerialWord(argument.substr(9))) {
            serial = argument.substr(9);
        } else if (argument.starts_with("--phys=")) {
            phys = argument.substr(7);
        } else {
            std::fprintf(stderr, "usage: kestrel_uhid_bridge [--serial=SERIAL] [--phys=PLACE]\n");
            return 2;
        }
    }
    // The controlling side may go away first; its end is seen as end of input.
    std::signal(SIGPIPE, SIG_IGN);
    kestrel::CUhidPort port(std::move(phys));
    if (!port.IsOpen()) {
        std::perror("kestrel_uhid_bridge: /dev/uhid");
        return 1;
    }
    kestrel::CKestrelBridge bridge(port, std::move(serial));
    return bridge.Run();
}
