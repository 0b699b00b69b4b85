// The Windows program: runs the main dialog to its end, then exits.
//
//   kestrel-update.exe              the Kestrel on the USB bus
//   kestrel-update.exe --simulate   a virtual Kestrel instead

#include "device/win/WinHidBus.h"
#include "win/UpdateFirmwareDlg.h"

#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <cwchar>
#include <memory>

namespace kestrel {
namespace {

bool HasArgument(const wchar_t* argument)
{
    int nArgs = 0;
    LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &nArgs);
    if (args == nullptr) {
        return false;
    }
    bool bFound = false;
    for (int i = 1; i < nArgs && !bFound; ++i) {
        bFound = std::wcscmp(args[i], argument) == 0;
    }
    ::LocalFree(args);
    return bFound;
}

} // namespace

// Runs the main dialog to its end. False: there is nothing to run after it,
// the program ends.
bool InitInstance()
{
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);

    CWinHidBus bus;
    CUpdateFirmwareDlg dlg(bus);
    dlg.DoModal();
    return false;
}

} // namespace kestrel

int WINAPI WinMain(HINSTANCE /*hInstance*/, HINSTANCE /*hPrevInstance*/, LPSTR /*lpCmdLine*/,
                   int /*nShowCmd*/)
{
    kestrel::InitInstance();
    return 0;
}
