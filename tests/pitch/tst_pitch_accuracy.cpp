// SPDX-License-Identifier: GPL-3.0-or-later
// The analyser fed with synthesised strings directly, block by block as a
// capture stream delivers them: the accuracy table (detuned strings, noise,
// 44.1 kHz, octave traps, the reference tone heard together with the string)
// and the inputs that must give no note.
#include "dsp/resample.h"
#include "pitchcases.h"
#include "roomcases.h"

#include "tuning/notes.h"

#include <QTest>

#include <cmath>
#include <map>
#include <numbers>
#include <tuple>

using namespace tavrel;
using namespace tavrel::pitchcases;

Q_DECLARE_METATYPE(tuning::Family)
Q_DECLARE_METATYPE(tavrel::roomcases::Room)

namespace {

constexpr double kLead = 0.3;         // s of silence before the pluck
constexpr double kUntil = 2.3;        // s scored: two seconds of the pluck
constexpr double kRetakenAfter = 1.5; // s each note sounds where a note is taken up again

const std::vector<float> &cachedPluck(tuning::ToneId id, double cents)
{
    static std::map<std::tuple<int, int, double>, std::vector<float>> cache;
    const auto key = std::make_tuple(id.string, static_cast<int>(id.family), cents);
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.emplace(key, pluck(id, cents)).first;
    return it->second;
}

QString describe(const Score &s)
{
    return QStringLiteral("settle %1 ms, worst %2 c, mean %3 c, jitter %4 c, missing %5, wrong note %6")
        .arg(s.settleMs)
        .arg(s.worstCents, 0, 'f', 3)
        .arg(s.meanCents, 0, 'f', 3)
        .arg(s.jitterCents, 0, 'f', 3)
        .arg(s.missing)
        .arg(s.wrongNote);
}

const char *familyName(tuning::Family f)
{
    return f == tuning::Family::Acoustic ? "acoustic" : f == tuning::Family::Electric ? "electric" : "piano";
}

std::vector<Reading> analyse(const std::vector<float> &x, double rate = kRate)
{
    pitch::PitchAnalyser analyser(rate);
    return feed(analyser, x, rate);
}

} // namespace

class TestPitchAccuracy : public QObject
{
    Q_OBJECT
private slots:
    void detunedString_data();
    void detunedString();
    void noisyString_data();
    void noisyString();
    void rate44100_data();
    void rate44100();
    void noOctaveError_data();
    void noOctaveError();
    void nothingToHear_data();
    void nothingToHear();
    void damagedInput_data();
    void damagedInput();
    void twoStringsAtOnce_data();
    void twoStringsAtOnce();
    void stringAgainstReference_data();
    void stringAgainstReference();
    void otherNoteAgainstReference_data();
    void otherNoteAgainstReference();
    void referenceAloneIsNoNote();
    void beatsAgainstTheLoopsOwnPitch_data();
    void referenceInARoom_data();
    void referenceInARoom();
    void beatsAgainstTheLoopsOwnPitch();
    void resetForgetsTheNote();
    void brokenSamplesAreSkipped();
    void targetFavoursItsOctave();
};

static void familiesStringsCents(const std::vector<double> &offsets)
{
    QTest::addColumn<tuning::Family>("family");
    QTest::addColumn<int>("string");
    QTest::addColumn<double>("cents");
    for (tuning::Family family : {tuning::Family::Acoustic, tuning::Family::Electric, tuning::Family::Piano})
        for (int string = 6; string >= 1; --string)
            for (double cents : offsets)
                QTest::addRow("%s %d %+.1f c", familyName(family), string, cents) << family << string << cents;
}

void TestPitchAccuracy::detunedString_data() { familiesStringsCents({0, 0.3, -0.3, 2, -2, 15, -15, 45, -45}); }

// Within 0.1 cent from 250 ms after the pluck on, the right note and string,
// and a steady reading.
void TestPitchAccuracy::detunedString()
{
    QFETCH(tuning::Family, family);
    QFETCH(int, string);
    QFETCH(double, cents);
    const auto readings = analyse(withLeadIn(cachedPluck({string, family}, cents), kLead, kUntil));
    const double truth = detuned(string, cents);
    const Score s = score(readings, truth, kLead, kUntil, 0.1);
    QVERIFY2(s.worstCents <= 0.1, qPrintable(describe(s)));
    QVERIFY2(s.jitterCents <= 0.05, qPrintable(describe(s)));
    const tuning::Note note = tuning::nearestNote(readings.back().frequency);
    QCOMPARE(tuning::Tuning::standard().stringOf(note.midi), string);
    QCOMPARE(note.midi, tuning::nearestNote(tuning::Tuning::standard().frequency(string)).midi);
    QVERIFY(std::abs(note.cents - cents) <= 0.1);
}

void TestPitchAccuracy::noisyString_data() { familiesStringsCents({0, -2, 15}); }

// White noise 20 dB below the pluck's first second: within 0.5 cent once
// settled, which noise lets happen within half a second.
void TestPitchAccuracy::noisyString()
{
    QFETCH(tuning::Family, family);
    QFETCH(int, string);
    QFETCH(double, cents);
    auto x = withLeadIn(cachedPluck({string, family}, cents), kLead, kUntil);
    addWhiteNoise(x, 20, 11 + static_cast<std::uint64_t>(string));
    const Score s = score(analyse(x), detuned(string, cents), kLead, kUntil, 0.5, 0.5);
    QVERIFY2(s.worstCents <= 0.5, qPrintable(describe(s)));
}

void TestPitchAccuracy::rate44100_data() { familiesStringsCents({0, -45}); }

void TestPitchAccuracy::rate44100()
{
    QFETCH(tuning::Family, family);
    QFETCH(int, string);
    QFETCH(double, cents);
    const auto x = resample(withLeadIn(cachedPluck({string, family}, cents), kLead, kUntil), 44100);
    const Score s = score(analyse(x, 44100), detuned(string, cents), kLead, kUntil, 0.1);
    QVERIFY2(s.worstCents <= 0.1, qPrintable(describe(s)));
    QVERIFY2(s.jitterCents <= 0.05, qPrintable(describe(s)));
}

void TestPitchAccuracy::noOctaveError_data()
{
    QTest::addColumn<tuning::Family>("family");
    QTest::addColumn<int>("string");
    QTest::addColumn<bool>("boostSecond");
    for (tuning::Family family : {tuning::Family::Acoustic, tuning::Family::Electric, tuning::Family::Piano})
        QTest::addRow("6th %s, second partial +15 dB, first weakened", familyName(family)) << family << 6 << true;
    for (int string = 6; string >= 1; --string)
        QTest::addRow("piano %d, stretched partials", string) << tuning::Family::Piano << string << false;
}

// Not a single reading an octave (or any note) off, from the attack on.
void TestPitchAccuracy::noOctaveError()
{
    QFETCH(tuning::Family, family);
    QFETCH(int, string);
    QFETCH(bool, boostSecond);
    auto x = withLeadIn(cachedPluck({string, family}, 0), kLead, 3.5);
    const double truth = detuned(string, 0);
    if (boostSecond)
        boostSecondPartial(x, truth);
    const auto readings = analyse(x);
    int off = 0;
    for (const Reading &r : readings)
        if (r.heard && std::abs(1200 * std::log2(r.frequency / truth)) > 50)
            ++off;
    QCOMPARE(off, 0);
    const Score s = score(readings, truth, kLead, kUntil, 0.1);
    QVERIFY2(s.worstCents <= 0.1, qPrintable(describe(s)));
}

void TestPitchAccuracy::nothingToHear_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("digital silence") << "silence";
    QTest::newRow("white noise at -30 dBFS") << "noise";
    QTest::newRow("quiet white noise at -70 dBFS") << "quiet noise";
    QTest::newRow("50 Hz hum with harmonics") << "hum50";
    QTest::newRow("60 Hz hum with harmonics") << "hum60";
    QTest::newRow("DC offset alone") << "dc";
    QTest::newRow("noise, hum and DC together") << "all";
    // A sweep passes every pitch and holds none: it is no note.
    QTest::newRow("chirp 20 Hz to 20 kHz in 10 s, logarithmic") << "chirp log 10";
    QTest::newRow("chirp 20 Hz to 20 kHz in 3 s, logarithmic") << "chirp log 3";
    QTest::newRow("chirp 20 Hz to 20 kHz in 30 s, logarithmic") << "chirp log 30";
    QTest::newRow("chirp 20 Hz to 20 kHz in 10 s, linear") << "chirp linear 10";
}

void TestPitchAccuracy::nothingToHear()
{
    QFETCH(QString, kind);
    std::vector<float> x(static_cast<std::size_t>(4 * kRate), 0.0f);
    if (kind.startsWith(QLatin1String("chirp"))) {
        const bool linear = kind.contains(QLatin1String("linear"));
        const double seconds = kind.section(QLatin1Char(' '), 2, 2).toDouble();
        const double from = 20, to = 20000;
        x.assign(static_cast<std::size_t>(seconds * kRate), 0.0f);
        double phase = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double f = linear ? from + (to - from) * t / seconds : from * std::pow(to / from, t / seconds);
            phase += 2 * std::numbers::pi * f / kRate;
            x[i] = static_cast<float>(0.3 * std::sin(phase));
        }
    }
    if (kind == "noise" || kind == "all") {
        std::fill(x.begin(), x.end(), 0.01f);
        addWhiteNoise(x, 0, 5); // power 1e-4: -40 dBFS from the offset, the same of noise
        addDc(x, -0.01);
    }
    if (kind == "quiet noise") {
        std::fill(x.begin(), x.end(), 3e-4f);
        addWhiteNoise(x, 0, 6);
        addDc(x, -3e-4);
    }
    if (kind == "hum50" || kind == "all")
        addHum(x, 50, 0.1);
    if (kind == "hum60")
        addHum(x, 60, 0.1);
    if (kind == "dc" || kind == "all")
        addDc(x, 0.3);
    const auto readings = analyse(x);
    QCOMPARE(heardCount(readings), 0);
    const pitch::Analysis last = [&] {
        pitch::PitchAnalyser a(kRate);
        a.push(x.data(), x.size());
        return a.current();
    }();
    if (kind == "silence")
        QCOMPARE(last.levelDb, -120.0);
    else
        QVERIFY(last.levelDb > -80 && last.levelDb < 0);
}

void TestPitchAccuracy::damagedInput_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("string");
    QTest::addColumn<double>("tolerance");
    QTest::addColumn<int>("shift");
    for (int string : {6, 3, 1}) {
        QTest::addRow("DC offset under string %d", string) << "dc" << string << 0.1 << 0;
        // Clipping reshapes the wave as the pluck dies away: the fundamental's
        // phase drifts a little with it.
        QTest::addRow("string %d clipped at a third of its peak", string) << "clip" << string << 1.0 << 0;
        QTest::addRow("50 Hz hum under string %d", string) << "hum" << string << 0.1 << 0;
    }
    // The same note again with no attack louder than what rang before (a clipped note, then a
    // clean one on a DC offset): the step in its phase makes the reading wander while the fit
    // spans it. That is no distortion: once past it the string is read again. Where the step falls
    // in the analysis blocks matters.
    for (int shift : {0, 97, 333})
        QTest::addRow("string 6 taken up again straight after its clipped note, +%d samples", shift)
            << "retaken" << 6 << 0.1 << shift;
}

// A note is either not shown or shown right.
void TestPitchAccuracy::damagedInput()
{
    QFETCH(QString, kind);
    QFETCH(int, string);
    QFETCH(double, tolerance);
    QFETCH(int, shift);
    auto x = withLeadIn(cachedPluck({string, tuning::Family::Acoustic}, -2), kLead, kUntil);
    double judgedFrom = kLead + 0.25;
    if (kind == "retaken") {
        const auto part = [](std::vector<float> note, double gain, double offset) {
            note.resize(static_cast<std::size_t>(kRetakenAfter * kRate));
            const float peak = *std::max_element(note.begin(), note.end());
            for (float &v : note)
                v = std::clamp(static_cast<float>(v / peak * gain), -0.3f, 0.3f) + static_cast<float>(offset);
            return note;
        };
        x.assign(static_cast<std::size_t>(kLead * kRate) + static_cast<std::size_t>(shift), 0.0f);
        const auto clipped = part(cachedPluck({string, tuning::Family::Acoustic}, -2), 1.8, 0.0);
        const auto clean = part(cachedPluck({string, tuning::Family::Electric}, -2), 0.3, 0.2);
        x.insert(x.end(), clipped.begin(), clipped.end());
        judgedFrom = static_cast<double>(x.size()) / kRate + 0.35;
        x.insert(x.end(), clean.begin(), clean.end());
    }
    if (kind == "dc")
        addDc(x, 0.25);
    if (kind == "clip")
        clip(x, 0.33);
    if (kind == "hum")
        addHum(x, 50, 0.02);
    const double truth = detuned(string, -2);
    const auto readings = analyse(x);
    int wrong = 0, shown = 0, judged = 0;
    for (const Reading &r : readings) {
        if (r.t < judgedFrom)
            continue;
        ++judged;
        if (!r.heard)
            continue;
        ++shown;
        if (std::abs(1200 * std::log2(r.frequency / truth)) > tolerance)
            ++wrong;
    }
    QCOMPARE(wrong, 0);
    QVERIFY(shown > 0);
    if (kind == "retaken")
        QVERIFY2(shown >= judged / 2, qPrintable(QStringLiteral("%1 of %2 shown").arg(shown).arg(judged)));
}

void TestPitchAccuracy::twoStringsAtOnce_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::newRow("6th and 5th") << 6 << 5;
    QTest::newRow("4th and 3rd") << 4 << 3;
    QTest::newRow("6th and 1st") << 6 << 1;
    QTest::newRow("3rd and 2nd") << 3 << 2;
}

// Two strings plucked together: the note of one of them, or nothing; never a
// third note. (How near the reading comes is not asked: the other string's
// partials pull it by a few cents.)
void TestPitchAccuracy::twoStringsAtOnce()
{
    QFETCH(int, first);
    QFETCH(int, second);
    auto x = withLeadIn(cachedPluck({first, tuning::Family::Acoustic}, -2), kLead, kUntil);
    const auto other = withLeadIn(cachedPluck({second, tuning::Family::Electric}, 15), kLead, kUntil);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] += other[i];
    const double a = detuned(first, -2), b = detuned(second, 15);
    int invented = 0;
    for (const Reading &r : analyse(x)) {
        if (r.t < kLead + 0.25 || !r.heard)
            continue;
        const double offA = std::abs(1200 * std::log2(r.frequency / a));
        const double offB = std::abs(1200 * std::log2(r.frequency / b));
        if (std::min(offA, offB) > 50.0)
            ++invented;
    }
    QCOMPARE(invented, 0);
}

void TestPitchAccuracy::stringAgainstReference_data()
{
    QTest::addColumn<tuning::Family>("family");
    QTest::addColumn<int>("string");
    QTest::addColumn<double>("gain");
    QTest::addColumn<double>("rate");
    QTest::addColumn<double>("listenFrom"); // s into the loop's playing when listening starts
    // Share of the scored readings that may be withheld (with the reason given), never wrong.
    QTest::addColumn<double>("mayWithhold");
    // The string played on an instrument of the reference's own timbre, else on another.
    QTest::addColumn<bool>("sameTimbre");
    for (tuning::Family family : {tuning::Family::Acoustic, tuning::Family::Electric, tuning::Family::Piano})
        for (int string = 6; string >= 1; --string)
            QTest::addRow("%s reference, string %d 2 cents flat", familyName(family), string)
                << family << string << 0.8 << kRate << 0.0 << 0.0 << false;
    // Partial for partial as loud as the reference and a few hundredths of a hertz away: over
    // seconds the two cancel each other in the input, and what is left once the reference is
    // subtracted (the string) is louder than the input.
    for (int string : {6, 4})
        QTest::addRow("piano string %d against the piano reference, as loud", string)
            << tuning::Family::Piano << string << 1.0 << kRate << 0.0 << 0.0 << true;
    QTest::addRow("reference twice as loud as the string")
        << tuning::Family::Acoustic << 4 << 2.0 << kRate << 0.0 << 0.0 << false;
    // Not found in the input: what the input holds at the reference's note is measured over a
    // whole loop before a reading near it is given.
    QTest::addRow("reference not reaching the microphone")
        << tuning::Family::Acoustic << 5 << 0.0 << kRate << 0.0 << 0.05 << false;
    QTest::addRow("44.1 kHz source, string 6")
        << tuning::Family::Electric << 6 << 0.8 << 44100.0 << 0.0 << 0.0 << false;
    QTest::addRow("44.1 kHz source, string 2")
        << tuning::Family::Piano << 2 << 0.8 << 44100.0 << 0.0 << 0.0 << false;
    // The string rings on from before the reference is found: what is left of the reference
    // cannot be measured alone until the string stops, and is judged at its attacks.
    QTest::addRow("listening starts in the middle of a loop")
        << tuning::Family::Piano << 3 << 0.8 << kRate << 1.8 << 0.5 << false;
}

// The program's own reference tone reaches the microphone, delayed, scaled
// and low-passed, while the string plays 2 cents flat: the string within
// 0.2 cent and the beat within 0.01 Hz, flat.
void TestPitchAccuracy::stringAgainstReference()
{
    QFETCH(tuning::Family, family);
    QFETCH(int, string);
    QFETCH(double, gain);
    QFETCH(double, rate);
    QFETCH(double, listenFrom);
    QFETCH(double, mayWithhold);
    QFETCH(bool, sameTimbre);
    const tuning::ToneId id{string, family};
    const std::vector<float> loop = synth::renderTone(id).samples;
    const tuning::ToneId guitar{string, sameTimbre                           ? family
                                        : family == tuning::Family::Electric ? tuning::Family::Acoustic
                                                                             : tuning::Family::Electric};
    constexpr double kTotal = 10.0, kFirstPluck = 1.0, kEvery = 2.9;
    auto x = playedLoop(loop, kTotal + listenFrom, 0.2371, gain, 6000);
    x.erase(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(listenFrom * kRate));
    addPlucks(x, cachedPluck(guitar, -2), kFirstPluck, kEvery);
    if (rate != kRate)
        x = resample(x, rate);

    // The loop as the program has it, at its own rate.
    pitch::PitchAnalyser analyser(rate);
    const double reference = tuning::Tuning::standard().frequency(string);
    analyser.setReference(reference, loop, kRate);
    const auto readings = feed(analyser, x, rate);

    const double truth = detuned(string, -2);
    double worst = 0, worstBeat = 0;
    int missing = 0, withheld = 0, scored = 0;
    for (const Reading &r : readings) {
        // From the second pluck on, 250 ms after each.
        if (r.t < kFirstPluck + kEvery || std::fmod(r.t - kFirstPluck, kEvery) < 0.25)
            continue;
        ++scored;
        if (!r.heard && r.withheld != pitch::Analysis::Withheld::None) {
            ++withheld;
            continue;
        }
        if (!r.heard || !r.hasBeat) {
            ++missing;
            continue;
        }
        worst = std::max(worst, std::abs(1200 * std::log2(r.frequency / truth)));
        worstBeat = std::max(worstBeat, std::abs(r.beatHz - (truth - reference)));
    }
    const QString figures = QStringLiteral("worst %1 c, beat off by %2 Hz, %3 of %4 missing, %5 withheld")
                                .arg(worst, 0, 'f', 3)
                                .arg(worstBeat, 0, 'f', 4)
                                .arg(missing)
                                .arg(scored)
                                .arg(withheld);
    QVERIFY2(missing == 0, qPrintable(figures));
    QVERIFY2(withheld <= mayWithhold * scored, qPrintable(figures));
    QVERIFY2(worst <= 0.2, qPrintable(figures));
    QVERIFY2(worstBeat <= 0.01, qPrintable(figures));
    QVERIFY(readings.back().beatHz < 0);
}

void TestPitchAccuracy::otherNoteAgainstReference_data()
{
    QTest::addColumn<int>("reference"); // the string whose reference tone sounds
    QTest::addColumn<int>("string");    // the string that plays
    QTest::addColumn<double>("cents");  // from that string's open note
    QTest::newRow("A2 against the 4th string's D3") << 4 << 5 << 0.0;
    QTest::newRow("E3 against the 6th string's E2, an octave up") << 6 << 4 << 200.0;
    QTest::newRow("E2 against the 1st string's E4, two octaves down") << 1 << 6 << 0.0;
    QTest::newRow("B3 against the 3rd string's G3") << 3 << 2 << -3.0;
}

// Another note than the reference's, while the reference sounds and is the target: that note is
// read, not the reference's, and no beat is given against the reference.
void TestPitchAccuracy::otherNoteAgainstReference()
{
    QFETCH(int, reference);
    QFETCH(int, string);
    QFETCH(double, cents);
    const std::vector<float> loop = synth::renderTone({reference, tuning::Family::Acoustic}).samples;
    constexpr double kTotal = 7.0, kFirstPluck = 1.0, kEvery = 2.9;
    auto x = playedLoop(loop, kTotal, 0.2371, 0.8, 6000);
    addPlucks(x, cachedPluck({string, tuning::Family::Electric}, cents), kFirstPluck, kEvery);
    pitch::PitchAnalyser analyser(kRate);
    const double referenceHz = tuning::Tuning::standard().frequency(reference);
    analyser.setTarget(referenceHz);
    analyser.setReference(referenceHz, loop, kRate);
    const auto readings = feed(analyser, x, kRate);

    const double truth = detuned(string, cents);
    double worst = 0;
    int scored = 0, heard = 0, beats = 0;
    for (const Reading &r : readings) {
        if (r.t < kFirstPluck + 0.25 || std::fmod(r.t - kFirstPluck, kEvery) < 0.25)
            continue;
        ++scored;
        beats += r.hasBeat;
        if (!r.heard)
            continue;
        ++heard;
        worst = std::max(worst, std::abs(1200 * std::log2(r.frequency / truth)));
    }
    const QString figures = QStringLiteral("heard %1 of %2, worst %3 c, %4 with a beat")
                                .arg(heard)
                                .arg(scored)
                                .arg(worst, 0, 'f', 3)
                                .arg(beats);
    QVERIFY2(heard >= scored * 9 / 10, qPrintable(figures));
    QVERIFY2(worst <= 0.5, qPrintable(figures));
    QCOMPARE(beats, 0);
}

// With the reference cancelled, the reference alone is no string.
void TestPitchAccuracy::referenceAloneIsNoNote()
{
    for (tuning::Family family : {tuning::Family::Acoustic, tuning::Family::Piano}) {
        const tuning::ToneId id{2, family};
        const std::vector<float> loop = synth::renderTone(id).samples;
        const auto x = playedLoop(loop, 9.0, 0.31, 0.9, 6000);
        pitch::PitchAnalyser analyser(kRate);
        analyser.setReference(tuning::Tuning::standard().frequency(2), loop, kRate);
        const auto readings = feed(analyser, x, kRate);
        QCOMPARE(heardCount(readings, 1.5), 0);
    }
}

void TestPitchAccuracy::beatsAgainstTheLoopsOwnPitch_data()
{
    QTest::addColumn<int>("string");
    QTest::addColumn<double>("loopCents"); // the loop's pitch from its note
    QTest::newRow("5th string, a recording 3 cents sharp") << 5 << 3.0;
    QTest::newRow("1st string, a recording 4 cents flat") << 1 << -4.0;
}

// A recording of one's own stands in for a tone, off its note: the beats are between the string
// and what sounds, not the note.
void TestPitchAccuracy::beatsAgainstTheLoopsOwnPitch()
{
    QFETCH(int, string);
    QFETCH(double, loopCents);
    const double nominal = tuning::Tuning::standard().frequency(string);
    const std::vector<float> tone = synth::renderTone({string, tuning::Family::Piano}).samples;
    // Fewer frames of the same sound, played at the same rate: higher by loopCents.
    const std::vector<float> loop = dsp::resampleLoop(tone, tone.size(), 1, kRate,
                                                      kRate * std::exp2(-loopCents / 1200));
    const double loopHz = nominal * std::exp2(loopCents / 1200);
    const double measured = pitch::PitchAnalyser::measureLoopFrequency(loop, kRate, nominal);
    // Our tones hold their fundamental within 0.05 cent of their note.
    QVERIFY2(std::abs(tuning::centsBetween(measured, loopHz)) < 0.05,
             qPrintable(QStringLiteral("%1 Hz, %2 Hz sounding").arg(measured, 0, 'f', 4).arg(loopHz, 0, 'f', 4)));

    auto x = playedLoop(loop, 10.0, 0.2371, 0.8, 6000);
    addPlucks(x, cachedPluck({string, tuning::Family::Electric}, 0), 1.0, 2.9);
    pitch::PitchAnalyser analyser(kRate);
    analyser.setReference(nominal, loop, kRate);
    const auto readings = feed(analyser, x, kRate);
    const double truth = detuned(string, 0);
    int beats = 0;
    for (const Reading &r : readings) {
        // From the second pluck on, 250 ms after each.
        if (r.t < 3.9 || std::fmod(r.t - 1.0, 2.9) < 0.25 || !r.hasBeat)
            continue;
        ++beats;
        QVERIFY2(std::abs(r.beatHz - (truth - loopHz)) <= 0.01,
                 qPrintable(
                     QStringLiteral("%1 Hz at %2 s, %3 Hz sounding").arg(r.beatHz).arg(r.t).arg(truth - loopHz)));
    }
    QVERIFY(beats > 100);
}

void TestPitchAccuracy::referenceInARoom_data()
{
    QTest::addColumn<roomcases::Room>("room");
    QTest::addColumn<double>("start");   // s: when the reference began (before listening: negative)
    QTest::addColumn<double>("levelDb"); // the reference against the string
    QTest::addColumn<double>("gain");    // 0: the reference never reaches the microphone
    QTest::addColumn<bool>("told");      // the analyser is told where the loop stands
    // s: the reference 6 dB louder from here on (0: never), the output's volume told as turned up
    // (negative: not told, as by a microphone's own gain control)
    QTest::addColumn<double>("stepAt");
    QTest::addColumn<int>("leastShown");  // scored readings that must be shown
    QTest::addColumn<double>("rate");     // the devices' (the loop is the program's, at 48 kHz)
    QTest::addColumn<double>("mutedFor"); // s before stepAt: the output muted (and told so)
    struct Row
    {
        double reverb, ppm, start, levelDb;
    };
    for (const Row &row :
         {Row{0.2, 0, 0, 0}, Row{0.5, 50, -2, -6}, Row{0.8, 300, 0, 6}, Row{0, 300, -2, 0}, Row{0.5, 0, 0, 6}}) {
        const roomcases::Room room{row.reverb, row.ppm, true, 7};
        QTest::addRow("%s, from %+.0f s, reference %+.0f dB", room.name().c_str(), row.start, row.levelDb)
            << room << row.start << row.levelDb << 1.0 << false << 0.0 << 0 << kRate << 0.0;
    }
    // The last two plucks, all but their first 0.25 s.
    QTest::addRow("headphones") << roomcases::Room{} << -2.0 << 0.0 << 0.0 << false << 0.0 << 300 << kRate << 0.0;
    // Told where the loop stands (3 ms of jitter on each timing), the microphone 20 ms further
    // than the direct path: the room's canceller.
    // In a short echo with the clocks together, the reference below the string, the string is read
    // for a part of the time.
    // (RT 0 s, 50 ppm, from +0 s: where the room's canceller is not deep, its attacks were once read.)
    for (const Row &row : {Row{0.2, 0, -2, -6}, Row{0.5, 50, -2, 0}, Row{0.5, 300, 0, 6}, Row{0.8, 0, -2, 0},
                           Row{0, 300, -2, -6}, Row{0, 50, 0, -6}}) {
        const roomcases::Room room{row.reverb, row.ppm, true, 7, 0.02};
        QTest::addRow("told: %s, from %+.0f s, reference %+.0f dB", room.name().c_str(), row.start, row.levelDb)
            << room << row.start << row.levelDb << 1.0 << true << 0.0
            << (row.reverb == 0.2 && row.ppm == 0 ? 40 : 0) << kRate << 0.0;
    }
    QTest::addRow("told: RT 0.2 s, the volume turned up 6 dB while the string sounds")
        << roomcases::Room{0.2, 0, true, 7, 0.02} << -2.0 << -6.0 << 1.0 << true << 6.5 << 40 << kRate << 0.0;
    QTest::addRow("told: RT 0.2 s, the reference 6 dB louder unannounced while the string sounds")
        << roomcases::Room{0.2, 0, true, 7, 0.02} << -2.0 << -6.0 << 1.0 << true << -6.5 << 0 << kRate << 0.0;
    QTest::addRow("told: headphones") << roomcases::Room{} << -2.0 << 0.0 << 0.0 << true << 0.0 << 300 << kRate
                                      << 0.0;
    QTest::addRow("told: RT 0.2 s, the output muted for a second and unmuted 6 dB louder while the string sounds")
        << roomcases::Room{0.2, 0, true, 7, 0.02} << -2.0 << -6.0 << 1.0 << true << 6.5 << 40 << kRate << 1.0;
    // Not told where the loop stands (the volume is): the loop found in the input through the
    // direct path alone, and subtracted at the volume told.
    QTest::addRow("found: RT 0 s, the volume turned up 6 dB while the string sounds")
        << roomcases::Room{0, 0, false, 1} << -2.0 << 6.0 << 1.0 << false << 6.5 << 40 << kRate << 0.0;
    for (const double ppm : {-300.0, 300.0}) {
        const roomcases::Room direct{0, ppm, false, 1, 0.0};
        QTest::addRow("told: %s, from -2 s, reference +0 dB", direct.name().c_str())
            << direct << -2.0 << 0.0 << 1.0 << true << 0.0 << 0 << kRate << 0.0;
    }
    // A device at 44.1 kHz: the analysis at the capture's rate, the loop played resampled to it.
    QTest::addRow("44.1 kHz: RT 0.2 s, 0 ppm, from +0 s, reference +0 dB")
        << roomcases::Room{0.2, 0, true, 7} << 0.0 << 0.0 << 1.0 << false << 0.0 << 0 << 44100.0 << 0.0;
    QTest::addRow("44.1 kHz, told: RT 0.2 s, 0 ppm, from -2 s, reference -6 dB")
        << roomcases::Room{0.2, 0, true, 7, 0.02} << -2.0 << -6.0 << 1.0 << true << 0.0 << 40 << 44100.0 << 0.0;
    QTest::addRow("44.1 kHz, told: RT 0.5 s, 50 ppm, from -2 s, reference +0 dB")
        << roomcases::Room{0.5, 50, true, 7, 0.02} << -2.0 << 0.0 << 1.0 << true << 0.0 << 0 << 44100.0 << 0.0;
    QTest::addRow("44.1 kHz, told: RT 0 s, -300 ppm, from -2 s, reference +0 dB")
        << roomcases::Room{0, -300, false, 1, 0.0} << -2.0 << 0.0 << 1.0 << true << 0.0 << 0 << 44100.0 << 0.0;
    QTest::addRow("44.1 kHz, told: headphones")
        << roomcases::Room{} << -2.0 << 0.0 << 0.0 << true << 0.0 << 300 << 44100.0 << 0.0;
}

// The reference through a small speaker and a room, the input's clock drifting: with nothing
// plucked, never a reading; with a string plucked 2 cents flat, every reading shown is within a
// fifth of a cent, and the reason is given for nearly all that are not. Through headphones (the reference
// never reaching the microphone) the string is read. Told where the loop stands, the analyser
// listens to the reference alone for longer before the first pluck (its canceller learns the room
// meanwhile); the reference turned up while the string sounds is not read. The same at 44.1 kHz.
void TestPitchAccuracy::referenceInARoom()
{
    QFETCH(roomcases::Room, room);
    QFETCH(double, start);
    QFETCH(double, levelDb);
    QFETCH(double, gain);
    QFETCH(bool, told);
    QFETCH(double, stepAt);
    QFETCH(int, leastShown);
    QFETCH(double, rate);
    QFETCH(double, mutedFor);
    constexpr int kString = 5;
    constexpr double kEvery = 2.9;
    const double firstPluck = told ? 5.0 : 1.0;
    const double total = firstPluck + 8.0;
    const std::vector<float> loop = synth::renderTone({kString, tuning::Family::Acoustic}).samples;
    const std::vector<float> played = rate == kRate ? loop : dsp::resampleLoop(loop, loop.size(), 1, kRate, rate);
    const std::vector<float> &pluck48 = cachedPluck({kString, tuning::Family::Electric}, -2);
    const std::vector<float> pluck = rate == kRate ? pluck48 : resample(pluck48, rate);
    std::vector<float> reference = roomcases::roomReference(played, room, start, total, rate);
    const double scale = gain * std::pow(10, levelDb / 20) * roomcases::rms(pluck, 0, std::size_t(rate))
                         / std::max(1e-9, roomcases::rms(reference, 0, reference.size()));
    for (std::size_t i = 0; i < reference.size(); ++i)
        reference[i] = static_cast<float>(
            reference[i] * scale * (stepAt != 0 && double(i) >= std::abs(stepAt) * rate ? 2 : 1)
            * (double(i) >= (stepAt - mutedFor) * rate && double(i) < stepAt * rate ? 0 : 1));
    const double nominal = tuning::Tuning::standard().frequency(kString);
    roomcases::Timing timing{start, room.driftPpm};
    timing.loopTold = told;
    if (stepAt > 0) {
        timing.gainToldAt = stepAt;
        timing.gainTold = 2;
        timing.mutedFrom = mutedFor > 0 ? stepAt - mutedFor : 0;
    }
    const auto analyse = [&](const std::vector<float> &x) {
        pitch::PitchAnalyser analyser(rate);
        analyser.setTarget(nominal);
        analyser.setReference(nominal, loop, kRate);
        return told || stepAt > 0 ? roomcases::feedTimed(analyser, x, timing, rate) : feed(analyser, x, rate);
    };
    QCOMPARE(heardCount(analyse(reference)), 0);

    std::vector<float> x = reference;
    addPlucks(x, pluck, firstPluck, kEvery, rate);
    const double truth = detuned(kString, -2);
    int shown = 0, unexplained = 0, scored = 0;
    double worst = 0;
    for (const Reading &r : analyse(x)) {
        if (r.t < firstPluck) {
            QVERIFY2(!r.heard, "a reading before the first pluck");
            continue;
        }
        if (r.t < firstPluck + 0.25 || std::fmod(r.t - firstPluck, kEvery) < 0.25)
            continue;
        ++scored;
        if (r.heard) {
            ++shown;
            worst = std::max(worst, std::abs(1200 * std::log2(r.frequency / truth)));
        } else if (r.withheld == pitch::Analysis::Withheld::None) {
            ++unexplained;
        }
    }
    const QString figures = QStringLiteral("%1 of %2 shown, worst %3 c, %4 missing without a reason")
                                .arg(shown)
                                .arg(scored)
                                .arg(worst, 0, 'f', 3)
                                .arg(unexplained);
    qDebug("%s", qPrintable(figures));
    QEXPECT_FAIL("told: RT 0.2 s, the reference 6 dB louder unannounced while the string sounds",
                 "a change of the reference's level that the program is not told of is found only at "
                 "its next attack: until then the readings are pulled by what it leaves",
                 Continue);
    QVERIFY2(worst <= 0.2, qPrintable(figures));
    // (A few moments in which the string itself is not clear enough to follow say nothing.)
    QVERIFY2(unexplained <= scored / 20, qPrintable(figures));
    QVERIFY2(shown >= leastShown, qPrintable(figures));
}

void TestPitchAccuracy::resetForgetsTheNote()
{
    const auto x = withLeadIn(cachedPluck({4, tuning::Family::Electric}, 15), kLead, 1.5);
    pitch::PitchAnalyser analyser(kRate);
    analyser.push(nullptr, 100); // nothing
    analyser.push(x.data(), x.size());
    QVERIFY(analyser.current().heard);
    QVERIFY(!analyser.current().hasBeat);
    analyser.reset();
    QVERIFY(!analyser.current().heard);
    QCOMPARE(analyser.current().levelDb, -120.0);
    // Works on as before.
    const Score s = score(feed(analyser, x, kRate), detuned(4, 15), kLead, 1.5, 0.1);
    QVERIFY2(s.worstCents <= 0.1, qPrintable(describe(s)));
}

// NaN and infinite samples (a broken source) count as silence and leave
// nothing behind.
void TestPitchAccuracy::brokenSamplesAreSkipped()
{
    auto x = withLeadIn(cachedPluck({3, tuning::Family::Electric}, -2), kLead, kUntil);
    for (std::size_t i = 0; i < 48; ++i) {
        x[static_cast<std::size_t>(0.2 * kRate) + i] = std::nanf("");
        x[static_cast<std::size_t>(0.25 * kRate) + i] = HUGE_VALF;
    }
    const auto readings = analyse(x);
    const Score s = score(readings, detuned(3, -2), kLead, kUntil, 0.1);
    QVERIFY2(s.worstCents <= 0.1, qPrintable(describe(s)));
    for (const Reading &r : readings)
        QVERIFY(std::isfinite(r.frequency));
}

// A 6th string with a weak fundamental and a strong second partial, measured
// against its target: the string, not its octave.
void TestPitchAccuracy::targetFavoursItsOctave()
{
    auto x = withLeadIn(cachedPluck({6, tuning::Family::Electric}, 0), kLead, kUntil);
    const double truth = detuned(6, 0);
    boostSecondPartial(x, truth);
    pitch::PitchAnalyser analyser(kRate);
    analyser.setTarget(tuning::Tuning::standard().frequency(6));
    const auto readings = feed(analyser, x, kRate);
    const Score s = score(readings, truth, kLead, kUntil, 0.1);
    QVERIFY2(s.worstCents <= 0.1 && s.wrongNote == 0, qPrintable(describe(s)));
}

QTEST_APPLESS_MAIN(TestPitchAccuracy)
#include "tst_pitch_accuracy.moc"
