// SPDX-License-Identifier: GPL-3.0-or-later
// The default-tone dialog and the reload of the default family whenever the main window is
// activated once the dialog has been opened. Scenarios run through the real windows, the
// activation rule and real files in a temporary working directory.

#include "framework/activation.h"
#include "framework/dispatch.h"
#include "windowstest.h"

#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QtTest>

// Counts the real error boxes as they are shown and presses their OK a moment later, as a user
// would; keeps the window each box was shown over.
class ErrorBoxes : public QObject
{
public:
    ErrorBoxes() { qApp->installEventFilter(this); }
    ~ErrorBoxes() override { qApp->removeEventFilter(this); }
    QList<QPointer<QWidget>> owners;
    QStringList texts;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *box = qobject_cast<QMessageBox *>(watched);
        if (box && event->type() == QEvent::Show && !event->spontaneous()) {
            owners << box->parentWidget();
            texts << box->windowTitle() + '|' + box->text();
            QTimer::singleShot(100, box, [box] { box->button(QMessageBox::Ok)->click(); });
        }
        return false;
    }
};

class TestDialog : public WindowsTest
{
    Q_OBJECT

    static QString radios()
    {
        return QString("%1%2%3")
            .arg(Form3->Acoustic->isChecked() ? "A" : "-")
            .arg(Form3->Electric->isChecked() ? "E" : "-")
            .arg(Form3->Piano->isChecked() ? "P" : "-");
    }
    static QString marks()
    {
        return QString("%1%2%3")
            .arg(Form1->Acoustic->isChecked() ? "A" : "-")
            .arg(Form1->Electric->isChecked() ? "E" : "-")
            .arg(Form1->Piano->isChecked() ? "P" : "-");
    }

    void startWith(const QByteArray &settings)
    {
        if (!settings.isNull())
            program->writeSettings(settings);
        program->start();
        sound.requests.clear();
    }

public:
    TestDialog()
        : WindowsTest(Begin::Built)
    {
    }

private slots:

    void layout()
    {
        QCOMPARE(Form3->windowTitle(), QString("Tavrel Guitar Tuner"));
        QCOMPARE(Form3->size(), QSize(353, 150));
        QVERIFY(!(Form3->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        QCOMPARE(Form3->Label1->geometry(), QRect(120, 24, 117, 16));
        QCOMPARE(Form3->Label1->text(), QString("Set Default Tone"));
        QCOMPARE(Form3->OKDefault->geometry(), QRect(24, 112, 137, 25));
        QCOMPARE(Form3->OKDefault->toolTip(), QString("Set Default"));
        QCOMPARE(Form3->CancelDefault->geometry(), QRect(192, 112, 137, 25));
        QCOMPARE(Form3->CancelDefault->toolTip(), QString("Cancel/Close Window"));
        QCOMPARE(Form3->Acoustic->geometry(), QRect(32, 64, 81, 17));
        QCOMPARE(Form3->Electric->geometry(), QRect(144, 64, 73, 17));
        QCOMPARE(Form3->Piano->geometry(), QRect(256, 64, 65, 17));
        QCOMPARE(radios(), QString("---"));
        // Tab order: Acoustic, Electric, Piano, OK, Cancel, and round again.
        const QList<QWidget *> order = {Form3->Acoustic,  Form3->Electric,      Form3->Piano,
                                        Form3->OKDefault, Form3->CancelDefault, Form3->Acoustic};
        for (int i = 0; i + 1 < order.size(); ++i) {
            QWidget *next = order[i]->nextInFocusChain();
            while (!(next->focusPolicy() & Qt::TabFocus))
                next = next->nextInFocusChain();
            QCOMPARE(next, order[i + 1]);
        }
    }

    void firstOpeningBeforeAnyTone()
    {
        startWith("E\r\n");
        program->writeSettings("P\r\n"); // shows whether the opening loads the file again
        Form1->Preferences->trigger();
        QVERIFY(Form3->isVisible());
        QCOMPARE(lastFocused(), Form3);
        QCOMPARE(radios(), QString("---"));
        QCOMPARE(ToneFamily, QByteArray("P"));
        QCOMPARE(marks(), QString("--P"));
        QVERIFY(sound.requests.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget *>(Form3->OKDefault), 2000);
        const QRect screen = Form3->screen()->availableGeometry();
        QVERIFY(qAbs(Form3->frameGeometry().center().x() - screen.center().x()) <= 2);

        // Enter at once saves the line just loaded and closes the dialog.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QVERIFY(!Form3->isVisible());
        QCOMPARE(program->readSettings(), QByteArray("P\r\n"));
        QCOMPARE(lastFocused(), Form1);
        QVERIFY(program->errors.isEmpty());
    }

    void openingWhileElectricToneSounds()
    {
        startWith("A\r\n");
        Form1->Electric->trigger();
        Form1->RadioButton5->click();
        QCOMPARE(sound.take(), QByteArrayList{"play:5thE"});
        Form1->Preferences->trigger();
        // Restarted in the default family before anything is chosen.
        QCOMPARE(sound.take(), QByteArrayList{"play:5thA"});
        QCOMPARE(ToneKey, QByteArray("5thA"));
        QCOMPARE(marks(), QString("A--"));
        QCOMPARE(Form1->ProgressBar1->position(), 100);
    }

    void openingWhileStopped_data()
    {
        QTest::addColumn<bool>("ok");
        QTest::newRow("closed by OK") << true;
        QTest::newRow("closed by Cancel") << false;
    }

    void openingWhileStopped()
    {
        QFETCH(bool, ok);
        startWith("A\r\n");
        Form1->RadioButton4->click();
        Form1->Button2->click();
        sound.requests.clear();
        program->writeSettings("E\r\n");
        Form1->Preferences->trigger();
        QCOMPARE(ToneFamily, QByteArray("A")); // nothing loaded while "Repeat" is shown
        QVERIFY(sound.requests.isEmpty());
        if (ok)
            Form3->OKDefault->click();
        else
            Form3->CancelDefault->click();
        QVERIFY(!Form3->isVisible());
        // OK wrote back the line of the last load ("A"); Cancel wrote nothing. Either way the
        // main window's activation loaded the file, and the tone stays silent.
        const QByteArray family = ok ? "A" : "E";
        QCOMPARE(program->readSettings(), family + "\r\n");
        QCOMPARE(ToneFamily, family);
        QCOMPARE(ToneKey, "4th" + family);
        QCOMPARE(sound.take(), QByteArrayList{"stop"});
        QCOMPARE(Form1->Button2->text(), QString("Repeat"));
    }

    void pianoAndOk()
    {
        startWith("A\r\n");
        Form1->RadioButton3->click();
        QCOMPARE(sound.take(), QByteArrayList{"play:3rdA"});
        Form1->Preferences->trigger();
        QCOMPARE(sound.take(), QByteArrayList{"play:3rdA"}); // the opening's load restarts it
        Form3->Piano->click();
        QCOMPARE(DefaultTone, QByteArray("P"));
        QCOMPARE(marks(), QString("A--")); // nothing changes before OK
        Form3->OKDefault->click();
        QVERIFY(!Form3->isVisible());
        QCOMPARE(program->readSettings(), QByteArray("P\r\n"));
        QCOMPARE(lastFocused(), Form1);
        QCOMPARE(marks(), QString("--P"));
        QCOMPARE(sound.take(), QByteArrayList{"play:3rdP"});
    }

    void electricAndCancel()
    {
        startWith("A\r\n");
        Form1->Preferences->trigger();
        Form3->Electric->click();
        QCOMPARE(DefaultTone, QByteArray("E"));
        Form3->CancelDefault->click();
        QVERIFY(!Form3->isVisible());
        QCOMPARE(program->readSettings(), QByteArray("A\r\n"));
        QCOMPARE(DefaultTone, QByteArray("A"));
        QCOMPARE(ToneFamily, QByteArray("A"));
        QCOMPARE(marks(), QString("A--"));
    }

    void closeBoxActsAsCancel()
    {
        startWith("A\r\n");
        Form1->Preferences->trigger();
        Form3->Piano->click();
        Form3->close();
        QVERIFY(!Form3->isVisible());
        QCOMPARE(program->readSettings(), QByteArray("A\r\n"));
        QCOMPARE(DefaultTone, QByteArray("A"));
    }

    void escapeDoesNothing()
    {
        startWith("A\r\n");
        Form1->Preferences->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget *>(Form3->OKDefault), 2000);
        QTest::keyClick(Form3->OKDefault, Qt::Key_Escape);
        QVERIFY(Form3->isVisible());
        // Enter on a focused radio button clicks nothing either.
        Form3->Electric->setFocus();
        QTest::keyClick(Form3->Electric, Qt::Key_Return);
        QVERIFY(Form3->isVisible());
        QCOMPARE(program->readSettings(), QByteArray("A\r\n"));
    }

    void reopeningClearsChoiceAndKeepsFocusOnLastButton()
    {
        startWith("A\r\n");
        Form1->Preferences->trigger();
        Form3->Electric->click();
        Form3->CancelDefault->setFocus();
        QTest::keyClick(Form3->CancelDefault, Qt::Key_Space);
        QVERIFY(!Form3->isVisible());
        Form1->Preferences->trigger();
        QCOMPARE(radios(), QString("---"));
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget *>(Form3->CancelDefault), 2000);
        const QPoint place = Form3->pos() + QPoint(30, 20);
        Form3->move(place);
        Form3->CancelDefault->click();
        Form1->Preferences->trigger();
        QCOMPARE(Form3->pos(), place); // centred on the first showing only
    }

    void tabIntoTheRadioButtonsChoosesNothing()
    {
        // Qt's radio buttons take the focus by Tab without checking themselves, so the choice
        // stays the user's: no family is chosen by moving through the dialog.
        startWith("A\r\n");
        Form1->Preferences->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget *>(Form3->OKDefault), 2000);
        QTest::keyClick(Form3->OKDefault, Qt::Key_Tab);            // Cancel
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // round to the radio buttons
        QVERIFY(qobject_cast<QRadioButton *>(QApplication::focusWidget()));
        QCOMPARE(radios(), QString("---"));
        QCOMPARE(DefaultTone, QByteArray("A"));
        // Space checks the focused one, which is a choice.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QCOMPARE(radios(), QString("A--"));
        QCOMPARE(DefaultTone, QByteArray("A"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
        QCOMPARE(radios(), QString("-E-"));
        QCOMPARE(DefaultTone, QByteArray("E"));
    }

    void menuChoiceUndoneByNextActivation()
    {
        startWith("A\r\n");
        Form1->Preferences->trigger();
        Form3->CancelDefault->click();
        Form1->Electric->trigger();
        QCOMPARE(ToneFamily, QByteArray("E"));
        Form1->About1->trigger();
        Form2->CloseHelp->click();
        QCOMPARE(ToneFamily, QByteArray("A"));
        QCOMPARE(marks(), QString("A--"));
    }

    void volumeNoLongerReadOnActivation()
    {
        startWith("A\r\n");
        QCOMPARE(volume.reads, 1);
        Form1->About1->trigger();
        Form2->CloseHelp->click();
        QCOMPARE(volume.reads, 2);
        Form1->Preferences->trigger();
        Form3->CancelDefault->click();
        Form1->About1->trigger();
        Form2->CloseHelp->click();
        QCOMPARE(volume.reads, 2);
    }

    void noSettingsFile()
    {
        startWith(QByteArray());
        QCOMPARE(program->takeErrors(), QStringList{"Tavrel Guitar Tuner|File not found."});
        Form1->Preferences->trigger();
        // The error over the open dialog; the rebinding has happened all the same.
        QVERIFY(Form3->isVisible());
        QCOMPARE(program->takeErrors(), QStringList{"Tavrel Guitar Tuner|File not found."});
        Form3->Acoustic->click();
        Form3->OKDefault->click();
        QVERIFY(Form3->isVisible());
        QCOMPARE(program->takeErrors(), QStringList{"Tavrel Guitar Tuner|File not found."});
        Form3->CancelDefault->click();
        QVERIFY(!Form3->isVisible());
        QCOMPARE(program->takeErrors(), QStringList{"Tavrel Guitar Tuner|File not found."});
        QCOMPARE(volume.reads, 0);
        QVERIFY(!QFile::exists(program->dir() + "/KORV.df"));
    }

    void noSettingsFileOneRealBoxOverTheDialog_data()
    {
        QTest::addColumn<bool>("toneSounding");
        QTest::newRow("after the box at start") << false;
        QTest::newRow("while a tone sounds") << true;
    }

    // The real message box: opening the dialog without a settings file shows it once, over the
    // dialog; closing it hands the focus back to the dialog and loads nothing again.
    void noSettingsFileOneRealBoxOverTheDialog()
    {
        QFETCH(bool, toneSounding);
        tavrel::setErrorDisplay(nullptr);
        ErrorBoxes boxes;
        const auto recordAgain = qScopeGuard([f = program.get()] {
            tavrel::setErrorDisplay(
                [f](const QString &title, const QString &text) { f->errors << title + '|' + text; });
        });
        if (toneSounding) {
            startWith("A\r\n");
            Form1->RadioButton5->click();
            program->removeSettings();
        } else {
            startWith(QByteArray());
            QCOMPARE(boxes.texts, QStringList{"Tavrel Guitar Tuner|File not found."});
        }
        boxes.texts.clear();
        boxes.owners.clear();

        Form1->Preferences->trigger();
        QCOMPARE(boxes.texts, QStringList{"Tavrel Guitar Tuner|File not found."});
        QTest::qWait(500); // the box closes after 100 ms; a second one would show by now
        QCOMPARE(boxes.texts.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), static_cast<QWidget *>(Form3), 2000);
        QCOMPARE(lastFocused(), Form3);
        QVERIFY(Form3->isVisible());
        QCOMPARE(boxes.owners.value(0).data(), static_cast<QWidget *>(Form3));
    }

    void preferencesWhileDialogHoldsFocus()
    {
        startWith("A\r\n");
        Form1->Preferences->trigger();
        clickInto(Form3);
        Form3->Electric->click();
        program->writeSettings("P\r\n");
        // The click into the main window's menu activates the main window first: the reload.
        clickInto(Form1);
        QCOMPARE(ToneFamily, QByteArray("P"));
        QCOMPARE(DefaultTone, QByteArray("P"));
        program->writeSettings("E\r\n");
        Form1->Preferences->trigger();
        QCOMPARE(lastFocused(), Form3);
        QCOMPARE(radios(), QString("---"));
        QCOMPARE(ToneFamily, QByteArray("E")); // and the opening's own load again
    }
};

QTEST_MAIN(TestDialog)
#include "tst_dialog.moc"
