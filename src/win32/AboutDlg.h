#pragma once
// The About box: the icon, the program's name, version and notice, OK.

#include <windows.h>

namespace kestrel {

class CAboutDlg {
public:
    // Modal over `hOwner`, centred on it; OK or Esc closes it.
    INT_PTR DoModal(HWND hOwner);

private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
};

// Places a box over the middle of its owner.
void CentreOverOwner(HWND hWnd, HWND hOwner);

// F1 in either dialog: the program ships no help, and says so in a box
// captioned with the program's name.
void ShowHelpFailure(HWND hOwner);

// What a box with only OK does with the messages every such box shares: OK,
// Esc and the close box end it, F1 says there is no help. False: not one of
// those, for the box's own procedure to answer.
bool HandleOkBoxMessage(HWND hWnd, UINT message, WPARAM wParam);

}  // namespace kestrel
