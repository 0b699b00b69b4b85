#pragma once
// The access box: why the Kestrel in the Device field cannot be opened and
// what fixes it, in a read-only field whose text can be selected and
// copied, and OK.

#include <windows.h>

#include <string>

namespace kestrel {

class CDeviceAccessDlg {
public:
    explicit CDeviceAccessDlg(std::string text);

    // Modal over `hOwner`, centred on it; OK or Esc closes it.
    INT_PTR DoModal(HWND hOwner);

private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

    std::string m_strText;  // with the edit control's CR LF line ends
};

}  // namespace kestrel
