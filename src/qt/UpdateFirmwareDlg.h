#pragma once
// The main window: shows the attached Kestrel and its release beside the
// release built into the updater, carries an update's progress and offers
// the one command, Update. What it does is the controller's; the window lays
// out the controls and makes the Qt calls.
//
// An update runs on the core's runner while the UI thread keeps painting;
// the window's input is swallowed until the update's box has been closed, so
// no second update starts and nothing ends the window mid-update. The runner
// waits while the box is up, so the monitor stands aside until it is closed.

#include "frontend/UpdateFirmwareController.h"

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

class CUpdateFirmwareDlg : public QDialog, private IUpdateFirmwareView {
    Q_OBJECT

public:
    explicit CUpdateFirmwareDlg(IHidBus& bus, MonitorTimings timings = {}, QWidget* parent = nullptr);
    ~CUpdateFirmwareDlg() override;
    CUpdateFirmwareDlg(const CUpdateFirmwareDlg&) = delete;
    CUpdateFirmwareDlg& operator=(const CUpdateFirmwareDlg&) = delete;

    // The control with that number (IDC_...), or null.
    QWidget* GetDlgItem(int id) const;
    // From an Update click until its box has been closed.
    bool IsBusy() const noexcept { return m_controller.IsBusy(); }
    bool IsMonitorRunning() const noexcept { return m_controller.IsMonitorRunning(); }

    // Where the access box looks for what is installed (this machine's
    // folders unless a test says otherwise).
    void SetAccessMachine(AccessMachine machine) { m_controller.SetAccessMachine(std::move(machine)); }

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
    // Always queued, even from the UI thread, so that no change overtakes
    // one made earlier on another thread.
    void PostToUiThread(std::function<void()> call) override;
    void SetFieldText(WindowField field, const std::string& text) override;
    void SetDeviceTip(const std::string& tip) override;
    void EnableUpdateButton(bool enable) override;
    void SetProgressRange(unsigned total) override;
    void SetProgressPosition(int position) override;
    void ShowWaitCursor(bool show) override;
    void ShowOutcomeBox(const std::string& text, const std::string& caption) override;
    void EnableDeviceAccess(bool enable) override;

    void CreateControls();
    static bool IsShiftKeyDown();

    bool m_bInitialised = false;

    QLineEdit* m_editDevice = nullptr;
    QLineEdit* m_editDeviceVersion = nullptr;
    QLineEdit* m_editFileVersion = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_btnUpdate = nullptr;
    QMenu* m_menuWindow = nullptr;
    // The window menu's Device Access command: enabled while a Kestrel is
    // refused.
    QAction* m_actionDeviceAccess = nullptr;

    // Last: its threads end before the controls go. The update's progress
    // shows on the program's icon in the dock.
    CUpdateFirmwareController m_controller;
};

}  // namespace kestrel
