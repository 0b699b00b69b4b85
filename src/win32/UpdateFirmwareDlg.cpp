#include "win32/UpdateFirmwareDlg.h"

#include "win32/AboutDlg.h"
#include "win32/DeviceAccessDlg.h"
#include "win32/Resource.h"

#include <commctrl.h>

#include <memory>
#include <utility>

namespace kestrel {
namespace {

// Carries nothing: the calls wait in the dialog's own queue.
constexpr UINT WM_RUN_POSTED_CALLS = WM_APP + 1;

bool IsShiftKeyDown()
{
    // A key that is down has the high bit of its state set: negative.
    return ::GetKeyState(VK_LSHIFT) < 0 || ::GetKeyState(VK_RSHIFT) < 0;
}

bool IsUserInput(UINT message)
{
    if (message == WM_MOUSEMOVE || message == WM_NCMOUSEMOVE) {
        return false;
    }
    return (message >= WM_KEYFIRST && message <= WM_KEYLAST) ||
           (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) ||
           (message >= WM_NCLBUTTONDOWN && message <= WM_NCXBUTTONDBLCLK);
}

// A tooltip as wide as this, in pixels, wraps a long path rather than
// running off the screen.
constexpr LPARAM TIP_WIDTH = 480;

// The record that names the Device field to its tooltip. The size of the
// common controls before version 6, which the program uses. Those keep at
// most 80 characters of a tip's text, so the text is asked of the window
// each time it is shown (TTN_GETDISPINFOA).
TTTOOLINFOA DeviceTool(HWND hWnd, char* text = LPSTR_TEXTCALLBACKA)
{
    TTTOOLINFOA tool{};
    tool.cbSize = TTTOOLINFOA_V2_SIZE;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = hWnd;
    tool.uId = reinterpret_cast<UINT_PTR>(::GetDlgItem(hWnd, IDC_DEVICE));
    tool.lpszText = text;
    return tool;
}

// Centred on the work area of the monitor the window is on.
void CentreOnWorkArea(HWND hWnd)
{
    RECT rcWindow{};
    ::GetWindowRect(hWnd, &rcWindow);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!::GetMonitorInfoW(::MonitorFromWindow(hWnd, MONITOR_DEFAULTTOPRIMARY), &info)) {
        return;
    }
    const RECT& rcWork = info.rcWork;
    const LONG cx = rcWindow.right - rcWindow.left;
    const LONG cy = rcWindow.bottom - rcWindow.top;
    ::SetWindowPos(hWnd, nullptr, rcWork.left + (rcWork.right - rcWork.left - cx) / 2,
                   rcWork.top + (rcWork.bottom - rcWork.top - cy) / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

std::unique_ptr<IDesktopProgress> MakeTaskbarProgress(CTaskbarProgress*& pTaskbar)
{
    auto pProgress = std::make_unique<CTaskbarProgress>();
    pTaskbar = pProgress.get();
    return pProgress;
}

HICON LoadMainIcon(int cx, int cy)
{
    return static_cast<HICON>(::LoadImageA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDR_MAINFRAME),
                                           IMAGE_ICON, cx, cy, LR_DEFAULTCOLOR));
}

}  // namespace

CUpdateFirmwareDlg::CUpdateFirmwareDlg(IHidBus& bus, MonitorTimings timings)
    : m_hIcon(LoadMainIcon(::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON))),
      m_hIconSmall(LoadMainIcon(::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON))),
      m_controller(bus, *this, MakeTaskbarProgress(m_pTaskbar), timings)
{
}

CUpdateFirmwareDlg::~CUpdateFirmwareDlg()
{
    // Only if the message loop was left mid-update does a run still go on.
    m_controller.Shutdown();
    if (m_hWnd != nullptr) {
        ::DestroyWindow(m_hWnd);
    }
    for (HICON hIcon : {m_hIcon, m_hIconSmall}) {
        if (hIcon != nullptr) {
            ::DestroyIcon(hIcon);
        }
    }
}

INT_PTR CUpdateFirmwareDlg::DoModal()
{
    m_hWnd = ::CreateDialogParamA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_UPDATE_DIALOG), nullptr,
                                  DialogProc, reinterpret_cast<LPARAM>(this));
    if (m_hWnd == nullptr) {
        return -1;
    }
    MSG msg{};
    while (!m_bEnded) {
        const BOOL bResult = ::GetMessageA(&msg, nullptr, 0, 0);
        if (bResult == 0) {
            // Someone asked the thread to quit: pass it on to the caller's loop.
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            EndDialogWindow(IDCANCEL);
            break;
        }
        if (bResult == -1) {
            break;
        }
        if (IsRefusedInput(msg)) {
            continue;
        }
        if (!::IsDialogMessageA(m_hWnd, &msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageA(&msg);
        }
    }
    return m_nResult;
}

bool CUpdateFirmwareDlg::IsRefusedInput(const MSG& msg) const
{
    return m_controller.IsBusy() && IsUserInput(msg.message) &&
           (msg.hwnd == m_hWnd || ::IsChild(m_hWnd, msg.hwnd));
}

INT_PTR CALLBACK CUpdateFirmwareDlg::DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        auto* dlg = reinterpret_cast<CUpdateFirmwareDlg*>(lParam);
        ::SetWindowLongPtrA(hWnd, DWLP_USER, lParam);
        dlg->m_hWnd = hWnd;
        return dlg->OnInitDialog();
    }
    auto* dlg = reinterpret_cast<CUpdateFirmwareDlg*>(::GetWindowLongPtrA(hWnd, DWLP_USER));
    return dlg != nullptr ? dlg->OnMessage(message, wParam, lParam) : FALSE;
}

INT_PTR CUpdateFirmwareDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    // A registered message: not a constant to switch on.
    if (const UINT nButtonCreated = CTaskbarProgress::ButtonCreatedMessage();
        nButtonCreated != 0 && message == nButtonCreated) {
        m_pTaskbar->OnButtonCreated();
        return TRUE;
    }
    switch (message) {
    case WM_SYSCOMMAND:
        OnSysCommand(static_cast<UINT>(wParam), lParam);
        return TRUE;
    case WM_PAINT:
        if (::IsIconic(m_hWnd)) {
            OnPaint();
            return TRUE;
        }
        return FALSE;
    case WM_QUERYDRAGICON:
        return reinterpret_cast<INT_PTR>(m_hIcon);
    case WM_SETCURSOR:
        return OnSetCursor();
    case WM_HELP:
        OnHelp();
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_UPDATE:
            if (HIWORD(wParam) == BN_CLICKED) {
                OnBnClickedUpdate();
            }
            return TRUE;
        case IDOK:
        case IDCANCEL:
            // Enter and Esc; with no buttons of these numbers, nothing else.
            EndDialogWindow(LOWORD(wParam));
            return TRUE;
        default:
            return FALSE;
        }
    case WM_CLOSE:
        EndDialogWindow(IDCANCEL);
        return TRUE;
    case WM_NOTIFY:
        if (auto* info = reinterpret_cast<NMTTDISPINFOA*>(lParam);
            info->hdr.hwndFrom == m_hDeviceTip && info->hdr.code == TTN_GETDISPINFOA) {
            info->lpszText = m_strDeviceTip.data();
            return TRUE;
        }
        return FALSE;
    case WM_RUN_POSTED_CALLS:
        RunPostedCalls();
        return TRUE;
    default:
        return FALSE;
    }
}

BOOL CUpdateFirmwareDlg::OnInitDialog()
{
    if (HMENU hSysMenu = ::GetSystemMenu(m_hWnd, FALSE); hSysMenu != nullptr) {
        char about[64]{};
        if (::LoadStringA(::GetModuleHandleA(nullptr), IDS_ABOUTBOX, about, sizeof about) > 0) {
            ::AppendMenuA(hSysMenu, MF_SEPARATOR, 0, nullptr);
            ::AppendMenuA(hSysMenu, MF_STRING, IDM_ABOUTBOX, about);
        }
        // Beside About; enabled while a Kestrel is refused.
        char access[64]{};
        if (::LoadStringA(::GetModuleHandleA(nullptr), IDS_DEVICE_ACCESS, access, sizeof access) > 0) {
            ::AppendMenuA(hSysMenu, MF_STRING | MF_GRAYED, IDM_DEVICE_ACCESS, access);
        }
    }
    CreateDeviceTip();
    ::SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    ::SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIconSmall));

    m_controller.OnInitDialog();

    m_pTaskbar->SetWindow(m_hWnd);
    CentreOnWorkArea(m_hWnd);
    // The system gives the focus to the first enabled tab stop: the Device
    // field, the window's first line.
    return TRUE;
}

void CUpdateFirmwareDlg::CreateDeviceTip()
{
    m_hDeviceTip = ::CreateWindowExA(0, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                                     CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_hWnd,
                                     nullptr, ::GetModuleHandleA(nullptr), nullptr);
    if (m_hDeviceTip == nullptr) {
        return;
    }
    TTTOOLINFOA tool = DeviceTool(m_hWnd);
    ::SendMessageA(m_hDeviceTip, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
    ::SendMessageA(m_hDeviceTip, TTM_SETMAXTIPWIDTH, 0, TIP_WIDTH);
}

void CUpdateFirmwareDlg::OnDeviceAccess()
{
    if (m_controller.IsBusy()) {
        return;
    }
    const std::optional<std::string> text = m_controller.AccessBoxText();
    if (!text) {
        return;
    }
    CDeviceAccessDlg dlgAccess(*text);
    dlgAccess.DoModal(m_hWnd);
}

void CUpdateFirmwareDlg::OnSysCommand(UINT nID, LPARAM lParam)
{
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        if (!m_controller.IsBusy()) {
            CAboutDlg dlgAbout;
            dlgAbout.DoModal(m_hWnd);
        }
        return;
    }
    if ((nID & 0xFFF0) == IDM_DEVICE_ACCESS) {
        OnDeviceAccess();
        return;
    }
    if ((nID & 0xFFF0) == SC_CLOSE && m_controller.IsBusy()) {
        return;
    }
    ::DefWindowProcA(m_hWnd, WM_SYSCOMMAND, nID, lParam);
}

void CUpdateFirmwareDlg::OnPaint()
{
    // Minimised by other means than a minimize box: the icon stands for the
    // window.
    PAINTSTRUCT ps{};
    HDC hDC = ::BeginPaint(m_hWnd, &ps);
    ::SendMessageA(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(hDC), 0);
    RECT rc{};
    ::GetClientRect(m_hWnd, &rc);
    const int x = (rc.right - rc.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (rc.bottom - rc.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
    ::DrawIcon(hDC, x, y, m_hIcon);
    ::EndPaint(m_hWnd, &ps);
}

BOOL CUpdateFirmwareDlg::OnSetCursor()
{
    if (!m_controller.ShowsWaitCursor()) {
        return FALSE;
    }
    ::SetCursor(::LoadCursor(nullptr, IDC_WAIT));
    ::SetWindowLongPtrA(m_hWnd, DWLP_MSGRESULT, TRUE);
    return TRUE;
}

void CUpdateFirmwareDlg::OnHelp()
{
    ShowHelpFailure(m_hWnd);
}

void CUpdateFirmwareDlg::OnBnClickedUpdate()
{
    // Shift as it is at the click lets an older image replace a newer one.
    m_controller.OnBnClickedUpdate(IsShiftKeyDown());
}

void CUpdateFirmwareDlg::EndDialogWindow(INT_PTR nResult)
{
    if (m_bEnded || !m_controller.OnClose()) {
        return;
    }
    m_nResult = nResult;
    m_bEnded = true;
    m_pTaskbar->SetWindow(nullptr);
    HWND hWnd = m_hWnd;
    {
        // Whatever is posted from now on is dropped with the queue.
        const std::scoped_lock lock(m_callsMutex);
        m_hWnd = nullptr;
    }
    ::DestroyWindow(hWnd);
}

void CUpdateFirmwareDlg::PostToUiThread(std::function<void()> call)
{
    const std::scoped_lock lock(m_callsMutex);
    m_calls.push_back(std::move(call));
    // One message stands for the whole queue; a failed post is retried by
    // the next call.
    if (!m_bCallsPosted && m_hWnd != nullptr) {
        m_bCallsPosted = ::PostMessageA(m_hWnd, WM_RUN_POSTED_CALLS, 0, 0) != FALSE;
    }
}

void CUpdateFirmwareDlg::RunPostedCalls()
{
    {
        const std::scoped_lock lock(m_callsMutex);
        m_bCallsPosted = false;
    }
    // One at a time and without the lock: a call may show a box, whose own
    // message loop runs the calls queued after it, still in order.
    for (;;) {
        std::function<void()> call;
        {
            const std::scoped_lock lock(m_callsMutex);
            if (m_calls.empty()) {
                return;
            }
            call = std::move(m_calls.front());
            m_calls.pop_front();
        }
        call();
    }
}

void CUpdateFirmwareDlg::SetFieldText(WindowField field, const std::string& text)
{
    switch (field) {
    case WindowField::Device:
        ::SetDlgItemTextA(m_hWnd, IDC_DEVICE, text.c_str());
        // A text wider than the field shows its start, never a cut-off first
        // word.
        ::SendDlgItemMessageA(m_hWnd, IDC_DEVICE, EM_SETSEL, 0, 0);
        ::SendDlgItemMessageA(m_hWnd, IDC_DEVICE, EM_SCROLLCARET, 0, 0);
        return;
    case WindowField::DeviceVersion:
        ::SetDlgItemTextA(m_hWnd, IDC_DEVICE_VERSION, text.c_str());
        return;
    case WindowField::FileVersion:
        ::SetDlgItemTextA(m_hWnd, IDC_FILE_VERSION, text.c_str());
        return;
    }
}

void CUpdateFirmwareDlg::SetDeviceTip(const std::string& tip)
{
    m_strDeviceTip = tip;
    if (m_hDeviceTip != nullptr) {
        TTTOOLINFOA tool = DeviceTool(m_hWnd);
        ::SendMessageA(m_hDeviceTip, TTM_UPDATETIPTEXTA, 0, reinterpret_cast<LPARAM>(&tool));
    }
}

void CUpdateFirmwareDlg::EnableUpdateButton(bool enable)
{
    ::EnableWindow(::GetDlgItem(m_hWnd, IDC_UPDATE), enable ? TRUE : FALSE);
}

void CUpdateFirmwareDlg::SetProgressRange(unsigned total)
{
    ::SendDlgItemMessageA(m_hWnd, IDC_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, total));
}

void CUpdateFirmwareDlg::SetProgressPosition(int position)
{
    ::SendDlgItemMessageA(m_hWnd, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void CUpdateFirmwareDlg::ShowWaitCursor(bool show)
{
    // Kept by WM_SETCURSOR for as long as the controller shows it.
    ::SetCursor(::LoadCursor(nullptr, show ? IDC_WAIT : IDC_ARROW));
}

void CUpdateFirmwareDlg::ShowOutcomeBox(const std::string& text, const std::string& caption)
{
    ::MessageBoxA(m_hWnd, text.c_str(), caption.c_str(), MB_OK);
}

void CUpdateFirmwareDlg::EnableDeviceAccess(bool enable)
{
    if (HMENU hSysMenu = ::GetSystemMenu(m_hWnd, FALSE); hSysMenu != nullptr) {
        const UINT nState = enable ? MF_ENABLED : MF_GRAYED;
        ::EnableMenuItem(hSysMenu, IDM_DEVICE_ACCESS, MF_BYCOMMAND | nState);
    }
}

}  // namespace kestrel
