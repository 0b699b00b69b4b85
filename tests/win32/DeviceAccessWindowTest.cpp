// The Windows window with a Kestrel that another program holds, read from
// outside as a person meets it: the Device field shows the start of its
// text with the whole of it in the field's tooltip, and the system menu's
// Device Access command opens a box with the reason and the remedy. The
// window runs its own message loop on the test's thread; a reader thread
// looks at it through the window messages any other program could send.

#include "device/virtual/VirtualHidBus.h"
#include "device/virtual/VirtualKestrel.h"
#include "device/win32/WinHidBus.h"
#include "frontend/DeviceAccess.h"
#include "win32/Resource.h"
#include "win32/UpdateFirmwareDlg.h"

#include <windows.h>

#include <commctrl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

constexpr MonitorTimings FAST_MONITOR{20ms, 10ms};
// A Windows HID path is longer than the field, as real ones are.
constexpr const char* KESTREL_PATH =
    R"(\\?\hid#vid_2f24&pid_0001#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
constexpr const char* MAIN_CAPTION = "Kestrel Update";
constexpr const char* DIALOG_CLASS = "#32770";
constexpr auto POLL = 20ms;
constexpr auto DEADLINE = 30s;

// The virtual bus, where every open of a Kestrel fails as it does while
// another program holds it, in the system's words.
class CHeldBus final : public IHidBus {
public:
    explicit CHeldBus(IHidBus& inner) : m_inner(inner) {}
    std::vector<HidInterfaceInfo> Enumerate() override { return m_inner.Enumerate(); }
    HidOpenResult Open(const HidInterfaceInfo& info) override
    {
        return {nullptr, Win32Failure("open " + info.path, ERROR_SHARING_VIOLATION)};
    }

private:
    IHidBus& m_inner;
};

bool WaitFor(const std::function<bool()>& done)
{
    const auto giveUp = std::chrono::steady_clock::now() + DEADLINE;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(POLL);
    }
    return true;
}

std::string Text(HWND hWnd)
{
    std::string text(4096, '\0');
    const LRESULT length =
        ::SendMessageA(hWnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(length > 0 ? length : 0));
    return text;
}

// The tooltip window of the thread that runs `hMain`, or null.
HWND FindTip(HWND hMain)
{
    HWND hTip = nullptr;
    ::EnumThreadWindows(
        ::GetWindowThreadProcessId(hMain, nullptr),
        [](HWND hCandidate, LPARAM lParam) -> BOOL {
            char className[64]{};
            ::GetClassNameA(hCandidate, className, sizeof className);
            if (::lstrcmpiA(className, TOOLTIPS_CLASSA) != 0) {
                return TRUE;
            }
            *reinterpret_cast<HWND*>(lParam) = hCandidate;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&hTip));
    return hTip;
}

// The text the tooltip holds for `hMain`'s control `hTool`: the common
// controls before version 6 give at most 80 characters of it.
std::string TipText(HWND hMain, HWND hTool)
{
    const HWND hTip = FindTip(hMain);
    if (hTip == nullptr) {
        return "(no tooltip)";
    }
    std::string buffer(4096, '\0');
    TTTOOLINFOA tool{};
    tool.cbSize = TTTOOLINFOA_V2_SIZE;
    tool.hwnd = hMain;
    tool.uId = reinterpret_cast<UINT_PTR>(hTool);
    tool.lpszText = buffer.data();
    ::SendMessageA(hTip, TTM_GETTEXTA, buffer.size(), reinterpret_cast<LPARAM>(&tool));
    return buffer.c_str();
}

// The whole text the tooltip shows for `hTool`, asked of the window as the
// tooltip asks for it each time it appears.
std::string TipTextShown(HWND hMain, HWND hTool)
{
    NMTTDISPINFOA info{};
    info.hdr.hwndFrom = FindTip(hMain);
    info.hdr.idFrom = reinterpret_cast<UINT_PTR>(hTool);
    info.hdr.code = TTN_GETDISPINFOA;
    info.uFlags = TTF_IDISHWND;
    ::SendMessageA(hMain, WM_NOTIFY, info.hdr.idFrom, reinterpret_cast<LPARAM>(&info));
    return info.lpszText != nullptr && info.lpszText != LPSTR_TEXTCALLBACKA ? info.lpszText : info.szText;
}

// A visible dialog owned by the main window, with that caption.
HWND FindBox(HWND hMain, const char* caption)
{
    for (HWND hWnd = ::FindWindowExA(nullptr, nullptr, DIALOG_CLASS, caption); hWnd != nullptr;
         hWnd = ::FindWindowExA(nullptr, hWnd, DIALOG_CLASS, caption)) {
        if (::GetWindow(hWnd, GW_OWNER) == hMain && ::IsWindowVisible(hWnd)) {
            return hWnd;
        }
    }
    return nullptr;
}

// What the reader saw.
struct Seen {
    std::string device;
    LRESULT firstVisible = -1;  // the field's first visible character
    std::string tip;
    std::string tipShown;
    bool bCommandEnabled = false;
    std::string commandText;
    std::string itemBefore;  // the menu item before the command
    std::string box;
    bool bBoxReadOnly = false;
    std::string failure;  // what the reader could not find
};

void Read(Seen& seen)
{
    HWND hMain = nullptr;
    // Visible only once the window has been made and filled.
    if (!WaitFor([&] {
            hMain = ::FindWindowA(DIALOG_CLASS, MAIN_CAPTION);
            return hMain != nullptr && ::IsWindowVisible(hMain);
        })) {
        seen.failure = "no main window";
        return;
    }
    const HWND hDevice = ::GetDlgItem(hMain, IDC_DEVICE);
    if (!WaitFor([&] { return Text(hDevice).starts_with("Kestrel found"); })) {
        seen.failure = "the Device field never named the Kestrel: \"" + Text(hDevice) + "\"";
        ::PostMessageA(hMain, WM_CLOSE, 0, 0);
        return;
    }
    seen.device = Text(hDevice);
    // For a single-line edit control: the index of its first visible character.
    seen.firstVisible = ::SendMessageA(hDevice, EM_GETFIRSTVISIBLELINE, 0, 0);
    seen.tip = TipText(hMain, hDevice);
    seen.tipShown = TipTextShown(hMain, hDevice);

    const HMENU hSysMenu = ::GetSystemMenu(hMain, FALSE);
    WaitFor([&] { return (::GetMenuState(hSysMenu, IDM_DEVICE_ACCESS, MF_BYCOMMAND) & MF_GRAYED) == 0; });
    seen.bCommandEnabled = (::GetMenuState(hSysMenu, IDM_DEVICE_ACCESS, MF_BYCOMMAND) & MF_GRAYED) == 0;
    char item[128]{};
    ::GetMenuStringA(hSysMenu, IDM_DEVICE_ACCESS, item, sizeof item, MF_BYCOMMAND);
    seen.commandText = item;
    const int nItems = ::GetMenuItemCount(hSysMenu);
    for (int i = 1; i < nItems; ++i) {
        if (::GetMenuItemID(hSysMenu, i) == IDM_DEVICE_ACCESS) {
            ::GetMenuStringA(hSysMenu, static_cast<UINT>(i - 1), item, sizeof item, MF_BYPOSITION);
            seen.itemBefore = item;
        }
    }

    ::PostMessageA(hMain, WM_SYSCOMMAND, IDM_DEVICE_ACCESS, 0);
    HWND hBox = nullptr;
    if (WaitFor([&] { return (hBox = FindBox(hMain, "Device Access")) != nullptr; })) {
        const HWND hText = ::GetDlgItem(hBox, IDC_ACCESS_TEXT);
        seen.box = Text(hText);
        seen.bBoxReadOnly = (::GetWindowLongA(hText, GWL_STYLE) & ES_READONLY) != 0;
        ::PostMessageA(hBox, WM_COMMAND, IDOK, 0);
        WaitFor([&] { return FindBox(hMain, "Device Access") == nullptr; });
    } else {
        seen.failure = "no Device Access box";
    }
    ::PostMessageA(hMain, WM_CLOSE, 0, 0);
}

TEST(DeviceAccessWindow, HeldKestrelShowsTheStartAndTellsWhatToDo)
{
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
    ::InitCommonControlsEx(&controls);
    CVirtualHidBus virtualBus;
    virtualBus.Add(KESTREL_PATH, std::make_shared<CVirtualKestrel>());
    CHeldBus bus(virtualBus);
    CUpdateFirmwareDlg dlg(bus, FAST_MONITOR);

    Seen seen;
    std::thread reader([&seen] { Read(seen); });
    const INT_PTR nResult = dlg.DoModal();
    reader.join();

    ASSERT_NE(nResult, -1) << "the window could not be made";
    ASSERT_EQ(seen.failure, "");
    const std::string expected = std::string("Kestrel found: held by another program: ") + KESTREL_PATH;
    EXPECT_EQ(seen.device, expected);
    EXPECT_EQ(seen.firstVisible, 0);
    EXPECT_FALSE(seen.tip.empty());
    EXPECT_TRUE(expected.starts_with(seen.tip)) << seen.tip;
    EXPECT_EQ(seen.tipShown, expected);
    EXPECT_TRUE(seen.bCommandEnabled);
    EXPECT_EQ(seen.commandText, "Device &Access...");
    EXPECT_EQ(seen.itemBefore, "&About.");
    EXPECT_TRUE(seen.bBoxReadOnly);
    for (const char* part :
         {"held by another program", "The system says: open \\\\?\\hid#vid_2f24", "(error 32)",
          "close the other program that uses the Kestrel", "replug the device"}) {
        EXPECT_NE(seen.box.find(part), std::string::npos) << part << " in\n" << seen.box;
    }
    // The box's lines end as the edit control wants them.
    EXPECT_NE(seen.box.find("\r\n\r\nThe system says"), std::string::npos) << seen.box;
}

}  // namespace
}  // namespace kestrel
