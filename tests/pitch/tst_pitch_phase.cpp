// SPDX-License-Identifier: GPL-3.0-or-later
// The phase of the string's fundamental that the analyser gives with each reading, the strobe's
// drive: against a note's frequency it turns at the difference of the two, forwards when the
// string is sharp, stands in tune, and follows the string's own wobble.

#include "pitchcases.h"

#include <QTest>

#include <cmath>
#include <numbers>

using namespace tavrel;

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

struct PhaseTrack
{
    std::vector<double> t, phase; // unwrapped, against the note
};

// Feeds the input in 10 ms blocks; the phase of each heard reading against `noteHz`, unwrapped.
PhaseTrack track(const std::vector<float> &x, double noteHz, double fromSeconds, double toSeconds)
{
    pitch::PitchAnalyser analyser(pitchcases::kRate);
    analyser.setTarget(noteHz);
    const std::size_t block = 480;
    PhaseTrack out;
    for (std::size_t at = 0; at + block <= x.size(); at += block) {
        analyser.push(x.data() + at, block);
        const pitch::Analysis a = analyser.current();
        const double t = double(at + block) / pitchcases::kRate;
        if (!a.heard || t < fromSeconds || t > toSeconds)
            continue;
        const double turns = noteHz * a.phaseSeconds;
        double p = std::remainder(a.phase - kTwoPi * (turns - std::floor(turns)), kTwoPi);
        if (!out.phase.empty())
            p = out.phase.back() + std::remainder(p - out.phase.back(), kTwoPi);
        out.t.push_back(a.phaseSeconds);
        out.phase.push_back(p);
    }
    return out;
}

// Least-squares slope, rad per second.
double slope(const PhaseTrack &p)
{
    const double n = double(p.t.size());
    double st = 0, sp = 0, stt = 0, stp = 0;
    for (std::size_t i = 0; i < p.t.size(); ++i) {
        st += p.t[i];
        sp += p.phase[i];
        stt += p.t[i] * p.t[i];
        stp += p.t[i] * p.phase[i];
    }
    return (n * stp - st * sp) / (n * stt - st * st);
}

} // namespace

class TestPitchPhase : public QObject
{
    Q_OBJECT

private slots:
    // A plucked string, detuned: its phase against the nominal note turns at the frequency
    // difference, with its sign.
    void turnsAtTheDifference_data()
    {
        QTest::addColumn<int>("string");
        QTest::addColumn<double>("cents");
        QTest::newRow("6th in tune") << 6 << 0.0;
        QTest::newRow("6th 0.1 flat") << 6 << -0.1;
        QTest::newRow("5th 0.1 sharp") << 5 << 0.1;
        QTest::newRow("3rd 2 flat") << 3 << -2.0;
        QTest::newRow("1st 6 sharp") << 1 << 6.0;
    }
    void turnsAtTheDifference()
    {
        QFETCH(int, string);
        QFETCH(double, cents);
        const std::vector<float> x = pitchcases::withLeadIn(pitchcases::pluck({string, tuning::Family::Acoustic},
                                                                              cents),
                                                            0.2, 3.5);
        const double noteHz = pitchcases::detuned(string, 0);
        const PhaseTrack p = track(x, noteHz, 0.8, 3.2);
        QVERIFY(p.t.size() > 100);
        const double measuredHz = slope(p) / kTwoPi;
        const double trueHz = pitchcases::detuned(string, cents) - noteHz;
        // Within 0.05 cent of the truth (the strings are synthesised that exact), so that 0.1 cent
        // is told apart from in tune, its sign kept.
        const double tolerance = noteHz * 0.05 * std::numbers::ln2 / 1200;
        QVERIFY2(std::abs(measuredHz - trueHz) < tolerance,
                 qPrintable(QStringLiteral("%1 Hz, not %2").arg(measuredHz, 0, 'g', 4).arg(trueHz, 0, 'g', 4)));
    }

    // A tone whose phase swings by 0.3 rad at 1.5 Hz: the phase given swings with it, as a strobe
    // shows a string's wobble.
    void followsTheWobble()
    {
        const double hz = 110, swing = 0.3, rate = 1.5;
        std::vector<float> x(std::size_t(3.5 * pitchcases::kRate));
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = double(i) / pitchcases::kRate;
            x[i] = float(0.4 * std::cos(kTwoPi * hz * t + swing * std::sin(kTwoPi * rate * t))
                         + 0.15 * std::cos(2 * kTwoPi * hz * t));
        }
        const PhaseTrack p = track(x, hz, 1.0, 3.4);
        QVERIFY(p.t.size() > 100);
        // The swing's amplitude, by projection on the wobble's sine and cosine (the low-pass
        // delays it a little).
        double s = 0, c = 0, level = 0;
        for (double v : p.phase)
            level += v / double(p.phase.size());
        for (std::size_t i = 0; i < p.t.size(); ++i) {
            s += (p.phase[i] - level) * std::sin(kTwoPi * rate * p.t[i]);
            c += (p.phase[i] - level) * std::cos(kTwoPi * rate * p.t[i]);
        }
        const double amplitude = 2 * std::hypot(s, c) / double(p.t.size());
        QVERIFY2(std::abs(amplitude - swing) < 0.06, qPrintable(QString::number(amplitude)));
    }
};

QTEST_MAIN(TestPitchPhase)
#include "tst_pitch_phase.moc"
