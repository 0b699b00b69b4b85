// The main window at 150% and 200% (QT_SCALE_FACTOR): every text it shows
// fits the room its control gives it, and the window keeps the proportions
// it has at 100%.
//
// Qt reads the factor once, when the application starts, so each scale is
// this program run again as a child with the factor set (--measure): the
// child shows the window against a virtual Kestrel, fills it as the monitor
// does, and prints what it measured; the test here judges the lines.

#include "ChildProcess.h"
#include "WaitDeadline.h"
#include "device/virtual/VirtualHidBus.h"
#include "device/virtual/VirtualKestrel.h"
#include "frontend/WindowTexts.h"
#include "qt/Resource.h"
#include "qt/UpdateFirmwareDlg.h"

#include <QDeadlineTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QStyleOptionGroupBox>
#include <QStyleOptionProgressBar>
#include <QWindow>
#include <QtTest>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string_view>

using namespace kestrel;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view MEASURE_ARG = "--measure";
constexpr MonitorTimings FAST_MONITOR{20ms, 10ms};
constexpr std::uint16_t OLD_RELEASE = 0x0120;
constexpr std::uint16_t OTHER_PRODUCT = 0x0042;
// QLineEdit keeps this many pixels between its contents rect and its text
// on either side.
constexpr int LINE_EDIT_MARGIN = 2;

// ---- the child: measures the window at the factor it was started with

// One text and the room its control gives it, in the window's pixels.
void PrintText(const char* kind, const QString& text, QSize need, QSize room)
{
    std::printf("text\t%s\t%s\t%d\t%d\t%d\t%d\n", kind, qPrintable(text), need.width(), room.width(),
                need.height(), room.height());
}

void MeasureTexts(const QWidget& dlg)
{
    for (QWidget* child : dlg.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->isWindow() || !child->isVisible()) {
            continue;
        }
        const QFontMetrics metrics = child->fontMetrics();
        const auto need = [&](const QString& text) {
            return QSize(metrics.horizontalAdvance(text), metrics.height());
        };
        if (const auto* label = qobject_cast<QLabel*>(child)) {
            PrintText("label", label->text(), need(label->text()), label->contentsRect().size());
        } else if (const auto* button = qobject_cast<QPushButton*>(child)) {
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            const QRect room =
                button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            PrintText("button", button->text(), need(button->text()), room.size());
        } else if (const auto* edit = qobject_cast<QLineEdit*>(child)) {
            QStyleOptionFrame option;
            option.initFrom(edit);
            option.lineWidth =
                edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) : 0;
            option.state |= QStyle::State_Sunken | QStyle::State_ReadOnly;
            QRect room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
            room =
                room.marginsRemoved(edit->textMargins()).adjusted(LINE_EDIT_MARGIN, 0, -LINE_EDIT_MARGIN, 0);
            PrintText("field", edit->text(), need(edit->text()), room.size());
        } else if (const auto* group = qobject_cast<QGroupBox*>(child)) {
            QStyleOptionGroupBox option;
            option.initFrom(group);
            option.text = group->title();
            option.textAlignment = group->alignment();
            option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
            const QRect title =
                group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
            // The title may run to the box's right edge, no further.
            PrintText("group", group->title(), need(group->title()),
                      QSize(group->width() - title.left(), title.height()));
        } else if (const auto* progress = qobject_cast<QProgressBar*>(child);
                   progress && progress->isTextVisible()) {
            QStyleOptionProgressBar option;
            option.initFrom(progress);
            const QRect room =
                progress->style()->subElementRect(QStyle::SE_ProgressBarLabel, &option, progress);
            PrintText("progress", progress->text(), need(progress->text()), room.size());
        }
    }
}

// Handles the window's events until `done` holds; false when it never does.
template <typename Predicate> bool Await(Predicate done)
{
    const QDeadlineTimer deadline(test::WAIT_DEADLINE);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Prints "window <width> <height> <device pixel ratio>" and a "text" line
// for every text, first with a Kestrel found, then with an unknown device.
int Measure()
{
    auto kestrel = std::make_shared<CVirtualKestrel>();
    kestrel->SetRelease(OLD_RELEASE);
    CVirtualHidBus bus;
    bus.Add("/dev/hidraw0", kestrel);
    CUpdateFirmwareDlg dlg(bus, FAST_MONITOR);
    dlg.show();
    const auto deviceText = [&] { return qobject_cast<QLineEdit*>(dlg.GetDlgItem(IDC_DEVICE))->text(); };
    if (!Await([&] { return dlg.GetDlgItem(IDC_UPDATE)->isEnabled(); })) {
        std::fprintf(stderr, "no Kestrel shown\n");
        return 1;
    }
    std::printf("window\t%d\t%d\t%g\n", dlg.width(), dlg.height(), dlg.windowHandle()->devicePixelRatio());
    MeasureTexts(dlg);

    kestrel->Unplug();
    if (!Await([&] { return deviceText().isEmpty(); })) {
        std::fprintf(stderr, "the Kestrel stayed shown\n");
        return 1;
    }
    kestrel->SetProductCode(OTHER_PRODUCT);
    kestrel->Plug();
    if (!Await([&] { return deviceText() == QString::fromUtf8(UNKNOWN_DEVICE_TEXT); })) {
        std::fprintf(stderr, "no unknown device shown\n");
        return 1;
    }
    MeasureTexts(dlg);
    return 0;
}

// ---- the test: runs the child at each factor and judges its lines

struct TextRoom {
    QString kind;
    QString text;
    QSize need;
    QSize room;
};

struct Measurement {
    QSizeF window;  // in device pixels
    std::vector<TextRoom> texts;
};

// The window measured at `factor`; an empty window when the child failed.
Measurement MeasureAt(const QString& factor)
{
    test::CChildProcess child(
        "/usr/bin/env", {"QT_QPA_PLATFORM=offscreen", "QT_SCALE_FACTOR=" + factor.toStdString(),
                         QCoreApplication::applicationFilePath().toStdString(), std::string(MEASURE_ARG)});
    const int status = child.Finish();
    Measurement result;
    if (status != 0) {
        qWarning("measuring at %s: status %d: %s", qPrintable(factor), status, child.Err().c_str());
        return result;
    }
    for (const QString& line : QString::fromStdString(child.Out()).split('\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split('\t');
        if (fields.value(0) == QLatin1String("window") && fields.size() == 4) {
            const double ratio = fields[3].toDouble();
            result.window = QSizeF(fields[1].toInt() * ratio, fields[2].toInt() * ratio);
        } else if (fields.value(0) == QLatin1String("text") && fields.size() == 7) {
            result.texts.push_back({fields[1], fields[2], QSize(fields[3].toInt(), fields[5].toInt()),
                                    QSize(fields[4].toInt(), fields[6].toInt())});
        }
    }
    return result;
}

}  // namespace

class CHighDpiTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void textsFitAndProportionsHold_data();
    void textsFitAndProportionsHold();

private:
    Measurement m_atHundred;
};

void CHighDpiTest::initTestCase()
{
    m_atHundred = MeasureAt(QStringLiteral("1"));
    QVERIFY(!m_atHundred.window.isEmpty());
}

void CHighDpiTest::textsFitAndProportionsHold_data()
{
    QTest::addColumn<QString>("factor");
    QTest::newRow("100%") << QStringLiteral("1");
    QTest::newRow("150%") << QStringLiteral("1.5");
    QTest::newRow("200%") << QStringLiteral("2");
}

void CHighDpiTest::textsFitAndProportionsHold()
{
    QFETCH(QString, factor);
    const Measurement measured = MeasureAt(factor);
    QVERIFY(!measured.window.isEmpty());

    // What the window shows, with a Kestrel and with an unknown device.
    std::map<QString, QString> shown;
    for (const TextRoom& text : measured.texts) {
        shown[text.text] = text.kind;
        QVERIFY2(text.need.width() <= text.room.width() && text.need.height() <= text.room.height(),
                 qPrintable(QStringLiteral("%1 \"%2\" needs %3 x %4 px, has %5 x %6")
                                .arg(text.kind, text.text)
                                .arg(text.need.width())
                                .arg(text.need.height())
                                .arg(text.room.width())
                                .arg(text.room.height())));
    }
    for (const char* expected : {"Device:", "Device Version:", "File Version:", "Update",
                                 "Device Information:", "File Information:", "Update Progress", "V1.20",
                                 "V1.30", DEVICE_NAME_TEXT, UNKNOWN_DEVICE_TEXT}) {
        QVERIFY2(shown.contains(QString::fromUtf8(expected)), expected);
    }

    // The same shape as at 100%: the size at 100% times the factor, to a
    // pixel's rounding of either side.
    const double scale = factor.toDouble();
    const QSizeF expected = m_atHundred.window * scale;
    QVERIFY2(std::abs(measured.window.width() - expected.width()) <= scale &&
                 std::abs(measured.window.height() - expected.height()) <= scale,
             qPrintable(QStringLiteral("%1 x %2 px, at 100% %3 x %4")
                            .arg(measured.window.width())
                            .arg(measured.window.height())
                            .arg(m_atHundred.window.width())
                            .arg(m_atHundred.window.height())));
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc == 2 && std::string_view(argv[1]) == MEASURE_ARG) {
        return Measure();
    }
    CHighDpiTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "HighDpiTest.moc"
