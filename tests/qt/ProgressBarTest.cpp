// The window's progress bar against the style's own: it must show exactly
// what the style draws for a bar at that value, however it gets there.

#include "qt/ProgressBar.h"

#include <QImage>
#include <QProgressBar>
#include <QtTest>

using namespace kestrel;

namespace {

constexpr QSize BAR_SIZE{300, 22};
constexpr int RANGE = 137;

// The style's own bar at `value`, as a user would see it.
QImage StyleBar(int value, const QPalette& palette)
{
    QProgressBar bar;
    bar.setTextVisible(false);
    bar.setAutoFillBackground(true);
    bar.setPalette(palette);
    bar.setRange(0, RANGE);
    bar.setValue(value);
    bar.resize(BAR_SIZE);
    return bar.grab().toImage();
}

QImage Column(const QImage& image, int x)
{
    return image.copy(x, 0, 1, image.height());
}

}  // namespace

class CProgressBarTest : public QObject {
    Q_OBJECT

private slots:
    void ShowsTheStylesBarAtEveryValue_data()
    {
        QTest::addColumn<int>("value");
        for (const int value : {0, 1, 30, RANGE / 2, 100, RANGE - 1, RANGE}) {
            QTest::addRow("%d", value) << value;
        }
    }

    // Left of the value the style's full bar, right of it the style's empty
    // bar; empty and full, the very same pixels. The bar is stepped up to
    // the value, as an update does, so a picture kept from an earlier value
    // would show.
    void ShowsTheStylesBarAtEveryValue()
    {
        QFETCH(int, value);
        CProgressBar bar;
        bar.setTextVisible(false);
        bar.setRange(0, RANGE);
        bar.resize(BAR_SIZE);
        for (int step = 0; step <= value; ++step) {
            bar.setValue(step);
            (void)bar.grab();
        }
        const QImage shown = bar.grab().toImage();
        const QImage empty = StyleBar(0, bar.palette());
        const QImage full = StyleBar(RANGE, bar.palette());

        if (value == 0 || value == RANGE) {
            QCOMPARE(shown, value == 0 ? empty : full);
            return;
        }
        // Columns a few pixels clear of the fill's edge, inside the frame.
        const int edge = BAR_SIZE.width() * value / RANGE;
        int compared = 0;
        for (int x = 4; x < BAR_SIZE.width() - 4; ++x) {
            if (x < edge - 4) {
                QVERIFY2(Column(shown, x) == Column(full, x), qPrintable(QString("column %1").arg(x)));
                ++compared;
            } else if (x > edge + 4) {
                QVERIFY2(Column(shown, x) == Column(empty, x), qPrintable(QString("column %1").arg(x)));
                ++compared;
            }
        }
        QVERIFY(compared > 0);
    }

    // A new look (here the highlight) shows at once, never the old picture.
    void FollowsAChangeOfColours()
    {
        CProgressBar bar;
        bar.setTextVisible(false);
        bar.setRange(0, RANGE);
        bar.resize(BAR_SIZE);
        bar.setValue(RANGE / 2);
        const QImage before = bar.grab().toImage();

        QPalette palette = bar.palette();
        palette.setColor(QPalette::Highlight, QColor(200, 30, 30));
        bar.setPalette(palette);
        const QImage after = bar.grab().toImage();

        const int x = BAR_SIZE.width() / 4;
        QCOMPARE(Column(after, x), Column(StyleBar(RANGE, palette), x));
        QVERIFY(Column(after, x) != Column(before, x));
    }
};

QTEST_MAIN(CProgressBarTest)
#include "ProgressBarTest.moc"
