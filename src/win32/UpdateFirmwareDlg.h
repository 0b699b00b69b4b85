#pragma once
// The main window on Windows: the IDD_UPDATE_DIALOG template, driven by the
// window's controller. Shows the attached Kestrel and its release beside
// the release built in, carries an update's progress and offers the one
// command, Update.
//
// The monitor and the update work on threads of their own; everything they
// change in the window is queued and done on the UI thread, in the order it
// was asked for. During an update the window keeps painting, shows the busy
// cursor and takes no input until the update's box has been closed.

#include "frontend/UpdateFirmwareController.h"
#include "win32/TaskbarProgress.h"

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace kestrel {

class CUpdateFirmwareDlg final : private IUpdateFirmwareView {
public:
    explicit CUpdateFirmwareDlg(IHidBus& bus, MonitorTimings timings = {});
    ~CUpdateFirmwareDlg() override;
    CUpdateFirmwareDlg(const CUpdateFirmwareDlg&) = delete;
    CUpdateFirmwareDlg& operator=(const CUpdateFirmwareDlg&) = delete;

    // Creates the window and runs its messages until it ends; IDOK or
    // IDCANCEL by the way it was closed, -1 when it could not be created.
    INT_PTR DoModal();

private:
    // Runs `call` on the UI thread after every call queued before it.
    void PostToUiThread(std::function<void()> call) override;
    void SetFieldText(WindowField field, const std::string& text) override;
    void SetDeviceTip(const std::string& tip) override;
    void EnableUpdateButton(bool enable) override;
    void SetProgressRange(unsigned total) override;
    void SetProgressPosition(int position) override;
    void ShowWaitCursor(bool show) override;
    void ShowOutcomeBox(const std::string& text, const std::string& caption) override;
    void EnableDeviceAccess(bool enable) override;

    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

    BOOL OnInitDialog();
    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    void OnBnClickedUpdate();
    void OnHelp();
    void OnDeviceAccess();
    // The Device field's tooltip, which holds its whole text.
    void CreateDeviceTip();
    BOOL OnSetCursor();
    // Every way of ending the window (Esc, Enter, the close box, Alt+F4,
    // the system menu's Close): refused while busy, otherwise the monitor
    // is stopped before the window goes.
    void EndDialogWindow(INT_PTR nResult);

    // Input for this window while an update runs: dropped.
    bool IsRefusedInput(const MSG& msg) const;

    void RunPostedCalls();

    // Before the threads that post, so it outlives them.
    std::mutex m_callsMutex;
    std::deque<std::function<void()>> m_calls;
    bool m_bCallsPosted = false;

    HWND m_hWnd = nullptr;
    HICON m_hIcon = nullptr;
    HICON m_hIconSmall = nullptr;
    HWND m_hDeviceTip = nullptr;  // owned by the window, which destroys it
    std::string m_strDeviceTip;   // the Device field's whole text, for its tooltip
    bool m_bEnded = false;
    INT_PTR m_nResult = IDCANCEL;

    // The update's progress on the taskbar button: the controller owns it,
    // the window tells it when the button exists.
    CTaskbarProgress* m_pTaskbar = nullptr;

    // Last: its threads end before the rest goes.
    CUpdateFirmwareController m_controller;
};

}  // namespace kestrel
