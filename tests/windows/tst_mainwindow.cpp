// SPDX-License-Identifier: GPL-3.0-or-later
// The main window as the user first meets it: controls, captions, hints, places, tab order,
// menus, the state at start, and the way the program ends.

#include "framework/activation.h"
#include "framework/placement.h"
#include "listening/listeningengine.h"
#include "windows/listenwindow.h"
#include "windowstest.h"

#include <QMenuBar>
#include <QScreen>
#include <QScrollArea>
#include <QtTest>

class TestMainWindow : public WindowsTest
{
    Q_OBJECT

public:
    // Begin::WithSettings leaves program->start() to each test. menuTree() and
    // noHandlerRunsWhileWindowsAreCreated() depend on this: after a start, Acoustic is checked and
    // the volume has been read once.
    TestMainWindow()
        : WindowsTest(Begin::WithSettings, Listen::SilentInput)
    {
    }

private slots:

    // Qt Test fills this table first, then runs controls() once for each row and names the row in
    // a failure. An empty caption also stands for the controls whose text controls() does not
    // read, such as the bevels and the bars.
    void controls_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("place");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("tooltip");
        // Places are in the client area below the menu bar; Label3 lies inside GroupBox1.
        // clang-format off
        QTest::newRow("Bevel1") << "Bevel1" << QRect(8, 8, 337, 97) << "" << "";
        QTest::newRow("Label2") << "Label2" << QRect(112, 32, 91, 16) << "Current Note:" << "";
        QTest::newRow("Bevel2") << "Bevel2" << QRect(224, 224, 121, 57) << "" << "";
        QTest::newRow("Bevel3") << "Bevel3" << QRect(8, 224, 113, 57) << "" << "";
        QTest::newRow("SpeedButton1") << "SpeedButton1" << QRect(240, 232, 89, 41) << "" << "Read Me Text";
        QTest::newRow("Label1") << "Label1" << QRect(32, 264, 73, 13) << "-   Volume  +" << "";
        QTest::newRow("GroupBox1") << "GroupBox1" << QRect(8, 112, 337, 97) << "" << "";
        // Measured from GroupBox1's corner at 8,112, so in the client area the label stands at 8 +
        // 112 = 120 and 112 + 24 = 136.
        QTest::newRow("Label3") << "Label3" << QRect(112, 24, 103, 16) << "String To Tune" << "";
        QTest::newRow("Button1") << "Button1" << QRect(136, 256, 75, 25) << "Exit" << "Exit The Program";
        // The six strings stand 56 pixels apart, from 16 for the 6th to 16 + 5 x 56 = 296 for the
        // 1st. They are drawn over GroupBox1 but measured from the client area: 184 lies between
        // the box's top at 112 and its bottom at 209.
        QTest::newRow("RadioButton6") << "RadioButton6" << QRect(16, 184, 41, 17) << "6th" << "";
        QTest::newRow("RadioButton5") << "RadioButton5" << QRect(72, 184, 41, 17) << "5th" << "";
        QTest::newRow("RadioButton4") << "RadioButton4" << QRect(128, 184, 41, 17) << "4th" << "";
        QTest::newRow("RadioButton3") << "RadioButton3" << QRect(184, 184, 41, 17) << "3rd" << "";
        QTest::newRow("RadioButton2") << "RadioButton2" << QRect(240, 184, 41, 17) << "2nd" << "";
        QTest::newRow("RadioButton1") << "RadioButton1" << QRect(296, 184, 41, 17) << "1st" << "";
        QTest::newRow("CurrentNote") << "CurrentNote" << QRect(208, 24, 25, 24) << "" << "";
        QTest::newRow("Button2") << "Button2" << QRect(136, 224, 73, 25) << "Stop" << "";
        QTest::newRow("ProgressBar1") << "ProgressBar1" << QRect(32, 64, 289, 25) << "" << "";
        QTest::newRow("TrackBar1") << "TrackBar1" << QRect(16, 232, 97, 25) << "" << "";
        // clang-format on
    }

    void controls()
    {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        // The search goes by object name and through all levels, so it finds Label3 inside
        // GroupBox1 too. A control renamed in the window must be renamed in the table.
        auto *w = Form1->findChild<QWidget *>(name);
        QVERIFY(w);
        // QTEST takes the expected value straight from the named column, which is why "place" and
        // "tooltip" are not fetched above.
        QTEST(w->geometry(), "place");
        QTEST(w->toolTip(), "tooltip");
        // Stays empty for a control that is neither button, label nor line edit, and so matches
        // the empty caption in its row.
        QString text;
        if (auto *b = qobject_cast<QAbstractButton *>(w))
            text = b->text();
        else if (auto *l = qobject_cast<QLabel *>(w))
            text = l->text();
        else if (auto *e = qobject_cast<QLineEdit *>(w))
            text = e->text();
        QCOMPARE(text, caption);
    }

    void window()
    {
        program->start();
        QCOMPARE(Form1->windowTitle(), QString("Tavrel Guitar Tuner"));
        QCOMPARE(Form1->ClientArea->size(), QSize(353, 290));
        QVERIFY(!(Form1->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(Form1->windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(!Form1->windowIcon().isNull());
        QCOMPARE(Form1->SpeedButton1->iconSize(), QSize(75, 37));
        QCOMPARE(Form1->SpeedButton1->focusPolicy(), Qt::NoFocus);
        QVERIFY(Form1->CurrentNote->isReadOnly());
        // The slider's hint is held in a property and not as a Qt tooltip; the TrackBar1 row of
        // controls_data() expects toolTip() to be empty.
        QCOMPARE(Form1->TrackBar1->property("hint").toString(), QString("Set Volume"));
        QVERIFY(Form1->ClientArea->font().bold());
        QVERIFY(!Form1->RadioButton6->isChecked());
        // The slider's settings.
        QCOMPARE(Form1->TrackBar1->maximum(), 32767);
        // The two steps are far apart: a single step moves 1000, a page step only 2. Counted from
        // 0, tick marks 3277 apart divide the range into ten parts, the last slightly shorter:
        // 32767 - 9 x 3277 = 3274.
        QCOMPARE(Form1->TrackBar1->singleStep(), 1000);
        QCOMPARE(Form1->TrackBar1->pageStep(), 2);
        QCOMPARE(Form1->TrackBar1->tickInterval(), 3277);
    }

    void tabOrder()
    {
        program->start();
        // Focus comes only after the window system has activated the window, so this waits for it
        // instead of reading it once.
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget *>(Form1->Button1), 2000);
        // Button2 is disabled at start, so Tab goes from Exit through the strings to the slider
        // and round again to Exit.
        const QList<QWidget *> expected = {Form1->RadioButton6, Form1->RadioButton5, Form1->RadioButton4,
                                           Form1->RadioButton3, Form1->RadioButton2, Form1->RadioButton1,
                                           Form1->TrackBar1,    Form1->Button1};
        QList<QWidget *> seen;
        QWidget *w = Form1->Button1;
        for (int i = 0; i < expected.size(); ++i) {
            // The focus chain holds the window's widgets whether or not Tab stops at them, so the
            // inner loop passes over those without tab focus (SpeedButton1), disabled (Button2) or
            // hidden. The chain is a ring and Button1 itself qualifies, so the loop comes to an
            // end, and the eighth stop must be Button1 again.
            w = w->nextInFocusChain();
            while (!(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled() || !w->isVisibleTo(Form1))
                w = w->nextInFocusChain();
            seen << w;
        }
        QCOMPARE(seen, expected);
    }

    void menuTree()
    {
        QStringList bar;
        for (QAction *a : Form1->MainMenu1->actions())
            bar << a->text();
        QCOMPARE(bar, (QStringList{"Options", "Help"}));
        QStringList options;
        for (QAction *a : Form1->Options->actions())
            options << (a->isSeparator() ? "-" : a->text());
        QCOMPARE(options, (QStringList{"Acoustic", "Electric", "Piano", "-", "Volume", "Preferences", "-",
                                       "Listen...", "Tuning..."}));
        QCOMPARE(Form1->Help->actions().size(), 1);
        QCOMPARE(Form1->Help->actions().first()->text(), QString("About..."));
        // Nothing is checked because the program has not been started here; startState() finds
        // Acoustic checked after the start.
        for (QAction *a : Form1->Options->actions() + Form1->Help->actions()) {
            QVERIFY(a->shortcut().isEmpty());
            QVERIFY(!a->isChecked());
            QVERIFY(!a->actionGroup());
        }
    }

    void startState()
    {
        program->start();
        QVERIFY(!Form1->Button2->isEnabled());
        QCOMPARE(Form1->Button2->text(), QString("Stop"));
        QCOMPARE(Form1->CurrentNote->text(), QString());
        QCOMPARE(Form1->ProgressBar1->position(), 0);
        QCOMPARE(Form1->TrackBar1->position(), 0);
        QCOMPARE(PlayFlag, 0);
        QCOMPARE(ToneKey, QByteArray());
        QCOMPARE(ToneFamily, QByteArray("A")); // loaded at the first activation
        QVERIFY(Form1->Acoustic->isChecked());
        QVERIFY(!Form2->isVisible());
        QVERIFY(!Form3->isVisible());
        QVERIFY(sound.requests.isEmpty());
        // Exactly one read, made by the start: noHandlerRunsWhileWindowsAreCreated() finds none
        // before it.
        QCOMPARE(volume.reads, 1);
    }

    // Each command opens its window; a window destroyed meanwhile is forgotten, and the command
    // builds and shows it anew.
    void commandsOpenTheirWindows_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("About...") << "About1";
        QTest::newRow("logo button") << "SpeedButton1";
        QTest::newRow("Preferences") << "Preferences";
        QTest::newRow("Listen...") << "Listen1";
    }
    void commandsOpenTheirWindows()
    {
        QFETCH(QString, command);
        program->start();
        // The logo is a button and the other commands are menu actions, so a search for a QAction
        // would not find it.
        const auto run = [&] {
            if (command == "SpeedButton1")
                Form1->SpeedButton1->click();
            else
                Form1->findChild<QAction *>(command)->trigger();
        };
        // The return type is written out because the branches return pointers to different window
        // classes, which a lambda could not deduce as one type. existing() is used to ask whether
        // a window is there; it must give null both before the first command and after the
        // deletion.
        const auto opened = [&]() -> QWidget * {
            if (command == "Preferences")
                return Form3.existing();
            if (command == "Listen1")
                return FormListen;
            return Form2.existing();
        };
        QVERIFY(!opened());
        run();
        QWidget *first = opened();
        QVERIFY(first);
        QVERIFY(first->isVisible());
        // Deleted behind the program's back. The pointer the program keeps must turn null by
        // itself, or the second run() would work on a destroyed window.
        delete first;
        QVERIFY(!opened());
        run();
        QVERIFY(opened());
        QVERIFY(opened()->isVisible());
    }

    void noHandlerRunsWhileWindowsAreCreated()
    {
        // The fixture created the windows; nothing has been shown.
        QCOMPARE(volume.reads, 0);
        QCOMPARE(ToneFamily, QByteArray());
        QVERIFY(sound.requests.isEmpty());
    }

    void centredPlace_data()
    {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QPoint>("topLeft");
        // Half of the space left over, rounded down: (1024 - 357) / 2 = 333 and (768 - 335) / 2 =
        // 216.
        QTest::newRow("fits: centred") << QRect(0, 0, 1024, 768) << QSize(357, 335) << QPoint(333, 216);
        QTest::newRow("320x240: top-left on the screen")
            << QRect(0, 0, 320, 240) << QSize(357, 335) << QPoint(0, 0);
        // Each direction is decided by itself. The width fits, (640 - 357) / 2 = 141; the height
        // does not, 335 against 300, so the top stays at the area's own top, 30, below the panel.
        QTest::newRow("panel above, too low") << QRect(0, 30, 640, 300) << QSize(357, 335) << QPoint(141, 30);
        // Places count from the area's corner and not from 0: too wide for 320, the frame starts
        // at 1920, while its height still centres at (1024 - 335) / 2 = 344.
        QTest::newRow("second screen, too narrow")
            << QRect(1920, 0, 320, 1024) << QSize(357, 335) << QPoint(1920, 344);
    }

    // Centred in the available area; a window larger than it keeps its top-left corner (title
    // bar and menus) on it.
    void centredPlace()
    {
        QFETCH(QRect, area);
        QFETCH(QSize, frame);
        QTEST(tavrel::centredTopLeft(area, frame), "topLeft");
    }

    void besidePlace_data()
    {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QRect>("other");
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QPoint>("topLeft");
        // Used by the first two rows. The frame ends at 333 + 357 = 690, and the expected 698
        // leaves a gap of 8 beside it.
        const QRect main(333, 216, 357, 335);
        const QSize listen(420, 420);
        // clang-format off
        QTest::newRow("room on the right") << QRect(0, 0, 1920, 1080) << main << listen << QPoint(698, 216);
        // At the main window's top, 216, the frame would end at 636 on an area 600 high, so it
        // moves up to 600 - 420 = 180.
        QTest::newRow("right, top kept on the area")
            << QRect(0, 0, 1920, 600) << main << listen << QPoint(698, 180);
        // On the right it would end at 800 + 357 + 8 + 420 = 1585, beyond 1280; on the left it
        // starts at 800 - 8 - 420 = 372.
        QTest::newRow("no room right: left")
            << QRect(0, 0, 1280, 800) << QRect(800, 100, 357, 335) << listen << QPoint(372, 100);
        // Neither side has 420 pixels free, so the frame keeps the other window's left edge and
        // goes below it: 10 + 335 + 8 = 353. In the next row it goes above: 560 - 8 - 420 = 132.
        QTest::newRow("no room beside: below")
            << QRect(0, 0, 800, 1000) << QRect(200, 10, 357, 335) << listen << QPoint(200, 353);
        QTest::newRow("no room beside or below: above")
            << QRect(0, 0, 800, 1000) << QRect(200, 560, 357, 335) << listen << QPoint(200, 132);
        // No side has room, so covering the other window is accepted: the left edge is pulled back
        // to 800 - 420 = 380 and the top stays at 130.
        QTest::newRow("no room anywhere: inside the area")
            << QRect(0, 0, 800, 600) << QRect(220, 130, 357, 335) << listen << QPoint(380, 130);
        QTest::newRow("320x240: top-left on the area")
            << QRect(0, 0, 320, 240) << QRect(0, 0, 357, 335) << listen << QPoint(0, 0);
        QTest::newRow("panel on the left, second screen")
            << QRect(1960, 0, 1880, 1080) << QRect(1960, 0, 357, 335) << listen << QPoint(2325, 0);
        // clang-format on
    }

    // Beside the other window without covering it, where the area has room; always on the area.
    void besidePlace()
    {
        QFETCH(QRect, area);
        QFETCH(QRect, other);
        QFETCH(QSize, frame);
        QFETCH(QPoint, topLeft);
        const QPoint placed = tavrel::besideTopLeft(area, other, frame);
        QCOMPARE(placed, topLeft);
        QVERIFY(area.contains(placed));
    }

    void placement_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("lowest"); // the control at the bottom of the window
        QTest::newRow("main window") << "main"
                                     << "Button1";
        QTest::newRow("read-me window") << "readme"
                                        << "CloseHelp";
        QTest::newRow("default-tone dialog") << "dialog"
                                             << "CancelDefault";
        QTest::newRow("Listen window") << "listen"
                                       << "CloseButton";
    }

    // Each window at its first showing, on whatever screen the test runs (windows_smallscreen
    // runs it on a 320 x 240 screen): centred where it fits (the Listen window beside the main
    // window), its top-left corner on the screen, and its lowest control within reach: on the
    // screen, or scrolled to.
    void placement()
    {
        QFETCH(QString, window);
        QFETCH(QString, lowest);
        program->start();
        QWidget *w = window == "main"     ? static_cast<QWidget *>(Form1)
                     : window == "readme" ? static_cast<QWidget *>(Form2)
                                          : static_cast<QWidget *>(Form3);
        if (window == "listen") {
            showListenWindow();
            w = FormListen;
        } else if (w != Form1) {
            tavrel::ActivationRule::instance().show(w);
        }
        // The window manager's frame is reliably known only once the window is on the screen, and
        // the checks below measure with that frame.
        QVERIFY(QTest::qWaitForWindowExposed(w));
        const QRect area = w->screen()->availableGeometry();
        const QRect frame = w->frameGeometry();

        // The lowest control can be clicked: its centre on the screen, once scrolled to where
        // the window scrolls (a control wider than the screen cannot be whole on it).
        auto *control = w->findChild<QWidget *>(lowest);
        QVERIFY(control);
        // Climbs from the control to the window and scrolls every scroll area on the way. A window
        // that does not scroll passes through unchanged.
        for (QWidget *p = control->parentWidget(); p && p != w; p = p->parentWidget())
            if (auto *scroll = qobject_cast<QScrollArea *>(p))
                scroll->ensureWidgetVisible(control, 0, 0);
        QCoreApplication::processEvents();
        const QRect reached(control->mapToGlobal(QPoint(0, 0)), control->size());
        // The centre must lie on the screen and also inside the window, since a control can be on
        // the screen's area and still be cut off by the window's edge. Both rectangles are in
        // screen coordinates, as is the mapped control.
        QVERIFY2(area.contains(reached.center()) && w->geometry().contains(reached.center()),
                 qPrintable(QStringLiteral("%1 at %2,%3 %4x%5")
                                .arg(lowest)
                                .arg(reached.x())
                                .arg(reached.y())
                                .arg(reached.width())
                                .arg(reached.height())));

        if (window == "listen") {
            QVERIFY(area.contains(frame.topLeft()));
            const QRect main = Form1->frameGeometry();
            const int gap = tavrel::BesideGap;
            // QRect's right() and bottom() are one less than the true edge; as both sides of each
            // subtraction are, the difference is the true free space. Room on one side is enough.
            const bool room = area.right() - main.right() - gap >= frame.width()
                              || main.left() - area.left() - gap >= frame.width()
                              || area.bottom() - main.bottom() - gap >= frame.height()
                              || main.top() - area.top() - gap >= frame.height();
            // Without room on any side the two windows may overlap, and the top-left corner
            // checked above is all that is required.
            if (room)
                QVERIFY(!frame.intersects(main));
            return;
        }
        QVERIFY2(area.contains(frame.topLeft()), qPrintable(QStringLiteral("frame at %1,%2 on %3x%4")
                                                                .arg(frame.x())
                                                                .arg(frame.y())
                                                                .arg(area.width())
                                                                .arg(area.height())));
        // Centres are whole numbers rounded from the edges, so they may differ by one pixel even
        // when the frame is centred. A frame larger than the area must start at the area's edge.
        if (frame.width() <= area.width())
            QVERIFY(qAbs(frame.center().x() - area.center().x()) <= 1);
        else
            QCOMPARE(frame.left(), area.left());
        if (frame.height() <= area.height())
            QVERIFY(qAbs(frame.center().y() - area.center().y()) <= 1);
        else
            QCOMPARE(frame.top(), area.top());
    }

    void enterOnExitEndsTheProgram_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Enter on Exit") << "enter";
        QTest::newRow("Space on Exit") << "space";
        QTest::newRow("close box while a tone loops") << "closebox";
        QTest::newRow("Exit with the read-me window open") << "readme";
    }

    void enterOnExitEndsTheProgram()
    {
        QFETCH(QString, how);
        program->start();
        // The click asks for a tone; clearing the record afterwards lets the last check see only
        // what the ending itself asks for.
        if (how == "closebox") {
            Form1->RadioButton5->click();
            sound.requests.clear();
        }
        if (how == "readme") {
            Form1->About1->trigger();
            Form1->activateWindow();
        }
        // Queued, so that it runs inside exec() below. Quitting before the event loop runs would
        // have no effect, and exec() would then wait on.
        QTimer::singleShot(0, [how] {
            if (how == "enter")
                QTest::keyClick(Form1->Button1, Qt::Key_Return);
            else if (how == "space")
                QTest::keyClick(Form1->Button1, Qt::Key_Space);
            else if (how == "closebox")
                Form1->close();
            else
                Form1->Button1->click();
        });
        // Ends the loop after five seconds if the program does not quit by itself, so that a
        // failure is reported instead of hanging the run. The flag tells this apart from an exit
        // of the program's own.
        QTimer safety;
        safety.setSingleShot(true);
        bool timedOut = false;
        connect(&safety, &QTimer::timeout, [&] {
            timedOut = true;
            QCoreApplication::exit(1);
        });
        safety.start(5000);
        const int result = QCoreApplication::exec();
        QVERIFY(!timedOut);
        QCOMPARE(result, 0);
        QVERIFY(!Form1->isVisible());
        QVERIFY(sound.requests.isEmpty()); // nothing is stopped or written at the end
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
