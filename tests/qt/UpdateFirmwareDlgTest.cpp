// The main window against the virtual Kestrel, with a fast monitor and the
// message box intercepted.

#include "qt/UpdateFirmwareDlg.h"
#include "FlashDifference.h"
#include "TempFolder.h"
#include "UpdateTraffic.h"
#include "device/BoardLock.h"
#include "device/Release.h"
#include "device/virtual/VirtualHidBus.h"
#include "device/virtual/VirtualKestrel.h"
#include "frontend/WindowTexts.h"
#include "qt/AboutDlg.h"
#include "qt/Resource.h"
#include "update/FirmwarePackage.h"
#include "update/FirmwareRelease.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

using namespace kestrel;
using namespace std::chrono_literals;

namespace {

constexpr MonitorTimings FAST_MONITOR{20ms, 10ms};
// Bound on an update against the virtual Kestrel, sanitizers included.
constexpr int UPDATE_TIMEOUT_MS = 30000;
constexpr std::uint16_t OLD_RELEASE = 0x0120;
// The bar's end, as the bar counts.
constexpr int STEPS = static_cast<int>(PROGRESS_STEPS);

// A box as the window showed it, and the window beneath it at that moment.
struct Box {
    QString text;
    QString caption;
    bool bWaitCursor;
    int nProgress;
};

class CTestDlg final : public CUpdateFirmwareDlg {
public:
    using CUpdateFirmwareDlg::CUpdateFirmwareDlg;

    std::vector<Box> m_boxes;

protected:
    void ShowMessageBox(const QString& text, const QString& caption, QMessageBox::Icon /*icon*/) override
    {
        const auto* progress = qobject_cast<QProgressBar*>(GetDlgItem(IDC_PROGRESS));
        m_boxes.push_back({text, caption, QApplication::overrideCursor() != nullptr, progress->value()});
    }
};

// The virtual bus, but able to hide every interface from enumeration while
// the handles already open keep working: a device that a fresh discovery no
// longer finds.
class CHidingBus final : public IHidBus {
public:
    explicit CHidingBus(IHidBus& inner) : m_inner(inner) {}
    void Hide() { m_bHidden = true; }

    std::vector<HidInterfaceInfo> Enumerate() override
    {
        return m_bHidden ? std::vector<HidInterfaceInfo>{} : m_inner.Enumerate();
    }
    HidOpenResult Open(const HidInterfaceInfo& info) override { return m_inner.Open(info); }

private:
    IHidBus& m_inner;
    std::atomic<bool> m_bHidden{false};
};

// One window on a bus with one Kestrel of an older release.
struct Rig {
    std::shared_ptr<CVirtualKestrel> kestrel = std::make_shared<CVirtualKestrel>();
    CVirtualHidBus bus;
    CHidingBus hidingBus{bus};
    std::unique_ptr<CTestDlg> dlg;

    explicit Rig(bool bPlugged)
    {
        kestrel->SetRelease(OLD_RELEASE);
        kestrel->SetReleaseAfterUpdate(FILE_RELEASE);
        if (!bPlugged) {
            kestrel->Unplug();
        }
        bus.Add("/dev/hidraw0", kestrel);
        dlg = std::make_unique<CTestDlg>(hidingBus, FAST_MONITOR);
        dlg->show();
    }

    QString Text(int id) const { return qobject_cast<QLineEdit*>(dlg->GetDlgItem(id))->text(); }
    QPushButton* Update() const { return qobject_cast<QPushButton*>(dlg->GetDlgItem(IDC_UPDATE)); }
    QProgressBar* Progress() const { return qobject_cast<QProgressBar*>(dlg->GetDlgItem(IDC_PROGRESS)); }
    bool ShowsDevice() const { return Text(IDC_DEVICE) == DEVICE_NAME_TEXT && Update()->isEnabled(); }
};

// The application's font at another size while it lives (0: as it is).
class FontScope {
public:
    explicit FontScope(int pointSize) : m_saved(QApplication::font())
    {
        if (pointSize > 0) {
            QFont font = m_saved;
            font.setPointSize(pointSize);
            QApplication::setFont(font);
        }
    }
    ~FontScope() { QApplication::setFont(m_saved); }
    FontScope(const FontScope&) = delete;
    FontScope& operator=(const FontScope&) = delete;

private:
    QFont m_saved;
};

// The window menu's command with that text, or null.
QAction* MenuCommand(const QWidget& dlg, const QString& text)
{
    for (const QMenu* menu : dlg.findChildren<QMenu*>()) {
        for (QAction* action : menu->actions()) {
            if (action->text() == text) {
                return action;
            }
        }
    }
    return nullptr;
}

// What a box opened by `open` showed: its caption, its text field's text
// and whether that text can be selected for copying. The box is read and
// closed from inside its own modal loop.
struct AccessBox {
    QString caption;
    QString text;
    bool bSelectable = false;
};

AccessBox OpenAccessBox(QAction& command)
{
    AccessBox seen;
    QTimer::singleShot(0, [&seen] {
        QWidget* box = QApplication::activeModalWidget();
        if (box == nullptr) {
            return;
        }
        seen.caption = box->windowTitle();
        if (const auto* field = box->findChild<QPlainTextEdit*>()) {
            seen.text = field->toPlainText();
            seen.bSelectable = field->textInteractionFlags().testFlag(Qt::TextSelectableByMouse) &&
                               field->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard);
        }
        box->close();
    });
    command.trigger();
    return seen;
}

// Whether `field` shows `start` at its left edge, as a person sees it: its
// picture there is the picture of a field that holds only `start`.
bool ShowsStartOf(QLineEdit& field, const QString& start)
{
    QLineEdit reference(field.parentWidget());
    reference.setGeometry(field.geometry());
    reference.setReadOnly(true);
    reference.setPalette(field.palette());
    reference.setAlignment(field.alignment());
    reference.setText(start);
    reference.setCursorPosition(0);
    const int width = field.fontMetrics().horizontalAdvance(start);
    // Inside the frame, which the field draws in the focus's colour when it
    // has the focus (it is the first stop of the window's tab order).
    const int frame = 3;
    const QRect left(frame, frame, width, field.height() - 2 * frame);
    return field.grab().toImage().copy(left) == reference.grab().toImage().copy(left);
}

// Ways of ending the dialog.
enum class CloseBy { CloseBox, Escape, Enter };

void RequestClose(CUpdateFirmwareDlg& dlg, CloseBy how)
{
    switch (how) {
    case CloseBy::CloseBox: {
        // What the window manager's close box (or Alt+F4) delivers.
        QCloseEvent event;
        QCoreApplication::sendEvent(dlg.windowHandle(), &event);
        break;
    }
    case CloseBy::Escape:
        QTest::keyClick(dlg.focusWidget(), Qt::Key_Escape);
        break;
    case CloseBy::Enter:
        QTest::keyClick(dlg.focusWidget(), Qt::Key_Return);
        break;
    }
}

}  // namespace

Q_DECLARE_METATYPE(CloseBy)

class CUpdateFirmwareDlgTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void windowAtStart_data();
    void windowAtStart();
    void arrivalFillsTheWindow();
    void updateEndsInSuccessBox();
    void tabGoesInReadingOrder_data();
    void tabGoesInReadingOrder();
    void keyboardAloneUpdates_data();
    void keyboardAloneUpdates();
    void failureEndsInErrorBox();
    void clickRightAfterTheBoxStartsTheNextUpdate();
    void unplugClearsTheWindow();
    void closingStopsTheMonitorFirst_data();
    void closingStopsTheMonitorFirst();
    void closeDuringUpdateIsRefused();
    void clickOnVanishedDeviceShowsTheLoss();
    void kestrelThatCannotBeOpenedIsNamedWithTheReason();
    void deniedKestrelShowsTheStartAndOffersTheRemedy();
    void heldKestrelNamesItsHolderUntilItLetsGo();
    void windowDestroyedMidUpdateLetsItFinish();
    void helpAndAboutBox();
};

void CUpdateFirmwareDlgTest::windowAtStart_data()
{
    QTest::addColumn<int>("pointSize");
    QTest::newRow("system font") << 0;
    QTest::newRow("large font") << 20;
}

void CUpdateFirmwareDlgTest::windowAtStart()
{
    QFETCH(int, pointSize);
    const FontScope font(pointSize);
    Rig rig(false);
    CTestDlg& dlg = *rig.dlg;

    QCOMPARE(dlg.windowTitle(), QStringLiteral("Kestrel Update"));
    QCOMPARE(rig.Text(IDC_DEVICE), QString());
    QCOMPARE(rig.Text(IDC_DEVICE_VERSION), QString());
    QCOMPARE(rig.Text(IDC_FILE_VERSION), QString::fromStdString(FormatVersionText(FILE_RELEASE)));
    QVERIFY(!rig.Update()->isEnabled());
    QCOMPARE(rig.Progress()->value(), rig.Progress()->minimum());
    QCOMPARE(dlg.focusWidget(), dlg.GetDlgItem(IDC_DEVICE));

    // Fixed size, no minimize or maximize box.
    QCOMPARE(dlg.minimumSize(), dlg.maximumSize());
    QVERIFY(!(dlg.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));

    // Every text fits its control and every control lies inside the window.
    const QRect client = dlg.rect();
    for (QWidget* child : dlg.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->isWindow()) {
            continue;  // the window menu
        }
        QVERIFY2(client.contains(child->geometry()), qPrintable(child->metaObject()->className()));
        QString text;
        if (auto* label = qobject_cast<QLabel*>(child)) {
            text = label->text();
        } else if (auto* button = qobject_cast<QPushButton*>(child)) {
            text = button->text();
        } else if (auto* group = qobject_cast<QGroupBox*>(child)) {
            text = group->title();
        }
        QVERIFY2(child->fontMetrics().horizontalAdvance(text) <= child->width(), qPrintable(text));
        QVERIFY2(child->fontMetrics().height() <= child->height(), qPrintable(text));
    }
    // Each label stays left of its field.
    const auto labelOf = [&](const QString& text) {
        for (QLabel* label : dlg.findChildren<QLabel*>()) {
            if (label->text() == text) {
                return label->geometry();
            }
        }
        return QRect();
    };
    QVERIFY(labelOf("Device:").right() < dlg.GetDlgItem(IDC_DEVICE)->x());
    QVERIFY(labelOf("Device Version:").right() < dlg.GetDlgItem(IDC_DEVICE_VERSION)->x());
    QVERIFY(labelOf("File Version:").right() < dlg.GetDlgItem(IDC_FILE_VERSION)->x());
}

void CUpdateFirmwareDlgTest::arrivalFillsTheWindow()
{
    Rig rig(false);
    QTRY_VERIFY(rig.dlg->IsMonitorRunning());
    rig.kestrel->Plug();

    QTRY_VERIFY(rig.ShowsDevice());
    QCOMPARE(rig.Text(IDC_DEVICE_VERSION), QString::fromStdString(FormatVersionText(OLD_RELEASE)));
    QCOMPARE(rig.Text(IDC_FILE_VERSION), QString::fromStdString(FormatVersionText(FILE_RELEASE)));
}

void CUpdateFirmwareDlgTest::updateEndsInSuccessBox()
{
    Rig rig(true);
    QTRY_VERIFY(rig.ShowsDevice());

    QTest::mouseClick(rig.Update(), Qt::LeftButton);
    QVERIFY(rig.dlg->IsBusy());
    QTRY_VERIFY_WITH_TIMEOUT(!rig.dlg->IsBusy(), UPDATE_TIMEOUT_MS);

    QCOMPARE(rig.dlg->m_boxes.size(), 1U);
    const Box& box = rig.dlg->m_boxes.front();
    QCOMPARE(box.caption, QStringLiteral("OK"));
    QCOMPARE(box.text, QString::asprintf("Update and Verify OK!\nCheckSum:0x%08X\nRelease:0x%04X",
                                         test::TableSum(EmbeddedFirmware()), unsigned{FILE_RELEASE}));
    QVERIFY(!box.bWaitCursor);
    QCOMPARE(box.nProgress, STEPS);
    QCOMPARE(rig.Progress()->maximum(), STEPS);
    QCOMPARE(rig.Progress()->value(), STEPS);
    QCOMPARE(rig.Text(IDC_DEVICE_VERSION), QString::fromStdString(FormatVersionText(FILE_RELEASE)));
    const auto flashDifference = test::FlashDifference(rig.kestrel->State().flash, EmbeddedFirmware().image);
    QVERIFY2(!flashDifference, flashDifference.value_or("").c_str());

    // Keep-alives resume once the box is closed.
    const std::size_t keepAlives = rig.kestrel->State().keepAlives;
    QTRY_VERIFY(rig.kestrel->State().keepAlives > keepAlives);
}

void CUpdateFirmwareDlgTest::tabGoesInReadingOrder_data()
{
    QTest::addColumn<bool>("plugged");
    QTest::addColumn<QList<int>>("stops");
    // From the Device field, where the focus starts, round to it again; a
    // disabled Update is passed over.
    QTest::newRow("no device") << false << QList<int>{IDC_DEVICE_VERSION, IDC_FILE_VERSION, IDC_DEVICE};
    QTest::newRow("device") << true
                            << QList<int>{IDC_DEVICE_VERSION, IDC_FILE_VERSION, IDC_UPDATE, IDC_DEVICE};
}

void CUpdateFirmwareDlgTest::tabGoesInReadingOrder()
{
    QFETCH(bool, plugged);
    QFETCH(QList<int>, stops);
    Rig rig(plugged);
    if (plugged) {
        QTRY_VERIFY(rig.ShowsDevice());
    }
    QCOMPARE(rig.dlg->focusWidget(), rig.dlg->GetDlgItem(IDC_DEVICE));

    for (const int id : stops) {
        QTest::keyClick(rig.dlg->focusWidget(), Qt::Key_Tab);
        QCOMPARE(rig.dlg->focusWidget(), rig.dlg->GetDlgItem(id));
    }
    // Shift+Tab goes back the same way.
    for (auto it = stops.rbegin() + 1; it != stops.rend(); ++it) {
        QTest::keyClick(rig.dlg->focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(rig.dlg->focusWidget(), rig.dlg->GetDlgItem(*it));
    }
}

void CUpdateFirmwareDlgTest::keyboardAloneUpdates_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Space") << int{Qt::Key_Space};
    QTest::newRow("Enter") << int{Qt::Key_Return};
}

// Tab to Update and press it: the device gets the image, with no mouse.
void CUpdateFirmwareDlgTest::keyboardAloneUpdates()
{
    QFETCH(int, key);
    Rig rig(true);
    QTRY_VERIFY(rig.ShowsDevice());
    while (rig.dlg->focusWidget() != rig.Update()) {
        QTest::keyClick(rig.dlg->focusWidget(), Qt::Key_Tab);
        QVERIFY(rig.dlg->focusWidget() != rig.dlg->GetDlgItem(IDC_DEVICE));
    }

    QTest::keyClick(rig.Update(), static_cast<Qt::Key>(key));
    QVERIFY(rig.dlg->IsBusy());
    QTRY_VERIFY_WITH_TIMEOUT(!rig.dlg->IsBusy(), UPDATE_TIMEOUT_MS);

    QCOMPARE(rig.dlg->m_boxes.size(), 1U);
    QCOMPARE(rig.dlg->m_boxes.front().caption, QStringLiteral("OK"));
    QVERIFY(rig.dlg->isVisible());
    const auto flashDifference = test::FlashDifference(rig.kestrel->State().flash, EmbeddedFirmware().image);
    QVERIFY2(!flashDifference, flashDifference.value_or("").c_str());
}

void CUpdateFirmwareDlgTest::failureEndsInErrorBox()
{
    Rig rig(true);
    rig.kestrel->CorruptChecksum(3);
    QTRY_VERIFY(rig.ShowsDevice());

    QTest::mouseClick(rig.Update(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.dlg->IsBusy(), UPDATE_TIMEOUT_MS);

    QCOMPARE(rig.dlg->m_boxes.size(), 1U);
    QCOMPARE(rig.dlg->m_boxes.front().caption, QStringLiteral("Error"));
    QCOMPARE(rig.dlg->m_boxes.front().text, QStringLiteral("Checksum error!"));
    QVERIFY(!rig.dlg->m_boxes.front().bWaitCursor);
    QVERIFY(rig.Update()->isEnabled());
}

// The box is closed and Update clicked again at once, before the finished
// run's thread has wound down: the click is not lost.
void CUpdateFirmwareDlgTest::clickRightAfterTheBoxStartsTheNextUpdate()
{
    Rig rig(true);
    QTRY_VERIFY(rig.ShowsDevice());
    for (std::size_t run = 1; run <= 5; ++run) {
        QTest::mouseClick(rig.Update(), Qt::LeftButton);
        QVERIFY2(rig.dlg->IsBusy(), qPrintable(QStringLiteral("click %1 was ignored").arg(run)));
        // Handles the run's events as they come and clicks again as soon as
        // the box has been shown.
        const QDeadlineTimer deadline(UPDATE_TIMEOUT_MS);
        while (rig.dlg->IsBusy() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        QVERIFY(!rig.dlg->IsBusy());
        QCOMPARE(rig.dlg->m_boxes.size(), run);
        QCOMPARE(rig.dlg->m_boxes.back().caption, QStringLiteral("OK"));
    }
    QCOMPARE(rig.kestrel->State().finishes, 5U);
}

void CUpdateFirmwareDlgTest::unplugClearsTheWindow()
{
    Rig rig(true);
    // A failed run leaves the bar part-way, so its reset shows.
    rig.kestrel->CorruptChecksum(2);
    QTRY_VERIFY(rig.ShowsDevice());
    QTest::mouseClick(rig.Update(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.dlg->IsBusy(), UPDATE_TIMEOUT_MS);
    QVERIFY(rig.Progress()->value() > 0);

    rig.kestrel->Unplug();

    QTRY_COMPARE(rig.Text(IDC_DEVICE), QString());
    QTRY_COMPARE(rig.Text(IDC_DEVICE_VERSION), QString());
    QTRY_VERIFY(!rig.Update()->isEnabled());
    QTRY_COMPARE(rig.Progress()->value(), 0);
}

void CUpdateFirmwareDlgTest::closingStopsTheMonitorFirst_data()
{
    QTest::addColumn<CloseBy>("how");
    QTest::newRow("close box") << CloseBy::CloseBox;
    QTest::newRow("Esc") << CloseBy::Escape;
    QTest::newRow("Enter") << CloseBy::Enter;
}

void CUpdateFirmwareDlgTest::closingStopsTheMonitorFirst()
{
    QFETCH(CloseBy, how);
    Rig rig(true);
    QTRY_VERIFY(rig.ShowsDevice());
    std::vector<bool> monitorRunningAtEnd;
    connect(rig.dlg.get(), &QDialog::finished, this,
            [&] { monitorRunningAtEnd.push_back(rig.dlg->IsMonitorRunning()); });

    RequestClose(*rig.dlg, how);

    QTRY_VERIFY(!rig.dlg->isVisible());
    QCOMPARE(monitorRunningAtEnd, std::vector<bool>{false});
}

void CUpdateFirmwareDlgTest::closeDuringUpdateIsRefused()
{
    Rig rig(true);
    // Slow enough that the run is surely still going while the test pokes.
    rig.kestrel->SetPacing(200us, 2ms);
    QTRY_VERIFY(rig.ShowsDevice());
    QSignalSpy finished(rig.dlg.get(), &QDialog::finished);

    QTest::mouseClick(rig.Update(), Qt::LeftButton);
    QTRY_VERIFY(rig.Progress()->maximum() == STEPS && rig.Progress()->value() > 0);
    QVERIFY(rig.Progress()->value() < STEPS);

    for (const CloseBy how : {CloseBy::CloseBox, CloseBy::Escape, CloseBy::Enter}) {
        RequestClose(*rig.dlg, how);
    }
    QVERIFY(!rig.dlg->close());
    QTest::mouseClick(rig.Update(), Qt::LeftButton);
    QVERIFY(rig.dlg->isVisible());
    QVERIFY(rig.dlg->IsMonitorRunning());
    QCOMPARE(finished.count(), 0);

    // The run ends once, in its one box; then the window closes normally.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.dlg->IsBusy(), UPDATE_TIMEOUT_MS);
    QCOMPARE(rig.dlg->m_boxes.size(), 1U);
    QCOMPARE(rig.dlg->m_boxes.front().caption, QStringLiteral("OK"));
    QCOMPARE(rig.kestrel->State().finishes, 1U);
    QVERIFY(rig.dlg->close());
    QVERIFY(!rig.dlg->IsMonitorRunning());
}

void CUpdateFirmwareDlgTest::clickOnVanishedDeviceShowsTheLoss()
{
    Rig rig(true);
    QTRY_VERIFY(rig.ShowsDevice());
    // The held handle still works, but the device can no longer be found:
    // only the click's own discovery sees it gone.
    rig.hidingBus.Hide();

    QTest::mouseClick(rig.Update(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.dlg->IsBusy(), UPDATE_TIMEOUT_MS);

    QVERIFY(rig.dlg->m_boxes.empty());
    QTRY_COMPARE(rig.Text(IDC_DEVICE), QString());
    QCOMPARE(rig.Text(IDC_DEVICE_VERSION), QString());
    QVERIFY(!rig.Update()->isEnabled());
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QCOMPARE(rig.kestrel->State().writeAttempts,
             rig.kestrel->State().keepAlives + 1);  // no update was written
}

void CUpdateFirmwareDlgTest::kestrelThatCannotBeOpenedIsNamedWithTheReason()
{
    const QString noAccess = QStringLiteral("Kestrel found: no permission to open /dev/hidraw0");
    {
        // From the start: named, never offered for update.
        Rig rig(false);
        rig.bus.SetOpenable("/dev/hidraw0", false);
        rig.kestrel->Plug();
        QTRY_COMPARE(rig.Text(IDC_DEVICE), noAccess);
        QCOMPARE(rig.Text(IDC_DEVICE_VERSION), QString());
        QVERIFY(!rig.Update()->isEnabled());
    }
    {
        // Access lost while held: the click ends without a box and the
        // window names the device it can no longer open.
        Rig rig(true);
        QTRY_VERIFY(rig.ShowsDevice());
        rig.bus.SetOpenable("/dev/hidraw0", false);
        QTest::mouseClick(rig.Update(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.dlg->IsBusy(), UPDATE_TIMEOUT_MS);

        QVERIFY(rig.dlg->m_boxes.empty());
        QTRY_COMPARE(rig.Text(IDC_DEVICE), noAccess);
        QCOMPARE(rig.Text(IDC_DEVICE_VERSION), QString());
        QVERIFY(!rig.Update()->isEnabled());
        QCOMPARE(QApplication::overrideCursor(), nullptr);
        QCOMPARE(rig.kestrel->State().finishes, 0U);
    }
}

// As a new user meets it: the field shows its start with the whole text in
// its tooltip, and the window menu's Device Access box tells the remedy
// for this machine as it is when the box opens.
void CUpdateFirmwareDlgTest::deniedKestrelShowsTheStartAndOffersTheRemedy()
{
    const test::CTempFolder machine;
    Rig rig(false);
    rig.dlg->SetAccessMachine({AccessPlatform::Linux, machine.Path().string()});
    QAction* command = MenuCommand(*rig.dlg, QStringLiteral("Device &Access..."));
    QVERIFY(command != nullptr);
    QVERIFY(!command->isEnabled());

    rig.bus.SetOpenable("/dev/hidraw0", false);
    rig.kestrel->Plug();
    const QString noAccess = QStringLiteral("Kestrel found: no permission to open /dev/hidraw0");
    QTRY_COMPARE(rig.Text(IDC_DEVICE), noAccess);
    auto* field = qobject_cast<QLineEdit*>(rig.dlg->GetDlgItem(IDC_DEVICE));
    QVERIFY2(field->fontMetrics().horizontalAdvance(noAccess) > field->contentsRect().width(),
             "the text fits the field: nothing to show");
    QVERIFY(ShowsStartOf(*field, QStringLiteral("Kestrel found")));
    QCOMPARE(field->toolTip(), noAccess);
    QTRY_VERIFY(command->isEnabled());

    // No rule, no package: the three commands.
    AccessBox box = OpenAccessBox(*command);
    QCOMPARE(box.caption, QStringLiteral("Device Access"));
    QVERIFY(box.bSelectable);
    for (const char* part :
         {"no permission to open /dev/hidraw0",
          "The system says: open /dev/hidraw0: Permission denied (error 13)",
          "sudo tee /etc/udev/rules.d/70-kestrel-update.rules", "sudo udevadm control --reload",
          "sudo udevadm trigger --subsystem-match=hidraw --action=change"}) {
        QVERIFY2(box.text.contains(QString::fromUtf8(part)), qPrintable(box.text));
    }
    QVERIFY(rig.dlg->isVisible());

    // The rule installed meanwhile: replug.
    const std::filesystem::path rule = machine.Path() / "usr/lib/udev/rules.d/70-kestrel-update.rules";
    std::filesystem::create_directories(rule.parent_path());
    std::ofstream(rule) << "";
    box = OpenAccessBox(*command);
    QVERIFY2(box.text.contains(QStringLiteral("replug the device")), qPrintable(box.text));
    QVERIFY2(!box.text.contains(QStringLiteral("udevadm")), qPrintable(box.text));

    // Access granted: the device is named, and there is nothing to fix.
    rig.bus.SetOpenable("/dev/hidraw0", true);
    QTRY_VERIFY(rig.ShowsDevice());
    QCOMPARE(field->toolTip(), QString::fromUtf8(DEVICE_NAME_TEXT));
    QTRY_VERIFY(!command->isEnabled());
}

// Another program holds the Kestrel (here: a claim of the test's own, which
// the kernel treats alike): the Device field and the Device Access box name
// it, nothing is sent to the board, and the window takes the board as soon
// as the other lets go.
void CUpdateFirmwareDlgTest::heldKestrelNamesItsHolderUntilItLetsGo()
{
    const test::CTempFolder folder;
    const std::string node = (folder.Path() / "hidraw0").string();
    std::ofstream(node) << "";
    Rig rig(false);
    rig.bus.ClaimThrough("/dev/hidraw0", node);
    std::optional<BoardLockResult> other = CBoardLock::Take(node);
    QVERIFY(other->lock);
    QAction* command = MenuCommand(*rig.dlg, QStringLiteral("Device &Access..."));
    QVERIFY(command != nullptr);

    rig.kestrel->Plug();
    const QString holder = QFileInfo(QCoreApplication::applicationFilePath()).fileName() +
                           QStringLiteral(", pid ") + QString::number(QCoreApplication::applicationPid());
    const QString held = QStringLiteral("Kestrel found: held by another program (") + holder +
                         QStringLiteral("): /dev/hidraw0");
    QTRY_COMPARE(rig.Text(IDC_DEVICE), held);
    QTRY_VERIFY(command->isEnabled());
    const AccessBox box = OpenAccessBox(*command);
    QVERIFY2(box.text.contains(QStringLiteral("let that program (") + holder + QStringLiteral(") finish")),
             qPrintable(box.text));
    QVERIFY2(!box.text.contains(QStringLiteral("udevadm")), qPrintable(box.text));
    QCOMPARE(rig.kestrel->State().writeAttempts, 0U);

    other.reset();
    QTRY_VERIFY(rig.ShowsDevice());
    QTRY_VERIFY(!command->isEnabled());
}

void CUpdateFirmwareDlgTest::windowDestroyedMidUpdateLetsItFinish()
{
    Rig rig(true);
    rig.kestrel->SetPacing(200us, 2ms);
    QTRY_VERIFY(rig.ShowsDevice());
    QTest::mouseClick(rig.Update(), Qt::LeftButton);
    QTRY_VERIFY(rig.Progress()->value() > 0);

    // As when the event loop is left mid-update: the box can no longer be
    // shown, yet the device is not left mid-write.
    rig.dlg.reset();

    QCOMPARE(rig.kestrel->State().finishes, 1U);
    QCOMPARE(rig.bus.OpenHandles(), 0U);
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

void CUpdateFirmwareDlgTest::helpAndAboutBox()
{
    Rig rig(false);
    QTest::keyClick(rig.dlg->focusWidget(), Qt::Key_F1);
    QCOMPARE(rig.dlg->m_boxes.size(), 1U);
    QCOMPARE(rig.dlg->m_boxes.front().text, QStringLiteral("Failed to launch help."));
    QCOMPARE(rig.dlg->m_boxes.front().caption, QCoreApplication::applicationName());
    QVERIFY(rig.dlg->isVisible());

    CAboutDlg about(rig.dlg.get());
    QCOMPARE(about.windowTitle(), QStringLiteral("About"));
    QVERIFY(CAboutDlg::AboutText().startsWith(QStringLiteral("Kestrel Updater")));
    const auto buttons = about.findChildren<QPushButton*>();
    QCOMPARE(buttons.size(), 1);
    QCOMPARE(buttons.front()->text(), QStringLiteral("OK"));
    QVERIFY(buttons.front()->isDefault());
    about.show();
    QTest::keyClick(&about, Qt::Key_Escape);
    QVERIFY(!about.isVisible());
}

QTEST_MAIN(CUpdateFirmwareDlgTest)
#include "UpdateFirmwareDlgTest.moc"
