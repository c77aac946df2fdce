// SPDX-License-Identifier: GPL-3.0-or-later
// When the main window's start-up activation runs: at the first show, and whenever the focus
// comes back to it from the read-me window or the dialog; never when coming back from a message
// box, a menu, another application or a minimised state.

#include "framework/activation.h"
#include "framework/dispatch.h"
#include "windowstest.h"

#include <QAccessible>
#include <QMenu>
#include <QMessageBox>
#include <QWindow>
#include <QtTest>

// Counts a widget's hide and show events.
class EventCounter : public QObject
{
public:
    EventCounter(QWidget *w, int &hides, int &shows)
        : QObject(w)
        , m_hides(hides)
        , m_shows(shows)
    {
        w->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Hide)
            ++m_hides;
        else if (e->type() == QEvent::Show)
            ++m_shows;
        return false;
    }

private:
    int &m_hides;
    int &m_shows;
};

class TestActivation : public WindowsTest
{
    Q_OBJECT

    // BeginProgram reads the volume once per run.
    int runs() const { return volume.reads; }

public:
    TestActivation()
        : WindowsTest(Begin::Started)
    {
    }

private slots:

    void firstShowRunsOnceBeforeInput()
    {
        // The first run happened inside the show, before any event was processed.
        QCOMPARE(runs(), 1);
        QCOMPARE(ToneFamily, QByteArray("A"));
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget *>(Form1->Button1), 2000);
        QCOMPARE(runs(), 1);
        QCOMPARE(tavrel::ActivationRule::instance().lastFocused(), Form1);
    }

    void readMeWindowRoundTrip_data()
    {
        QTest::addColumn<QString>("open");
        QTest::addColumn<QString>("close");
        // clang-format off
        QTest::newRow("speed button, Close") << "speed" << "button";
        QTest::newRow("About, close box") << "about" << "closebox";
        QTest::newRow("About, Space on Close") << "about" << "space";
        // clang-format on
    }

    void readMeWindowRoundTrip()
    {
        QFETCH(QString, open);
        QFETCH(QString, close);
        if (open == "speed")
            Form1->SpeedButton1->click();
        else
            Form1->About1->trigger();
        QVERIFY(Form2->isVisible());
        QCOMPARE(tavrel::ActivationRule::instance().lastFocused(), Form2);
        QCOMPARE(runs(), 1);

        if (close == "button")
            Form2->CloseHelp->click();
        else if (close == "closebox")
            Form2->close();
        else
            QTest::keyClick(Form2->CloseHelp, Qt::Key_Space);
        QVERIFY(!Form2->isVisible());
        // The main window got the activation back inside the closing, and its handler ran.
        QCOMPARE(runs(), 2);
        QCOMPARE(tavrel::ActivationRule::instance().lastFocused(), Form1);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), static_cast<QWidget *>(Form1), 2000);
        QCOMPARE(runs(), 2);
    }

    void clickIntoMainFromReadMe()
    {
        Form1->About1->trigger();
        clickInto(Form2);
        QCOMPARE(runs(), 1);
        clickInto(Form1);
        QCOMPARE(runs(), 2);
        // Focus moves inside the main window run nothing.
        Form1->RadioButton3->setFocus();
        Form1->Button1->setFocus();
        QCOMPARE(runs(), 2);
    }

    void handlerRunsBeforeTheControlSeesTheFocus()
    {
        Form1->About1->trigger();
        clickInto(Form2);
        int runsSeenByControl = -1;
        struct Probe : QObject
        {
            int *seen;
            const CountingVolume *v;
            Probe(int *s, const CountingVolume *vol)
                : seen(s)
                , v(vol)
            {
            }
            bool eventFilter(QObject *, QEvent *e) override
            {
                if (e->type() == QEvent::FocusIn)
                    *seen = v->reads;
                return false;
            }
        } probe(&runsSeenByControl, &volume);
        Form1->Button1->installEventFilter(&probe);
        Form2->close();
        QTRY_VERIFY_WITH_TIMEOUT(runsSeenByControl != -1, 2000);
        QCOMPARE(runsSeenByControl, 2);
        Form1->Button1->removeEventFilter(&probe);
    }

    void closingTheTopWindowActivatesTheNextProgramWindow()
    {
        // Read-me window, then the dialog on top of it; closing the dialog activates the read-me
        // window, not the main window; closing that one then activates the main window.
        Form1->About1->trigger();
        tavrel::ActivationRule::instance().show(Form3);
        Form3->CancelDefault->click();
        QCOMPARE(tavrel::ActivationRule::instance().lastFocused(), Form2);
        QCOMPARE(runs(), 1);
        Form2->CloseHelp->click();
        QCOMPARE(tavrel::ActivationRule::instance().lastFocused(), Form1);
        QCOMPARE(runs(), 2);
    }

    void messageBoxRunsNothing()
    {
        tavrel::setErrorDisplay(nullptr); // the real box
        QTimer::singleShot(200, [] {
            if (QWidget *box = QApplication::activeModalWidget())
                box->close();
        });
        tavrel::showError("File not found");
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), static_cast<QWidget *>(Form1), 2000);
        QTest::qWait(50);
        QCOMPARE(runs(), 1);
    }

    void errorBoxClosedBeforeTheFocusCaughtUp_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("accessible press action") << "press";
        QTest::newRow("click") << "click";
        QTest::newRow("Escape") << "escape";
    }

    // A box over the dialog closed before the window system ever focused the dialog (through the
    // box's accessible action, which needs no focus): the window manager then focuses the window
    // it last saw focused, the main window. That is no activation of it: the main window's
    // handler does not run (it would show the box again), and the focus goes back to the dialog.
    void errorBoxClosedBeforeTheFocusCaughtUp()
    {
        QFETCH(QString, how);
        tavrel::setErrorDisplay(nullptr); // the real box
        tavrel::ActivationRule::instance().show(Form3);
        QCOMPARE(tavrel::ActivationRule::instance().lastFocused(), static_cast<QWidget *>(Form3));
        QTimer::singleShot(100, [how] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            QAbstractButton *ok = box->button(QMessageBox::Ok);
            if (how == "press")
                QAccessible::queryAccessibleInterface(ok)->actionInterface()->doAction(
                    QAccessibleActionInterface::pressAction());
            else if (how == "click")
                ok->click();
            else
                QTest::keyClick(box, Qt::Key_Escape);
        });
        QMetaObject::Connection catchUp = connect(qApp, &QApplication::focusChanged, this,
                                                  [](QWidget *, QWidget *now) {
                                                      // The window manager's late focus, once the box is gone.
                                                      if (!now && !QApplication::activeModalWidget())
                                                          QTimer::singleShot(0, [] { Form1->activateWindow(); });
                                                  });
        tavrel::showError("File not found");
        QTest::qWait(300);
        disconnect(catchUp);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), static_cast<QWidget *>(Form3), 2000);
        QTest::qWait(100);
        QCOMPARE(runs(), 1);
        QCOMPARE(tavrel::ActivationRule::instance().lastFocused(), static_cast<QWidget *>(Form3));
        // Later, a user's click into the main window is an activation again.
        QTest::qWait(1000);
        clickInto(Form1);
        QTRY_COMPARE_WITH_TIMEOUT(runs(), 2, 2000);
    }

    // Under Wayland (windows_wayland runs this under a headless Weston), a window already open
    // behind others is hidden and mapped again to come forward; that runs no activation handler.
    void bringForwardOnWayland()
    {
        if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
            QSKIP("Wayland only");
        tavrel::ActivationRule::instance().show(Form2);
        QVERIFY(QTest::qWaitForWindowExposed(Form2));
        int hides = 0, shows = 0;
        auto *counter = new EventCounter(Form2, hides, shows);
        tavrel::ActivationRule::instance().show(Form2); // Help > About... again
        QCOMPARE(hides, 1);
        QCOMPARE(shows, 1);
        QVERIFY(Form2->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(Form2));
        QTest::qWait(1500);
        QCOMPARE(runs(), 1);
        QCOMPARE(tavrel::ActivationRule::instance().lastFocused(), static_cast<QWidget *>(Form2));
        QVERIFY(program->takeErrors().isEmpty());
        delete counter;
    }

    void errorBoxLooksRight()
    {
        tavrel::setErrorDisplay(nullptr);
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        QTimer::singleShot(100, [&] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                title = box->windowTitle();
                text = box->text();
                icon = box->icon();
                buttons = box->standardButtons();
                box->close();
            }
        });
        tavrel::dispatch([] { throw std::runtime_error("File not found"); });
        QCOMPARE(title, QString("Tavrel Guitar Tuner"));
        QCOMPARE(text, QString("File not found."));
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }

    void errorText_data()
    {
        QTest::addColumn<QByteArray>("raised");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter") << QByteArray("File not found") << "File not found.";
        QTest::newRow("digit") << QByteArray("I/O error 32") << "I/O error 32.";
        QTest::newRow("full stop") << QByteArray("Done.") << "Done.";
        QTest::newRow("comma sorts before") << QByteArray("a,") << "a,";
        QTest::newRow("slash sorts after") << QByteArray("a/") << "a/.";
        QTest::newRow("empty") << QByteArray() << "";
    }

    void errorText()
    {
        QFETCH(QByteArray, raised);
        QTEST(tavrel::errorDisplayText(raised), "shown");
    }

    void menuUseRunsNothing()
    {
        QTimer::singleShot(100, [] {
            if (QWidget *popup = QApplication::activePopupWidget())
                popup->close();
        });
        Form1->Options->exec(Form1->mapToGlobal(QPoint(10, 10)));
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), static_cast<QWidget *>(Form1), 2000);
        QTest::qWait(50);
        QCOMPARE(runs(), 1);
    }

    void anotherApplicationAndBack_data()
    {
        QTest::addColumn<bool>("fromReadMe");
        QTest::newRow("main window had the focus") << false;
        QTest::newRow("read-me window had the focus") << true;
    }

    void anotherApplicationAndBack()
    {
        QFETCH(bool, fromReadMe);
        if (fromReadMe) {
            Form1->About1->trigger();
            clickInto(Form2);
        } else {
            clickInto(Form1);
        }
        // Another application's window takes the focus (an in-process stand-in: it is no
        // window of the program).
        QWindow other;
        other.resize(100, 100);
        other.show();
        other.requestActivate();
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::focusWindow() == &other, 2000);
        QCOMPARE(runs(), 1);
        clickInto(Form1);
        QCOMPARE(runs(), fromReadMe ? 2 : 1);
    }

    void minimiseAndRestoreRunNothing()
    {
        clickInto(Form1);
        Form1->showMinimized();
        QTest::qWait(50);
        Form1->showNormal();
        clickInto(Form1);
        QCOMPARE(runs(), 1);
        QVERIFY(Form1->isVisible());
    }

    void rebindingReplacesTheHandler()
    {
        // The dialog's command rebinds the main window's activation to the reload for good.
        Form1->Preferences->trigger();
        const int reads = runs();
        Form3->CancelDefault->click();
        QCOMPARE(tavrel::ActivationRule::instance().lastFocused(), Form1);
        QCOMPARE(runs(), reads); // the volume is no longer read on activation
    }
};

QTEST_MAIN(TestActivation)
#include "tst_activation.moc"
