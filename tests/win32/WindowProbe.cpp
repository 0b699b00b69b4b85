// Looks into the running Windows program from outside, for the Windows
// stage of the test script, which gives the real input with xdotool:
//
//   window_probe button <ms>    waits until the main window's Update button is
//                               enabled; prints its centre in screen pixels
//   window_probe box <ms>       waits for a box over the main window; prints
//                               "caption: text" and presses its OK
//   window_probe about <ms>     chooses the system menu's About command, waits
//                               for the box, prints "caption: text", closes it
//   window_probe gone <ms>      waits until the main window has ended
//   window_probe taskbar <ms>   tells the main window its taskbar button
//                               exists, as the shell does once it has made it
//                               (wine's shell may never say so)
//   window_probe controls <ms>  prints the main window's controls in tab
//                               order (the order the dialog manager walks,
//                               GW_HWNDNEXT), one a line: class, number,
//                               "tabstop" or "-", text
//   window_probe focus <ms> <n> waits until control <n> has the keyboard
//                               focus; prints the number of the control
//                               that has it
//
// Every wait is bounded by <ms>; exit 2 when it runs out.

#include "win32/Resource.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr const char* MAIN_CAPTION = "Kestrel Update";
constexpr const char* DIALOG_CLASS = "#32770";
constexpr auto POLL = std::chrono::milliseconds{50};

template <typename Predicate> bool WaitFor(std::chrono::milliseconds timeout, Predicate done)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(POLL);
    }
    return true;
}

std::string WindowText(HWND hWnd)
{
    char text[512]{};
    ::GetWindowTextA(hWnd, text, sizeof text);
    return text;
}

// The box the update ends with: a dialog owned by the main window.
HWND FindBox(HWND hMain)
{
    for (HWND hWnd = ::FindWindowExA(nullptr, nullptr, DIALOG_CLASS, nullptr); hWnd != nullptr;
         hWnd = ::FindWindowExA(nullptr, hWnd, DIALOG_CLASS, nullptr)) {
        if (hWnd != hMain && ::GetWindow(hWnd, GW_OWNER) == hMain && ::IsWindowVisible(hWnd)) {
            return hWnd;
        }
    }
    return nullptr;
}

// A box's text: its static controls' text, the icon's left out.
std::string BoxText(HWND hBox)
{
    std::string text;
    for (HWND hChild = ::FindWindowExA(hBox, nullptr, "Static", nullptr); hChild != nullptr;
         hChild = ::FindWindowExA(hBox, hChild, "Static", nullptr)) {
        if ((::GetWindowLongA(hChild, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) {
            text += WindowText(hChild);
        }
    }
    return text;
}

void PrintControls(HWND hMain)
{
    for (HWND hChild = ::GetWindow(hMain, GW_CHILD); hChild != nullptr;
         hChild = ::GetWindow(hChild, GW_HWNDNEXT)) {
        char className[64]{};
        ::GetClassNameA(hChild, className, sizeof className);
        const bool bTabStop = (::GetWindowLongA(hChild, GWL_STYLE) & WS_TABSTOP) != 0;
        std::printf("%s\t%d\t%s\t%s\n", className, ::GetDlgCtrlID(hChild), bTabStop ? "tabstop" : "-",
                    WindowText(hChild).c_str());
    }
}

// The main window's control with the keyboard focus (the focus belongs to
// the window's thread, so it is asked there), or none.
HWND FocusedControl(HWND hMain)
{
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(hMain, nullptr), &info)) {
        return nullptr;
    }
    return info.hwndFocus != nullptr && ::GetParent(info.hwndFocus) == hMain ? info.hwndFocus : nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && !(argc == 4 && std::strcmp(argv[1], "focus") == 0)) {
        std::fprintf(stderr, "usage: window_probe button|box|about|gone|taskbar|controls <ms> | focus <ms> <n>\n");
        return 2;
    }
    const std::string command = argv[1];
    const std::chrono::milliseconds timeout{std::strtol(argv[2], nullptr, 10)};

    HWND hMain = nullptr;
    const bool bFound = WaitFor(timeout, [&] {
        hMain = ::FindWindowA(DIALOG_CLASS, MAIN_CAPTION);
        return hMain != nullptr;
    });
    if (command == "gone") {
        const bool bGone =
            WaitFor(timeout, [] { return ::FindWindowA(DIALOG_CLASS, MAIN_CAPTION) == nullptr; });
        return bGone ? 0 : 2;
    }
    if (!bFound) {
        std::fprintf(stderr, "no window \"%s\"\n", MAIN_CAPTION);
        return 2;
    }

    if (command == "button") {
        const HWND hButton = ::GetDlgItem(hMain, IDC_UPDATE);
        if (!WaitFor(timeout, [&] { return ::IsWindowEnabled(hButton) != FALSE; })) {
            std::fprintf(stderr, "Update stayed disabled\n");
            return 2;
        }
        RECT rc{};
        ::GetWindowRect(hButton, &rc);
        std::printf("%ld %ld\n", (rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
        return 0;
    }
    if (command == "taskbar") {
        const UINT nButtonCreated = ::RegisterWindowMessageW(L"TaskbarButtonCreated");
        DWORD_PTR result = 0;
        const bool bHandled = ::SendMessageTimeoutA(hMain, nButtonCreated, 0, 0, SMTO_ABORTIFHUNG,
                                                    static_cast<UINT>(timeout.count()), &result) != 0;
        return bHandled ? 0 : 2;
    }
    if (command == "controls") {
        PrintControls(hMain);
        return 0;
    }
    if (command == "focus") {
        const int nWanted = static_cast<int>(std::strtol(argv[3], nullptr, 10));
        int nFocus = 0;
        const bool bReached = WaitFor(timeout, [&] {
            const HWND hFocus = FocusedControl(hMain);
            nFocus = hFocus != nullptr ? ::GetDlgCtrlID(hFocus) : 0;
            return nFocus == nWanted;
        });
        std::printf("%d\n", nFocus);
        return bReached ? 0 : 2;
    }
    if (command == "about") {
        ::PostMessageA(hMain, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    }
    if (command == "box" || command == "about") {
        HWND hBox = nullptr;
        if (!WaitFor(timeout, [&] { return (hBox = FindBox(hMain)) != nullptr; })) {
            std::fprintf(stderr, "no box\n");
            return 2;
        }
        std::printf("%s: %s\n", WindowText(hBox).c_str(), BoxText(hBox).c_str());
        std::fflush(stdout);
        ::PostMessageA(hBox, WM_COMMAND, IDOK, 0);
        return 0;
    }
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
    return 2;
}
