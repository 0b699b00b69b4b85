// The Windows program: runs the main dialog to its end, then exits.
//
//   kestrel-update.exe              the Kestrel on the USB bus
//   kestrel-update.exe --simulate   a virtual Kestrel, plugged in a moment
//                                   after start, instead of the USB bus
//   kestrel-update.exe --simulate=KIND,...   one virtual board of each kind
//   kestrel-update.exe --verbose    traces the exchange, as KESTREL_TRACE=1
//                                   in the environment does (to stderr,
//                                   when started from a console that keeps it)

#include "device/Trace.h"
#include "frontend/ProgramBus.h"
#include "update/FirmwareRelease.h"
#include "win32/UpdateFirmwareDlg.h"

#include <windows.h>

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel {
namespace {

struct ProgramArguments {
    // --simulate's boards (none: the USB bus), or why the argument is not
    // understood.
    ParsedSimulation simulation;
    bool verbose = false;
};

ProgramArguments ParseArguments()
{
    ProgramArguments arguments;
    int nArgs = 0;
    LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &nArgs);
    if (args == nullptr) {
        return arguments;
    }
    const std::string verbose = std::string("--") + VERBOSE_OPTION;
    for (int i = 1; i < nArgs; ++i) {
        // Kind names and numbers are ASCII; anything else is not one anyway.
        std::string argument;
        for (const wchar_t* c = args[i]; *c != L'\0'; ++c) {
            argument += *c < 0x80 ? static_cast<char>(*c) : '?';
        }
        if (const std::optional<std::string_view> value = SimulateArgumentValue(argument)) {
            arguments.simulation = ParseSimulation(*value);
        } else if (argument == verbose) {
            arguments.verbose = true;
        }
    }
    ::LocalFree(args);
    return arguments;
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
    const ProgramArguments arguments = ParseArguments();
    InitTraceFromEnvironment();
    if (arguments.verbose) {
        EnableTrace(true);
    }
    // The progress bar, and the tooltip of the Device field.
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
    ::InitCommonControlsEx(&controls);
    const CComApartment com;

    const ParsedSimulation& simulation = arguments.simulation;
    if (!simulation.Ok()) {
        const std::string text = "--simulate: " + simulation.error;
        ::MessageBoxA(nullptr, text.c_str(), "kestrel-update", MB_OK | MB_ICONERROR);
        return false;
    }
    CProgramBus bus(simulation.kinds, FILE_RELEASE);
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
