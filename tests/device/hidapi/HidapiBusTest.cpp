// The system's bus: used from several threads at once, as the command
// line's parallel updates use it, and the USB port it reads for each hidraw
// node from a sysfs tree laid out as the kernel lays it out.
#include "device/hidapi/HidapiBus.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    void AddHidraw(const fs::path& hidDevice, const std::string& node, const std::string& uevent = {}) const
    {
        const fs::path nodeDir = hidDevice / "hidraw" / node;
        fs::create_directories(m_root / nodeDir);
        if (!uevent.empty()) {
            std::ofstream(m_root / hidDevice / "uevent") << uevent;
        }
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

// The bus's list of interfaces comes from sysfs: every hidraw node with the
// identity its HID device gives, in the order of the node numbers, and a
// node whose device is going away (its uevent already gone) left out.
TEST(EnumerateHidraw, EveryNodeWithItsIdentityInNumberOrder)
{
    const CFakeSysfs sysfs;
    const fs::path usb = "devices/pci0000:00/0000:00:14.0/usb1";
    sysfs.AddHidraw(
        usb / "1-2/1-2:1.0/0003:2F24:0001.000C", "hidraw12",
        "DRIVER=hid-generic\nHID_ID=0003:00002F24:00000001\nHID_NAME=Kestrel\nHID_UNIQ=KE-0012\n");
    sysfs.AddHidraw(usb / "1-3/1-3:1.0/0003:046D:C52B.0002", "hidraw2",
                    "HID_ID=0003:0000046D:0000C52B\nHID_UNIQ=\n");
    sysfs.AddHidraw("devices/virtual/misc/uhid/0003:2F24:0001.0007", "hidraw7",
                    "HID_ID=0003:00002F24:00000001\nHID_UNIQ=KE-0007\n");
    sysfs.AddHidraw(usb / "1-4/1-4:1.0/0003:2F24:0001.0009", "hidraw9");  // being removed

    const std::vector<HidInterfaceInfo> found = EnumerateHidraw(sysfs.Root());
    ASSERT_EQ(found.size(), 3U);
    EXPECT_EQ(found[0].path, "/dev/hidraw2");
    EXPECT_EQ(found[0].vendorId, 0x046D);
    EXPECT_EQ(found[0].productId, 0xC52B);
    EXPECT_EQ(found[0].serialNumber, "");
    EXPECT_EQ(found[0].port, "1-3");
    EXPECT_EQ(found[1].path, "/dev/hidraw7");
    EXPECT_EQ(found[1].serialNumber, "KE-0007");
    EXPECT_EQ(found[1].port, "");
    EXPECT_EQ(found[2].path, "/dev/hidraw12");
    EXPECT_EQ(found[2].vendorId, 0x2F24);
    EXPECT_EQ(found[2].productId, 0x0001);
    EXPECT_EQ(found[2].serialNumber, "KE-0012");
    EXPECT_EQ(found[2].port, "1-2");
    EXPECT_TRUE(EnumerateHidraw(sysfs.Root() / "absent").empty());
}

}  // namespace
}  // namespace kestrel
