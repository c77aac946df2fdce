// SPDX-License-Identifier: GPL-3.0-or-later
// The synthesiser at run time: every string of every tuning the tuner offers, in the three
// families, at pitch standards across the range, holds its pitch within 0.05 cent in each 1 s
// window of the loop, as a YIN tuner reads it, and loops as the built tones do (3.7 s, silent
// at the loop point). Standard tuning at 440 Hz is the built tones' own (tst_synth_tones).
#include "synth/tonesynth.h"
#include "tuning/tuning.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

using namespace tavrel;
using tuning::Family;
using tuning::ToneId;

namespace {

constexpr double kToleranceCents = 0.05;
constexpr double kA4s[] = {415.0, 432.0, 440.0, 443.5, 466.0};

using ToneSpec = std::tuple<int, Family, double>; // string, family, frequency

struct Measured
{
    double lowCents = 0, highCents = 0; // the lowest and highest window reading
    bool loops = false;                 // 3.7 s long, silent at the loop point
};

// Each distinct tone made and measured once, on all cores.
std::map<ToneSpec, Measured> measureAll(const std::vector<ToneSpec> &specs)
{
    std::map<ToneSpec, Measured> results;
    std::mutex mutex;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < specs.size(); i = next++) {
            const auto [string, family, frequency] = specs[i];
            const synth::RenderedTone tone = synth::makeTone({string, family}, frequency);
            // Measured afresh from the samples as they are handed out.
            const std::vector<synth::PitchFrame> track = synth::yinPitchTrack(tone.samples, synth::kSampleRate);
            Measured m;
            bool first = true;
            for (double start : synth::pitchWindowStarts()) {
                const double pitch = synth::medianPitch(track, start, start + synth::kPitchWindowSeconds);
                const double cents = pitch > 0 ? tuning::centsBetween(pitch, frequency) : 1e9;
                m.lowCents = first ? cents : std::min(m.lowCents, cents);
                m.highCents = first ? cents : std::max(m.highCents, cents);
                first = false;
            }
            m.loops = tone.samples.size() == size_t(synth::kToneFrames) && tone.samples.back() == 0.0f
                      && std::abs(tone.samples.front()) < 1e-3f;
            std::lock_guard lock(mutex);
            results[specs[i]] = m;
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
        threads.emplace_back(work);
    for (std::thread &t : threads)
        t.join();
    return results;
}

} // namespace

class TestSynthTunings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void holdsPitch_data();
    void holdsPitch();

private:
    std::map<ToneSpec, Measured> m_measured;
};

void TestSynthTunings::initTestCase()
{
    std::vector<ToneSpec> specs;
    for (const tuning::Tuning &t : tuning::Tuning::all())
        for (double a4 : kA4s)
            for (Family family : tuning::kFamilies)
                for (int string : tuning::kStrings) {
                    if (tuning::isConcertStandard(t, a4))
                        continue;
                    const ToneSpec spec{string, family, t.frequency(string, a4)};
                    if (std::find(specs.begin(), specs.end(), spec) == specs.end())
                        specs.push_back(spec);
                }
    m_measured = measureAll(specs);
    double worst = 0;
    for (const auto &[spec, m] : m_measured)
        worst = std::max({worst, std::abs(m.lowCents), std::abs(m.highCents)});
    qInfo("%zu distinct tones made and measured; the farthest window %.4f cent from the pitch", specs.size(),
          worst);
}

void TestSynthTunings::holdsPitch_data()
{
    QTest::addColumn<QString>("tuning");
    QTest::addColumn<double>("a4");
    for (const tuning::Tuning &t : tuning::Tuning::all())
        for (double a4 : kA4s)
            if (!tuning::isConcertStandard(t, a4))
                QTest::addRow("%s at %.1f", t.id.c_str(), a4) << QString::fromStdString(t.id) << a4;
}

void TestSynthTunings::holdsPitch()
{
    QFETCH(QString, tuning);
    QFETCH(double, a4);
    const tuning::Tuning *t = tuning::Tuning::byId(tuning.toStdString());
    QVERIFY(t);
    for (Family family : tuning::kFamilies)
        for (int string : tuning::kStrings) {
            const auto it = m_measured.find({string, family, t->frequency(string, a4)});
            QVERIFY(it != m_measured.end());
            const Measured &m = it->second;
            const QString what = QStringLiteral("%1 at %2 Hz: windows %3 .. %4 cent")
                                     .arg(QString::fromStdString(tuning::toneKey({string, family})))
                                     .arg(t->frequency(string, a4), 0, 'f', 3)
                                     .arg(m.lowCents, 0, 'f', 4)
                                     .arg(m.highCents, 0, 'f', 4);
            QVERIFY2(std::abs(m.lowCents) < kToleranceCents && std::abs(m.highCents) < kToleranceCents,
                     qPrintable(what));
            QVERIFY2(m.loops, qPrintable(what));
        }
}

QTEST_APPLESS_MAIN(TestSynthTunings)
#include "tst_synth_tunings.moc"
