// SPDX-License-Identifier: GPL-3.0-or-later
// The slider's change semantics: every user report sends changed(), also without a change, a
// drag sends it once more at its end, and an assignment sends it only when the value differs.

#include "framework/trackbar.h"

#include <QSignalSpy>
#include <QStyleOptionSlider>
#include <QTest>

using tavrel::TrackBar;

class TestTrackBar : public QObject
{
    Q_OBJECT

private:
    // Set up like the main window's volume slider.
    static void configure(TrackBar &bar)
    {
        bar.setRange(0, 32767);
        bar.setSingleStep(1000);
        bar.setPageStep(2);
        bar.setFocusPolicy(Qt::StrongFocus);
        bar.resize(200, 25);
    }
    static QRect handleRect(TrackBar &bar)
    {
        QStyleOptionSlider opt;
        opt.initFrom(&bar);
        opt.orientation = bar.orientation();
        opt.minimum = bar.minimum();
        opt.maximum = bar.maximum();
        opt.sliderPosition = bar.sliderPosition();
        opt.sliderValue = bar.value();
        opt.singleStep = bar.singleStep();
        opt.pageStep = bar.pageStep();
        opt.tickPosition = bar.tickPosition();
        opt.subControls = QStyle::SC_All;
        return bar.style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, &bar);
    }

private slots:
    void userAction_data();
    void userAction();
    void dragReportsEachStepAndTheEnd();
    void assignment();
    void selectionBandIsDrawn();
};

void TestTrackBar::userAction_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("expected");

    QTest::newRow("right arrow") << 100 << "right" << 1100;
    QTest::newRow("left arrow") << 5000 << "left" << 4000;
    QTest::newRow("right arrow near the end stops at the end") << 32000 << "right" << 32767;
    QTest::newRow("left arrow near the start stops at 0") << 400 << "left" << 0;
    QTest::newRow("right arrow at the end: no change") << 32767 << "right" << 32767;
    QTest::newRow("left arrow at the start: no change") << 0 << "left" << 0;
    QTest::newRow("page up") << 100 << "pageup" << 102;
    QTest::newRow("page down") << 100 << "pagedown" << 98;
    QTest::newRow("page up at the end: no change") << 32767 << "pageup" << 32767;
    QTest::newRow("home") << 100 << "home" << 0;
    QTest::newRow("home at the start: no change") << 0 << "home" << 0;
    QTest::newRow("end") << 100 << "end" << 32767;
    QTest::newRow("click right of the handle") << 10000 << "clickright" << 10002;
    QTest::newRow("click left of the handle") << 10000 << "clickleft" << 9998;
}

void TestTrackBar::userAction()
{
    QFETCH(int, start);
    QFETCH(QString, action);
    QFETCH(int, expected);

    TrackBar bar;
    configure(bar);
    bar.setPosition(start);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    QSignalSpy changed(&bar, &TrackBar::changed);

    if (action == "right")
        QTest::keyClick(&bar, Qt::Key_Right);
    else if (action == "left")
        QTest::keyClick(&bar, Qt::Key_Left);
    else if (action == "pageup")
        QTest::keyClick(&bar, Qt::Key_PageUp);
    else if (action == "pagedown")
        QTest::keyClick(&bar, Qt::Key_PageDown);
    else if (action == "home")
        QTest::keyClick(&bar, Qt::Key_Home);
    else if (action == "end")
        QTest::keyClick(&bar, Qt::Key_End);
    else if (action == "clickright" || action == "clickleft") {
        const QRect handle = handleRect(bar);
        const QPoint at = action == "clickright" ? QPoint(bar.width() - 3, handle.center().y())
                                                 : QPoint(2, handle.center().y());
        QVERIFY(!handle.contains(at));
        QTest::mouseClick(&bar, Qt::LeftButton, {}, at);
    }

    QCOMPARE(bar.position(), expected);
    QCOMPARE(changed.count(), 1); // one report, whether or not the value moved
}

void TestTrackBar::dragReportsEachStepAndTheEnd()
{
    TrackBar bar;
    configure(bar);
    bar.setPosition(16000);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));

    QList<int> seen;
    connect(&bar, &TrackBar::changed, &bar, [&] { seen << bar.position(); });

    const QPoint grab = handleRect(bar).center();
    QTest::mousePress(&bar, Qt::LeftButton, {}, grab);
    QVERIFY(bar.isSliderDown());
    QVERIFY(seen.isEmpty()); // pressing moves nothing
    QTest::mouseMove(&bar, grab + QPoint(10, 0));
    const int afterFirst = bar.position();
    QTest::mouseMove(&bar, grab + QPoint(30, 0));
    const int afterSecond = bar.position();
    QTest::mouseRelease(&bar, Qt::LeftButton, {}, grab + QPoint(30, 0));

    QVERIFY(afterFirst > 16000);
    QVERIFY(afterSecond > afterFirst);
    // Each step, then the end of the drag at the final place.
    QCOMPARE(seen, (QList<int>{afterFirst, afterSecond, afterSecond}));
}

void TestTrackBar::assignment()
{
    TrackBar bar;
    configure(bar);
    int reports = 0;
    int seenAt = -1;
    connect(&bar, &TrackBar::changed, &bar, [&] {
        ++reports;
        seenAt = bar.position();
    });

    bar.setPosition(20000);
    QCOMPARE(reports, 1); // at once, inside the assignment, with the new value in place
    QCOMPARE(seenAt, 20000);
    bar.setPosition(20000);
    QCOMPARE(reports, 1); // the same value: nothing
    bar.setPosition(40000);
    QCOMPARE(bar.position(), 32767);
    QCOMPARE(reports, 2);
    bar.setSelEnd(12345);
    bar.setSelStart(10);
    QCOMPARE(reports, 2); // the selection is no change of position
    QCOMPARE(bar.selEnd(), 12345);
}

void TestTrackBar::selectionBandIsDrawn()
{
    TrackBar bar;
    configure(bar);
    bar.setPosition(0);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    const QImage none = bar.grab().toImage();

    bar.setSelEnd(32767);
    const QImage full = bar.grab().toImage();
    QVERIFY(full != none);

    // The band runs from the start to SelEnd: with SelEnd at the middle, the right quarter
    // looks as without a band and the left-middle part differs.
    bar.setSelEnd(16383);
    const QImage half = bar.grab().toImage();
    const QRect rightQuarter(bar.width() * 3 / 4, 0, bar.width() / 4, bar.height());
    const QRect leftMiddle(bar.width() / 4, 0, bar.width() / 5, bar.height());
    QCOMPARE(half.copy(rightQuarter), none.copy(rightQuarter));
    QVERIFY(half.copy(leftMiddle) != none.copy(leftMiddle));
}

QTEST_MAIN(TestTrackBar)
#include "tst_trackbar.moc"
