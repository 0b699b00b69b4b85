#pragma once
// The main window: shows the attached Kestrel and its release beside the
// release built into the updater, carries an update's progress and offers
// the one command, Update. It owns the device link and the monitor.
//
// An update runs on a worker thread while the UI thread keeps painting; the
// window's input is swallowed until the update's box has been closed, so no
// second update starts and nothing ends the window mid-update. The worker
// waits while the box is up, so the monitor stands aside until it is closed.

#include "device/DeviceLink.h"
#include "monitor/DeviceMonitor.h"
#include "update/UpdateView.h"

#include <QDialog>
#include <QMessageBox>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;

namespace kestrel {

class CUpdateFirmwareDlg : public QDialog, public IUpdateView, public IMonitorView {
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

    // What the monitor and the update change. Called from the monitor's and
    // the update's threads, never waiting for the UI thread: each change is
    // queued and made on the UI thread in the order the calls were made.
    void SetDeviceText(const std::string& text) override;
    void SetDeviceVersionText(const std::string& text) override;
    void EnableUpdate(bool enable) override;
    void SetProgressPos(int position) override;
    void SetProgressRange(int lower, int upper) override;
    void SetProgressStep(int step) override;
    void StepProgress() override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;
    // UI thread only.
    bool IsShiftKeyDown() override;
    void ShowMessage(const std::string& text, const std::string& caption) override;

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

    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class CWorkerView;

    void CreateControls();
    void PostToUiThread(std::function<void()> change);
    void UpdateThreadProc();
    // On the update's thread: has the UI thread show the box and waits until
    // it is closed (or the window is going away).
    void ShowMessageAndWait(const std::string& text, const std::string& caption);
    void OnUpdateThreadEnded();
    void EndAllWaitCursors();
    // Progress changes arrive in bursts; the bar is repainted once per burst.
    void SetProgressValueDeferred(int position);
    void FlushProgress();

    CDeviceLink m_link;
    CDeviceMonitor m_monitor;

    bool m_bInitialised = false;
    bool m_bBusy = false;
    int m_nWaitCursors = 0;
    int m_nProgressStep = 10;
    int m_nProgressPos = 0;               // where the bar is going, UI thread only
    bool m_bProgressFlushPending = false;  // UI thread only
    std::unique_ptr<CWorkerView> m_pWorkerView;
    std::thread m_updateThread;

    std::mutex m_boxMutex;
    std::condition_variable m_boxClosed;
    bool m_bBoxOpen = false;
    bool m_bWindowGoing = false;

    QLineEdit* m_editDevice = nullptr;
    QLineEdit* m_editDeviceVersion = nullptr;
    QLineEdit* m_editFileVersion = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_btnUpdate = nullptr;
    QMenu* m_menuWindow = nullptr;
};

} // namespace kestrel
