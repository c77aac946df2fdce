// SPDX-License-Identifier: GPL-3.0-or-later
// What the engine makes of input without a clear string, in real time through a private server:
// silence, white noise, mains hum and a sweep through every pitch give no reading; a clipped string, a string on a
// DC offset and a low E whose 2nd harmonic is stronger than its fundamental are read as the low E (never an octave
// off); two strings at once give one of the two or nothing.

#include "listenrig.h"
#include "listensignals.h"

#include <QTemporaryDir>

#include <cmath>
#include <numbers>
#include <random>

using tavrel::tuning::Family;

namespace {

// The silence at the head of the file. Segment starts include it, while the measured onset is that
// of the first sound, so it is subtracted again when a segment is placed on the input clock.
constexpr double kLeadIn = 0.5;
constexpr double kSegment = 1.5;

// LowEOrA accepts either string and also passes when nothing is heard; only LowE demands a minimum
// of heard readings.
enum class Expect { Nothing, LowE, LowEOrA };

struct Segment
{
    const char *label;
    Expect expect;
    // Seconds from the start of the played sequence, lead-in included.
    double start = 0;
};

// Sums {frequency in Hz, amplitude} pairs under a common envelope exp(-decay * t); a decay of 0
// keeps the level constant.
std::vector<float> sines(std::initializer_list<std::pair<double, double>> partials, double seconds,
                         double decay = 0)
{
    std::vector<float> x(size_t(seconds * listen::kRate));
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = double(i) / listen::kRate;
        double v = 0;
        // Restarts for each sample, so a partial keeps its own fixed phase offset (0, 0.7, 1.4 rad
        // and so on) throughout the signal.
        int k = 0;
        for (auto [f, a] : partials)
            v += a * std::sin(2 * std::numbers::pi * f * t + 0.7 * k++);
        x[i] = float(v * std::exp(-decay * t));
    }
    return x;
}

} // namespace

class TestListeningNothing : public QObject
{
    Q_OBJECT

private slots:
    void nothingInventedAndNoOctaveError();
};

// Builds one sequence and notes where each segment starts, plays it once into the microphone while
// readings collect, then sorts the readings into segments by their input time and judges each
// segment on its own.
void TestListeningNothing::nothingInventedAndNoOctaveError()
{
    const double e2 = listen::detuned(6, 0);
    const size_t n = size_t(kSegment * listen::kRate);
    std::vector<Segment> segments;
    listen::Sequence s;
    s.append(std::vector<float>(size_t(kLeadIn * listen::kRate), 0.0f));

    // Nothing to read.
    {
        std::vector<float> noise(n);
        // A fixed seed, so that runs do not differ by their noise.
        std::mt19937 random(7);
        std::normal_distribution<double> g(0.0, 0.1); // -20 dBFS
        for (float &v : noise)
            v = float(g(random));
        // Has to stay the first segment: the onset search below takes the first loud reading for
        // its beginning.
        segments.push_back({"white noise", Expect::Nothing, s.append(noise)});
    }
    segments.push_back({"50 Hz hum", Expect::Nothing, s.append(sines({{50, 0.3}}, kSegment))});
    segments.push_back({"60 Hz hum with harmonics", Expect::Nothing,
                        s.append(sines({{60, 0.3}, {120, 0.1}, {180, 0.08}}, kSegment))});
    segments.push_back({"silence", Expect::Nothing, s.append(std::vector<float>(n, 0.0f))});
    {
        // 20 Hz to 20 kHz in 5 s, logarithmic: it passes every string's pitch and holds none.
        std::vector<float> chirp(size_t(5.0 * listen::kRate));
        double phase = 0;
        for (size_t i = 0; i < chirp.size(); ++i) {
            // The phase is accumulated because the frequency changes with every sample. It runs as
            // 20 * 1000^(i/N): 20 Hz at the start, about 632 Hz halfway, close to 20 kHz at the
            // end.
            phase += 2 * std::numbers::pi * 20.0 * std::pow(1000.0, double(i) / double(chirp.size()))
                     / listen::kRate;
            chirp[i] = float(0.3 * std::sin(phase));
        }
        segments.push_back({"chirp 20 Hz to 20 kHz", Expect::Nothing, s.append(chirp)});
        segments.push_back(
            {"silence after the chirp", Expect::Nothing, s.append(std::vector<float>(n / 2, 0.0f))});
    }

    // The low E, spoilt in various ways.
    {
        std::vector<float> x = listen::pluck({6, Family::Acoustic}, e2, kSegment, 0.3);
        // With a gain of 6 and a limit of 0.3, whatever exceeds 0.05 in the plucked signal is
        // flattened.
        for (float &v : x)
            v = std::clamp(v * 6.0f, -0.3f, 0.3f);
        segments.push_back({"clipped low E", Expect::LowE, s.append(x)});
    }
    {
        std::vector<float> x = listen::pluck({6, Family::Electric}, e2, kSegment, 0.3);
        for (float &v : x)
            v += 0.2f;
        segments.push_back({"low E on a DC offset", Expect::LowE, s.append(x)});
    }
    // The 2nd harmonic has nearly four times the fundamental's amplitude, so taking the strongest
    // partial for the pitch would give E3.
    segments.push_back(
        {"low E with a strong 2nd harmonic", Expect::LowE,
         s.append(sines({{e2, 0.08}, {2 * e2, 0.3}, {3 * e2, 0.06}, {4 * e2, 0.04}}, kSegment, 0.8))});
    {
        std::vector<float> x = listen::pluck({6, Family::Acoustic}, e2, kSegment, 0.25);
        const std::vector<float> a = listen::pluck({5, Family::Acoustic}, listen::detuned(5, 0), kSegment, 0.25);
        // Indexes a by the length of x, so both plucks must have the same duration.
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += a[i];
        segments.push_back({"low E and A together", Expect::LowEOrA, s.append(x)});
    }
    // Half a segment long; the end computed for the last segment below relies on that.
    segments.push_back({"silence after", Expect::Nothing, s.append(std::vector<float>(n / 2, 0.0f))});

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("nothing.wav"));
    QVERIFY(s.write(path));

    ListenRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.connect();
    Mic &mic = rig.addMic(QStringLiteral("guitar"));
    mic.engine->start(mic.source());
    QVERIFY(mic.waitFor(tavrel::CaptureStatus::State::Listening));
    QTest::qWait(200);
    // Readings from before playback must not take part in the onset search.
    mic.readings.clear();
    std::vector<std::unique_ptr<QProcess>> players;
    players.push_back(rig.play(mic.sink, path));
    QVERIFY(ListenRig::waitPlayed(players, int(s.seconds() * 1000) + 20000));
    // Leaves time for readings of the last samples to arrive.
    QTest::qWait(300);

    // The noise comes first: its onset places the segments on the engine's input clock.
    double onset = -1;
    for (const auto &r : mic.readings) {
        if (r.levelDb > -40) {
            // The sound began somewhere within the interval before this reading, so half an
            // interval is taken off as the middle estimate.
            onset = r.inputSeconds - 0.5 / tavrel::ListeningEngine::kMaxReadingsPerSecond;
            break;
        }
    }
    QVERIFY2(onset >= 0, "the noise was not heard at all");

    QStringList failures;
    for (size_t k = 0; k < segments.size(); ++k) {
        const Segment &seg = segments[k];
        // The chirp, for example, starts at 6.5 s in the sequence and so begins 6.0 s after the
        // onset; it ends at 11.0 s, where the next segment begins.
        const double begin = onset + seg.start - kLeadIn;
        const double end = k + 1 < segments.size() ? onset + segments[k + 1].start - kLeadIn
                                                   : begin + kSegment / 2;
        // Nothing may be read from 0.15 s into a segment without a string; a string is judged
        // once settled.
        const double from = begin + (seg.expect == Expect::Nothing ? 0.15 : 0.35);
        // The margin keeps a small error in the onset from letting the next segment's sound in.
        const double to = end - 0.05;
        int judged = 0, heard = 0, wrong = 0;
        QString wrongNote;
        for (const auto &r : mic.readings) {
            if (r.inputSeconds < from || r.inputSeconds > to)
                continue;
            // Counts readings without a pitch too, which shows that the engine kept reporting
            // during the segment.
            ++judged;
            if (!r.heard)
                continue;
            ++heard;
            // The octave is compared as well, so an E3 counts as wrong.
            const bool lowE = r.note == QLatin1String("E") && r.octave == 2 && r.string == 6;
            const bool lowA = r.note == QLatin1String("A") && r.octave == 2 && r.string == 5;
            // For Nothing this is false whatever the note, so every heard reading is wrong.
            const bool right = seg.expect == Expect::LowE      ? lowE
                               : seg.expect == Expect::LowEOrA ? lowE || lowA
                                                               : false;
            if (!right) {
                ++wrong;
                wrongNote = QStringLiteral("%1%2 %3 Hz").arg(r.note).arg(r.octave).arg(r.frequency, 0, 'f', 2);
            }
        }
        qInfo("%-34s %d readings, %d heard, %d wrong%s", seg.label, judged, heard, wrong,
              wrong ? qPrintable(QStringLiteral(" (e.g. ") + wrongNote + QStringLiteral(")")) : "");
        // Checked first, since an engine that delivers no readings would otherwise pass the silent
        // segments. For LowE at least half must be heard, rounded down: 10 of 21 is enough.
        if (judged < 10)
            failures << QStringLiteral("%1: only %2 readings").arg(QLatin1String(seg.label)).arg(judged);
        else if (wrong)
            failures
                << QStringLiteral("%1: %2 readings of %3").arg(QLatin1String(seg.label)).arg(wrong).arg(wrongNote);
        else if (seg.expect == Expect::LowE && heard < judged / 2)
            failures << QStringLiteral("%1: heard in only %2 of %3 readings")
                            .arg(QLatin1String(seg.label))
                            .arg(heard)
                            .arg(judged);
    }
    // Failures are gathered so that one run reports every segment that went wrong.
    if (!failures.isEmpty())
        QFAIL(qPrintable(failures.join(QStringLiteral("\n  "))));
}

QTEST_GUILESS_MAIN(TestListeningNothing)
#include "tst_listening_nothing.moc"
