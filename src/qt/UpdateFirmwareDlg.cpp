#include "qt/UpdateFirmwareDlg.h"

#include "frontend/WindowTexts.h"
#include "qt/AboutDlg.h"
#include "qt/DeviceAccessDlg.h"
#include "qt/DialogUnits.h"
#include "qt/ProgressBar.h"
#include "qt/Resource.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCursor>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>

#include <utility>

namespace kestrel {
namespace {

// The main window's layout (IDD_UPDATE_DIALOG), in dialog units: a quarter
// of the font's average character width across, an eighth of its height down.
constexpr int DIALOG_CX = 215;
constexpr int DIALOG_CY = 184;
constexpr DuRect RC_UPDATE{76, 157, 60, 16};
constexpr DuRect RC_GROUP_DEVICE{4, 7, 207, 62};
constexpr DuRect RC_GROUP_FILE{4, 75, 206, 38};
constexpr DuRect RC_LABEL_DEVICE_VERSION{26, 49, 61, 8};
constexpr DuRect RC_DEVICE_VERSION{102, 46, 104, 14};
constexpr DuRect RC_LABEL_FILE_VERSION{25, 94, 55, 8};
constexpr DuRect RC_FILE_VERSION{101, 91, 104, 14};
constexpr DuRect RC_LABEL_DEVICE{26, 25, 29, 8};
constexpr DuRect RC_DEVICE{65, 20, 141, 14};
constexpr DuRect RC_GROUP_PROGRESS{3, 120, 208, 59};
constexpr DuRect RC_PROGRESS{9, 136, 197, 15};

constexpr const char* CAPTION = "Kestrel Update";

constexpr const char* CONTROL_ID = "controlId";

// The window menu's standard command.
constexpr unsigned SC_CLOSE = 0xF060;

// A push button or read-only field is as wide as its longest text plus room
// for the frame on either side.
int FramedTextWidth(const QFontMetrics& metrics, const QString& text)
{
    return metrics.horizontalAdvance(text) + 2 * metrics.averageCharWidth();
}

// A label's words as a screen reader names its field: "Device:" names the
// field "Device".
QString AccessibleNameOf(const QString& label)
{
    return label.endsWith(QLatin1Char(':')) ? label.chopped(1) : label;
}

bool IsUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
        return true;
    default:
        return false;
    }
}

}  // namespace

CUpdateFirmwareDlg::CUpdateFirmwareDlg(IHidBus& bus, MonitorTimings timings, QWidget* parent)
    : QDialog(parent), m_controller(bus, *this, MakeLauncherEntryProgress(), timings)
{
    setObjectName(QStringLiteral("IDD_UPDATE_DIALOG"));
    setWindowTitle(QString::fromUtf8(CAPTION));
    // A fixed dialog: caption, window menu and close box, no minimize or
    // maximize box, no context help button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(LoadIconResource(IDR_MAINFRAME));
    CreateControls();
    // While busy, the window's input is dropped (eventFilter).
    qApp->installEventFilter(this);
}

CUpdateFirmwareDlg::~CUpdateFirmwareDlg()
{
    // Only if the event loop was left mid-update does a run still go on.
    m_controller.Shutdown();
    if (m_controller.ShowsWaitCursor()) {
        QApplication::restoreOverrideCursor();
    }
    qApp->removeEventFilter(this);
}

void CUpdateFirmwareDlg::CreateControls()
{
    // Group boxes first, so they lie beneath the controls they frame.
    auto* groupDevice = new QGroupBox(QStringLiteral("Device Information:"), this);
    auto* groupFile = new QGroupBox(QStringLiteral("File Information:"), this);
    auto* groupProgress = new QGroupBox(QStringLiteral("Update Progress"), this);

    m_btnUpdate = new QPushButton(QStringLiteral("Update"), this);
    auto* labelDeviceVersion = new QLabel(QStringLiteral("Device Version:"), this);
    m_editDeviceVersion = new QLineEdit(this);
    auto* labelFileVersion = new QLabel(QStringLiteral("File Version:"), this);
    m_editFileVersion = new QLineEdit(this);
    auto* labelDevice = new QLabel(QStringLiteral("Device:"), this);
    m_editDevice = new QLineEdit(this);
    m_progress = new CProgressBar(this);

    m_btnUpdate->setProperty(CONTROL_ID, IDC_UPDATE);
    m_editDeviceVersion->setProperty(CONTROL_ID, IDC_DEVICE_VERSION);
    m_editFileVersion->setProperty(CONTROL_ID, IDC_FILE_VERSION);
    m_editDevice->setProperty(CONTROL_ID, IDC_DEVICE);
    m_progress->setProperty(CONTROL_ID, IDC_PROGRESS);

    // The button is not a default button: Enter in a field ends the dialog,
    // Enter on the focused button presses it (keyPressEvent).
    m_btnUpdate->setAutoDefault(false);
    m_btnUpdate->setEnabled(false);
    connect(m_btnUpdate, &QPushButton::clicked, this, [this] { OnBnClickedUpdate(); });

    for (QLineEdit* edit : {m_editDeviceVersion, m_editFileVersion, m_editDevice}) {
        edit->setReadOnly(true);
        // Read-only fields wear the dialog's face, so nobody tries to type.
        QPalette palette = edit->palette();
        palette.setColor(QPalette::Base, palette.color(QPalette::Window));
        edit->setPalette(palette);
    }
    m_editDeviceVersion->setAlignment(Qt::AlignCenter);
    m_editFileVersion->setAlignment(Qt::AlignCenter);
    m_editDevice->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    m_progress->setTextVisible(false);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);

    // A screen reader names each field after its label, and the bar, which
    // has no label, after its group box.
    for (const auto& [label, field] :
         {std::pair{labelDevice, m_editDevice}, std::pair{labelDeviceVersion, m_editDeviceVersion},
          std::pair{labelFileVersion, m_editFileVersion}}) {
        label->setBuddy(field);
        field->setAccessibleName(AccessibleNameOf(label->text()));
    }
    m_progress->setAccessibleName(groupProgress->title());

    // Tab goes the way the window reads, top to bottom, Update last.
    setTabOrder(m_editDevice, m_editDeviceVersion);
    setTabOrder(m_editDeviceVersion, m_editFileVersion);
    setTabOrder(m_editFileVersion, m_btnUpdate);

    // Scale the template with the font, grown where this font or style
    // would clip a text.
    const QFontMetrics metrics = fontMetrics();
    CDialogUnits units(metrics);
    const int editHeight = m_editDevice->minimumSizeHint().height();
    const auto fitLabel = [&](QLabel* label, const DuRect& rc) {
        units.FitAtLeast({metrics.horizontalAdvance(label->text()), metrics.height()}, rc.cx, rc.cy);
    };
    fitLabel(labelDeviceVersion, RC_LABEL_DEVICE_VERSION);
    fitLabel(labelFileVersion, RC_LABEL_FILE_VERSION);
    fitLabel(labelDevice, RC_LABEL_DEVICE);
    units.FitAtLeast({FramedTextWidth(metrics, m_btnUpdate->text()), m_btnUpdate->minimumSizeHint().height()},
                     RC_UPDATE.cx, RC_UPDATE.cy);
    units.FitAtLeast({FramedTextWidth(metrics, QString::fromUtf8(UNKNOWN_DEVICE_TEXT)), editHeight},
                     RC_DEVICE.cx, RC_DEVICE.cy);
    units.FitAtLeast({0, editHeight}, RC_DEVICE_VERSION.cx, RC_DEVICE_VERSION.cy);
    for (const auto& [group, rc] :
         {std::pair{groupDevice, RC_GROUP_DEVICE}, std::pair{groupFile, RC_GROUP_FILE},
          std::pair{groupProgress, RC_GROUP_PROGRESS}}) {
        units.FitAtLeast({FramedTextWidth(metrics, group->title()), 0}, rc.cx, rc.cy);
    }

    m_btnUpdate->setGeometry(units.Map(RC_UPDATE));
    groupDevice->setGeometry(units.Map(RC_GROUP_DEVICE));
    groupFile->setGeometry(units.Map(RC_GROUP_FILE));
    labelDeviceVersion->setGeometry(units.Map(RC_LABEL_DEVICE_VERSION));
    m_editDeviceVersion->setGeometry(units.Map(RC_DEVICE_VERSION));
    labelFileVersion->setGeometry(units.Map(RC_LABEL_FILE_VERSION));
    m_editFileVersion->setGeometry(units.Map(RC_FILE_VERSION));
    labelDevice->setGeometry(units.Map(RC_LABEL_DEVICE));
    m_editDevice->setGeometry(units.Map(RC_DEVICE));
    groupProgress->setGeometry(units.Map(RC_GROUP_PROGRESS));
    m_progress->setGeometry(units.Map(RC_PROGRESS));
    setFixedSize(units.MapSize(DIALOG_CX, DIALOG_CY));
}

QWidget* CUpdateFirmwareDlg::GetDlgItem(int id) const
{
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->property(CONTROL_ID).toInt() == id) {
            return child;
        }
    }
    return nullptr;
}

bool CUpdateFirmwareDlg::OnInitDialog()
{
    // Linux gives a program no system menu to extend: the window menu is the
    // window's context menu, with its standard Close and then About.
    m_menuWindow = new QMenu(this);
    QAction* close = m_menuWindow->addAction(QStringLiteral("&Close"));
    close->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
    connect(close, &QAction::triggered, this, [this] { OnSysCommand(SC_CLOSE); });
    const QString about = LoadStringResource(IDS_ABOUTBOX);
    if (!about.isEmpty()) {
        m_menuWindow->addSeparator();
        connect(m_menuWindow->addAction(about), &QAction::triggered, this,
                [this] { OnSysCommand(IDM_ABOUTBOX); });
    }
    // Beside About: what to do about a Kestrel that cannot be opened.
    m_actionDeviceAccess = m_menuWindow->addAction(LoadStringResource(IDS_DEVICE_ACCESS));
    m_actionDeviceAccess->setEnabled(m_controller.HasAccessProblem());
    connect(m_actionDeviceAccess, &QAction::triggered, this, [this] { OnSysCommand(IDM_DEVICE_ACCESS); });

    setWindowIcon(LoadIconResource(IDR_MAINFRAME));

    m_controller.OnInitDialog();

    // The first enabled tab stop has the focus: the Device field, the
    // window's first line.
    m_editDevice->setFocus(Qt::OtherFocusReason);
    return true;
}

void CUpdateFirmwareDlg::showEvent(QShowEvent* event)
{
    if (!m_bInitialised) {
        m_bInitialised = true;
        OnInitDialog();
    }
    QDialog::showEvent(event);
}

void CUpdateFirmwareDlg::OnSysCommand(unsigned nID)
{
    if (m_controller.IsBusy()) {
        return;
    }
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout(this);
        dlgAbout.exec();
    } else if ((nID & 0xFFF0) == IDM_DEVICE_ACCESS) {
        OnDeviceAccess();
    } else if ((nID & 0xFFF0) == SC_CLOSE) {
        close();
    }
}

void CUpdateFirmwareDlg::OnDeviceAccess()
{
    const std::optional<std::string> text = m_controller.AccessBoxText();
    if (!text) {
        return;
    }
    CDeviceAccessDlg dlgAccess(QString::fromStdString(*text), this);
    dlgAccess.exec();
}

void CUpdateFirmwareDlg::contextMenuEvent(QContextMenuEvent* event)
{
    if (m_controller.IsBusy() || m_menuWindow == nullptr) {
        return;
    }
    m_menuWindow->exec(event->globalPos());
}

void CUpdateFirmwareDlg::OnHelp()
{
    // The program ships no help file, so a request for help can only fail;
    // it says so rather than doing nothing.
    ShowMessageBox(QString::fromUtf8(MSG_FAILED_TO_LAUNCH_HELP), QCoreApplication::applicationName(),
                   QMessageBox::Warning);
}

void CUpdateFirmwareDlg::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_F1:
        OnHelp();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // With no default button, Enter means OK, which ends the dialog;
        // on the focused Update button it presses the button.
        if (focusWidget() == m_btnUpdate) {
            m_btnUpdate->click();
        } else {
            accept();
        }
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void CUpdateFirmwareDlg::OnBnClickedUpdate()
{
    // Shift counts as it is while the click is handled.
    m_controller.OnBnClickedUpdate(IsShiftKeyDown());
}

bool CUpdateFirmwareDlg::eventFilter(QObject* watched, QEvent* event)
{
    // Input meant for this window is dropped while busy; the update's box is
    // a window of its own and takes its input.
    if (m_controller.IsBusy() && IsUserInput(event->type())) {
        if (const auto* widget = qobject_cast<QWidget*>(watched);
            widget != nullptr && widget->window() == this) {
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CUpdateFirmwareDlg::closeEvent(QCloseEvent* event)
{
    OnClose(event);
}

void CUpdateFirmwareDlg::OnClose(QCloseEvent* event)
{
    if (m_controller.IsBusy()) {
        event->ignore();
        return;
    }
    // Ends through done(), which stops the monitor first.
    QDialog::closeEvent(event);
}

void CUpdateFirmwareDlg::done(int result)
{
    if (m_controller.OnClose()) {
        QDialog::done(result);
    }
}

void CUpdateFirmwareDlg::PostToUiThread(std::function<void()> call)
{
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void CUpdateFirmwareDlg::SetFieldText(WindowField field, const std::string& text)
{
    switch (field) {
    case WindowField::Device:
        m_editDevice->setText(QString::fromStdString(text));
        // A text wider than the field shows its start, never a cut-off first
        // word.
        m_editDevice->setCursorPosition(0);
        return;
    case WindowField::DeviceVersion:
        m_editDeviceVersion->setText(QString::fromStdString(text));
        return;
    case WindowField::FileVersion:
        m_editFileVersion->setText(QString::fromStdString(text));
        return;
    }
}

void CUpdateFirmwareDlg::SetDeviceTip(const std::string& tip)
{
    m_editDevice->setToolTip(QString::fromStdString(tip));
}

void CUpdateFirmwareDlg::EnableUpdateButton(bool enable)
{
    m_btnUpdate->setEnabled(enable);
}

void CUpdateFirmwareDlg::SetProgressRange(unsigned total)
{
    m_progress->setRange(0, static_cast<int>(total));
}

void CUpdateFirmwareDlg::SetProgressPosition(int position)
{
    m_progress->setValue(position);
}

void CUpdateFirmwareDlg::ShowWaitCursor(bool show)
{
    // Called on a change only, so each cursor set is restored once.
    if (show) {
        QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    } else {
        QApplication::restoreOverrideCursor();
    }
}

void CUpdateFirmwareDlg::ShowOutcomeBox(const std::string& text, const std::string& caption)
{
    ShowMessageBox(QString::fromStdString(text), QString::fromUtf8(caption), QMessageBox::NoIcon);
}

void CUpdateFirmwareDlg::EnableDeviceAccess(bool enable)
{
    if (m_actionDeviceAccess != nullptr) {
        m_actionDeviceAccess->setEnabled(enable);
    }
}

bool CUpdateFirmwareDlg::IsShiftKeyDown()
{
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier);
}

void CUpdateFirmwareDlg::ShowMessageBox(const QString& text, const QString& caption, QMessageBox::Icon icon)
{
    RunMessageBox(this, text, caption, icon);
}

}  // namespace kestrel
