// SPDX-License-Identifier: GPL-3.0-or-later
// Stop/Repeat and the progress display: the playback states, every event in every state, the
// progress cycle, and the real timer.

#include "windowstest.h"

#include <QElapsedTimer>
#include <QtTest>

// Plays through the Stop/Repeat button, the strings and the tone families, and compares the
// button, PlayFlag, the timer, the progress bar and the recorded sound requests after each step.
// Each test first calls enter() to reach a state by clicks, except startState(), which reads the
// program as started. Ticks are mostly made by calling ProgressTimer() directly, so their number
// is exact; only the last two tests wait for the timer itself. PlayFlag is 0 before the first
// tone, 1 while one plays and -1 after Stop.
class TestPlayback : public WindowsTest
{
    Q_OBJECT

    // Brings the program into a state by the user's own steps: "notstarted", "playing", "stopped".
    void enter(const QString &state)
    {
        if (state == "notstarted")
            return;
        Form1->RadioButton5->click();
        if (state == "stopped")
            Form1->Button2->click();
        // Forgets the requests made on the way into the state, so that a test's list holds only
        // what its own events cause.
        sound.requests.clear();
    }

public:
    TestPlayback()
        : WindowsTest(Begin::Started)
    {
    }

private slots:

    void startState()
    {
        QCOMPARE(Form1->Button2->text(), QString("Stop"));
        QVERIFY(!Form1->Button2->isEnabled());
        QCOMPARE(PlayFlag, 0);
        QVERIFY(!Form1->Timer1->enabled());
        QCOMPARE(Form1->ProgressBar1->max(), 100);
        QCOMPARE(Form1->ProgressBar1->position(), 0);
        QVERIFY(sound.requests.isEmpty());
    }

    void transitions_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("playFlag");
        QTest::addColumn<bool>("timer");
        QTest::addColumn<int>("barMax");
        QTest::addColumn<int>("barPosition");
        QTest::addColumn<QByteArrayList>("requests");

        using L = QByteArrayList;
        // From Not started.
        // clang-format off
        QTest::newRow("notstarted string") << "notstarted" << "string2" << "Stop" << true << 1 << true << 3700 << 100 << L{"play:2ndA"};
        // Without a chosen string, a new family starts nothing: no request, and the button stays
        // disabled.
        QTest::newRow("notstarted family") << "notstarted" << "electric" << "Stop" << false << 0 << false << 100 << 0 << L{};
        // From Playing (5th string, Acoustic).
        QTest::newRow("playing string") << "playing" << "string2" << "Stop" << true << 1 << true << 3700 << 100 << L{"play:2ndA"};
        // A second click on the sounding string asks for no new tone, whereas choosing the current
        // family again, two rows down, plays it anew.
        QTest::newRow("playing same string") << "playing" << "string5" << "Stop" << true << 1 << true << 3700 << 100 << L{};
        QTest::newRow("playing family") << "playing" << "electric" << "Stop" << true << 1 << true << 3700 << 100 << L{"play:5thE"};
        QTest::newRow("playing same family") << "playing" << "acoustic" << "Stop" << true << 1 << true << 3700 << 100 << L{"play:5thA"};
        // Stop sets max() to 0 together with the position; the next start brings back 3700.
        QTest::newRow("playing stop") << "playing" << "button2" << "Repeat" << true << -1 << false << 0 << 0 << L{"stop"};
        QTest::newRow("playing tick") << "playing" << "tick" << "Stop" << true << 1 << true << 3700 << 200 << L{};
        // From Stopped.
        QTest::newRow("stopped string") << "stopped" << "string2" << "Stop" << true << 1 << true << 3700 << 100 << L{"play:2ndA"};
        // A family chosen while stopped sends another stop and stays stopped. The new family is
        // heard at the next Repeat, as repeatPlaysNewFamilyChosenWhileStopped() shows.
        QTest::newRow("stopped family") << "stopped" << "electric" << "Repeat" << true << -1 << false << 0 << 0 << L{"stop"};
        QTest::newRow("stopped repeat") << "stopped" << "button2" << "Stop" << true << 1 << true << 3700 << 100 << L{"play:5thA"};
        // clang-format on
    }

    void transitions()
    {
        QFETCH(QString, state);
        QFETCH(QString, event);
        enter(state);

        if (event == "string2")
            Form1->RadioButton2->click();
        else if (event == "string5")
            Form1->RadioButton5->click();
        else if (event == "electric")
            Form1->Electric->trigger();
        else if (event == "acoustic")
            Form1->Acoustic->trigger();
        else if (event == "button2")
            Form1->Button2->click();
        else if (event == "tick")
            Form1->ProgressTimer(Form1->Timer1);

        QTEST(Form1->Button2->text(), "caption");
        QTEST(Form1->Button2->isEnabled(), "enabled");
        // The cast gives the comparison the type of the int column, which QTEST requires to match.
        QTEST(int(PlayFlag), "playFlag");
        QTEST(Form1->Timer1->enabled(), "timer");
        QTEST(Form1->ProgressBar1->max(), "barMax");
        QTEST(Form1->ProgressBar1->position(), "barPosition");
        QTEST(sound.requests, "requests");
    }

    void repeatPlaysNewFamilyChosenWhileStopped()
    {
        enter("stopped");
        Form1->Piano->trigger();
        Form1->Button2->click();
        QCOMPARE(sound.requests, (QByteArrayList{"stop", "play:5thP"}));
        QCOMPARE(Form1->Button2->text(), QString("Stop"));
    }

    void stopAndRepeatKeepButtonEnabled()
    {
        enter("playing");
        // An odd number of presses ends stopped: presses 1, 3 and 5 stop, 2 and 4 repeat, which
        // gives the three stops and two plays expected below.
        for (int i = 0; i < 5; ++i) {
            Form1->Button2->click();
            QVERIFY(Form1->Button2->isEnabled());
        }
        QCOMPARE(Form1->Button2->text(), QString("Repeat"));
        QCOMPARE(PlayFlag, -1);
        QCOMPARE(sound.requests, (QByteArrayList{"stop", "play:5thA", "stop", "play:5thA", "stop"}));
    }

    void progressCycle()
    {
        enter("playing");
        // Started afresh: the tick inside the start shows 100.
        Form1->RadioButton1->click();
        QCOMPARE(Form1->ProgressBar1->position(), 100);
        QList<int> shown;
        // Tick n shows 100 + 100 x n, so tick 35 shows 3600. Tick 36 would reach the maximum of
        // 3700 and shows 0 instead, which makes a cycle of 37 ticks. The real timer adds none,
        // since the loop never returns to the event loop.
        for (int n = 1; n <= 38; ++n) {
            Form1->ProgressTimer(Form1->Timer1);
            shown << Form1->ProgressBar1->position();
        }
        for (int n = 1; n <= 35; ++n)
            QCOMPARE(shown[n - 1], 100 + 100 * n);
        QCOMPARE(shown[35], 0);   // tick 36 reaches the end and shows the empty bar
        QCOMPARE(shown[36], 100); // tick 37 starts the next cycle
        QCOMPARE(shown[37], 200);
        QVERIFY(!shown.contains(3700));
    }

    void emptyBarIsNotBusy()
    {
        enter("stopped");
        // Qt shows a range of 0..0 as a busy animation; the stopped bar must stand empty.
        QVERIFY(Form1->ProgressBar1->maximum() > Form1->ProgressBar1->minimum());
        // value(), minimum() and maximum() are what Qt draws from. They differ from the program's
        // own max(), which is 0 after Stop.
        QCOMPARE(Form1->ProgressBar1->value(), Form1->ProgressBar1->minimum());
    }

    void realTimerTicks()
    {
        enter("playing");
        QCOMPARE(Form1->Timer1->interval(), 100);
        // The start itself shows 100, so 300 proves that the timer has ticked at least twice.
        QTRY_VERIFY_WITH_TIMEOUT(Form1->ProgressBar1->position() >= 300, 5000);
        Form1->Button2->click();
        QCOMPARE(Form1->ProgressBar1->position(), 0);
        // Two and a half intervals, long enough for a timer still running to move the bar.
        QTest::qWait(250);
        QCOMPARE(Form1->ProgressBar1->position(), 0); // no tick follows a stop
    }

    void stringClickRestartsTheInterval()
    {
        enter("playing");
        // Restarting an already running timer counts its interval from the restart.
        QElapsedTimer clock;
        // Half an interval passes before the click. Had the click not restarted the timer, the
        // next tick would come about 50 ms after it and not 100.
        QTest::qWait(50);
        clock.start();
        Form1->RadioButton3->click();
        QCOMPARE(Form1->ProgressBar1->position(), 100);
        QTRY_VERIFY_WITH_TIMEOUT(Form1->ProgressBar1->position() == 200, 5000);
        // 95 and not 100, because Qt's coarse timers may fire up to 5 % early.
        QVERIFY2(clock.elapsed() >= 95, qPrintable(QString("next tick after %1 ms").arg(clock.elapsed())));
    }
};

QTEST_MAIN(TestPlayback)
#include "tst_playback.moc"
