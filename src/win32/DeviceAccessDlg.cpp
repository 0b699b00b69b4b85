#include "win32/DeviceAccessDlg.h"

#include "win32/AboutDlg.h"
#include "win32/Resource.h"

namespace kestrel {

CDeviceAccessDlg::CDeviceAccessDlg(std::string text)
{
    // A multi-line edit control breaks lines only at CR LF.
    m_strText.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        if (c == '\n') {
            m_strText += '\r';
        }
        m_strText += c;
    }
}

INT_PTR CDeviceAccessDlg::DoModal(HWND hOwner)
{
    return ::DialogBoxParamA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_DEVICE_ACCESS), hOwner,
                             DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CDeviceAccessDlg::DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        const auto* dlg = reinterpret_cast<const CDeviceAccessDlg*>(lParam);
        ::SetDlgItemTextA(hWnd, IDC_ACCESS_TEXT, dlg->m_strText.c_str());
        CentreOverOwner(hWnd, ::GetWindow(hWnd, GW_OWNER));
        // The focus on OK, so that the text is not all selected at once and
        // Enter closes the box.
        ::SetFocus(::GetDlgItem(hWnd, IDOK));
        return FALSE;
    }
    return HandleOkBoxMessage(hWnd, message, wParam) ? TRUE : FALSE;
}

}  // namespace kestrel
