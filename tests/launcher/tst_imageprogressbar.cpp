#include "launcher/ImageProgressBar.h"

#include <QImage>
#include <QtTest>

// Reads the filled width back from rendered pixels: the fill picture lights every column of the
// track's middle row, so the columns that differ from an empty bar are exactly the filled ones.
class ImageProgressBarTest : public QObject
{
    Q_OBJECT

private:
    static QImage render(ImageProgressBar &bar) { return bar.grab().toImage().convertToFormat(QImage::Format_ARGB32); }

    // Columns of row y that differ from the empty bar, as [first, last] or {-1, -1}.
    static QPair<int, int> changedColumns(const QImage &shown, const QImage &empty, int y)
    {
        int first = -1, last = -1;
        for (int x = 0; x < shown.width(); ++x) {
            if (shown.pixel(x, y) != empty.pixel(x, y)) {
                if (first < 0)
                    first = x;
                last = x;
            }
        }
        return { first, last };
    }

private slots:
    void revealsFillFromTheLeftInProportion_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("filled");
        QTest::newRow("below range") << -5 << 0;
        QTest::newRow("zero") << 0 << 0;
        QTest::newRow("one") << 1 << 5;
        QTest::newRow("half") << 50 << 255;
        QTest::newRow("ninety-nine") << 99 << 504;
        QTest::newRow("full") << 100 << 510;
        QTest::newRow("above range") << 150 << 510;
    }

    void revealsFillFromTheLeftInProportion()
    {
        QFETCH(int, value);
        QFETCH(int, filled);
        ImageProgressBar bar;
        bar.resize(514, 50);
        const QImage empty = render(bar);
        bar.setValue(value);
        const QImage shown = render(bar);
        const int middle = 28;
        const auto columns = changedColumns(shown, empty, middle);
        if (filled == 0) {
            QCOMPARE(columns.first, -1);
            QVERIFY(shown == empty);
            return;
        }
        QCOMPARE(columns.first, 2);
        QCOMPARE(columns.second - columns.first + 1, filled);
        // The margins on both sides show the empty track alone.
        for (int y = 0; y < shown.height(); ++y) {
            QCOMPARE(shown.pixel(0, y), empty.pixel(0, y));
            QCOMPARE(shown.pixel(513, y), empty.pixel(513, y));
        }
    }

    void keepsTheFillScaleAtEveryValue()
    {
        // Revealed, not squeezed: the first columns look the same at 30 and at 90.
        ImageProgressBar bar;
        bar.resize(514, 50);
        bar.setValue(30);
        const QImage low = render(bar);
        bar.setValue(90);
        const QImage high = render(bar);
        for (int y = 0; y < 50; ++y)
            for (int x = 2; x < 2 + 30 * 510 / 100; ++x)
                QCOMPARE(low.pixel(x, y), high.pixel(x, y));
    }

    void drawsNothingWhenTheFillTruncatesToZero()
    {
        ImageProgressBar bar;
        bar.resize(100, 50); // inner width 96: 1 % is 0 pixels
        const QImage empty = render(bar);
        bar.setValue(1);
        QVERIFY(render(bar) == empty);
    }

    void paintsBothPicturesOverTheWholeWidget()
    {
        ImageProgressBar bar;
        bar.resize(514, 50);
        const QImage empty = render(bar);
        // The track picture is there (not an empty pixmap) and its top is left clear for the counters.
        QVERIFY(qAlpha(empty.pixel(257, 28)) > 0);
        QCOMPARE(qAlpha(empty.pixel(257, 2)), 0);
        QVERIFY(bar.testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(bar.testAttribute(Qt::WA_NoSystemBackground));
        QCOMPARE(bar.styleSheet(), QStringLiteral("background: transparent;"));
    }
};

QTEST_MAIN(ImageProgressBarTest)
#include "tst_imageprogressbar.moc"
