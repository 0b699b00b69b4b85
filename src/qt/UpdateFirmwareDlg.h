#pragma once
// The main window: shows the attached Kestrel and its release beside the
// release built into the updater, carries an update's progress and offers
// the one command, Update. It owns the device link and the monitor.
//
// An update runs on the core's runner while the UI thread keeps painting;
// the window's input is swallowed until the update's box has been closed, so
// no second update starts and nothing ends the window mid-update. The runner
// waits while the box is up, so the monitor stands aside until it is closed.

#include "device/DeviceLink.h"
#include "frontend/DesktopProgress.h"
#include "frontend/DeviceMonitor.h"
#include "update/UpdateRunner.h"

#include <QDialog>
#include <QMessageBox>

#include <functional>
#include <optional>
#include <string>
#include <utility>

class QAction;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;

namespace kestrel {

class CUpdateFirmwareDlg : public QDialog, public IMonitorView, private IUpdateObserver {
    Q_OBJECT

public:
    explicit CUpdateFirmwareDlg(IHidBus& bus, MonitorTimings timings = {}, QWidget* parent = nullptr);
    ~CUpdateFirmwareDlg() override;
    CUpdateFirmwareDlg(const CUpdateFirmwareDlg&) = delete;
    CUpdateFirmwareDlg& operator=(const CUpdateFirmwareDlg&) = delete;

    // The control with that number (IDC_...), or null.
    QWidget* GetDlgItem(int id) const;
    // From an Update click until its box has been closed.
    bool IsBusy() const noexcept { return m_bBusy; }
    bool IsMonitorRunning() const noexcept { return m_monitor.IsRunning(); }

    // What the monitor changes. Called from the monitor's thread (and from
    // the runner's), never waiting for the UI thread: each change is queued
    // and made on the UI thread in the order the calls were made.
    void SetDeviceText(const std::string& text, const std::string& tip) override;
    void SetDeviceVersionText(const std::string& text) override;
    void EnableUpdate(bool enable) override;
    void SetProgressPos(int position) override;
    void SetAccessProblem(const std::optional<DeviceAccessProblem>& problem) override;

    // Where the access box looks for what is installed (this machine's
    // folders unless a test says otherwise).
    void SetAccessMachine(AccessMachine machine) { m_accessMachine = std::move(machine); }

    // Every way of ending the dialog (close box, Alt+F4, Esc, Enter, the
    // window menu's Close) ends here: refused while busy, otherwise the
    // monitor is stopped before the dialog goes.
    void done(int result) override;

protected:
    // Every box of the window goes through here (tests intercept it).
    virtual void ShowMessageBox(const QString& text, const QString& caption, QMessageBox::Icon icon);

    bool OnInitDialog();
    void OnSysCommand(unsigned nID);
    void OnBnClickedUpdate();
    void OnClose(QCloseEvent* event);
    void OnHelp();
    void OnDeviceAccess();

    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What the update reports, on the UI thread (the runner posts it here).
    void OnRunStarted() override;
    void OnProgress(unsigned done, unsigned total) override;
    void OnDeviceRelease(std::uint16_t release) override;
    void OnRunEnded(const UpdateResult& result) override;

    void CreateControls();
    void PostToUiThread(std::function<void()> change);
    static bool IsShiftKeyDown();
    void EndWaitCursor();

    CDeviceLink m_link;
    CDeviceMonitor m_monitor;
    CUpdateRunner m_runner;
    // The update's progress on the program's icon in the dock.
    CDesktopProgressFeed m_desktopProgress{MakeLauncherEntryProgress()};

    bool m_bInitialised = false;
    bool m_bBusy = false;
    bool m_bWaitCursor = false;

    QLineEdit* m_editDevice = nullptr;
    QLineEdit* m_editDeviceVersion = nullptr;
    QLineEdit* m_editFileVersion = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_btnUpdate = nullptr;
    QMenu* m_menuWindow = nullptr;
    // The window menu's Device Access command: enabled while a Kestrel is
    // refused.
    QAction* m_actionDeviceAccess = nullptr;

    // The refused Kestrel the Device field names; UI thread only.
    std::optional<DeviceAccessProblem> m_accessProblem;
    AccessMachine m_accessMachine;
};

}  // namespace kestrel
