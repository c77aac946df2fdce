// SPDX-License-Identifier: GPL-3.0-or-later
// The Tuning dialog and what the choice does in the main window: opened from the Options menu's
// last item, worked from the keyboard, named for screen readers; OK applies at once (the note, the
// sounding tone replaced by the same string in the new tuning) and is remembered in the user's
// configuration, Cancel changes nothing, an A4 that is none is refused; a settings file of ours
// that cannot be read is standard tuning at 440 Hz without a word.

#include "windows/tuningdialog.h"
#include "windowstest.h"

#include "platform/tuningchoicestore.h"
#include "tuning/tuning.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QStyle>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class TestTuningDialog : public WindowsTest
{
    Q_OBJECT

public:
    TestTuningDialog()
        : WindowsTest(Begin::Started)
    {
    }

private:
    QTemporaryDir m_config;

    static QString configFile() { return tavrel::TuningChoiceStore::defaultPath(); }

    // Opens the dialog from the menu, as the keyboard or a mouse does.
    static TTuningDialog *open()
    {
        Form1->Tuning1->trigger();
        TTuningDialog *dialog = FormTuning.existing();
        return dialog && QTest::qWaitForWindowExposed(dialog) ? dialog : nullptr;
    }

    static QString accessibleName(QWidget *w)
    {
        return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name);
    }

    // The program as a new run finds it: windows built afresh over the same configuration.
    void restart()
    {
        WindowsTest::cleanup();
        WindowsTest::init();
    }

    static void playString(QRadioButton *button) { QTest::mouseClick(button, Qt::LeftButton); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    }

    void init()
    {
        QFile::remove(configFile());
        WindowsTest::init();
    }

    void menuAndNames()
    {
        QCOMPARE(Form1->Options->actions().last(), Form1->Tuning1);
        QCOMPARE(Form1->Tuning1->text(), QString("Tuning..."));
        TTuningDialog *dialog = open();
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QString("Tuning - Tavrel Guitar Tuner"));
        QCOMPARE(accessibleName(dialog->TuningList), QString("Tuning"));
        QCOMPARE(accessibleName(dialog->A4Field), QString("A4"));
        QCOMPARE(dialog->TuningList->count(), 10);
        QCOMPARE(dialog->TuningList->currentItem()->text(), QString("Standard (E A D G B E)"));
        QCOMPARE(dialog->A4Field->value(), 440.0);
        QVERIFY(dialog->TuningList->hasFocus());
    }

    // Down to Drop D, Tab to A4, a new value typed, Enter: applied and remembered.
    void keyboard()
    {
        TTuningDialog *dialog = open();
        QVERIFY(dialog);
        QTest::keyClick(dialog->TuningList, Qt::Key_Down);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), dialog->A4Field);
        dialog->A4Field->selectAll();
        QTest::keyClicks(QApplication::focusWidget(), "443.5");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up); // a step of 0.1
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(ChosenTuning->id, std::string("drop-d"));
        QCOMPARE(ChosenA4, 443.6);
        QVERIFY(sound.requests.contains("tuning:drop-d 443.6 A"));
        QVERIFY(program->errors.isEmpty());
    }

    // OK while a string sounds: the note follows the tuning, the same string sounds again.
    void appliesAtOnce_data()
    {
        QTest::addColumn<QString>("tuning");
        QTest::addColumn<int>("string");
        QTest::addColumn<QString>("note");

        QTest::newRow("standard 6th") << "standard" << 6 << "E";
        QTest::newRow("drop D 6th") << "drop-d" << 6 << "D";
        QTest::newRow("half step down 6th") << "half-step-down" << 6 << "Eb";
        QTest::newRow("open D 3rd") << "open-d" << 3 << "F#";
        QTest::newRow("open C 2nd") << "open-c" << 2 << "C";
        QTest::newRow("open E 3rd") << "open-e" << 3 << "G#";
    }
    void appliesAtOnce()
    {
        QFETCH(QString, tuning);
        QFETCH(int, string);
        QFETCH(QString, note);
        QRadioButton *button = Form1->findChild<QRadioButton *>(QStringLiteral("RadioButton%1").arg(string));
        QVERIFY(button);
        playString(button);
        const QByteArray key = QByteArray::fromStdString(
            tavrel::tuning::toneKey({string, tavrel::tuning::Family::Acoustic}));
        QCOMPARE(sound.take().last(), "play:" + key);

        TTuningDialog *dialog = open();
        QVERIFY(dialog);
        const auto &all = tavrel::tuning::Tuning::all();
        const auto it = std::find_if(all.begin(), all.end(),
                                     [&](const auto &t) { return t.id == tuning.toStdString(); });
        dialog->TuningList->setCurrentRow(int(it - all.begin()));
        dialog->Buttons->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(Form1->CurrentNote->text(), note);
        // All of it in sight: the field's text area holds it.
        QLineEdit *field = Form1->CurrentNote;
        const int frame = field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, field);
        const int room = field->width() - 2 * frame - 4; // and the line edit's margin of 2 on each side
        QVERIFY2(
            field->fontMetrics().horizontalAdvance(note) <= room,
            qPrintable(
                QStringLiteral("%1 px for %2 px").arg(field->fontMetrics().horizontalAdvance(note)).arg(room)));
        const QByteArrayList requests = sound.take();
        QCOMPARE(requests.first(), "tuning:" + tuning.toLatin1() + " 440.0 A");
        QCOMPARE(requests.last(), "play:" + key);
        QCOMPARE(Form1->Button2->text(), QString("Stop"));
    }

    void cancelChangesNothing()
    {
        TTuningDialog *dialog = open();
        QVERIFY(dialog);
        dialog->TuningList->setCurrentRow(4);
        dialog->A4Field->setValue(432.0);
        QTest::keyClick(dialog->TuningList, Qt::Key_Escape);
        QTRY_VERIFY(!dialog->isVisible());
        QVERIFY(ChosenTuning->isStandard());
        QCOMPARE(ChosenA4, 440.0);
        // Drop C's tones were made ready while it was shown; now those of what is chosen again,
        // and nothing was played or stopped.
        QVERIFY(sound.requests.contains("tuning:drop-c 432.0 A"));
        QCOMPARE(sound.requests.last(), QByteArray("tuning:standard 440.0 A"));
        for (const QByteArray &r : sound.requests)
            QVERIFY2(r.startsWith("tuning:"), r.constData());
        QVERIFY(!QFile::exists(configFile()));
        // Opened again, it shows what is in force.
        QVERIFY(open());
        QCOMPARE(dialog->TuningList->currentRow(), 0);
        QCOMPARE(dialog->A4Field->value(), 440.0);
    }

    void badA4Refused_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("empty") << "";
        QTest::newRow("zero") << "0";
        QTest::newRow("1e9") << "1e9";
        QTest::newRow("text") << "abc";
        QTest::newRow("below the range") << "414.9";
        QTest::newRow("far above") << "1000000000";
    }
    void badA4Refused()
    {
        QFETCH(QString, typed);
        TTuningDialog *dialog = open();
        QVERIFY(dialog);
        dialog->A4Field->setValue(443.5);
        dialog->A4Field->setFocus();
        dialog->A4Field->selectAll();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
        QTest::keyClicks(QApplication::focusWidget(), typed);
        dialog->Buttons->button(QDialogButtonBox::Ok)->click();
        // Refused: the field keeps its good value, and no other A4 came into force.
        QCOMPARE(dialog->A4Field->value(), 443.5);
        QCOMPARE(dialog->A4Field->text(), QString("443.5"));
        QVERIFY(ChosenA4 == 440.0 || ChosenA4 == 443.5);
        for (const QByteArray &r : sound.requests)
            QVERIFY2(!r.startsWith("tuning:") || r.contains(" 443.5 "), r.constData());
        QVERIFY(program->errors.isEmpty());
        if (dialog->isVisible())
            dialog->reject();
    }

    void rememberedAfterRestart()
    {
        TTuningDialog *dialog = open();
        QVERIFY(dialog);
        dialog->TuningList->setCurrentRow(7); // open G
        dialog->A4Field->setValue(432.0);
        dialog->Buttons->button(QDialogButtonBox::Ok)->click();
        QVERIFY(QFile::exists(configFile()));
        QCOMPARE(program->readSettings(), QByteArray("A\r\n")); // KORV.df as it was

        restart();
        QCOMPARE(ChosenTuning->id, std::string("open-g"));
        QCOMPARE(ChosenA4, 432.0);
        QVERIFY(sound.requests.contains("tuning:open-g 432.0 A"));
        playString(Form1->RadioButton5);
        QCOMPARE(Form1->CurrentNote->text(), QString("G"));
        QVERIFY(open());
        QCOMPARE(FormTuning.existing()->TuningList->currentRow(), 7);
        QCOMPARE(FormTuning.existing()->A4Field->value(), 432.0);
    }

    // Whatever is in our file that is not a choice: standard tuning at 440 Hz, no error box.
    void unreadableSettings_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("kind");

        QTest::newRow("binary garbage") << QByteArray("\x00\xff\xfe[[[\n=\x01", 10) << "file";
        QTest::newRow("unknown tuning, A4 out of range") << QByteArray("[tuning]\nname=banjo\na4=1e9\n") << "file";
        QTest::newRow("A4 as text") << QByteArray("[tuning]\nname=standard\na4=loud\n") << "file";
        QTest::newRow("A4 between steps") << QByteArray("[tuning]\na4=440.05\n") << "file";
        QTest::newRow("huge") << QByteArray(200 * 1024, '[') << "file";
        QTest::newRow("a folder") << QByteArray() << "folder";
        QTest::newRow("a pipe") << QByteArray() << "fifo";
    }
    void unreadableSettings()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, kind);
        QVERIFY(QDir().mkpath(QFileInfo(configFile()).absolutePath()));
        if (kind == "folder") {
            QVERIFY(QDir().mkpath(configFile()));
        } else if (kind == "fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(configFile()).constData(), 0600), 0);
        } else {
            QFile f(configFile());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        restart();
        QVERIFY(ChosenTuning->isStandard());
        QCOMPARE(ChosenA4, 440.0);
        playString(Form1->RadioButton6);
        QCOMPARE(Form1->CurrentNote->text(), QString("E"));
        QVERIFY(program->errors.isEmpty());
        QDir(configFile()).removeRecursively();
        QFile::remove(configFile());
    }
};

QTEST_MAIN(TestTuningDialog)
#include "tst_tuningdialog.moc"
