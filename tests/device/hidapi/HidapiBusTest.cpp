// The system's bus: used from several threads at once, as the command
// line's parallel updates use it, and the USB port it reads for each hidraw
// node from a sysfs tree laid out as the kernel lays it out.
#include "device/hidapi/HidapiBus.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

// No Kestrel is needed: a failed open and a search touch hidapi's
// process-wide state just as a good one does, which is what the thread
// sanitizer watches here.
TEST(HidapiBus, BusesOnSeveralThreadsAtOnce)
{
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 50;
    CHidapiBus bus;
    ASSERT_TRUE(bus.IsInitialised());
    std::vector<std::jthread> threads;
    threads.reserve(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&bus, t] {
            const HidInterfaceInfo absent{"/dev/hidraw-kestrel-absent-" + std::to_string(t), 0, 0, {}, {}};
            for (int i = 0; i < ROUNDS; ++i) {
                const HidOpenResult opened = bus.Open(absent);
                EXPECT_EQ(opened.device, nullptr);
                EXPECT_EQ(opened.failure.code, ENOENT) << opened.failure.Describe();
                (void)bus.Enumerate();
            }
        });
    }
}

namespace fs = std::filesystem;

// A sysfs tree in a directory of its own, removed with it. The root sits
// below a directory named like a USB device, so a search that climbs out of
// the tree finds a port where there is none.
class CFakeSysfs {
public:
    CFakeSysfs()
    {
        std::string pattern = (fs::temp_directory_path() / "kestrel-sysfs-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        m_top = pattern;
        m_root = m_top / "9-9" / "sys";
        fs::create_directories(m_root / "class" / "hidraw");
    }
    ~CFakeSysfs()
    {
        std::error_code ignored;
        fs::remove_all(m_top, ignored);
    }
    CFakeSysfs(const CFakeSysfs&) = delete;
    CFakeSysfs& operator=(const CFakeSysfs&) = delete;

    const fs::path& Root() const noexcept { return m_root; }

    // The hidraw node `node` of the HID device at `hidDevice` (relative to
    // the root), linked as the kernel links it: the class entry to the
    // node's directory, the node's "device" back up to the HID device.
    void AddHidraw(const fs::path& hidDevice, const std::string& node) const
    {
        const fs::path nodeDir = hidDevice / "hidraw" / node;
        fs::create_directories(m_root / nodeDir);
        fs::create_directory_symlink(fs::path("../../..") / hidDevice.filename(),
                                     m_root / nodeDir / "device");
        fs::create_directory_symlink(fs::path("../..") / nodeDir, m_root / "class" / "hidraw" / node);
    }

private:
    fs::path m_top;
    fs::path m_root;
};

TEST(HidrawUsbPort, NearestUsbDeviceAboveTheNode)
{
    const CFakeSysfs sysfs;
    const fs::path xhci = "devices/pci0000:00/0000:00:14.0";
    sysfs.AddHidraw(xhci / "usb1/1-2/1-2.3/1-2.3:1.0/0003:2F24:0001.0005", "hidraw3");
    sysfs.AddHidraw(xhci / "usb3/3-1/3-1:1.1/0003:2F24:0001.0006", "hidraw4");
    sysfs.AddHidraw(xhci / "usb2/2-10/2-10.4/2-10.4.12/2-10.4.12:1.0/0003:2F24:0001.0009", "hidraw12");
    sysfs.AddHidraw("devices/virtual/misc/uhid/0003:2F24:0001.0007", "hidraw7");
    sysfs.AddHidraw(xhci / "usb1/1-5/1-5:1.0/bluetooth/hci0/hci0:256/0005:046D:B342.0008", "hidraw8");

    struct Case {
        const char* what;
        const char* path;
        const char* port;
    };
    const std::vector<Case> cases{
        {"behind a hub", "/dev/hidraw3", "1-2.3"},
        {"second interface, root port of another bus", "/dev/hidraw4", "3-1"},
        {"two hubs deep, ports past 9", "/dev/hidraw12", "2-10.4.12"},
        {"made through uhid: no USB parent", "/dev/hidraw7", ""},
        {"over Bluetooth, through a USB adapter", "/dev/hidraw8", ""},
        {"a node sysfs does not know", "/dev/hidraw5", ""},
        {"not a hidraw node", "/dev/usb/hiddev0", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HidrawUsbPort(sysfs.Root(), c.path), c.port) << c.what << " (" << c.path << ")";
    }
    EXPECT_EQ(HidrawUsbPort(sysfs.Root() / "absent", "/dev/hidraw3"), "") << "no sysfs at the root";
}

}  // namespace
}  // namespace kestrel
