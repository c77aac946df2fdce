// SPDX-License-Identifier: GPL-3.0-or-later
// The strings of the standard tuning with their captions, the tone keys built and read back,
// and the family letters; texts that are no key or no letter are refused.
#include "tuning/tonekey.h"
#include "tuning/tuning.h"

#include <QTest>

#include <cmath>

using namespace tavrel::tuning;

// Checks the mapping between a string and family pair and its short text key in both directions,
// and the facts about the six open strings behind it. Qt Test calls a function ending in _data
// first, then runs its partner once per row, where QFETCH reads the values back by column name and
// type. The test functions share no state, so one can be run alone. Expected keys are spelled out
// here rather than taken from toneKey, so an error shared by building and parsing still shows.
Q_DECLARE_METATYPE(Family)

class TestToneKeys : public QObject
{
    Q_OBJECT
private slots:
    void standardStrings_data();
    void standardStrings();
    void noString();
    void keys_data();
    void keys();
    void allTonesInOrder();
    void badKeys_data();
    void badKeys();
    void familyLetters();
};

void TestToneKeys::standardStrings_data()
{
    QTest::addColumn<int>("string");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("note");
    QTest::addColumn<double>("frequency");

    // The open strings at A4 = 440 Hz, as a reference table gives them.
    QTest::newRow("6th") << 6 << "6th"
                         << "E2" << 82.4069;
    QTest::newRow("5th") << 5 << "5th"
                         << "A2" << 110.0;
    QTest::newRow("4th") << 4 << "4th"
                         << "D3" << 146.8324;
    QTest::newRow("3rd") << 3 << "3rd"
                         << "G3" << 195.9977;
    QTest::newRow("2nd") << 2 << "2nd"
                         << "B3" << 246.9417;
    QTest::newRow("1st") << 1 << "1st"
                         << "E4" << 329.6276;
}

void TestToneKeys::standardStrings()
{
    QFETCH(int, string);
    QFETCH(QString, caption);
    QFETCH(QString, note);
    QFETCH(double, frequency);
    const Tuning &standard = Tuning::standard();
    QVERIFY(isString(string));
    QCOMPARE(QString::fromLatin1(stringCaption(string)), caption);
    QCOMPARE(QString::fromStdString(noteWithOctave(standard.note(string))), note);
    // The table is rounded to four decimals, so a right value is at most 0.00005 Hz away from it.
    QVERIFY2(std::abs(standard.frequency(string) - frequency) < 5e-5,
             qPrintable(QString::number(standard.frequency(string))));
    // The way back from note to string is unambiguous here because the six notes of the standard
    // tuning all differ.
    QCOMPARE(standard.stringOf(standard.note(string)), string);
    // The strings are listed from the 6th to the 1st.
    QCOMPARE(kStrings[static_cast<std::size_t>(6 - string)], string);
}

void TestToneKeys::noString()
{
    const Tuning &standard = Tuning::standard();
    // 0 and 7 lie just outside the valid 1 to 6. Such a number must give a neutral result from
    // each function: an empty caption, 0.0 Hz or an empty key.
    for (int n : {0, 7, -1, 16}) {
        QVERIFY(!isString(n));
        QCOMPARE(stringCaption(n), "");
        QCOMPARE(standard.frequency(n), 0.0);
        QVERIFY(toneKey({n, Family::Acoustic}).empty());
    }
    QCOMPARE(standard.stringOf(52), 0); // E3: no open string
    QCOMPARE(standard.stringOf(0), 0);
}

void TestToneKeys::keys_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("string");
    // Qt's meta-type system has to know a column's type; the declaration at the top of the file
    // provides that for Family.
    QTest::addColumn<Family>("family");

    const struct
    {
        const char *ordinal;
        int string;
    } strings[] = {{"6th", 6}, {"5th", 5}, {"4th", 4}, {"3rd", 3}, {"2nd", 2}, {"1st", 1}};
    const struct
    {
        char letter;
        Family family;
    } families[] = {{'A', Family::Acoustic}, {'E', Family::Electric}, {'P', Family::Piano}};
    for (const auto &f : families)
        for (const auto &s : strings) {
            // Joins ordinal and letter, so "6th" and 'A' give "6thA", expected to stand for string
            // 6 and Acoustic. The two loops make 6 x 3 = 18 rows.
            const QByteArray key = QByteArray(s.ordinal) + f.letter;
            QTest::newRow(key.constData()) << key << s.string << f.family;
        }
}

void TestToneKeys::keys()
{
    QFETCH(QByteArray, key);
    QFETCH(int, string);
    QFETCH(Family, family);
    QCOMPARE(QByteArray::fromStdString(toneKey({string, family})), key);
    const std::optional<ToneId> parsed = parseToneKey(key.toStdString());
    // A failed QVERIFY leaves the function, so the optional is not dereferenced when parsing
    // refused the key.
    QVERIFY(parsed);
    QCOMPARE(parsed->string, string);
    QVERIFY(parsed->family == family);
}

void TestToneKeys::allTonesInOrder()
{
    QByteArrayList keys;
    for (const ToneId &id : allTones())
        keys << QByteArray::fromStdString(toneKey(id));
    // Comparing one joined text checks order and count together: a missing, doubled or swapped
    // tone changes it. Families form the outer order, strings run from the 6th to the 1st within
    // each.
    QCOMPARE(keys.join(' '), QByteArray("6thA 5thA 4thA 3rdA 2ndA 1stA 6thE 5thE 4thE 3rdE 2ndE 1stE "
                                        "6thP 5thP 4thP 3rdP 2ndP 1stP"));
}

void TestToneKeys::badKeys_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("ordinal alone") << QByteArray("6th");
    QTest::newRow("letter alone") << QByteArray("A");
    QTest::newRow("lower-case letter") << QByteArray("6tha");
    QTest::newRow("no family") << QByteArray("6thX");
    QTest::newRow("upper-case ordinal") << QByteArray("6THA");
    QTest::newRow("no string") << QByteArray("7thA");
    QTest::newRow("string 0") << QByteArray("0thA");
    // The digit is right and only the suffix is wrong, so the ordinal has to match as a whole.
    QTest::newRow("wrong suffix") << QByteArray("3ndA");
    QTest::newRow("space after") << QByteArray("6thA ");
    QTest::newRow("space before") << QByteArray(" 6thA");
    QTest::newRow("CR LF after") << QByteArray("6thA\r\n");
    QTest::newRow("two letters") << QByteArray("6thAE");
    // The explicit length keeps the NUL in the array. Without it the literal would end at the NUL
    // and become the valid key "6thA".
    QTest::newRow("NUL after") << QByteArray("6thA\0", 5);
    QTest::newRow("NUL inside") << QByteArray("6th\0A", 5);
    QTest::newRow("letter first") << QByteArray("A6th");
    QTest::newRow("file name") << QByteArray("6thA.wav");
}

void TestToneKeys::badKeys()
{
    QFETCH(QByteArray, key);
    // The view takes pointer and size, because one made from the pointer alone would stop at the
    // first NUL and hide the bytes after it from the parser.
    QVERIFY(!parseToneKey(std::string_view(key.constData(), size_t(key.size()))));
}

void TestToneKeys::familyLetters()
{
    QCOMPARE(familyLetter(Family::Acoustic), "A");
    QCOMPARE(familyLetter(Family::Electric), "E");
    QCOMPARE(familyLetter(Family::Piano), "P");
    for (Family f : kFamilies)
        QVERIFY(familyOfLetter(familyLetter(f)) == f);
    // Whole and case-sensitive: as the settings file's first line may hold anything.
    for (const QByteArray &text : {QByteArray(), QByteArray("a"), QByteArray("A "), QByteArray(" E"),
                                   QByteArray("P\r"), QByteArray("AE"), QByteArray("X"), QByteArray("A\0", 2)})
        QVERIFY2(!familyOfLetter(std::string_view(text.constData(), size_t(text.size()))),
                 text.toHex().constData());
}

QTEST_APPLESS_MAIN(TestToneKeys)
#include "tst_tuning_keys.moc"
