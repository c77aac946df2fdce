// SPDX-License-Identifier: GPL-3.0-or-later
// The analyser fed with real instruments, block by block as a capture stream delivers them:
// sampled guitars and a bass rendered with fluidsynth, every open string (and D2, B1) detuned by
// resampling, each at several alignments with the analysis blocks (whether an attack fools the
// octave decision depends on where it falls). A sample's own tuning is unknown by a few cents and
// its pitch glides after the pluck, so accuracy is the difference between the detuned and the
// plain readings; a wrong note is one more than 50 cents from the note played.
#include "guitarcases.h"
#include "pitchcases.h"

#include <QTest>

#include <cmath>

using namespace tavrel;
using namespace tavrel::guitarcases;

namespace {

constexpr double kLead = 0.3;                // s of silence before the note
constexpr double kHeld = 2.5;                // s the key is held
constexpr double kTotal = 4.5;               // s in all
constexpr double kQuiet = kLead + kHeld + 1; // the note has died away from here on
constexpr std::size_t kAlignments[] = {0, 160, 330};
constexpr double kFirstMs = 250; // the first reading after the pluck, at most (D2 and B1 too)
constexpr int kMissing = 20;     // hops of the note's last second without a reading, at most

std::vector<pitchcases::Reading> analyse(const std::vector<float> &x, std::size_t block = 0)
{
    pitch::PitchAnalyser analyser(kRate);
    return pitchcases::feed(analyser, x, kRate, block);
}

std::vector<float> rendered(const QString &name, int midi)
{
    const Instrument *ins = instrument(name);
    if (!ins)
        return {};
    return renderNote(*ins, midi, kLead, kHeld, kTotal);
}

QString show(const Judged &j)
{
    return QStringLiteral("first %1 ms, wrong %2, missing %3 of the last second, after %4")
        .arg(j.firstMs)
        .arg(j.wrong)
        .arg(j.missing)
        .arg(j.after);
}

} // namespace

class TestPitchGuitars : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void openString_data();
    void openString();
    void distorted_data();
    void distorted();
    void overdriven_data();
    void overdriven();
    void twoStringsAtOnce();
    void repluck_data();
    void repluck();
};

void TestPitchGuitars::initTestCase()
{
    if (rendered(QStringLiteral("nylon"), 40).empty())
        QFAIL(qPrintable(QStringLiteral("no sampled guitar: %1 (scripts/setup.sh test installs fluidsynth and the "
                                        "soundfonts)")
                             .arg(renderError())));
}

void TestPitchGuitars::openString_data()
{
    QTest::addColumn<QString>("instrument");
    QTest::addColumn<int>("midi");
    QTest::addColumn<double>("cents");
    for (const char *ins : {"nylon", "steel", "jazz", "clean", "bass"})
        for (const OpenString &s : openStrings())
            for (double cents : {-3.0, 0.3, 12.0})
                QTest::addRow("%s %s %+.1f c", ins, s.name, cents) << QString::fromLatin1(ins) << s.midi << cents;
}

// Plain and detuned, at every alignment: every reading on the note played, the first in time,
// a reading all through the note's last second that follows the detune within 0.1 cent (on the
// median, and reading by reading from some moment on to the key's release), and nothing once the
// note has died away. From when on it does so is printed: it is not bounded, as the two runs
// read at different moments of a note whose own pitch wavers by cents (a 12-cent detune shifts
// the note's end by 17 ms), which alone parts single readings by up to a quarter of a cent.
void TestPitchGuitars::openString()
{
    QFETCH(QString, instrument);
    QFETCH(int, midi);
    QFETCH(double, cents);
    const std::vector<float> plain = rendered(instrument, midi);
    QVERIFY(!plain.empty());
    double exact = 0;
    const std::vector<float> sharp = detune(plain, cents, &exact);
    for (std::size_t shift : kAlignments) {
        const double start = kLead + static_cast<double>(shift) / kRate;
        const auto plainReadings = analyse(delayed(plain, shift));
        const auto readings = analyse(delayed(sharp, shift));
        const double end = start + kHeld * std::exp2(-exact / 1200);
        for (const auto &[r, hz, until] :
             {std::tuple{&plainReadings, equalTempered(midi), start + kHeld},
              std::tuple{&readings, equalTempered(midi) * std::exp2(exact / 1200), end}}) {
            const Judged j = judge(*r, hz, start, until, kQuiet);
            const QString where = QStringLiteral("at +%1 samples, %2: %3")
                                      .arg(shift)
                                      .arg(r == &plainReadings ? "plain" : "detuned")
                                      .arg(show(j));
            QVERIFY2(j.wrong == 0, qPrintable(where));
            QVERIFY2(j.firstMs >= 0 && j.firstMs <= kFirstMs, qPrintable(where));
            QVERIFY2(j.missing <= kMissing, qPrintable(where));
            QVERIFY2(j.after == 0, qPrintable(where));
        }
        const Relative rel = relative(readings, plainReadings, exact, end - 1.0, end);
        const double settledMs = relativeSettleMs(readings, plainReadings, exact, start, end, 0.1);
        qInfo("at +%zu samples: the detune read within 0.1 cent reading by reading from %.0f ms on", shift,
              settledMs);
        QVERIFY2(settledMs >= 0,
                 qPrintable(QStringLiteral("at +%1 samples: the detune's last reading more than 0.1 "
                                           "cent off")
                                .arg(shift)));
        QVERIFY2(rel.compared >= 80 && std::abs(rel.median) <= 0.1,
                 qPrintable(QStringLiteral("at +%1 samples: detune read %2 cent off (%3 readings compared)")
                                .arg(shift)
                                .arg(rel.median)
                                .arg(rel.compared)));
    }
}

void TestPitchGuitars::distorted_data()
{
    QTest::addColumn<QString>("instrument");
    QTest::addColumn<int>("midi");
    for (const char *ins : {"overdriven", "distorted"})
        for (const OpenString &s : openStrings())
            QTest::addRow("%s %s", ins, s.name) << QString::fromLatin1(ins) << s.midi;
}

// Sampled overdriven and distorted guitars, heard through their amplifier's cabinet (which rounds
// the saturated waveform again): never another note, and from 0.6 s after the pluck on each
// reading follows the detune within 0.5 cent, or nothing is shown; once the distortion is told,
// every hop of the note not read gives the reason (it is read again only where its phase lies as
// calm as a clean string's, and then must follow the detune as above); in the note's last second
// every hop is read or explained, but for as few as a clean string may miss. The samples' own pitch
// wavers by tens of cents, so no single reading can be judged against the note (see overdriven()).
void TestPitchGuitars::distorted()
{
    QFETCH(QString, instrument);
    QFETCH(int, midi);
    const std::vector<float> plain = rendered(instrument, midi);
    QVERIFY(!plain.empty());
    double exact = 0;
    const std::vector<float> sharp = detune(plain, 3, &exact);
    double worst = 0;
    int shown = 0, reasonless = 0, unexplained = 0;
    for (std::size_t shift : kAlignments) {
        const double start = kLead + static_cast<double>(shift) / kRate;
        const auto plainReadings = analyse(delayed(plain, shift));
        const auto readings = analyse(delayed(sharp, shift));
        const double end = start + kHeld * std::exp2(-exact / 1200);
        QCOMPARE(judge(plainReadings, equalTempered(midi), start, start + kHeld, kQuiet).wrong, 0);
        QCOMPARE(judge(readings, equalTempered(midi) * std::exp2(exact / 1200), start, end, kQuiet).wrong, 0);
        const Relative rel = relative(readings, plainReadings, exact, start + 0.6, end);
        if (rel.compared > 0)
            worst = std::max(worst, rel.worst);
        for (const auto &[r, until] : {std::pair{&plainReadings, start + kHeld}, std::pair{&readings, end}}) {
            bool told = false;
            for (const auto &reading : *r) {
                if (reading.t < start + 0.6 || reading.t >= until)
                    continue;
                shown += reading.heard;
                // The note's last second: read, or the reason given, in all but a few hops.
                unexplained += reading.t >= until - 1.0 && !reading.heard
                               && reading.withheld != pitch::Analysis::Withheld::Distorted;
                told = told || reading.withheld == pitch::Analysis::Withheld::Distorted;
                reasonless += told && !reading.heard && reading.withheld != pitch::Analysis::Withheld::Distorted;
            }
        }
    }
    qInfo("%s %d: from 0.6 s on, %d readings shown, at most %.2f cent off the detune; %d hops without a reason "
          "after the distortion was told, %d in the note's last second",
          qPrintable(instrument), midi, shown, worst, reasonless, unexplained);
    QVERIFY2(worst <= 0.5, qPrintable(QStringLiteral("a reading %1 cent off the detune").arg(worst)));
    QCOMPARE(reasonless, 0);
    // Per run of the note (three alignments, plain and detuned), as for a clean string's last second.
    QVERIFY2(unexplained <= 6 * kMissing,
             qPrintable(
                 QStringLiteral("%1 hops of the last seconds neither read nor explained").arg(unexplained)));
}

void TestPitchGuitars::overdriven_data()
{
    QTest::addColumn<QString>("instrument");
    QTest::addColumn<int>("midi");
    for (const char *ins : {"clean", "steel"})
        for (const OpenString &s : openStrings())
            QTest::addRow("%s %s", ins, s.name) << QString::fromLatin1(ins) << s.midi;
}

// A string through an overdrive of our own (a hard tanh curve, 30 dB of gain): the pedal adds
// partials and intermodulation but moves no pitch, so once the clean string's reading has
// settled, the driven one lies within 0.5 cent of it reading by reading, or shows nothing and
// says why; never another note. (The intermodulation of a real string's slightly inharmonic
// partials lands within a few cents of the fundamental and would pull the reading by up to 30
// cents, and lose a low string's octave.)
void TestPitchGuitars::overdriven()
{
    QFETCH(QString, instrument);
    QFETCH(int, midi);
    const std::vector<float> clean = rendered(instrument, midi);
    QVERIFY(!clean.empty());
    const std::vector<float> driven = guitarcases::overdriven(clean);
    int wrong = 0, shown = 0, cleanShown = 0, unexplained = 0;
    double worst = 0;
    for (std::size_t shift : kAlignments) {
        const double start = kLead + static_cast<double>(shift) / kRate;
        const auto cleanReadings = analyse(delayed(clean, shift));
        const auto readings = analyse(delayed(driven, shift));
        wrong += judge(readings, equalTempered(midi), start, start + kHeld, kQuiet).wrong;
        const Relative rel = relative(readings, cleanReadings, 0, start + 0.6, start + kHeld);
        if (rel.compared > 0)
            worst = std::max(worst, rel.worst);
        for (const auto &[r, count] : {std::pair{&readings, &shown}, std::pair{&cleanReadings, &cleanShown}})
            for (const auto &reading : *r)
                *count += reading.heard && reading.t >= start + 0.6 && reading.t < start + kHeld;
        // Where the clean string is read and the driven one is not, the reason is given.
        for (std::size_t i = 0; i < readings.size() && i < cleanReadings.size(); ++i) {
            const auto &r = readings[i];
            unexplained += r.t >= start + 0.6 && r.t < start + kHeld && cleanReadings[i].heard && !r.heard
                           && r.withheld != pitch::Analysis::Withheld::Distorted;
        }
    }
    qInfo("%s %d: from 0.6 s on, %d readings driven (%d clean), at most %.2f cent off the clean string's; "
          "%d withheld without a reason",
          qPrintable(instrument), midi, shown, cleanShown, worst, unexplained);
    QCOMPARE(wrong, 0);
    QVERIFY2(worst <= 0.5, qPrintable(QStringLiteral("a reading %1 cent off the clean string's").arg(worst)));
    QCOMPARE(unexplained, 0);
}

// Two strings plucked together (a 5th string and the open 4th a fourth above it, and an octave):
// every reading is one of them.
void TestPitchGuitars::twoStringsAtOnce()
{
    const Instrument *steel = instrument(QStringLiteral("steel"));
    for (const auto &[low, high] : {std::pair{45, 50}, std::pair{40, 52}, std::pair{40, 59}}) {
        const auto x = render(*steel, {{low, kLead, kHeld}, {high, kLead, kHeld}}, kTotal);
        QVERIFY(!x.empty());
        int heard = 0, other = 0;
        for (const auto &r : analyse(x)) {
            if (!r.heard)
                continue;
            ++heard;
            const double toLow = std::abs(1200 * std::log2(r.frequency / equalTempered(low)));
            const double toHigh = std::abs(1200 * std::log2(r.frequency / equalTempered(high)));
            other += std::min(toLow, toHigh) > 50;
        }
        QVERIFY2(other == 0, qPrintable(QStringLiteral("%1 + %2: %3 of %4 readings on another note")
                                            .arg(low)
                                            .arg(high)
                                            .arg(other)
                                            .arg(heard)));
    }
}

void TestPitchGuitars::repluck_data()
{
    QTest::addColumn<QString>("instrument");
    QTest::addColumn<int>("midi");
    for (const char *ins : {"steel", "clean", "nylon"})
        for (const OpenString &s : openStrings())
            if (s.midi == 45 || s.midi == 55 || s.midi == 64)
                QTest::addRow("%s %s", ins, s.name) << QString::fromLatin1(ins) << s.midi;
}

// The same string plucked again while it rings: the readings follow those of a single pluck at
// the same time after it, on the note all along. From 0.6 s after the new pluck to 0.9 s (where a
// fresh pluck on a ringing string was seen to dip the reading) within 0.1 cent reading by
// reading; from 1 s on (the samples glide by up to 20 cents in their first second) within 0.05
// cent on the median and 0.5 cent at most.
void TestPitchGuitars::repluck()
{
    QFETCH(QString, instrument);
    QFETCH(int, midi);
    constexpr double kAgain = 1.6;
    constexpr double kRepluckSettled = 1.0;
    const Instrument *ins = guitarcases::instrument(instrument);
    QVERIFY(ins);
    const auto once = render(*ins, {{midi, kLead, 1.0 + kHeld}}, kTotal + kAgain);
    const auto twice = render(*ins, {{midi, kLead, kAgain - kLead}, {midi, kAgain, kHeld}}, kTotal + kAgain);
    QVERIFY(!once.empty() && !twice.empty());
    const auto single = analyse(once);
    auto again = analyse(twice);
    QCOMPARE(judge(again, equalTempered(midi), kLead, kAgain + kHeld, kTotal + kAgain).wrong, 0);
    // Readings after the second pluck, moved to the single pluck's time.
    for (auto &r : again)
        r.t -= kAgain - kLead;
    const Relative dip = relative(again, single, 0, kLead + 0.6, kLead + 0.9);
    const Relative rel = relative(again, single, 0, kLead + kRepluckSettled, kLead + kHeld);
    qInfo("%s %d: 0.6 to 0.9 s after the second pluck, readings at most %.3f cent off a single pluck's; from "
          "%.1f s on, %.3f cent (median) and at most %.3f cent",
          qPrintable(instrument), midi, dip.worst, kRepluckSettled, rel.median, rel.worst);
    QVERIFY2(rel.compared >= 100 && std::abs(rel.median) <= 0.05 && rel.worst <= 0.5,
             qPrintable(QStringLiteral("after the second pluck readings %1 cent (median), at most %2 cent off a "
                                       "single pluck's (%3 compared)")
                            .arg(rel.median)
                            .arg(rel.worst)
                            .arg(rel.compared)));
    QEXPECT_FAIL("steel A2", "the readings part by up to 10 cents where the sample's own pitch swings by 10",
                 Continue);
    // (Cutting the first note off where the second is plucked: the clean A2's dip goes, 0.26 to
    // 0.05 cent; the steel G3's stays, 0.38 to 0.42.)
    QEXPECT_FAIL("steel G3",
                 "a dip of up to 0.4 cent that stays with the first note cut off where the second is plucked "
                 "(the input then the same as a single pluck's): it is in what the analysis carries over from "
                 "the ringing note, not in what it hears; not found yet",
                 Continue);
    QEXPECT_FAIL("clean A2",
                 "a dip of up to 0.3 cent: the renderer's first note sounds on under the second, a few cents "
                 "from it",
                 Continue);
    QVERIFY2(dip.compared >= 25 && dip.worst <= 0.1,
             qPrintable(QStringLiteral("0.6 to 0.9 s after the second pluck, readings up to %1 cent off a single "
                                       "pluck's (%2 compared)")
                            .arg(dip.worst)
                            .arg(dip.compared)));
}

QTEST_GUILESS_MAIN(TestPitchGuitars)
#include "tst_pitch_guitars.moc"
