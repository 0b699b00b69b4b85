/*
 * Asks the configuration manager to call back when a HID device interface arrives, and passes each
 * arrival on to the caller's function. Start loads cfgmgr32.dll, looks up both functions and
 * registers; a step that fails leaves its reason for Source and lets the half-built Registration
 * clean up after itself. A successful Start keeps the Registration in the object, and Stop ends
 * the notifications by destroying it.
 */
#include "monitor/win32/WinDeviceEvents.h"

#include <windows.h>

// hid.dll's header has no C++ linkage guard of its own.
extern "C" {
#include <hidsdi.h>
}

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace kestrel {
namespace {

// What this program needs of the configuration manager's notifications,
// declared from their documentation (mingw-w64's cfgmgr32.h lacks them).
namespace cm {

using Handle = struct HandleTag*;  // HCMNOTIFICATION
using ConfigRet = DWORD;           // CONFIGRET
constexpr ConfigRet SUCCESS = 0;   // CR_SUCCESS

// Just the values used here. The fixed DWORD base keeps the size the API expects and lets an
// Action hold values not listed, which the callback ignores.
enum FilterType : DWORD { FILTER_TYPE_DEVICEINTERFACE = 0 };
enum Action : DWORD { ACTION_DEVICEINTERFACEARRIVAL = 0 };

constexpr std::size_t MAX_DEVICE_ID_LEN = 200;

// CM_NOTIFY_FILTER
struct Filter {
    DWORD cbSize;
    DWORD Flags;
    FilterType FilterType;
    DWORD Reserved;
    // The unused members give the union its full size, which cbSize reports. InstanceId takes 200
    // * 2 = 400 bytes, so the structure has 16 + 400 = 416; with the GUID alone it would have 32.
    union {
        struct {
            GUID ClassGuid;
        } DeviceInterface;
        struct {
            HANDLE hTarget;
        } DeviceHandle;
        struct {
            WCHAR InstanceId[MAX_DEVICE_ID_LEN];
        } DeviceInstance;
    } u;
};

struct EventData;  // CM_NOTIFY_EVENT_DATA: only passed through

using Callback = DWORD(WINAPI*)(Handle notification, void* context, Action action, EventData* data,
                                DWORD dataSize);
using RegisterFn = ConfigRet(WINAPI*)(Filter* filter, void* context, Callback callback, Handle* notification);
using UnregisterFn = ConfigRet(WINAPI*)(Handle notification);

}  // namespace cm

struct CFreeLibrary {
    void operator()(HMODULE module) const noexcept { ::FreeLibrary(module); }
};
using CLibrary = std::unique_ptr<std::remove_pointer_t<HMODULE>, CFreeLibrary>;

// A function of `library` as the type it is documented with.
template <class Fn> Fn Function(HMODULE library, const char* name)
{
    // GetProcAddress's result is a generic function pointer by design.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
}

}  // namespace

// The registration and what its callback calls. It lives at a fixed place
// from registration to unregistration, which waits for callbacks in flight.
struct CWinDeviceEvents::Registration {
    // Declared first, so released last: `unregister` points into this library and must still be
    // callable in the destructor's body.
    CLibrary library;
    cm::UnregisterFn unregister = nullptr;
    cm::Handle notification = nullptr;
    std::function<void(const std::string&)> appeared;

    Registration() = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration()
    {
        // Null when Start gave up before or at registration; `unregister` may then be null too.
        // The call waits for running callbacks, so `appeared` must not lead to Stop on its own
        // thread.
        if (notification != nullptr) {
            unregister(notification);
        }
    }

    static DWORD WINAPI OnNotification(cm::Handle /*notification*/, void* context, cm::Action action,
                                       cm::EventData* /*data*/, DWORD /*dataSize*/)
    {
        if (action == cm::ACTION_DEVICEINTERFACEARRIVAL) {
            static_cast<Registration*>(context)->appeared("windows: a HID interface arrived");
        }
        return ERROR_SUCCESS;
    }
};

// Defined here, as the destructor is, because unique_ptr needs the complete Registration to delete
// it.
CWinDeviceEvents::CWinDeviceEvents() = default;

CWinDeviceEvents::~CWinDeviceEvents()
{
    Stop();
}

bool CWinDeviceEvents::Start(std::function<void(const std::string& what)> appeared)
{
    if (m_pRegistration) {
        return true;
    }
    // On the heap, so the address given to the callback as context stays the same when the pointer
    // moves to m_pRegistration.
    auto registration = std::make_unique<Registration>();
    registration->library.reset(::LoadLibraryW(L"cfgmgr32.dll"));
    if (!registration->library) {
        m_strSource = "no device notifications: cfgmgr32.dll cannot be loaded";
        return false;
    }
    const auto registerFn = Function<cm::RegisterFn>(registration->library.get(), "CM_Register_Notification");
    registration->unregister =
        Function<cm::UnregisterFn>(registration->library.get(), "CM_Unregister_Notification");
    if (registerFn == nullptr || registration->unregister == nullptr) {
        m_strSource = "no device notifications: cfgmgr32.dll has no CM_Register_Notification";
        return false;
    }
    // In place before registering, since an arrival may call back before registerFn has returned.
    registration->appeared = std::move(appeared);
    cm::Filter filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = cm::FILTER_TYPE_DEVICEINTERFACE;
    ::HidD_GetHidGuid(&filter.u.DeviceInterface.ClassGuid);
    const cm::ConfigRet result =
        registerFn(&filter, registration.get(), &Registration::OnNotification, &registration->notification);
    if (result != cm::SUCCESS) {
        // Keeps the destructor from unregistering something that was never registered.
        registration->notification = nullptr;
        m_strSource =
            "no device notifications: CM_Register_Notification gave error " + std::to_string(result);
        return false;
    }
    m_strSource = "the configuration manager's HID interface notifications";
    // Set on success alone, so after a failure Start can be tried again.
    m_pRegistration = std::move(registration);
    return true;
}

void CWinDeviceEvents::Stop()
{
    m_pRegistration.reset();
}

std::string CWinDeviceEvents::Source() const
{
    return m_strSource;
}

std::unique_ptr<IDeviceEvents> MakeSystemDeviceEvents()
{
    return std::make_unique<CWinDeviceEvents>();
}

}  // namespace kestrel
