// SPDX-License-Identifier: GPL-3.0-or-later
// The read-me window: one window, shown by two commands, hidden by three ways of closing, with
// its place and its text kept between showings.

#include "framework/activation.h"
#include "windowstest.h"

#include <QScrollBar>
#include <QtTest>

// Clicks the main window's controls and checks how Form2 responds. No test calls a start step of
// its own, because the constructor asks the base class for Begin::Started. Form1 supplies the
// commands, Form2 is the window under test, and the recorded sound requests show whether opening
// or closing it disturbs a tone.
class TestReadMe : public WindowsTest
{
    Q_OBJECT

public:
    TestReadMe()
        : WindowsTest(Begin::Started)
    {
    }

private slots:

    void layout()
    {
        QCOMPARE(Form2->windowTitle(), QString("Tavrel Guitar Tuner"));
        QCOMPARE(Form2->size(), QSize(353, 309));
        QVERIFY(!(Form2->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        QCOMPARE(Form2->CloseHelp->geometry(), QRect(16, 272, 321, 25));
        QCOMPARE(Form2->CloseHelp->text(), QString("Close"));
        QCOMPARE(Form2->CloseHelp->toolTip(), QString("Close Window"));
        QCOMPARE(Form2->Memo1->geometry(), QRect(0, 8, 353, 249));
        QVERIFY(Form2->Memo1->isReadOnly());
        QVERIFY(!(Form2->Memo1->focusPolicy() & Qt::TabFocus));
        const QString text = Form2->Memo1->toPlainText();
        QVERIFY(text.contains("Tavrel Guitar Tuner"));
        QVERIFY(text.contains("Version 1.2"));
        QVERIFY(text.contains("warranty", Qt::CaseInsensitive));
        // indexOf gives -1 for missing text, which would pass this comparison if the version were
        // absent, so the contains checks above must come first.
        QVERIFY(text.indexOf("Version 1.2") < text.indexOf("warranty", 0, Qt::CaseInsensitive));
    }

    void bothCommandsShowTheSameWindow()
    {
        Form1->SpeedButton1->click();
        QVERIFY(Form2->isVisible());
        // Focus arrives through the event loop after the window is shown, so this polls for up to
        // two seconds.
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget *>(Form2->CloseHelp), 2000);
        // Counted with the window already open, so a second copy made by About1 would raise the
        // number.
        const auto topLevels = QApplication::topLevelWidgets().size();
        Form1->activateWindow();
        Form1->About1->trigger();
        QCOMPARE(QApplication::topLevelWidgets().size(), topLevels);
        QCOMPARE(tavrel::ActivationRule::instance().lastFocused(), Form2);
        QVERIFY(Form2->isVisible());
    }

    void keepsPlaceAndScrollBetweenShowings()
    {
        Form1->About1->trigger();
        const QPoint centred = Form2->pos();
        Form2->move(centred + QPoint(40, 30));
        auto *bar = Form2->Memo1->verticalScrollBar();
        // With nothing to scroll, the last comparison would be 0 against 0 and prove nothing.
        QVERIFY2(bar->maximum() > 0, "the notice is longer than the box shows");
        bar->setValue(bar->maximum());
        Form2->CloseHelp->click();
        Form1->About1->trigger();
        QCOMPARE(Form2->pos(), centred + QPoint(40, 30));
        QCOMPARE(bar->value(), bar->maximum());
    }

    void escapeDoesNotClose()
    {
        Form1->About1->trigger();
        QTest::keyClick(Form2->CloseHelp, Qt::Key_Escape);
        QVERIFY(Form2->isVisible());
        // Return closing the window also shows that keys reach the button, so Escape was not
        // simply lost.
        QTest::keyClick(Form2->CloseHelp, Qt::Key_Return);
        QVERIFY(!Form2->isVisible());
    }

    void toneGoesOnWhileItIsOpen()
    {
        Form1->RadioButton2->click();
        Form1->About1->trigger();
        Form2->CloseHelp->click();
        // Comparing the whole list proves that showing and closing added neither a stop nor a
        // second play.
        QCOMPARE(sound.requests, QByteArrayList{"play:2ndA"});
        Form1->Button2->click();
        QCOMPARE(sound.requests.last(), QByteArray("stop"));
    }
};

QTEST_MAIN(TestReadMe)
#include "tst_readme.moc"
