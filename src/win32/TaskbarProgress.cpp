#include "win32/TaskbarProgress.h"

#include "device/Trace.h"

#include <algorithm>
#include <cmath>

namespace kestrel {
namespace {

// The button's bar counts thousandths: finer than its pixels.
constexpr ULONGLONG PROGRESS_TOTAL = 1000;

}  // namespace

UINT CTaskbarProgress::ButtonCreatedMessage()
{
    static const UINT s_nMessage = ::RegisterWindowMessageW(L"TaskbarButtonCreated");
    return s_nMessage;
}

void CTaskbarProgress::OnButtonCreated()
{
    // A restarted shell has a new taskbar: the old list is of no use.
    m_pTaskbarList.reset();
    ITaskbarList3* pTaskbarList = nullptr;
    HRESULT hr = ::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                    reinterpret_cast<void**>(&pTaskbarList));
    if (FAILED(hr) || pTaskbarList == nullptr) {
        TraceF("taskbar button: no taskbar list (0x%08lX), no progress shown on it",
               static_cast<unsigned long>(hr));
        return;
    }
    m_pTaskbarList.reset(pTaskbarList);
    hr = m_pTaskbarList->HrInit();
    if (FAILED(hr)) {
        TraceF("taskbar button: the taskbar list did not start (0x%08lX)", static_cast<unsigned long>(hr));
        m_pTaskbarList.reset();
        return;
    }
    Trace("taskbar button: ready");
    Apply();
}

void CTaskbarProgress::Start()
{
    m_state = TBPF_NORMAL;
    m_nCompleted = 0;
    Apply();
}

void CTaskbarProgress::Progress(double fraction)
{
    m_state = TBPF_NORMAL;
    m_nCompleted = static_cast<ULONGLONG>(std::lround(std::clamp(fraction, 0.0, 1.0) * PROGRESS_TOTAL));
    Apply();
}

void CTaskbarProgress::Failed()
{
    // Red at the point the update reached.
    m_state = TBPF_ERROR;
    Apply();
}

void CTaskbarProgress::Clear()
{
    m_state = TBPF_NOPROGRESS;
    m_nCompleted = 0;
    Apply();
}

void CTaskbarProgress::Apply()
{
    if (!m_pTaskbarList || m_hWnd == nullptr) {
        return;
    }
    // The value first: a state shown without one would show an empty bar.
    HRESULT hrValue = S_OK;
    if (m_state != TBPF_NOPROGRESS) {
        hrValue = m_pTaskbarList->SetProgressValue(m_hWnd, m_nCompleted, PROGRESS_TOTAL);
    }
    const HRESULT hrState = m_pTaskbarList->SetProgressState(m_hWnd, m_state);
    // A failed call changes nothing but the button; the update goes on.
    TraceF("taskbar button: state %d, %llu/%llu (0x%08lX, 0x%08lX)", static_cast<int>(m_state),
           static_cast<unsigned long long>(m_nCompleted), static_cast<unsigned long long>(PROGRESS_TOTAL),
           static_cast<unsigned long>(hrValue), static_cast<unsigned long>(hrState));
}

}  // namespace kestrel
