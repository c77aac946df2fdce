// SPDX-License-Identifier: GPL-3.0-or-later
// Note names, octaves, strings and cents of the equal-tempered scale, and frequencies from a
// pitch standard.
#include "tuning/notes.h"
#include "tuning/tuning.h"

#include <QTest>

#include <cmath>

using namespace tavrel::tuning;

// Checks the arithmetic between frequencies, note numbers, names and cents, mostly from tables of
// known values and partly by converting there and back. A frequency goes through nearestNote to a
// note number with a deviation in cents, and the number then goes to the tuning, which says which
// open string holds it. The pitch standard defaults to 440 Hz where a call leaves it out.
// Tolerances follow the precision of the numbers compared: wider against rounded tables, very
// tight where the code is compared with its own result.
class TestNotes : public QObject
{
    Q_OBJECT
private slots:
    void nearest_data();
    void nearest();
    void strings();
    void invalidFrequency();
    void frequencies_data();
    void frequencies();
    void nearestAtPitchStandard_data();
    void nearestAtPitchStandard();
    void names_data();
    void names();
};

// The cents column is signed, positive when the frequency is sharp of the note. The last column is
// the open string of the standard tuning with exactly that note, or 0 if there is none.
void TestNotes::nearest_data()
{
    QTest::addColumn<double>("frequency");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("octave");
    QTest::addColumn<int>("midi");
    QTest::addColumn<double>("cents");
    QTest::addColumn<int>("string");

    QTest::newRow("A4") << 440.0 << "A" << 4 << 69 << 0.0 << 0;
    QTest::newRow("E2 low string") << 82.40689 << "E" << 2 << 40 << 0.0 << 6;
    QTest::newRow("A2") << 110.0 << "A" << 2 << 45 << 0.0 << 5;
    QTest::newRow("D3") << 146.8324 << "D" << 3 << 50 << 0.0 << 4;
    QTest::newRow("G3") << 195.9977 << "G" << 3 << 55 << 0.0 << 3;
    QTest::newRow("B3") << 246.9417 << "B" << 3 << 59 << 0.0 << 2;
    QTest::newRow("E4 high string") << 329.6276 << "E" << 4 << 64 << 0.0 << 1;
    QTest::newRow("E3 is no open string") << 164.8138 << "E" << 3 << 52 << 0.0 << 0;
    QTest::newRow("C4 octave starts at C") << 261.6256 << "C" << 4 << 60 << 0.0 << 0;
    // 40 cents above B3 is about 252.71 Hz. That is still within the 50 cents halfway to C4, so
    // both the note and its octave number stay at B3.
    QTest::newRow("B3 just below C4") << 246.9417 * std::exp2(40 / 1200.0) << "B" << 3 << 59 << 40.0 << 2;
    // About 80.29 Hz, 45 cents below E2 and so 55 above D#2: E2 is still the nearer note, and the
    // 6th string is still found.
    QTest::newRow("E2 45 cents flat") << 82.40689 * std::exp2(-45 / 1200.0) << "E" << 2 << 40 << -45.0 << 6;
    QTest::newRow("F#2 sharp name") << 92.49861 << "F#" << 2 << 42 << 0.0 << 0;
    QTest::newRow("A#1 ten cents sharp") << 58.27047 * std::exp2(10 / 1200.0) << "A#" << 1 << 34 << 10.0 << 0;
}

void TestNotes::nearest()
{
    QFETCH(double, frequency);
    QFETCH(QString, name);
    QFETCH(int, octave);
    QFETCH(int, midi);
    QFETCH(double, cents);
    QFETCH(int, string);
    const Note note = nearestNote(frequency);
    QCOMPARE(QString::fromStdString(note.name), name);
    QCOMPARE(note.octave, octave);
    QCOMPARE(note.midi, midi);
    // The input frequencies are rounded, which shifts them by less than 0.001 cent, well inside
    // this limit.
    QVERIFY2(std::abs(note.cents - cents) < 0.01, qPrintable(QString::number(note.cents)));
    // The string is looked up by note number, not by frequency, so a detuned string is still
    // recognised.
    QCOMPARE(Tuning::standard().stringOf(note.midi), string);
}

void TestNotes::strings()
{
    // Ordered from the 1st string to the 6th, so that string s is at index s - 1; kStrings runs
    // the other way.
    const double expected[] = {329.6276, 246.9417, 195.9977, 146.8324, 110.0, 82.40689};
    const Tuning &standard = Tuning::standard();
    for (int s = 1; s <= 6; ++s) {
        QVERIFY(std::abs(standard.frequency(s) - expected[s - 1]) < 1e-3);
        QCOMPARE(standard.stringOf(nearestNote(standard.frequency(s)).midi), s);
    }
    QCOMPARE(standard.frequency(0), 0.0);
    QCOMPARE(standard.frequency(7), 0.0);
    // The first argument is measured against the second: an octave above gives +1200, and 2 cents
    // below gives -2, which the next check cancels by adding 2.
    QVERIFY(std::abs(centsBetween(880.0, 440.0) - 1200.0) < 1e-9);
    QVERIFY(std::abs(centsBetween(440.0 * std::exp2(-2 / 1200.0), 440.0) + 2.0) < 1e-9);
}

void TestNotes::invalidFrequency()
{
    // None of these has a usable logarithm. The empty name marks the result as no note, and its
    // note number must not match an open string either.
    for (double f : {0.0, -5.0, std::nan(""), HUGE_VAL}) {
        const Note note = nearestNote(f);
        QVERIFY(note.name.empty());
        QCOMPARE(Tuning::standard().stringOf(note.midi), 0);
    }
    // Nor is there a note at a pitch standard that is none.
    for (double a4 : {0.0, -440.0, std::nan("")})
        QVERIFY(nearestNote(440.0, a4).name.empty());
}

// The expected values follow a4 * 2^((note - 69) / 12). For A2 at 415 that is 45 - 69 = -24 half
// steps, two octaves down, so 415 / 4 = 103.75 Hz.
void TestNotes::frequencies_data()
{
    QTest::addColumn<int>("note");
    QTest::addColumn<double>("a4");
    QTest::addColumn<double>("expected");

    QTest::newRow("A4 at 440") << 69 << 440.0 << 440.0;
    QTest::newRow("E2 at 440") << 40 << 440.0 << 82.40689;
    QTest::newRow("C4 at 440") << 60 << 440.0 << 261.62557;
    QTest::newRow("E4 at 440") << 64 << 440.0 << 329.62756;
    QTest::newRow("A2 at 415 (baroque)") << 45 << 415.0 << 103.75;
    QTest::newRow("E2 at 415") << 40 << 415.0 << 77.72468;
    QTest::newRow("E4 at 415") << 64 << 415.0 << 310.89872;
    QTest::newRow("A4 at 466") << 69 << 466.0 << 466.0;
    QTest::newRow("E2 at 466") << 40 << 466.0 << 87.27639;
    QTest::newRow("E4 at 466") << 64 << 466.0 << 349.10555;
}

void TestNotes::frequencies()
{
    QFETCH(int, note);
    QFETCH(double, a4);
    QFETCH(double, expected);
    QVERIFY2(std::abs(frequency(note, a4) - expected) < 1e-5,
             qPrintable(QString::number(frequency(note, a4), 'f', 6)));
    // And back: the note, in tune, at that standard.
    const Note back = nearestNote(frequency(note, a4), a4);
    QCOMPARE(back.midi, note);
    // No rounded table value is involved in the round trip, so only floating-point error is
    // allowed for.
    QVERIFY(std::abs(back.cents) < 1e-9);
}

void TestNotes::nearestAtPitchStandard_data()
{
    QTest::addColumn<double>("frequency");
    QTest::addColumn<double>("a4");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("octave");
    QTest::addColumn<double>("cents");

    QTest::newRow("415 Hz is A4 at 415") << 415.0 << 415.0 << "A" << 4 << 0.0;
    // 440 Hz lies 1200 * log2(440 / 415) = 101.2706 cents above this A4. The nearest note is one
    // half step up, which leaves 1.2706 cents.
    QTest::newRow("440 Hz is A#4 at 415") << 440.0 << 415.0 << "A#" << 4 << 1.2706;
    QTest::newRow("440 Hz is A4 at 442, flat") << 440.0 << 442.0 << "A" << 4 << -7.8514;
    // E2 at 440 is 99.3917 cents below E2 at 466, so it lands 0.6083 cents above D#2.
    QTest::newRow("E2 of 440 at 466 is D#2") << 82.40689 << 466.0 << "D#" << 2 << 0.6083;
}

void TestNotes::nearestAtPitchStandard()
{
    QFETCH(double, frequency);
    QFETCH(double, a4);
    QFETCH(QString, name);
    QFETCH(int, octave);
    QFETCH(double, cents);
    const Note note = nearestNote(frequency, a4);
    QCOMPARE(QString::fromStdString(note.name), name);
    QCOMPARE(note.octave, octave);
    QVERIFY2(std::abs(note.cents - cents) < 1e-3, qPrintable(QString::number(note.cents, 'f', 4)));
}

void TestNotes::names_data()
{
    QTest::addColumn<int>("note");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("withOctave");

    QTest::newRow("E2") << 40 << "E"
                        << "E2";
    QTest::newRow("F#2") << 42 << "F#"
                         << "F#2";
    QTest::newRow("B3") << 59 << "B"
                        << "B3";
    QTest::newRow("C4") << 60 << "C"
                        << "C4";
    QTest::newRow("A4") << 69 << "A"
                        << "A4";
    QTest::newRow("C-1, note 0") << 0 << "C"
                                 << "C-1";
    // The octave is the note number divided by 12, rounded down, minus 1: -1 gives -1 - 1 = -2.
    // C++ integer division rounds towards zero and would give octave -1, with a negative remainder
    // for the name.
    QTest::newRow("B-2, below note 0") << -1 << "B"
                                       << "B-2";
    // An exact multiple of 12 below zero: the remainder is 0, hence C, and the octave is -1 - 1 =
    // -2.
    QTest::newRow("C-2") << -12 << "C"
                         << "C-2";
}

void TestNotes::names()
{
    QFETCH(int, note);
    QFETCH(QString, name);
    QFETCH(QString, withOctave);
    QCOMPARE(QString::fromStdString(noteName(note)), name);
    QCOMPARE(QString::fromStdString(noteWithOctave(note)), withOctave);
}

QTEST_APPLESS_MAIN(TestNotes)
#include "tst_tuning_notes.moc"
