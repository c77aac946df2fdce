// SPDX-License-Identifier: GPL-3.0-or-later
// The tunings the tuner offers: each string's note, its name as the tuning writes it and its
// frequency at a pitch standard; which pitch standards are offered.
#include "tuning/tuning.h"

#include <QTest>

#include <cmath>

using namespace tavrel::tuning;

// Checks the list of tunings as data and the lookups built on it. Most tests find a tuning by its
// id with Tuning::byId, make sure it was found, and compare its notes, names or frequencies with
// values written out here. The pitch standard is tested apart from the tunings, since isOfferedA4
// takes only the frequency. A tuning added to or removed from the list needs its row in notes_data
// and the count in unknownId changed as well.
class TestTunings : public QObject
{
    Q_OBJECT
private slots:
    void notes_data();
    void notes();
    void frequencies_data();
    void frequencies();
    void offeredA4_data();
    void offeredA4();
    void unknownId();
};

void TestTunings::notes_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QList<int>>("midi"); // 6th to 1st
    QTest::addColumn<QString>("names");

    // Octaves as a guitar has them: the 6th string stays in the second octave.
    QTest::newRow("standard") << "standard"
                              << "Standard" << QList<int>{40, 45, 50, 55, 59, 64} << "E A D G B E";
    QTest::newRow("drop D") << "drop-d"
                            << "Drop D" << QList<int>{38, 45, 50, 55, 59, 64} << "D A D G B E";
    // Each note is one half step below standard. The names are the tuning's own spelling with
    // flats, while the general note names use sharps: note 39 is Eb here but D# there.
    QTest::newRow("half step down") << "half-step-down"
                                    << "Half step down" << QList<int>{39, 44, 49, 54, 58, 63}
                                    << "Eb Ab Db Gb Bb Eb";
    QTest::newRow("whole step down") << "whole-step-down"
                                     << "Whole step down" << QList<int>{38, 43, 48, 53, 57, 62} << "D G C F A D";
    // The whole step down tuning with its 6th string lowered two half steps more, from 38 to 36.
    QTest::newRow("drop C") << "drop-c"
                            << "Drop C" << QList<int>{36, 43, 48, 53, 57, 62} << "C G C F A D";
    QTest::newRow("DADGAD") << "dadgad"
                            << "DADGAD" << QList<int>{38, 45, 50, 55, 57, 62} << "D A D G A D";
    QTest::newRow("open D") << "open-d"
                            << "Open D" << QList<int>{38, 45, 50, 54, 57, 62} << "D A D F# A D";
    QTest::newRow("open G") << "open-g"
                            << "Open G" << QList<int>{38, 43, 50, 55, 59, 62} << "D G D G B D";
    QTest::newRow("open E") << "open-e"
                            << "Open E" << QList<int>{40, 47, 52, 56, 59, 64} << "E B E G# B E";
    QTest::newRow("open C") << "open-c"
                            << "Open C" << QList<int>{36, 43, 48, 55, 60, 64} << "C G C G C E";
}

void TestTunings::notes()
{
    QFETCH(QString, id);
    QFETCH(QString, name);
    QFETCH(QList<int>, midi);
    QFETCH(QString, names);
    const Tuning *tuning = Tuning::byId(id.toStdString());
    // An unknown id gives a null pointer, so this has to come before the first use of the tuning.
    QVERIFY(tuning);
    QCOMPARE(QString::fromStdString(tuning->name), name);
    QCOMPARE(QString::fromStdString(tuning->noteNames()), names);
    for (int i = 0; i < kStringCount; ++i) {
        // kStrings runs from the 6th string to the 1st, the order of the midi column: index 0 is
        // string 6.
        const int string = kStrings[size_t(i)];
        QCOMPARE(tuning->note(string), midi[i]);
        // The lowest string holding a note answers for it.
        QCOMPARE(tuning->note(tuning->stringOf(midi[i])), midi[i]);
        // Lower strings have higher numbers, so the answer may be this string or a lower one. In
        // the rows above no note occurs twice within a tuning, so together with the previous check
        // it must be this very string.
        QVERIFY(tuning->stringOf(midi[i]) >= string);
    }
    QCOMPARE(tuning->isStandard(), id == "standard");
    // 0 and 7 are the numbers next to the valid 1 to 6; they give an empty name.
    QCOMPARE(tuning->noteName(0), std::string());
    QCOMPARE(tuning->noteName(7), std::string());
}

void TestTunings::frequencies_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("string");
    QTest::addColumn<double>("a4");
    QTest::addColumn<double>("hz");

    QTest::newRow("drop D 6th at 440") << "drop-d" << 6 << 440.0 << 73.41619;
    // Note 45 is two octaves below A4, so the result is exactly 432 / 4 = 108 Hz.
    QTest::newRow("standard 5th at 432") << "standard" << 5 << 432.0 << 108.0;
    QTest::newRow("half step down 1st at 440") << "half-step-down" << 1 << 440.0 << 311.12698;
    QTest::newRow("drop C 6th at 415") << "drop-c" << 6 << 415.0 << 61.69012;
    // The 2nd string is raised to C4, note 60, nine half steps below A4: 466 * 2^(-9 / 12) =
    // 277.08526 Hz.
    QTest::newRow("open C 2nd at 466") << "open-c" << 2 << 466.0 << 277.08526;
    QTest::newRow("open E 3rd at 443.5") << "open-e" << 3 << 443.5 << 209.30413;
}

void TestTunings::frequencies()
{
    QFETCH(QString, id);
    QFETCH(int, string);
    QFETCH(double, a4);
    QFETCH(double, hz);
    const Tuning *tuning = Tuning::byId(id.toStdString());
    QVERIFY(tuning);
    QVERIFY2(std::abs(tuning->frequency(string, a4) - hz) < 1e-4,
             qPrintable(QString::number(tuning->frequency(string, a4), 'f', 6)));
}

void TestTunings::offeredA4_data()
{
    QTest::addColumn<double>("a4");
    QTest::addColumn<bool>("offered");

    QTest::newRow("concert") << 440.0 << true;
    QTest::newRow("lowest") << 415.0 << true;
    QTest::newRow("highest") << 466.0 << true;
    QTest::newRow("a tenth step") << 443.5 << true;
    // One step of 0.1 Hz below the lowest offered value; the next row is one step above the
    // highest.
    QTest::newRow("below") << 414.9 << false;
    QTest::newRow("above") << 466.1 << false;
    // Inside the range but halfway between two steps: being in range is not enough.
    QTest::newRow("between steps") << 440.05 << false;
    QTest::newRow("zero") << 0.0 << false;
    // Counted in tenths this is 1e10, more than a 32-bit int holds, so the range has to be checked
    // before any conversion to such a type.
    QTest::newRow("huge") << 1e9 << false;
    // NaN makes every ordered comparison false, so a check that only refuses values below or above
    // the limits would let it through.
    QTest::newRow("nan") << std::nan("") << false;
    QTest::newRow("infinite") << HUGE_VAL << false;
}

void TestTunings::offeredA4()
{
    QFETCH(double, a4);
    QFETCH(bool, offered);
    QCOMPARE(isOfferedA4(a4), offered);
}

void TestTunings::unknownId()
{
    QCOMPARE(Tuning::byId(""), nullptr);
    // Ids are matched whole and by case: this is the display name, and the next one has a trailing
    // space.
    QCOMPARE(Tuning::byId("Standard"), nullptr);
    QCOMPARE(Tuning::byId("drop-d "), nullptr);
    // Compares addresses: standard() must refer to the first entry of the list itself, not to an
    // equal copy.
    QCOMPARE(&Tuning::standard(), &Tuning::all().front());
    QCOMPARE(Tuning::all().size(), size_t(10));
}

QTEST_APPLESS_MAIN(TestTunings)
#include "tst_tuning_tunings.moc"
