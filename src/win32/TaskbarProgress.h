#pragma once
// The update's progress on the window's taskbar button (ITaskbarList3): the
// bar in the button, red on a failure. The shell lets a window use it only
// once it has made the window's button and said so with the registered
// message "TaskbarButtonCreated"; until then, and wherever the shell offers
// no taskbar list, the calls change nothing and the window works as before.

#include "frontend/DesktopProgress.h"

#include <windows.h>

#include <shobjidl.h>

#include <memory>

namespace kestrel {

class CTaskbarProgress final : public IDesktopProgress {
public:
    CTaskbarProgress() = default;

    // The message the shell sends when the window's button exists (again,
    // after the shell restarted).
    static UINT ButtonCreatedMessage();

    // The window whose button shows the progress.
    void SetWindow(HWND hWnd) noexcept { m_hWnd = hWnd; }
    // The button exists: takes the shell's taskbar list and shows the
    // current state on it.
    void OnButtonCreated();

    void Start() override;
    void Progress(double fraction) override;
    void Failed() override;
    void Clear() override;

private:
    struct ComRelease {
        void operator()(IUnknown* pUnknown) const noexcept { pUnknown->Release(); }
    };

    // Shows m_state on the button, when there is one to show it on.
    void Apply();

    HWND m_hWnd = nullptr;
    std::unique_ptr<ITaskbarList3, ComRelease> m_pTaskbarList;
    TBPFLAG m_state = TBPF_NOPROGRESS;
    // Thousandths done.
    ULONGLONG m_nCompleted = 0;
};

}  // namespace kestrel
