/*
 * Runs the About box and holds the helpers other dialogs borrow. Its dialog procedure centres the
 * box on WM_INITDIALOG and passes other messages to HandleOkBoxMessage, whose false leaves them to
 * the system's default handling. Nothing is kept between calls.
 */
#include "win32/AboutDlg.h"

#include "frontend/WindowTexts.h"
#include "win32/Resource.h"

#include <string>

namespace kestrel {

void CentreOverOwner(HWND hWnd, HWND hOwner)
{
    RECT rcWindow{};
    RECT rcOwner{};
    if (hOwner == nullptr || !::GetWindowRect(hWnd, &rcWindow) || !::GetWindowRect(hOwner, &rcOwner)) {
        return;
    }
    // An owner spanning 100 to 500 and a box 200 wide give a left edge of 100 + (400 - 200) / 2 =
    // 200; a box wider than its owner overhangs both sides.
    const LONG cx = rcWindow.right - rcWindow.left;
    const LONG cy = rcWindow.bottom - rcWindow.top;
    ::SetWindowPos(hWnd, nullptr, rcOwner.left + (rcOwner.right - rcOwner.left - cx) / 2,
                   rcOwner.top + (rcOwner.bottom - rcOwner.top - cy) / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

namespace {

// The executable's file name without folder and extension.
std::string ProgramName()
{
    char path[MAX_PATH]{};
    const DWORD dwLength = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A cut-off path returns the full buffer size and a failure returns 0; both give an empty
    // name.
    std::string name(path, dwLength < MAX_PATH ? dwLength : 0);
    if (const auto slash = name.find_last_of("\\/"); slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    // The folder is already gone, so its dots cannot match: "C:\a.b\tool.v2.exe" ends as
    // "tool.v2".
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        name.erase(dot);
    }
    return name;
}

}  // namespace

INT_PTR CAboutDlg::DoModal(HWND hOwner)
{
    return ::DialogBoxParamA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_ABOUTBOX), hOwner, DialogProc,
                             0);
}

INT_PTR CALLBACK CAboutDlg::DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM /*lParam*/)
{
    if (message == WM_INITDIALOG) {
        CentreOverOwner(hWnd, ::GetWindow(hWnd, GW_OWNER));
        return TRUE;
    }
    return HandleOkBoxMessage(hWnd, message, wParam) ? TRUE : FALSE;
}

bool HandleOkBoxMessage(HWND hWnd, UINT message, WPARAM wParam)
{
    switch (message) {
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            ::EndDialog(hWnd, LOWORD(wParam));
            return true;
        }
        return false;
    case WM_HELP:
        ShowHelpFailure(hWnd);
        return true;
    default:
        return false;
    }
}

void ShowHelpFailure(HWND hOwner)
{
    ::MessageBoxA(hOwner, MSG_FAILED_TO_LAUNCH_HELP, ProgramName().c_str(), MB_OK | MB_ICONEXCLAMATION);
}

}  // namespace kestrel
