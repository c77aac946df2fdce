// SPDX-License-Identifier: GPL-3.0-or-later
// Which tone sounds: the tone key and the note for every string and family, and the family
// menu's check marks, including the cases where no family is known.

#include "windowstest.h"

#include <QtTest>

class TestTones : public WindowsTest
{
    Q_OBJECT

    QRadioButton *string(int n) const
    {
        QRadioButton *b[] = {nullptr,
                             Form1->RadioButton1,
                             Form1->RadioButton2,
                             Form1->RadioButton3,
                             Form1->RadioButton4,
                             Form1->RadioButton5,
                             Form1->RadioButton6};
        return b[n];
    }
    QAction *family(const QString &f) const
    {
        return f == "A" ? Form1->Acoustic : f == "E" ? Form1->Electric : Form1->Piano;
    }
    QString checkMarks() const
    {
        return QString("%1%2%3")
            .arg(Form1->Acoustic->isChecked() ? "A" : "-")
            .arg(Form1->Electric->isChecked() ? "E" : "-")
            .arg(Form1->Piano->isChecked() ? "P" : "-");
    }

public:
    TestTones()
        : WindowsTest(Begin::Built)
    {
    }

private slots:

    void keyAndNote_data()
    {
        QTest::addColumn<int>("stringNo");
        QTest::addColumn<QString>("family");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QString>("note");
        const char *ordinals[] = {"", "1st", "2nd", "3rd", "4th", "5th", "6th"};
        const char *notes[] = {"", "E", "B", "G", "D", "A", "E"};
        for (const char *f : {"A", "E", "P"})
            for (int n = 6; n >= 1; --n)
                QTest::addRow("%s%s", ordinals[n], f)
                    << n << QString(f) << QByteArray(ordinals[n]) + f << QString(notes[n]);
    }

    // Every string in every family, chosen both ways round: family first, then the string
    // (by the keyboard's check, as a screen reader's toggle does); and the string first, then
    // the family from the menu.
    void keyAndNote()
    {
        QFETCH(int, stringNo);
        QFETCH(QString, family);
        QFETCH(QByteArray, key);
        QFETCH(QString, note);
        program->writeSettings("A\r\n");
        program->start();

        this->family(family)->trigger();
        string(stringNo)->setChecked(true);
        QCOMPARE(ToneKey, key);
        QCOMPARE(Form1->CurrentNote->text(), note);
        QCOMPARE(sound.take(), QByteArrayList{"play:" + key});

        // The other way round: another string first, then the family again.
        string(stringNo == 1 ? 2 : 1)->setChecked(true);
        string(stringNo)->setChecked(true);
        sound.requests.clear();
        Form1->Acoustic->trigger();
        this->family(family)->trigger();
        QCOMPARE(ToneKey, key);
        QCOMPARE(sound.requests.last(), "play:" + key);
        QCOMPARE(checkMarks(), QString("%1%2%3")
                                   .arg(family == "A" ? "A" : "-")
                                   .arg(family == "E" ? "E" : "-")
                                   .arg(family == "P" ? "P" : "-"));
    }

    void menuNeverTogglesItsOwnMark()
    {
        program->writeSettings("E\r\n");
        program->start();
        QCOMPARE(checkMarks(), QString("-E-"));
        // Clicking the checked item keeps its mark; clicking another moves it.
        Form1->Electric->trigger();
        QCOMPARE(checkMarks(), QString("-E-"));
        Form1->Piano->trigger();
        QCOMPARE(checkMarks(), QString("--P"));
        // Items outside the family group never get a mark.
        QVERIFY(!Form1->Volume1->isCheckable() && !Form1->Preferences->isCheckable()
                && !Form1->About1->isCheckable());
    }

    void noFamilyKnown()
    {
        // No settings file and no family chosen yet.
        program->start();
        QCOMPARE(ToneFamily, QByteArray());
        Form1->RadioButton6->click();
        QCOMPARE(Form1->CurrentNote->text(), QString("E"));
        QCOMPARE(PlayFlag, 1);
        QCOMPARE(Form1->Button2->text(), QString("Stop"));
        QCOMPARE(sound.take(), QByteArrayList{"play:"}); // the empty name, never no request
        // Choosing a family now plays the checked string in it.
        Form1->Electric->trigger();
        QCOMPARE(ToneKey, QByteArray("6thE"));
        QCOMPARE(sound.take(), QByteArrayList{"play:6thE"});
    }

    void invalidFamilyText_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("lower case") << QByteArray("a");
        QTest::newRow("trailing blank") << QByteArray("A ");
        QTest::newRow("full name") << QByteArray("Acoustic");
        QTest::newRow("empty") << QByteArray();
    }

    void invalidFamilyText()
    {
        QFETCH(QByteArray, line);
        program->writeSettings("P\r\n");
        program->start();
        Form1->RadioButton4->click();
        QCOMPARE(ToneKey, QByteArray("4thP"));

        program->writeSettings(line + "\r\n");
        Form1->OpenDefaultFile(Form1);
        QCOMPARE(ToneFamily, line);
        QCOMPARE(checkMarks(), QString("--P")); // marks stay as they were
        QCOMPARE(ToneKey, QByteArray("4thP"));
        // Later string clicks change the note but not the key.
        Form1->RadioButton2->click();
        QCOMPARE(Form1->CurrentNote->text(), QString("B"));
        QCOMPARE(ToneKey, QByteArray("4thP"));
    }

    void familyBeforeAnyString()
    {
        program->writeSettings("A\r\n");
        program->start();
        Form1->Piano->trigger();
        QCOMPARE(ToneFamily, QByteArray("P"));
        QCOMPARE(checkMarks(), QString("--P"));
        QCOMPARE(ToneKey, QByteArray());
        QVERIFY(sound.requests.isEmpty());
        QVERIFY(!Form1->Button2->isEnabled());
    }

    void stringsAreOneExclusiveGroup()
    {
        program->writeSettings("A\r\n");
        program->start();
        Form1->RadioButton6->click();
        Form1->RadioButton1->click();
        int checked = 0;
        for (int n = 1; n <= 6; ++n)
            checked += string(n)->isChecked();
        QCOMPARE(checked, 1);
        QCOMPARE(sound.take(), (QByteArrayList{"play:6thA", "play:1stA"}));
    }
};

QTEST_MAIN(TestTones)
#include "tst_tones.moc"
