#include "device/win32/WinHidBus.h"

#include "device/DeviceLink.h"
#include "device/Text.h"
#include "device/Trace.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kestrel {
namespace {

// A broken driver could go on listing interfaces for ever.
constexpr DWORD MAX_INTERFACES = 4096;
// A device path is a few hundred characters; anything far beyond is no path.
constexpr DWORD MAX_DETAIL_SIZE = 64 * 1024;
// Bounded: a device that floods input cannot keep a discard going.
constexpr int MAX_STALE_REPORTS = 64;

DWORD ToWaitMillis(std::chrono::milliseconds timeout) noexcept
{
    // INFINITE is 0xFFFFFFFF: stay below it, whatever the caller asks.
    constexpr std::chrono::milliseconds::rep LONGEST = INFINITE - 1;
    return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, LONGEST));
}

// An event of our own for one kind of overlapped request.
class CEvent {
public:
    CEvent() : m_hEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~CEvent()
    {
        if (m_hEvent != nullptr) {
            ::CloseHandle(m_hEvent);
        }
    }
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    HANDLE Get() const noexcept { return m_hEvent; }
    explicit operator bool() const noexcept { return m_hEvent != nullptr; }

private:
    HANDLE m_hEvent;
};

// A handle or list from the table, released through the table's `Release`.
template <auto WinHidApi::*Release> class CApiHandle {
public:
    CApiHandle(const WinHidApi& api, HANDLE handle) noexcept : m_api(api), m_handle(handle) {}
    ~CApiHandle()
    {
        if (IsValid()) {
            (m_api.*Release)(m_handle);
        }
    }
    CApiHandle(const CApiHandle&) = delete;
    CApiHandle& operator=(const CApiHandle&) = delete;

    bool IsValid() const noexcept { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    HANDLE Get() const noexcept { return m_handle; }

private:
    const WinHidApi& m_api;
    HANDLE m_handle;
};

// HDEVINFO is a handle of the same type as a file's.
using CFileHandle = CApiHandle<&WinHidApi::CloseHandle>;
using CDeviceInfoSet = CApiHandle<&WinHidApi::SetupDiDestroyDeviceInfoList>;

// A location is a few dozen characters; anything far beyond is no location.
constexpr ULONG MAX_LOCATION_SIZE = 4096;

struct CInterfaceDetail {
    std::string path;
    DEVINST devInst = 0;  // the HID device the interface belongs to
};

// The device path of one enumerated interface and its device node; none
// when the system will not give them.
std::optional<CInterfaceDetail> InterfaceDetail(const WinHidApi& api, HDEVINFO hSet,
                                                SP_DEVICE_INTERFACE_DATA& data)
{
    DWORD dwRequired = 0;
    api.SetupDiGetDeviceInterfaceDetailA(hSet, &data, nullptr, 0, &dwRequired, nullptr);
    constexpr DWORD FIXED_PART = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    if (dwRequired <= FIXED_PART || dwRequired > MAX_DETAIL_SIZE) {
        return std::nullopt;
    }
    // DWORD elements keep the record's alignment.
    std::vector<DWORD> buffer((dwRequired + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!api.SetupDiGetDeviceInterfaceDetailA(hSet, &data, detail, dwRequired, nullptr, &device)) {
        return std::nullopt;
    }
    // Never past the buffer, even without a terminating zero.
    const char* path = detail->DevicePath;
    return CInterfaceDetail{std::string(path, strnlen(path, dwRequired - FIXED_PART)), device.DevInst};
}

// "USB\VID_2F24&PID_0001&MI_00\...": one interface of a composite USB
// device, on a node of its own between the device and its HID node.
bool IsCompositeInterface(const WinHidApi& api, DEVINST node)
{
    std::array<char, MAX_DEVICE_ID_LEN + 1> id{};
    if (api.CM_Get_Device_IDA(node, id.data(), MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) {
        return false;
    }
    std::string text(id.data(), strnlen(id.data(), MAX_DEVICE_ID_LEN));
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text.starts_with("USB\\") && text.find("&MI_") != std::string::npos;
}

// The node's location text ("Port_#0002.Hub_#0001"); empty when it has none.
std::string Location(const WinHidApi& api, DEVINST node)
{
    ULONG type = 0;
    ULONG size = 0;
    if (api.CM_Get_DevNode_Registry_PropertyA(node, CM_DRP_LOCATION_INFORMATION, &type, nullptr, &size, 0) !=
            CR_BUFFER_SMALL ||
        size == 0 || size > MAX_LOCATION_SIZE) {
        return {};
    }
    std::string text(size, '\0');
    if (api.CM_Get_DevNode_Registry_PropertyA(node, CM_DRP_LOCATION_INFORMATION, &type, text.data(), &size,
                                              0) != CR_SUCCESS ||
        type != REG_SZ) {
        return {};
    }
    // Without the terminating zero, never past what the system wrote.
    text.resize(strnlen(text.data(), std::min<std::size_t>(size, text.size())));
    return text;
}

// A USB string descriptor holds at most 126 UTF-16 units.
constexpr std::size_t MAX_SERIAL_CHARS = 126;

// The serial number of the open interface `hFile` in UTF-8; empty when the
// device has none or the system will not say.
std::string SerialNumber(const WinHidApi& api, HANDLE hFile)
{
    // One unit more for the terminating zero, set here whatever the driver
    // wrote, so that the string never runs past the buffer.
    std::array<WCHAR, MAX_SERIAL_CHARS + 1> text{};
    if (!api.HidD_GetSerialNumberString(hFile, text.data(), static_cast<ULONG>(sizeof text))) {
        return {};
    }
    text.back() = L'\0';
    const int nUnits = static_cast<int>(wcsnlen(text.data(), text.size()));
    if (nUnits == 0) {
        return {};
    }
    const int nBytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), nUnits, nullptr, 0, nullptr, nullptr);
    if (nBytes <= 0) {
        return {};
    }
    std::string utf8(static_cast<std::size_t>(nBytes), '\0');
    if (::WideCharToMultiByte(CP_UTF8, 0, text.data(), nUnits, utf8.data(), nBytes, nullptr, nullptr) !=
        nBytes) {
        return {};
    }
    return utf8;
}

// Where the USB device that owns the HID node `hidNode` is plugged in:
// the location of the node above it, or of the one above that for an
// interface of a composite device.
std::string UsbPort(const WinHidApi& api, DEVINST hidNode)
{
    DEVINST node = 0;
    if (api.CM_Get_Parent(&node, hidNode, 0) != CR_SUCCESS) {
        return {};
    }
    if (IsCompositeInterface(api, node)) {
        DEVINST device = 0;
        if (api.CM_Get_Parent(&device, node, 0) != CR_SUCCESS) {
            return {};
        }
        node = device;
    }
    return Location(api, node);
}

// One overlapped request's record and data. Once the request has been
// handed to the system, both must stay where they are until it has ended.
struct CPendingIo {
    OVERLAPPED overlapped{};
    Report data{};
};

class CWinHidDevice final : public IHidDevice {
public:
    CWinHidDevice(const WinHidApi& api, HANDLE hDevice) : m_api(api), m_hDevice(hDevice) {}

    ~CWinHidDevice() override
    {
        if (m_bStuck) {
            // The system may still write into the record of a request whose
            // cancellation never ended: leave it to the process.
            static_cast<void>(m_pReadIo.release());
            static_cast<void>(m_pWriteIo.release());
        }
        m_api.CloseHandle(m_hDevice);
    }
    CWinHidDevice(const CWinHidDevice&) = delete;
    CWinHidDevice& operator=(const CWinHidDevice&) = delete;

    bool HasEvents() const noexcept { return m_readEvent && m_writeEvent; }
    // Held until the handle has closed (members go after the destructor's
    // body).
    void KeepClaim(BoardLockPtr lock) noexcept { m_lock = std::move(lock); }

    IoResult WriteReport(std::span<const std::uint8_t, REPORT_SIZE> report) override
    {
        // Windows takes an output report only whole: report ID first, all
        // 65 bytes in one request.
        std::ranges::copy(report, m_pWriteIo->data.begin());
        DWORD dwWritten = 0;
        IoResult result = Transfer("write", *m_pWriteIo, m_writeEvent.Get(), READ_TIMEOUT, dwWritten);
        if (result && dwWritten != REPORT_SIZE) {
            return IoResult::Failed(
                {"write", 0, "only " + std::to_string(dwWritten) + " of 65 bytes taken", false});
        }
        if (result.status == IoStatus::TimedOut) {
            result.failure = {"write", 0, "the device took no report in time", false};
        }
        return result;
    }

    IoResult ReadReport(std::span<std::uint8_t, REPORT_SIZE> report,
                        std::chrono::milliseconds timeout) override
    {
        DWORD dwRead = 0;
        IoResult result = Transfer("read", *m_pReadIo, m_readEvent.Get(), timeout, dwRead);
        if (!result) {
            return result;
        }
        if (dwRead == 0 || dwRead > REPORT_SIZE) {
            return IoResult::Failed(
                {"read", 0, "an input report of " + std::to_string(dwRead) + " bytes", false});
        }
        // A whole report, report ID first; a shorter one is padded with zeros.
        const auto received = std::span(m_pReadIo->data).first(dwRead);
        std::ranges::copy(received, report.begin());
        std::fill(report.begin() + dwRead, report.end(), std::uint8_t{0});
        return result;
    }

    std::size_t DiscardPendingInput() override
    {
        // A read that does not complete at once finds the queue empty.
        Report stale{};
        std::size_t count = 0;
        while (count < MAX_STALE_REPORTS && ReadReport(stale, std::chrono::milliseconds{0})) {
            ++count;
        }
        return count;
    }

private:
    // One overlapped read or write, waited for at most `timeout`; on
    // time-out cancelled, and the cancellation waited for, so the record is
    // free again.
    IoResult Transfer(const char* operation, CPendingIo& io, HANDLE hEvent, std::chrono::milliseconds timeout,
                      DWORD& dwTransferred)
    {
        if (m_bStuck) {
            return IoResult::Failed({operation, 0, "an earlier request never ended", false});
        }
        const bool bRead = &io == m_pReadIo.get();
        io.overlapped = OVERLAPPED{};
        io.overlapped.hEvent = hEvent;
        const BOOL bDone =
            bRead ? m_api.ReadFile(m_hDevice, io.data.data(), REPORT_SIZE, nullptr, &io.overlapped)
                  : m_api.WriteFile(m_hDevice, io.data.data(), REPORT_SIZE, nullptr, &io.overlapped);
        if (!bDone) {
            const DWORD dwError = ::GetLastError();
            if (dwError != ERROR_IO_PENDING) {
                return IoResult::Failed(Win32Failure(operation, dwError));
            }
            if (m_api.WaitForSingleObject(hEvent, ToWaitMillis(timeout)) != WAIT_OBJECT_0) {
                return Cancel(operation, io, hEvent, dwTransferred);
            }
        }
        if (!m_api.GetOverlappedResult(m_hDevice, &io.overlapped, &dwTransferred, FALSE)) {
            return IoResult::Failed(Win32Failure(operation, ::GetLastError()));
        }
        return IoResult::Ok();
    }

    IoResult Cancel(const char* operation, CPendingIo& io, HANDLE hEvent, DWORD& dwTransferred)
    {
        m_api.CancelIoEx(m_hDevice, &io.overlapped);
        if (m_api.WaitForSingleObject(hEvent, ToWaitMillis(CANCEL_TIMEOUT)) != WAIT_OBJECT_0) {
            m_bStuck = true;
            Trace(std::string(operation) + ": a cancelled request did not end");
            return IoResult::Failed({operation, 0, "a cancelled request did not end", false});
        }
        // It may have completed after all, between the wait and the cancel.
        if (m_api.GetOverlappedResult(m_hDevice, &io.overlapped, &dwTransferred, FALSE)) {
            return IoResult::Ok();
        }
        const DWORD dwError = ::GetLastError();
        if (dwError == ERROR_OPERATION_ABORTED) {
            return IoResult::TimedOut();
        }
        return IoResult::Failed(Win32Failure(operation, dwError));
    }

    const WinHidApi& m_api;
    HANDLE m_hDevice;
    CEvent m_readEvent;
    CEvent m_writeEvent;
    std::unique_ptr<CPendingIo> m_pReadIo = std::make_unique<CPendingIo>();
    std::unique_ptr<CPendingIo> m_pWriteIo = std::make_unique<CPendingIo>();
    bool m_bStuck = false;
    BoardLockPtr m_lock;
};

}  // namespace

const WinHidApi& SystemWinHidApi() noexcept
{
    static const WinHidApi api{
        ::SetupDiGetClassDevsA,
        ::SetupDiEnumDeviceInterfaces,
        ::SetupDiGetDeviceInterfaceDetailA,
        ::SetupDiDestroyDeviceInfoList,
        ::CM_Get_Parent,
        ::CM_Get_Device_IDA,
        ::CM_Get_DevNode_Registry_PropertyA,
        ::HidD_GetHidGuid,
        ::HidD_GetAttributes,
        ::HidD_GetSerialNumberString,
        ::CreateFileA,
        ::CloseHandle,
        ::ReadFile,
        ::WriteFile,
        ::WaitForSingleObject,
        ::GetOverlappedResult,
        ::CancelIoEx,
        &CBoardLock::Take,
    };
    return api;
}

std::string Win32ErrorText(DWORD error)
{
    std::array<char, 512> text{};
    const DWORD dwLength = ::FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr,
        error, 0, text.data(), static_cast<DWORD>(text.size()), nullptr);
    std::string result(text.data(), std::min<std::size_t>(dwLength, text.size()));
    // The system's sentence ends in a period and spaces; ours go on after it.
    while (!result.empty() &&
           (result.back() == ' ' || result.back() == '\r' || result.back() == '\n' || result.back() == '.')) {
        result.pop_back();
    }
    if (result.empty()) {
        result = "Win32 error " + std::to_string(error);
    }
    return result;
}

HidFailure Win32Failure(std::string operation, DWORD error)
{
    return {std::move(operation), static_cast<int>(error), Win32ErrorText(error),
            error == ERROR_ACCESS_DENIED, error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION};
}

std::vector<HidInterfaceInfo> CWinHidBus::Enumerate()
{
    std::vector<HidInterfaceInfo> interfaces;
    GUID hidGuid{};
    m_api.HidD_GetHidGuid(&hidGuid);
    const CDeviceInfoSet set(
        m_api, m_api.SetupDiGetClassDevsA(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.IsValid()) {
        TraceF("enumerate: no HID interface list (error %lu)", ::GetLastError());
        return interfaces;
    }
    // The list ends where the system finds no interface at the next index.
    for (DWORD dwIndex = 0; dwIndex < MAX_INTERFACES; ++dwIndex) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!m_api.SetupDiEnumDeviceInterfaces(set.Get(), nullptr, &hidGuid, dwIndex, &data)) {
            break;
        }
        // An interface whose path cannot be read ends the scan, as any other
        // failure of the listing does.
        std::optional<CInterfaceDetail> detail = InterfaceDetail(m_api, set.Get(), data);
        if (!detail) {
            TraceF("enumerate: no path for interface %lu", dwIndex);
            break;
        }
        // No read or write access: this opens even a keyboard the system
        // holds, and never takes a device from whoever uses it.
        const std::string& path = detail->path;
        const CFileHandle file(m_api, m_api.CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                        nullptr, OPEN_EXISTING, 0, nullptr));
        if (!file.IsValid()) {
            TraceF("enumerate: %s does not open (error %lu)", path.c_str(), ::GetLastError());
            continue;
        }
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        if (!m_api.HidD_GetAttributes(file.Get(), &attributes)) {
            TraceF("enumerate: %s has no attributes", path.c_str());
            continue;
        }
        interfaces.push_back({std::move(detail->path), attributes.VendorID, attributes.ProductID,
                              ValidUtf8(SerialNumber(m_api, file.Get())),
                              ValidUtf8(UsbPort(m_api, detail->devInst))});
    }
    return interfaces;
}

HidOpenResult CWinHidBus::Open(const HidInterfaceInfo& info)
{
    const std::string operation = "open " + info.path;
    // A shared open lets every program write: ours first agree on who may.
    BoardLockResult claim =
        m_api.TakeBoardLock != nullptr ? m_api.TakeBoardLock(info.path) : BoardLockResult{};
    if (claim.held) {
        return {nullptr, std::move(claim.failure)};
    }
    const HANDLE hDevice =
        m_api.CreateFileA(info.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (hDevice == INVALID_HANDLE_VALUE || hDevice == nullptr) {
        return {nullptr, Win32Failure(operation, ::GetLastError())};
    }
    auto device = std::make_unique<CWinHidDevice>(m_api, hDevice);
    if (!device->HasEvents()) {
        return {nullptr, Win32Failure(operation, ::GetLastError())};
    }
    device->KeepClaim(std::move(claim.lock));
    return {std::move(device), {}};
}

}  // namespace kestrel
