#pragma once
// The real bus on Windows: SetupAPI lists the present HID interfaces,
// hid.dll names each one's USB identity and serial number, the
// configuration manager says where its USB device is plugged in, and
// overlapped file I/O moves the reports, so that every read and write waits
// a bounded time.

#include "device/BoardLock.h"
#include "device/HidBus.h"

#include <windows.h>

#include <setupapi.h>

#include <cfgmgr32.h>
// hid.dll's header has no C++ linkage guard of its own.
extern "C" {
#include <hidsdi.h>
}

#include <chrono>

namespace kestrel {

// The system functions the bus calls, in one table so that a test can put a
// fake system in their place.
struct WinHidApi {
    decltype(&::SetupDiGetClassDevsA) SetupDiGetClassDevsA;
    decltype(&::SetupDiEnumDeviceInterfaces) SetupDiEnumDeviceInterfaces;
    decltype(&::SetupDiGetDeviceInterfaceDetailA) SetupDiGetDeviceInterfaceDetailA;
    decltype(&::SetupDiDestroyDeviceInfoList) SetupDiDestroyDeviceInfoList;
    decltype(&::CM_Get_Parent) CM_Get_Parent;
    decltype(&::CM_Get_Device_IDA) CM_Get_Device_IDA;
    decltype(&::CM_Get_DevNode_Registry_PropertyA) CM_Get_DevNode_Registry_PropertyA;
    decltype(&::HidD_GetHidGuid) HidD_GetHidGuid;
    decltype(&::HidD_GetAttributes) HidD_GetAttributes;
    decltype(&::HidD_GetSerialNumberString) HidD_GetSerialNumberString;
    decltype(&::CreateFileA) CreateFileA;
    decltype(&::CloseHandle) CloseHandle;
    decltype(&::ReadFile) ReadFile;
    decltype(&::WriteFile) WriteFile;
    decltype(&::WaitForSingleObject) WaitForSingleObject;
    decltype(&::GetOverlappedResult) GetOverlappedResult;
    decltype(&::CancelIoEx) CancelIoEx;
    // The claim on a board that every program of ours takes (CBoardLock);
    // none: a system without other programs of ours (a test's fake).
    decltype(&CBoardLock::Take) TakeBoardLock = nullptr;
};

// setupapi.dll (which also serves the configuration manager), hid.dll and
// kernel32.
const WinHidApi& SystemWinHidApi() noexcept;

// "The system cannot find the file specified." for ERROR_FILE_NOT_FOUND,
// without the trailing line break; a generic text for a code the system
// has no words for.
std::string Win32ErrorText(DWORD error);
// The failure of `operation` with the system's error code and text.
HidFailure Win32Failure(std::string operation, DWORD error);

// How long a read or write may take to give up once cancelled. Drivers must
// finish a cancelled request promptly; this bounds one that does not.
inline constexpr std::chrono::milliseconds CANCEL_TIMEOUT{1000};

class CWinHidBus final : public IHidBus {
public:
    explicit CWinHidBus(const WinHidApi& api = SystemWinHidApi()) : m_api(api) {}

    // Each present interface is opened without read or write access for its
    // USB identity and serial number and closed again; one that cannot be
    // opened even so is left out. The serial number is empty when the
    // device has none. Its port is the location the system gives for the
    // USB device the interface belongs to, empty when it gives none.
    std::vector<HidInterfaceInfo> Enumerate() override;
    // Opens for shared read and write, overlapped.
    HidOpenResult Open(const HidInterfaceInfo& info) override;

private:
    const WinHidApi& m_api;
};

}  // namespace kestrel
