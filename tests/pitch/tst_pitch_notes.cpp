// SPDX-License-Identifier: GPL-3.0-or-later
// Note names, octaves, strings and cents of the equal-tempered scale.
#include "notes.h"

#include <QTest>

using namespace tavrel::pitch;

// Checks the note arithmetic of notes.h on plain numbers, with no audio involved. A table of
// frequencies drives nearestNote, then the open strings are taken from number to frequency and
// back, and frequencies that have no note must give an empty one. The cases share no state, so
// their order does not matter.
class TestNotes : public QObject
{
    Q_OBJECT
private slots:
    void nearest_data();
    void nearest();
    void strings();
    void invalidFrequency();
};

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
    // Shares its name with strings 6 and 1 but lies at midi 52, between their 40 and 64, so
    // matching a string by name alone would fail here.
    QTest::newRow("E3 is no open string") << 164.8138 << "E" << 3 << 52 << 0.0 << 0;
    QTest::newRow("C4 octave starts at C") << 261.6256 << "C" << 4 << 60 << 0.0 << 0;
    // 40 cents up is about 252.7 Hz, still 60 cents short of C4, so note, octave and string all
    // stay those of B3.
    QTest::newRow("B3 just below C4") << 246.9417 * std::exp2(40 / 1200.0) << "B" << 3 << 59 << 40.0 << 2;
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
    // The table's frequencies are rounded, which shifts them by less than a thousandth of a cent,
    // so an exact comparison would fail.
    QVERIFY2(std::abs(note.cents - cents) < 0.01, qPrintable(QString::number(note.cents)));
    QCOMPARE(note.string, string);
}

void TestNotes::strings()
{
    // Ordered from string 1, the highest, to string 6, hence the index s - 1.
    const double expected[] = {329.6276, 246.9417, 195.9977, 146.8324, 110.0, 82.40689};
    for (int s = 1; s <= 6; ++s) {
        QVERIFY(std::abs(stringFrequency(s) - expected[s - 1]) < 1e-3);
        QCOMPARE(nearestNote(stringFrequency(s)).string, s);
    }
    QCOMPARE(stringFrequency(0), 0.0);
    QCOMPARE(stringFrequency(7), 0.0);
    QVERIFY(std::abs(centsBetween(880.0, 440.0) - 1200.0) < 1e-9);
    // The sign follows the first argument: two cents below the reference gives -2, which the added
    // 2.0 cancels.
    QVERIFY(std::abs(centsBetween(440.0 * std::exp2(-2 / 1200.0), 440.0) + 2.0) < 1e-9);
}

void TestNotes::invalidFrequency()
{
    // None of these has a finite logarithm, so no distance in semitones can be rounded to a note.
    for (double f : {0.0, -5.0, std::nan(""), HUGE_VAL}) {
        const Note note = nearestNote(f);
        QVERIFY(note.name.empty());
        QCOMPARE(note.string, 0);
    }
}

QTEST_APPLESS_MAIN(TestNotes)
#include "tst_pitch_notes.moc"
