// The Windows program: runs the main dialog to its end, then exits.
//
//   kestrel-update.exe              the Kestrel on the USB bus
//   kestrel-update.exe --simulate   a virtual Kestrel, plugged in a moment
//                                   after start, instead of the USB bus
//
// KESTREL_TRACE=1 in the environment traces the exchange (to stderr, when
// the program is started from a console that keeps it).

#include "device/Trace.h"
#include "frontend/ProgramBus.h"
#include "update/FirmwareRelease.h"
#include "win32/UpdateFirmwareDlg.h"

#include <windows.h>

#include <commctrl.h>
#include <objbase.h>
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

// COM on the window's thread, for the shell's taskbar list; without it the
// taskbar button shows no progress and the window works all the same.
class CComApartment {
public:
    CComApartment() : m_bInitialised(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
    ~CComApartment()
    {
        if (m_bInitialised) {
            ::CoUninitialize();
        }
    }
    CComApartment(const CComApartment&) = delete;
    CComApartment& operator=(const CComApartment&) = delete;

private:
    bool m_bInitialised;
};

}  // namespace

// Runs the main dialog to its end. False: there is nothing to run after it,
// the program ends.
bool InitInstance()
{
    InitTraceFromEnvironment();
    // The progress bar, and the tooltip of the Device field.
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
    ::InitCommonControlsEx(&controls);
    const CComApartment com;

    CProgramBus bus(HasArgument(L"--simulate") ? 1 : 0, FILE_RELEASE);
    CUpdateFirmwareDlg dlg(bus.Bus());
    if (CSimulatedBus* simulated = bus.Simulated()) {
        simulated->PlugAllAfter(SIMULATED_PLUG_DELAY);
    }
    dlg.DoModal();
    return false;
}

}  // namespace kestrel

int WINAPI WinMain(HINSTANCE /*hInstance*/, HINSTANCE /*hPrevInstance*/, LPSTR /*lpCmdLine*/,
                   int /*nShowCmd*/)
{
    kestrel::InitInstance();
    return 0;
}
