// The Windows bus against a fake system: what it opens, with which access,
// what it closes, and how long a read may wait.

#include "device/win32/WinHidBus.h"
#include "device/DeviceLink.h"
#include "device/KestrelIds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// A device node above an interface's HID node.
struct FakeNode {
    std::string id;                       // "USB\VID_2F24&PID_0001\K1"
    std::optional<std::string> location;  // none: the system has no location for it
};

// One HID interface as the fake presents it. CreateFile finds it by path, while handles and device
// nodes carry its index, so paths must be unique within a test. The tests fill the members by
// position, which makes their order part of the contract.
struct FakeInterface {
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    bool bOpens = true;                       // false: held exclusively or access denied
    std::vector<FakeNode> above{};            // the nodes above its HID node, nearest first
    std::optional<std::wstring> serial{};     // none: the serial number query fails
    DWORD dwOpenError = ERROR_ACCESS_DENIED;  // what a refused open sets as the last error
};

// The arguments of one successful open; a refused one is not recorded.
struct OpenCall {
    std::string path;
    DWORD dwAccess = 0;
    DWORD dwShare = 0;
    DWORD dwFlags = 0;
};

// One system at a time: the table holds plain function pointers, which reach
// the fake through this pointer.
class CFakeSystem;
CFakeSystem* g_pFake = nullptr;

// Handles are small numbers past the interface's index; the set is a marker.
const auto FAKE_SET = reinterpret_cast<HDEVINFO>(std::uintptr_t{0x5E7});
// Interface 2 has the handle 0x1002. Opening it again gives the same value, so open and closed
// handles can be told apart only by counting.
constexpr std::uintptr_t HANDLE_BASE = 0x1000;
// A device node: the interface's index and how far above its HID node (0).
constexpr DEVINST NODE_STRIDE = 0x100;
// Interface 2 at depth 1 is (2 + 1) * 0x100 + 1 = 0x301. Adding one to the index keeps values
// below 0x100 free for no node at all, and the depth must stay below 0x100 to keep clear of the
// next interface's nodes.
constexpr DEVINST NodeOf(std::size_t index, std::size_t depth)
{
    return static_cast<DEVINST>((index + 1) * NODE_STRIDE + depth);
}

// Plays the part of Windows for the bus. A test sets up the interfaces and faults, the bus calls
// the static functions through the table from Api(), and these record what they were asked for the
// test to check. The progress of a pending request is kept in the caller's OVERLAPPED: Internal
// holds the status, InternalHigh the byte count, and Offset is 1 once the request was cancelled.
class CFakeSystem {
public:
    // The position in this vector is the enumeration index and is built into handles and nodes, so
    // entries must not be moved or removed while the bus holds any of these.
    std::vector<FakeInterface> interfaces;
    bool bListFails = false;
    std::deque<Report> queuedInput;  // reads complete at once while any is left
    bool bWritesHang = false;
    // Used up by the first cancel that delivers it.
    std::optional<Report> arrivesOnCancel;  // a report that comes as the read is cancelled

    std::vector<OpenCall> opens;
    std::vector<HANDLE> closes;
    int nSetsDestroyed = 0;
    std::vector<DWORD> waits;  // timeouts passed to WaitForSingleObject
    // Kept to compare addresses with those in cancels; the structures belong to the caller.
    std::vector<LPOVERLAPPED> pendingReads;
    // The latest read or write that went pending. Wait looks through this pointer, so the caller's
    // OVERLAPPED must still exist at every later Wait.
    LPOVERLAPPED pLastPending = nullptr;
    LPVOID pPendingBuffer = nullptr;
    std::vector<LPOVERLAPPED> cancels;
    std::vector<Report> written;

    CFakeSystem() { g_pFake = this; }
    ~CFakeSystem() { g_pFake = nullptr; }
    CFakeSystem(const CFakeSystem&) = delete;
    CFakeSystem& operator=(const CFakeSystem&) = delete;

    WinHidApi Api() const
    {
        // The entries are matched by position with the members of WinHidApi. DestroyList and Close
        // have the same signature, so the compiler would not notice if these two were swapped.
        return {GetClassDevs,    EnumInterfaces, GetDetail,     DestroyList,      GetParent,  GetDeviceId,
                GetNodeProperty, GetHidGuid,     GetAttributes, GetSerial,        CreateFile, Close,
                ReadFile,        WriteFile,      Wait,          OverlappedResult, CancelIo};
    }

    // Counts only the exact access mask, so opens for query (access 0) and opens for read and
    // write are told apart.
    std::size_t OpensOf(const std::string& path, DWORD dwAccess) const
    {
        return static_cast<std::size_t>(std::ranges::count_if(
            opens, [&](const OpenCall& call) { return call.path == path && call.dwAccess == dwAccess; }));
    }
    // Handles opened but not closed.
    std::size_t OpenHandles() const { return opens.size() - closes.size(); }

private:
    static const FakeInterface* FromHandle(HANDLE h)
    {
        // For a handle below the base the unsigned subtraction wraps to a huge number, so the one
        // comparison below rejects values on both sides of the range.
        const auto index = reinterpret_cast<std::uintptr_t>(h) - HANDLE_BASE;
        return index < g_pFake->interfaces.size() ? &g_pFake->interfaces[index] : nullptr;
    }

    static HDEVINFO WINAPI GetClassDevs(const GUID*, PCSTR, HWND, DWORD dwFlags)
    {
        EXPECT_EQ(dwFlags, static_cast<DWORD>(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
        if (g_pFake->bListFails) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            // This call reports failure with INVALID_HANDLE_VALUE, not with null, and the caller
            // has to test for that.
            return INVALID_HANDLE_VALUE;
        }
        return FAKE_SET;
    }
    static BOOL WINAPI EnumInterfaces(HDEVINFO hSet, PSP_DEVINFO_DATA, const GUID*, DWORD dwIndex,
                                      PSP_DEVICE_INTERFACE_DATA data)
    {
        EXPECT_EQ(hSet, FAKE_SET);
        EXPECT_EQ(data->cbSize, sizeof(SP_DEVICE_INTERFACE_DATA));
        // Running past the last index is the normal end of an enumeration, told from a failure by
        // the last error.
        if (dwIndex >= g_pFake->interfaces.size()) {
            ::SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        // Reserved carries the index over to GetDetail, which receives the same structure back
        // from the caller.
        data->Reserved = dwIndex;
        return TRUE;
    }
    static BOOL WINAPI GetDetail(HDEVINFO, PSP_DEVICE_INTERFACE_DATA data,
                                 PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD dwSize, PDWORD pdwRequired,
                                 PSP_DEVINFO_DATA device)
    {
        const std::string& path = g_pFake->interfaces.at(data->Reserved).path;
        // Counted from the offset of DevicePath, not from the size of the structure, which
        // includes padding and one character of the path. With the path at offset 4, 40 characters
        // need 4 + 40 + 1 = 45 bytes.
        const DWORD dwRequired =
            static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
        if (pdwRequired != nullptr) {
            *pdwRequired = dwRequired;
        }
        // Callers ask twice: the first call, without a buffer, fails here but has already stored
        // the size, and the second brings a buffer of that size.
        if (detail == nullptr || dwSize < dwRequired) {
            ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        // cbSize must be the size of the fixed structure, not that of the larger buffer allocated
        // for the path.
        EXPECT_EQ(detail->cbSize, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
        std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
        if (device != nullptr) {
            EXPECT_EQ(device->cbSize, sizeof(SP_DEVINFO_DATA));
            // Depth 0 is the HID node itself, from which the caller climbs with GetParent.
            device->DevInst = NodeOf(data->Reserved, 0);
        }
        return TRUE;
    }
    // The node `dn` stands for; none for the HID node itself or a stranger.
    static const FakeNode* Node(DEVINST dn)
    {
        // Reverses NodeOf: 0x301 gives index 2 and depth 1, which is above[0]. For a value below
        // the stride the index wraps, which the check on dn catches.
        const std::size_t index = dn / NODE_STRIDE - 1;
        const std::size_t depth = dn % NODE_STRIDE;
        if (dn < NODE_STRIDE || index >= g_pFake->interfaces.size() || depth == 0) {
            return nullptr;
        }
        const auto& above = g_pFake->interfaces[index].above;
        return depth <= above.size() ? &above[depth - 1] : nullptr;
    }
    static CONFIGRET WINAPI GetParent(PDEVINST pParent, DEVINST dn, ULONG)
    {
        const std::size_t index = dn / NODE_STRIDE - 1;
        // With two nodes above, depths 0 and 1 have a parent and depth 2 has none. That ends the
        // climb before it could run on into another interface's numbers.
        if (dn < NODE_STRIDE || index >= g_pFake->interfaces.size() ||
            dn % NODE_STRIDE >= g_pFake->interfaces[index].above.size()) {
            return CR_NO_SUCH_DEVNODE;
        }
        *pParent = dn + 1;
        return CR_SUCCESS;
    }
    static CONFIGRET WINAPI GetDeviceId(DEVINST dn, PCHAR buffer, ULONG length, ULONG)
    {
        const FakeNode* node = Node(dn);
        if (node == nullptr) {
            return CR_NO_SUCH_DEVNODE;
        }
        // An id exactly as long as the buffer is refused as well, since the terminating zero needs
        // a place.
        if (node->id.size() >= length) {
            return CR_BUFFER_SMALL;
        }
        std::memcpy(buffer, node->id.c_str(), node->id.size() + 1);
        return CR_SUCCESS;
    }
    static CONFIGRET WINAPI GetNodeProperty(DEVINST dn, ULONG property, PULONG pType, PVOID buffer,
                                            PULONG pLength, ULONG)
    {
        const FakeNode* node = Node(dn);
        // An unknown node, another property and a node without a location all get the same answer,
        // so the caller sees one kind of failure for them.
        if (node == nullptr || property != CM_DRP_LOCATION_INFORMATION || !node->location) {
            return CR_NO_SUCH_VALUE;
        }
        const auto required = static_cast<ULONG>(node->location->size() + 1);
        // The length works both ways: it comes in as the buffer's size and goes out as the size
        // needed, terminating zero included.
        if (buffer == nullptr || *pLength < required) {
            *pLength = required;
            return CR_BUFFER_SMALL;
        }
        std::memcpy(buffer, node->location->c_str(), required);
        *pType = REG_SZ;
        *pLength = required;
        return CR_SUCCESS;
    }
    static BOOL WINAPI DestroyList(HDEVINFO hSet)
    {
        EXPECT_EQ(hSet, FAKE_SET);
        ++g_pFake->nSetsDestroyed;
        return TRUE;
    }
    static void WINAPI GetHidGuid(LPGUID guid)
    {
        *guid = GUID{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0, 0x11, 0x11, 0, 0, 0x30}};
    }
    static BOOLEAN WINAPI GetAttributes(HANDLE h, PHIDD_ATTRIBUTES attributes)
    {
        const FakeInterface* iface = FromHandle(h);
        // The caller has to fill in Size before the call; any other value makes the query fail.
        if (iface == nullptr || attributes->Size != sizeof(HIDD_ATTRIBUTES)) {
            return FALSE;
        }
        attributes->VendorID = iface->vendorId;
        attributes->ProductID = iface->productId;
        return TRUE;
    }
    static BOOLEAN WINAPI GetSerial(HANDLE h, PVOID buffer, ULONG dwBytes)
    {
        const FakeInterface* iface = FromHandle(h);
        if (iface == nullptr) {
            ADD_FAILURE() << "serial number asked of a stranger";
            return FALSE;
        }
        // All opens of one interface share a handle value, so a closed handle is recognised by
        // count: the closes must be fewer than the query opens. After one open and one close, 1 <
        // 1 fails. Opens for read and write do not count, so asking through such a handle alone
        // fails too.
        const auto closed = static_cast<std::size_t>(std::ranges::count(g_pFake->closes, h));
        EXPECT_LT(closed, g_pFake->OpensOf(iface->path, 0)) << "serial number asked of a closed handle";
        if (!iface->serial) {
            ::SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        // A driver copies as much as fits, without the terminating zero when
        // that does not fit too.
        const std::size_t units = std::min(iface->serial->size() + 1, dwBytes / sizeof(WCHAR));
        // wchar_t has two bytes on Windows, so units are UTF-16 units and a surrogate pair takes
        // two of them.
        std::memcpy(buffer, iface->serial->c_str(), units * sizeof(WCHAR));
        return TRUE;
    }
    static HANDLE WINAPI CreateFile(LPCSTR path, DWORD dwAccess, DWORD dwShare, LPSECURITY_ATTRIBUTES,
                                    DWORD dwCreation, DWORD dwFlags, HANDLE)
    {
        EXPECT_EQ(dwCreation, static_cast<DWORD>(OPEN_EXISTING));
        auto& list = g_pFake->interfaces;
        const auto it = std::ranges::find(list, std::string(path), &FakeInterface::path);
        // The flag is read at each open, so a test can list an interface first and have it refused
        // afterwards.
        if (it == list.end() || !it->bOpens) {
            ::SetLastError(it == list.end() ? ERROR_FILE_NOT_FOUND : it->dwOpenError);
            return INVALID_HANDLE_VALUE;
        }
        // Recorded only on success, which keeps the count of opens minus closes equal to the
        // handles still held.
        g_pFake->opens.push_back({path, dwAccess, dwShare, dwFlags});
        return reinterpret_cast<HANDLE>(HANDLE_BASE + static_cast<std::uintptr_t>(it - list.begin()));
    }
    static BOOL WINAPI Close(HANDLE h)
    {
        g_pFake->closes.push_back(h);
        return TRUE;
    }
    static BOOL WINAPI ReadFile(HANDLE, LPVOID buffer, DWORD dwSize, LPDWORD, LPOVERLAPPED overlapped)
    {
        EXPECT_EQ(dwSize, REPORT_SIZE);
        EXPECT_NE(overlapped, nullptr);
        if (!g_pFake->queuedInput.empty()) {
            std::memcpy(buffer, g_pFake->queuedInput.front().data(), REPORT_SIZE);
            g_pFake->queuedInput.pop_front();
            // A read that completes at once still fills in the OVERLAPPED, because
            // OverlappedResult takes the byte count from there.
            overlapped->Internal = 0;
            overlapped->InternalHigh = REPORT_SIZE;
            return TRUE;
        }
        overlapped->Internal = STATUS_PENDING;
        // Offset doubles as the cancelled mark, so it is cleared when the request goes pending; a
        // 1 left from an earlier cancel would make this one look aborted.
        overlapped->Offset = 0;
        g_pFake->pendingReads.push_back(overlapped);
        g_pFake->pLastPending = overlapped;
        // Remembered so that CancelIo can still deliver a report into the reader's buffer.
        g_pFake->pPendingBuffer = buffer;
        ::SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    static BOOL WINAPI WriteFile(HANDLE, LPCVOID buffer, DWORD dwSize, LPDWORD, LPOVERLAPPED overlapped)
    {
        EXPECT_NE(overlapped, nullptr);
        Report report{};
        // A shorter write leaves zeros at the end of the recorded report, and a longer one is cut
        // to REPORT_SIZE.
        std::memcpy(report.data(), buffer, std::min<std::size_t>(dwSize, REPORT_SIZE));
        // Recorded before the hang is decided, so a write that never completes is listed as well.
        g_pFake->written.push_back(report);
        if (g_pFake->bWritesHang) {
            overlapped->Internal = STATUS_PENDING;
            overlapped->Offset = 0;
            g_pFake->pLastPending = overlapped;
            ::SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        overlapped->Internal = 0;
        overlapped->InternalHigh = dwSize;
        return TRUE;
    }
    static DWORD WINAPI Wait(HANDLE, DWORD dwMillis)
    {
        // Returns at once whatever the timeout, so a test with a limit of 250 ms takes no such
        // time; the limit itself is checked through this list.
        g_pFake->waits.push_back(dwMillis);
        // Nothing pending ever completes on its own; a cancelled request ends.
        const LPOVERLAPPED pending = g_pFake->pLastPending;
        return pending != nullptr && pending->Internal != STATUS_PENDING ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    static BOOL WINAPI OverlappedResult(HANDLE, LPOVERLAPPED overlapped, LPDWORD pdwTransferred, BOOL)
    {
        // The caller's wish to wait is ignored: a pending request is reported as incomplete and
        // nothing blocks.
        if (overlapped->Internal == STATUS_PENDING) {
            ::SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        if (overlapped->Offset == 1) {  // marked cancelled
            ::SetLastError(ERROR_OPERATION_ABORTED);
            return FALSE;
        }
        *pdwTransferred = static_cast<DWORD>(overlapped->InternalHigh);
        return TRUE;
    }
    static BOOL WINAPI CancelIo(HANDLE, LPOVERLAPPED overlapped)
    {
        g_pFake->cancels.push_back(overlapped);
        // No longer pending from here on, so the next Wait reports the request as ended, however
        // it ended.
        overlapped->Internal = 0;
        // Applies only to the latest pending request, since the remembered buffer belongs to the
        // last read that went pending.
        if (g_pFake->arrivesOnCancel && overlapped == g_pFake->pLastPending &&
            g_pFake->pPendingBuffer != nullptr) {
            // The read completed in the same instant: its data is there.
            std::memcpy(g_pFake->pPendingBuffer, g_pFake->arrivesOnCancel->data(), REPORT_SIZE);
            // Offset stays 0 on this path, so OverlappedResult reports a full report and not an
            // aborted read, although a cancel was asked for.
            overlapped->InternalHigh = REPORT_SIZE;
            g_pFake->arrivesOnCancel.reset();
            return TRUE;
        }
        overlapped->Offset = 1;
        return TRUE;
    }
};

// The last value refuses every open, as for an interface held by the system.
const FakeInterface KEYBOARD{R"(\\?\hid#vid_046d&pid_c31c#kbd)", 0x046D, 0xC31C, false};
const FakeInterface OTHER_PRODUCT{R"(\\?\hid#vid_2f24&pid_0002#other)", DEVICE_VID, 0x0002};
// Same vendor and product as KESTREL_2; only the path tells them apart.
const FakeInterface KESTREL_1{R"(\\?\hid#vid_2f24&pid_0001#one)", DEVICE_VID, DEVICE_PID};
const FakeInterface KESTREL_2{R"(\\?\hid#vid_2f24&pid_0001#two)", DEVICE_VID, DEVICE_PID};

constexpr DWORD SHARE_RW = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD READ_WRITE = GENERIC_READ | GENERIC_WRITE;

TEST(WinHidBusEnumerate, ListsWhatOpensForQueryAndClosesEverything)
{
    CFakeSystem fake;
    fake.interfaces = {KEYBOARD, OTHER_PRODUCT, KESTREL_1, KESTREL_2};
    const WinHidApi api = fake.Api();
    CWinHidBus bus(api);

    const auto list = bus.Enumerate();

    // The keyboard that will not open is left out; the rest in system order.
    ASSERT_EQ(list.size(), 3U);
    EXPECT_EQ(list[0].path, OTHER_PRODUCT.path);
    EXPECT_EQ(list[0].productId, 0x0002);
    EXPECT_EQ(list[1].path, KESTREL_1.path);
    EXPECT_EQ(list[1].vendorId, DEVICE_VID);
    EXPECT_EQ(list[2].path, KESTREL_2.path);
    // Identity is read without read or write access, never taking a device.
    for (const OpenCall& call : fake.opens) {
        EXPECT_EQ(call.dwAccess, 0U) << call.path;
        EXPECT_EQ(call.dwShare, SHARE_RW) << call.path;
    }
    // The refused keyboard leaves no record, hence three opens for four interfaces.
    EXPECT_EQ(fake.opens.size(), 3U);
    EXPECT_EQ(fake.OpenHandles(), 0U);
    EXPECT_EQ(fake.nSetsDestroyed, 1);
}

TEST(WinHidBusEnumerate, NothingToListEndsCleanly)
{
    {
        // Each fake lives in its own block because creating one redirects the global pointer and
        // destroying one clears it; two at once would break each other.
        CFakeSystem fake;  // no HID interfaces at all
        const WinHidApi api = fake.Api();
        EXPECT_TRUE(CWinHidBus(api).Enumerate().empty());
        // A set without interfaces is still a set and has to be released.
        EXPECT_EQ(fake.nSetsDestroyed, 1);
    }
    {
        CFakeSystem fake;  // the system gives no list
        fake.interfaces = {KESTREL_1};
        fake.bListFails = true;
        const WinHidApi api = fake.Api();
        EXPECT_TRUE(CWinHidBus(api).Enumerate().empty());
        // No set was handed out, so there is none to release.
        EXPECT_EQ(fake.nSetsDestroyed, 0);
        EXPECT_TRUE(fake.opens.empty());
    }
}

TEST(WinHidBusEnumerate, PortIsWhereTheInterfacesUsbDeviceIsPluggedIn)
{
    struct Case {
        const char* what;
        std::vector<FakeNode> above;
        std::string port;
    };
    // In the composite case the nearest node is only an interface, marked by MI_01 in its id, and
    // has a location of its own. The search has to pass it and take the location from the node
    // above.
    const std::vector<Case> cases{
        {"the USB device right above",
         {{R"(USB\VID_2F24&PID_0001\K1)", "Port_#0002.Hub_#0001"}},
         "Port_#0002.Hub_#0001"},
        {"an interface of a composite device: the device's place, not the interface's",
         {{R"(USB\VID_2F24&PID_0001&MI_01\7&2C4&0&0001)", "0000.0014.0000.002.000.000.000.000.000"},
          {R"(USB\VID_2F24&PID_0001\K2)", "Port_#0003.Hub_#0002"}},
         "Port_#0003.Hub_#0002"},
        {"a USB device the system has no location for", {{R"(USB\VID_2F24&PID_0001\K3)", std::nullopt}}, ""},
        {"no node above the HID node", {}, ""},
    };
    CFakeSystem fake;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index in the path keeps the entries distinct, since CreateFile returns the first
        // interface with a matching path.
        fake.interfaces.push_back({R"(\\?\hid#vid_2f24&pid_0001#)" + std::to_string(i), DEVICE_VID,
                                   DEVICE_PID, true, cases[i].above});
    }
    const WinHidApi api = fake.Api();

    // One listing: each interface gets its own device's place.
    const auto list = CWinHidBus(api).Enumerate();

    ASSERT_EQ(list.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(list[i].path, fake.interfaces[i].path);
        EXPECT_EQ(list[i].port, cases[i].port);
    }
}

TEST(WinHidBusEnumerate, SerialNumberArrivesInUtf8AndEmptyWhenThereIsNone)
{
    struct Case {
        const char* what;
        std::optional<std::wstring> fromDevice;
        std::string serialNumber;
    };
    // A USB string descriptor has at most 255 bytes, 2 of them header, which leaves room for 126
    // UTF-16 units; the 200-character serial is therefore cut to 126. The mixed case turns 5 units
    // into 1 + 2 + 3 + 4 = 10 bytes of UTF-8.
    const std::vector<Case> cases{
        {"ASCII", L"K7-000123", "K7-000123"},
        {"two-, three- and four-byte characters, the last a surrogate pair", L"K\u00C4\u20AC\U0001D4A6",
         "K\xC3\x84\xE2\x82\xAC\xF0\x9D\x92\xA6"},
        {"the longest a USB string can be", std::wstring(126, L'S'), std::string(126, 'S')},
        {"a driver that fills the buffer with no terminating zero", std::wstring(200, L'L'),
         std::string(126, 'L')},
        {"an empty string", L"", ""},
        {"the device has none: the query fails", std::nullopt, ""},
    };
    CFakeSystem fake;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string n = std::to_string(i);
        // Product number and port differ from case to case, so a serial query that fails or
        // overfills must leave the other fields of its own entry correct.
        fake.interfaces.push_back({R"(\\?\hid#vid_2f24&pid_0001#)" + n,
                                   DEVICE_VID,
                                   static_cast<std::uint16_t>(0x0100 + i),
                                   true,
                                   {{R"(USB\VID_2F24&PID_0001\K)" + n, "Port_#000" + n + ".Hub_#0001"}},
                                   cases[i].fromDevice});
    }
    const WinHidApi api = fake.Api();

    const auto list = CWinHidBus(api).Enumerate();

    ASSERT_EQ(list.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(list[i].serialNumber, cases[i].serialNumber);
        EXPECT_EQ(list[i].path, fake.interfaces[i].path);
        EXPECT_EQ(list[i].vendorId, DEVICE_VID);
        EXPECT_EQ(list[i].productId, fake.interfaces[i].productId);
        EXPECT_EQ(list[i].port, "Port_#000" + std::to_string(i) + ".Hub_#0001");
    }
    // Asked through the query handle alone, which is closed again.
    EXPECT_EQ(fake.opens.size(), cases.size());
    EXPECT_EQ(fake.OpenHandles(), 0U);
}

TEST(WinHidBusDiscovery, FirstKestrelIsHeldAndNoOtherInterfaceIsOpenedForReadAndWrite)
{
    CFakeSystem fake;
    fake.interfaces = {KEYBOARD, OTHER_PRODUCT, KESTREL_1, KESTREL_2};
    const WinHidApi api = fake.Api();
    CWinHidBus bus(api);
    CDeviceLink link(bus);
    auto session = link.Acquire();

    const Discovery found = session.FindDevice();

    ASSERT_TRUE(found.Found());
    EXPECT_EQ(session.DevicePath(), KESTREL_1.path);
    EXPECT_EQ(fake.OpensOf(KESTREL_1.path, READ_WRITE), 1U);
    EXPECT_EQ(fake.OpensOf(KESTREL_2.path, READ_WRITE), 0U);
    EXPECT_EQ(fake.OpensOf(OTHER_PRODUCT.path, READ_WRITE), 0U);
    // The opens made while listing come first, so the last one is the open that holds the device.
    const OpenCall& held = fake.opens.back();
    EXPECT_EQ(held.dwShare, SHARE_RW);
    // Without the overlapped flag a read would block in the call itself and could not be given a
    // time limit.
    EXPECT_EQ(held.dwFlags, static_cast<DWORD>(FILE_FLAG_OVERLAPPED));
    EXPECT_EQ(fake.OpenHandles(), 1U);

    // Closing the device gives back the one handle that was left while the session lives on.
    session.CloseDevice();
    EXPECT_EQ(fake.OpenHandles(), 0U);
}

// Another program holding the Kestrel shows as a sharing violation, or as a
// denial when it opened the interface for itself: either way it is held
// elsewhere, in the system's words.
TEST(WinHidBusDiscovery, KestrelWithoutAccessIsReportedWithTheSystemsWords)
{
    struct Case {
        DWORD dwError;
        bool bPermissionDenied;
        bool bHeldElsewhere;
    };
    // A denial sets both flags, a sharing violation only heldElsewhere, and a general failure
    // neither, so the caller can tell a busy device from a broken one.
    for (const Case& c : {Case{ERROR_ACCESS_DENIED, true, true}, Case{ERROR_SHARING_VIOLATION, false, true},
                          Case{ERROR_GEN_FAILURE, false, false}}) {
        SCOPED_TRACE(c.dwError);
        CFakeSystem fake;
        fake.interfaces = {KESTREL_1};
        const WinHidApi api = fake.Api();
        CWinHidBus bus(api);
        // Listed while it still opens, so that the refusal meets Open and not the listing.
        const auto list = bus.Enumerate();
        ASSERT_EQ(list.size(), 1U);
        fake.interfaces[0].bOpens = false;  // another program took it meanwhile
        fake.interfaces[0].dwOpenError = c.dwError;

        const HidOpenResult opened = bus.Open(list[0]);

        EXPECT_EQ(opened.device, nullptr);
        EXPECT_EQ(opened.failure.permissionDenied, c.bPermissionDenied);
        EXPECT_EQ(opened.failure.heldElsewhere, c.bHeldElsewhere);
        EXPECT_EQ(opened.failure.code, static_cast<int>(c.dwError));
        EXPECT_EQ(opened.failure.operation, "open " + KESTREL_1.path);
        EXPECT_FALSE(opened.failure.text.empty());
        // Windows ends its message texts with a line break, which must be gone before the text is
        // joined into a longer line.
        EXPECT_NE(opened.failure.text.back(), '\n');
    }
}

class WinHidDeviceIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.interfaces = {KESTREL_1};
        // Opened from a hand-made description without listing first, so the records hold nothing
        // but this open when a test starts.
        HidOpenResult opened = bus.Open({KESTREL_1.path, DEVICE_VID, DEVICE_PID, {}, {}});
        ASSERT_NE(opened.device, nullptr) << opened.failure.text;
        device = std::move(opened.device);
    }

    // Byte 0 stays zero and byte i is first + i modulo 256, so Numbered(7) begins 0, 8, 9.
    // Different starting values give reports that cannot be mistaken for each other.
    static Report Numbered(std::uint8_t first)
    {
        Report report{};
        for (std::size_t i = 1; i < report.size(); ++i) {
            report[i] = static_cast<std::uint8_t>(first + i);
        }
        return report;
    }

    // The order matters: members are destroyed from the last to the first, so the device can still
    // close its handle through the table while the fake that g_pFake points to exists.
    CFakeSystem fake;
    WinHidApi api = fake.Api();
    CWinHidBus bus{api};
    HidDevicePtr device;
};

TEST_F(WinHidDeviceIo, WriteSendsTheWholeReportAndReadReturnsOneReport)
{
    const Report out = Numbered(7);
    ASSERT_TRUE(device->WriteReport(out));
    ASSERT_EQ(fake.written.size(), 1U);
    EXPECT_EQ(fake.written[0], out);

    fake.queuedInput.push_back(Numbered(40));
    Report in{};
    ASSERT_TRUE(device->ReadReport(in, 250ms));
    EXPECT_EQ(in, Numbered(40));
    // The report was queued, so the read completed at once and there was nothing to cancel.
    EXPECT_TRUE(fake.cancels.empty());
}

TEST_F(WinHidDeviceIo, ReadThatNeverCompletesIsCancelledWithinItsBound)
{
    Report in = Numbered(1);
    const IoResult result = device->ReadReport(in, 250ms);

    EXPECT_EQ(result.status, IoStatus::TimedOut);
    ASSERT_EQ(fake.pendingReads.size(), 1U);
    ASSERT_EQ(fake.cancels.size(), 1U);
    EXPECT_EQ(fake.cancels[0], fake.pendingReads[0]);  // that request, not every one
    // The first wait is the caller's limit. The second lets the cancelled request end, because
    // until then the system may still write to the buffer and the OVERLAPPED.
    ASSERT_EQ(fake.waits.size(), 2U);
    EXPECT_EQ(fake.waits[0], 250U);
    EXPECT_EQ(fake.waits[1], static_cast<DWORD>(CANCEL_TIMEOUT.count()));

    // The handle stays usable: the next report is read.
    fake.queuedInput.push_back(Numbered(60));
    ASSERT_TRUE(device->ReadReport(in, 250ms));
    EXPECT_EQ(in, Numbered(60));
}

TEST_F(WinHidDeviceIo, ReportLandingAsTheReadIsCancelledIsKept)
{
    fake.arrivesOnCancel = Numbered(90);
    Report in{};
    // The wait runs out and the read is cancelled, yet the result is taken from the request
    // itself, so a report that got in first counts as read and is not lost.
    ASSERT_TRUE(device->ReadReport(in, 10ms));
    EXPECT_EQ(in, Numbered(90));
    EXPECT_EQ(fake.cancels.size(), 1U);
}

TEST_F(WinHidDeviceIo, WriteTheDeviceNeverTakesEndsAfterTheLinksBound)
{
    fake.bWritesHang = true;
    const IoResult result = device->WriteReport(Numbered(3));

    EXPECT_EQ(result.status, IoStatus::TimedOut);
    EXPECT_EQ(result.failure.operation, "write");
    ASSERT_FALSE(fake.waits.empty());
    // WriteReport takes no time limit from its caller; the bus applies READ_TIMEOUT by itself.
    EXPECT_EQ(fake.waits[0], static_cast<DWORD>(READ_TIMEOUT.count()));
    EXPECT_EQ(fake.cancels.size(), 1U);
}

TEST_F(WinHidDeviceIo, DiscardDropsWhatIsQueuedWithoutWaiting)
{
    fake.queuedInput = {Numbered(1), Numbered(2), Numbered(3)};
    // Reads until one does not complete: three reports are taken and the fourth read goes pending,
    // which ends the count.
    EXPECT_EQ(device->DiscardPendingInput(), 3U);
    EXPECT_TRUE(fake.queuedInput.empty());
    // The read that finds the queue empty is given no time at all.
    ASSERT_FALSE(fake.waits.empty());
    // The first recorded wait belongs to that fourth read, since the three that completed at once
    // needed none.
    EXPECT_EQ(fake.waits.front(), 0U);
    EXPECT_EQ(device->DiscardPendingInput(), 0U);
}

}  // namespace
}  // namespace kestrel
