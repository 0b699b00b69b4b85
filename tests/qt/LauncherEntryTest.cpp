// The launcher entry's progress, as a dock sees it: the window runs an update
// against the virtual Kestrel on a private session bus, and a listener on that
// bus records every com.canonical.Unity.LauncherEntry Update signal.

#include "FlashDifference.h"
#include "PrivateSessionBus.h"
#include "device/virtual/VirtualHidBus.h"
#include "device/virtual/VirtualKestrel.h"
#include "frontend/DesktopProgress.h"
#include "frontend/WindowTexts.h"
#include "qt/Resource.h"
#include "qt/UpdateFirmwareDlg.h"
#include "update/FirmwarePackage.h"
#include "update/FirmwareRelease.h"
#include "update/SdBusHandles.h"

#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace kestrel;
using namespace std::chrono_literals;

namespace {

constexpr MonitorTimings FAST_MONITOR{20ms, 10ms};
constexpr int UPDATE_TIMEOUT_MS = 30000;
constexpr int SIGNAL_TIMEOUT_MS = 10000;
constexpr std::uint16_t OLD_RELEASE = 0x0120;

// One Update signal as it crossed the bus.
struct EntrySignal {
    std::string appUri;
    std::optional<double> progress;
    std::optional<bool> bVisible;
    std::optional<bool> bUrgent;
};

// A dock's side of the bus: subscribed to the signal, reading on request.
class CEntryListener {
public:
    explicit CEntryListener(const std::string& address)
    {
        sd_bus* pRawBus = nullptr;
        int r = sd_bus_new(&pRawBus);
        m_pBus.reset(pRawBus);
        if (r >= 0) {
            r = sd_bus_set_address(m_pBus.get(), address.c_str());
        }
        if (r >= 0) {
            r = sd_bus_set_bus_client(m_pBus.get(), 1);
        }
        if (r >= 0) {
            r = sd_bus_start(m_pBus.get());
        }
        // Synchronous: once it returns, the bus routes the signals to us.
        if (r >= 0) {
            r = sd_bus_add_match(
                m_pBus.get(), nullptr,
                "type='signal',interface='com.canonical.Unity.LauncherEntry',member='Update'", OnSignal,
                this);
        }
        m_bReady = r >= 0;
    }

    bool IsReady() const noexcept { return m_bReady; }

    // Reads what has arrived, without waiting.
    const std::vector<EntrySignal>& Signals()
    {
        while (m_bReady && sd_bus_process(m_pBus.get(), nullptr) > 0) {
        }
        return m_signals;
    }

    // The entry has been cleared since the last signal that showed it.
    bool IsCleared()
    {
        const auto& received = Signals();
        return !received.empty() && received.back().bVisible == false;
    }

private:
    static int OnSignal(sd_bus_message* pMessage, void* pUserData, sd_bus_error* /*pError*/)
    {
        EntrySignal signal;
        const char* uri = nullptr;
        if (sd_bus_message_read(pMessage, "s", &uri) < 0 ||
            sd_bus_message_enter_container(pMessage, 'a', "{sv}") < 0) {
            return 0;
        }
        signal.appUri = uri;
        while (sd_bus_message_enter_container(pMessage, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(pMessage, "s", &key);
            const std::string name = key != nullptr ? key : "";
            if (name == "progress") {
                double value = -1;
                sd_bus_message_read(pMessage, "v", "d", &value);
                signal.progress = value;
            } else if (name == "progress-visible" || name == "urgent") {
                int value = -1;
                sd_bus_message_read(pMessage, "v", "b", &value);
                (name == "urgent" ? signal.bUrgent : signal.bVisible) = value != 0;
            } else {
                sd_bus_message_skip(pMessage, "v");
            }
            sd_bus_message_exit_container(pMessage);
        }
        static_cast<CEntryListener*>(pUserData)->m_signals.push_back(signal);
        return 0;
    }

    UniqueBus m_pBus;
    bool m_bReady = false;
    std::vector<EntrySignal> m_signals;
};

class CTestDlg final : public CUpdateFirmwareDlg {
public:
    using CUpdateFirmwareDlg::CUpdateFirmwareDlg;
    QStringList m_captions;

protected:
    void ShowMessageBox(const QString& /*text*/, const QString& caption, QMessageBox::Icon /*icon*/) override
    {
        m_captions << caption;
    }
};

// A window on a bus with one Kestrel of an older release, and the session
// bus address it finds in its environment.
struct Rig {
    std::shared_ptr<CVirtualKestrel> kestrel = std::make_shared<CVirtualKestrel>();
    CVirtualHidBus bus;
    std::unique_ptr<CTestDlg> dlg;

    explicit Rig(const std::string& sessionBus)
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(sessionBus));
        kestrel->SetRelease(OLD_RELEASE);
        kestrel->SetReleaseAfterUpdate(FILE_RELEASE);
        bus.Add("/dev/hidraw0", kestrel);
        dlg = std::make_unique<CTestDlg>(bus, FAST_MONITOR);
        dlg->show();
    }

    QPushButton* Update() const { return qobject_cast<QPushButton*>(dlg->GetDlgItem(IDC_UPDATE)); }
    bool ShowsDevice() const
    {
        return qobject_cast<QLineEdit*>(dlg->GetDlgItem(IDC_DEVICE))->text() == DEVICE_NAME_TEXT &&
               Update()->isEnabled();
    }
    // Clicks Update and waits until the run's box has been closed.
    bool RunUpdate() const
    {
        if (!QTest::qWaitFor([this] { return ShowsDevice(); }, UPDATE_TIMEOUT_MS)) {
            return false;
        }
        QTest::mouseClick(Update(), Qt::LeftButton);
        return QTest::qWaitFor([this] { return !dlg->IsBusy(); }, UPDATE_TIMEOUT_MS);
    }
};

enum class Fault { None, Checksum, Pulled };

// Every session bus test needs the daemon; CI has it (scripts/install-deps.sh --test).
bool HaveBus(const test::CPrivateSessionBus& bus)
{
    if (!bus.Address().empty()) {
        return true;
    }
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace

Q_DECLARE_METATYPE(Fault)

class CLauncherEntryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void updateShowsRisingProgressThenClears_data();
    void updateShowsRisingProgressThenClears();
    void absentOrMuteBusLeavesTheUpdateAlone_data();
    void absentOrMuteBusLeavesTheUpdateAlone();
};

void CLauncherEntryTest::updateShowsRisingProgressThenClears_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("caption");
    QTest::newRow("success") << Fault::None << QStringLiteral("OK");
    QTest::newRow("checksum error") << Fault::Checksum << QStringLiteral("Error");
    QTest::newRow("pulled mid-update") << Fault::Pulled << QStringLiteral("Error");
}

void CLauncherEntryTest::updateShowsRisingProgressThenClears()
{
    QFETCH(Fault, fault);
    QFETCH(QString, caption);
    const test::CPrivateSessionBus sessionBus;
    if (!HaveBus(sessionBus)) {
        QSKIP("dbus-daemon is not installed (scripts/install-deps.sh --test)");
    }
    QVERIFY2(!sessionBus.Address().empty(), "the private session bus did not start");
    CEntryListener listener(sessionBus.Address());
    QVERIFY(listener.IsReady());

    Rig rig(sessionBus.Address());
    if (fault == Fault::Checksum) {
        rig.kestrel->CorruptChecksum(70);
    } else if (fault == Fault::Pulled) {
        // About half-way through the writes of a whole update.
        rig.kestrel->UnplugAtWrite(900);
    }
    QVERIFY(rig.RunUpdate());
    QCOMPARE(rig.dlg->m_captions, QStringList{caption});
    if (fault == Fault::None) {
        const auto difference = test::FlashDifference(rig.kestrel->State().flash, EmbeddedFirmware().image);
        QVERIFY2(!difference, difference.value_or("").c_str());
    }

    QTRY_VERIFY_WITH_TIMEOUT(listener.IsCleared(), SIGNAL_TIMEOUT_MS);
    const std::vector<EntrySignal> received = listener.Signals();
    QVERIFY(received.size() >= 3);
    for (const EntrySignal& signal : received) {
        QCOMPARE(signal.appUri, std::string(LAUNCHER_APP_URI));
        QVERIFY(signal.progress && signal.bVisible && signal.bUrgent);
    }

    // Shown from the start, rising, then cleared once.
    const EntrySignal& first = received.front();
    QVERIFY(*first.bVisible);
    QVERIFY(*first.progress < DESKTOP_PROGRESS_STEP);
    const auto shown = std::vector<EntrySignal>(received.begin(), received.end() - 1);
    double previous = 0.0;
    for (const EntrySignal& signal : shown) {
        QVERIFY(*signal.bVisible);
        QVERIFY2(*signal.progress >= previous, qPrintable(QString::number(*signal.progress)));
        previous = *signal.progress;
    }
    const EntrySignal& last = received.back();
    QVERIFY(!*last.bVisible);
    QVERIFY(!*last.bUrgent);

    // A success reaches the end; a failure stops short and is shown as
    // urgent, at the point reached, until the box has been closed.
    const EntrySignal& beforeClear = shown.back();
    if (fault == Fault::None) {
        QCOMPARE(*beforeClear.progress, 1.0);
        QVERIFY(std::none_of(shown.begin(), shown.end(), [](const EntrySignal& s) { return *s.bUrgent; }));
        // Paced: a change the dock could show, not one per block.
        QVERIFY(shown.size() <= 1 + static_cast<std::size_t>(1.0 / DESKTOP_PROGRESS_STEP) + 1);
    } else {
        QVERIFY(*beforeClear.bUrgent);
        QVERIFY(*beforeClear.progress > 0.0 && *beforeClear.progress < 1.0);
        QCOMPARE(*beforeClear.progress, *shown[shown.size() - 2].progress);
        QVERIFY(
            std::none_of(shown.begin(), shown.end() - 1, [](const EntrySignal& s) { return *s.bUrgent; }));
    }
}

void CLauncherEntryTest::absentOrMuteBusLeavesTheUpdateAlone_data()
{
    QTest::addColumn<bool>("bMute");
    QTest::newRow("no bus at the address") << false;
    QTest::newRow("a bus that answers nothing") << true;
}

void CLauncherEntryTest::absentOrMuteBusLeavesTheUpdateAlone()
{
    QFETCH(bool, bMute);
    const test::CPrivateSessionBus sessionBus;
    std::string address = "unix:path=/nonexistent/kestrel-test-bus";
    if (bMute) {
        if (!HaveBus(sessionBus)) {
            QSKIP("dbus-daemon is not installed (scripts/install-deps.sh --test)");
        }
        QVERIFY2(!sessionBus.Address().empty(), "the private session bus did not start");
        sessionBus.Freeze();
        address = sessionBus.Address();
    }
    {
        Rig rig(address);
        QVERIFY(rig.RunUpdate());
        QCOMPARE(rig.dlg->m_captions, QStringList{QStringLiteral("OK")});
        const auto difference = test::FlashDifference(rig.kestrel->State().flash, EmbeddedFirmware().image);
        QVERIFY2(!difference, difference.value_or("").c_str());
        // A second update is not held up by what the first left unsent.
        QVERIFY(rig.RunUpdate());
        QCOMPARE(rig.dlg->m_captions.size(), 2);
    }
    // The window has gone: the entry gave up on the bus within its bound
    // rather than keep the program from ending (the test's own timeout is
    // the judge of a hang).
}

QTEST_MAIN(CLauncherEntryTest)
#include "LauncherEntryTest.moc"
