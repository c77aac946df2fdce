// SPDX-License-Identifier: GPL-3.0-or-later
// The 18 reference tones as written at build time.
#include "synth/tonesynth.h"

#include <sndfile.h>

#include <QProcess>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <numeric>
#include <vector>

using namespace tavrel::synth;
using tavrel::tuning::Family;
using tavrel::tuning::ToneId;
using tavrel::tuning::toneKey;

namespace {

constexpr double kRate = 48000.0;

struct Wav
{
    int rate = 0;
    int channels = 0;
    std::vector<double> left;  // first channel
    std::vector<double> right; // last channel
};

Wav readWav(const QString &path)
{
    Wav wav;
    SF_INFO info{};
    SNDFILE *file = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
    if (!file)
        return wav;
    std::vector<double> frames(static_cast<std::size_t>(info.frames * info.channels));
    const sf_count_t read = sf_readf_double(file, frames.data(), info.frames);
    sf_close(file);
    wav.rate = info.samplerate;
    wav.channels = info.channels;
    for (sf_count_t i = 0; i < read; ++i) {
        wav.left.push_back(frames[static_cast<std::size_t>(i * info.channels)]);
        wav.right.push_back(frames[static_cast<std::size_t>(i * info.channels + info.channels - 1)]);
    }
    return wav;
}

QString tonePath(const QString &key) { return QStringLiteral(TONE_DIR "/%1.wav").arg(key); }

// In-place radix-2 FFT; size must be a power of two.
void fft(std::vector<std::complex<double>> &a)
{
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2.0 * M_PI / double(len));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w = 1.0;
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = a[i + k];
                const std::complex<double> v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

// Magnitude spectrum of a Hann-windowed excerpt, zero padded to `size`.
std::vector<double> spectrum(const std::vector<double> &x, double from, double seconds, std::size_t size)
{
    const std::size_t start = static_cast<std::size_t>(from * kRate);
    const std::size_t length = static_cast<std::size_t>(seconds * kRate);
    std::vector<std::complex<double>> a(size, 0.0);
    for (std::size_t i = 0; i < length && start + i < x.size(); ++i)
        a[i] = x[start + i] * (0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(length)));
    fft(a);
    std::vector<double> magnitude(size / 2);
    for (std::size_t i = 0; i < size / 2; ++i)
        magnitude[i] = std::abs(a[i]);
    return magnitude;
}

// Frequency of the strongest peak within +-3 % of `near`, refined by a
// parabola through the log magnitudes.
double peakFrequency(const std::vector<double> &magnitude, std::size_t size, double near)
{
    const double bin = kRate / double(size);
    const std::size_t lo = static_cast<std::size_t>(near * 0.97 / bin);
    const std::size_t hi = static_cast<std::size_t>(near * 1.03 / bin);
    const std::size_t k = static_cast<std::size_t>(
        std::max_element(magnitude.begin() + static_cast<std::ptrdiff_t>(lo),
                         magnitude.begin() + static_cast<std::ptrdiff_t>(hi))
        - magnitude.begin());
    const double a = std::log(magnitude[k - 1]);
    const double b = std::log(magnitude[k]);
    const double c = std::log(magnitude[k + 1]);
    return (double(k) + 0.5 * (a - c) / (a - 2.0 * b + c)) * bin;
}

double spectralCentroid(const std::vector<double> &x, double from, double seconds)
{
    constexpr std::size_t kSize = 32768;
    const std::vector<double> m = spectrum(x, from, seconds, kSize);
    double weighted = 0.0;
    double total = 0.0;
    for (std::size_t i = 0; i < m.size(); ++i) {
        weighted += m[i] * m[i] * double(i) * kRate / double(kSize);
        total += m[i] * m[i];
    }
    return weighted / total;
}

double rms(const std::vector<double> &x, double from, double to)
{
    const std::size_t a = static_cast<std::size_t>(from * kRate);
    const std::size_t b = std::min(x.size(), static_cast<std::size_t>(to * kRate));
    double sum = 0.0;
    for (std::size_t i = a; i < b; ++i)
        sum += x[i] * x[i];
    return std::sqrt(sum / double(b - a));
}

double cents(double f, double reference) { return 1200.0 * std::log2(f / reference); }

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t m = values.size();
    return m % 2 ? values[m / 2] : 0.5 * (values[m / 2 - 1] + values[m / 2]);
}

// One frame of aubio's YIN track: the time it prints and the pitch.
struct AubioFrame
{
    double time;
    double frequency;
};

// aubio's YIN estimates frame by frame, silent frames (pitch 0) left out. Each
// file is analysed once; the window rows share the result.
std::vector<AubioFrame> aubioTrack(const QString &path, QString &error)
{
    static std::map<QString, std::vector<AubioFrame>> cache;
    if (const auto found = cache.find(path); found != cache.end())
        return found->second;
    QProcess aubio;
    aubio.start(QStringLiteral(AUBIOPITCH), {"-p", "yin", "-B", "4096", "-H", "512", "-s", "-60", "-i", path});
    if (!aubio.waitForFinished(60000) || aubio.exitCode() != 0) {
        error = QStringLiteral("aubiopitch failed: %1 %2")
                    .arg(aubio.errorString(), QString::fromLocal8Bit(aubio.readAllStandardError()));
        aubio.kill();
        return {};
    }
    std::vector<AubioFrame> track;
    const QList<QByteArray> lines = aubio.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() == 2 && fields[1].toDouble() > 0.0)
            track.push_back({fields[0].toDouble(), fields[1].toDouble()});
    }
    if (track.empty())
        error = QStringLiteral("aubiopitch found no pitch in %1").arg(path);
    else
        cache[path] = track;
    return track;
}

// Median of the frames stamped in [from, to) (aubio prints six decimals: a
// frame stamped on a bound belongs to the window that starts there).
double aubioMedianPitch(const std::vector<AubioFrame> &track, double from, double to)
{
    std::vector<double> pitches;
    for (const AubioFrame &frame : track)
        if (frame.time >= from - 1e-6 && frame.time < to - 1e-6)
            pitches.push_back(frame.frequency);
    return median(pitches);
}

std::vector<float> toFloat(const std::vector<double> &x) { return std::vector<float>(x.begin(), x.end()); }

// Level in dB of the component at `frequency` in a Hann-windowed excerpt.
double componentLevelDb(const std::vector<double> &x, double frequency, double from, double seconds)
{
    const std::size_t start = static_cast<std::size_t>(from * kRate);
    const std::size_t length = static_cast<std::size_t>(seconds * kRate);
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < length && start + i < x.size(); ++i) {
        const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(length));
        sum += x[start + i] * window * std::polar(1.0, -2.0 * M_PI * frequency * double(start + i) / kRate);
    }
    return 20.0 * std::log10(std::abs(sum) / double(length));
}

// The tones the tuner plays, with their pitches (equal temperament, A4 =
// 440 Hz), written out here rather than taken from the synthesiser.
struct StringPitch
{
    const char *ordinal;
    int semitonesFromA4;
};
constexpr StringPitch kStrings[] = {{"6th", -29}, {"5th", -24}, {"4th", -19},
                                    {"3rd", -14}, {"2nd", -10}, {"1st", -5}};

double equalTempered(int semitonesFromA4) { return 440.0 * std::pow(2.0, semitonesFromA4 / 12.0); }

// The pitch windows: 1 s long, starting every 0.25 s from 0.1 s to 2.6 s.
constexpr int kWindows = 11;
double windowStart(int k) { return 0.1 + 0.25 * k; }

void addToneRows()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<double>("nominal");
    for (const char *family : {"A", "E", "P"})
        for (const StringPitch &string : kStrings) {
            const QString key = QString::fromLatin1(string.ordinal) + QLatin1String(family);
            QTest::newRow(qPrintable(key)) << key << equalTempered(string.semitonesFromA4);
        }
}

void addWindowRows()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<double>("nominal");
    QTest::addColumn<double>("from");
    for (const char *family : {"A", "E", "P"})
        for (const StringPitch &string : kStrings)
            for (int k = 0; k < kWindows; ++k) {
                const QString key = QString::fromLatin1(string.ordinal) + QLatin1String(family);
                QTest::addRow("%s %.2f-%.2f s", qPrintable(key), windowStart(k), windowStart(k) + 1.0)
                    << key << equalTempered(string.semitonesFromA4) << windowStart(k);
            }
}

} // namespace

class SynthTonesTest : public QObject
{
    Q_OBJECT

private slots:
    void format_data() { addToneRows(); }
    void format()
    {
        QFETCH(QString, key);
        const Wav wav = readWav(tonePath(key));
        QVERIFY2(!wav.left.empty(), qPrintable(tonePath(key) + " is missing or unreadable"));
        QCOMPARE(wav.rate, 48000);
        QCOMPARE(qsizetype(wav.left.size()), qsizetype(kToneFrames));
        QVERIFY(wav.channels == 1 || wav.channels == 2);
        QVERIFY2(wav.left == wav.right, "both channels carry the same tone");

        const double peak = std::abs(*std::max_element(wav.left.begin(), wav.left.end(), [](double a, double b) {
            return std::abs(a) < std::abs(b);
        }));
        const double peakDb = 20.0 * std::log10(peak);
        QVERIFY2(peakDb > -7.0 && peakDb < -1.0, qPrintable(QString("peak %1 dBFS").arg(peakDb)));
    }

    // Played in an endless loop: no step where the end meets the start, no
    // offset that a loop would turn into a thump.
    void loopIsClickFree_data() { addToneRows(); }
    void loopIsClickFree()
    {
        QFETCH(QString, key);
        const std::vector<double> x = readWav(tonePath(key)).left;
        QCOMPARE(qsizetype(x.size()), qsizetype(kToneFrames));

        QCOMPARE(x.front(), 0.0);
        for (std::size_t i = x.size() - 48; i < x.size(); ++i)
            QCOMPARE(x[i], 0.0);
        // The fade: the last 10 ms before the silent tail are already quiet,
        // and the tone starts from silence, not with a jump.
        QVERIFY2(rms(x, 3.69 - 0.01, 3.69) < 1e-3, "tone still sounding at the loop point");
        for (std::size_t i = 1; i < 4; ++i)
            QVERIFY2(std::abs(x[i]) < 0.02, qPrintable(QString("sample %1 is %2").arg(i).arg(x[i])));

        const double mean = std::accumulate(x.begin(), x.end(), 0.0) / double(x.size());
        QVERIFY2(std::abs(mean) < 1e-3, qPrintable(QString("DC offset %1").arg(mean)));
    }

    // The tuner's reference: the pitch an independent YIN tracker reads.
    void pitch_data() { addToneRows(); }
    void pitch()
    {
        QFETCH(QString, key);
        QFETCH(double, nominal);
        QString error;
        const std::vector<AubioFrame> track = aubioTrack(tonePath(key), error);
        QVERIFY2(!track.empty(), qPrintable(error));
        const double measured = aubioMedianPitch(track, 0.0, 3.7);
        const double offset = cents(measured, nominal);
        QVERIFY2(std::abs(offset) < 0.05, qPrintable(QString("%1 Hz, %2 cent off %3 Hz")
                                                         .arg(measured, 0, 'f', 5)
                                                         .arg(offset, 0, 'f', 4)
                                                         .arg(nominal, 0, 'f', 4)));
    }

    // A tuner shows the pitch of the moment: the reading holds in every
    // second of the pluck, from the loud start to the tail, not only as the
    // median of the whole file.
    void pitchHoldsInEveryWindow_data() { addWindowRows(); }
    void pitchHoldsInEveryWindow()
    {
        QFETCH(QString, key);
        QFETCH(double, nominal);
        QFETCH(double, from);
        QString error;
        const std::vector<AubioFrame> track = aubioTrack(tonePath(key), error);
        QVERIFY2(!track.empty(), qPrintable(error));
        const double measured = aubioMedianPitch(track, from, from + 1.0);
        QVERIFY2(measured > 0.0, "no pitch in the window");
        const double offset = cents(measured, nominal);
        QVERIFY2(std::abs(offset) < 0.05, qPrintable(QString("%1 Hz, %2 cent off %3 Hz")
                                                         .arg(measured, 0, 'f', 5)
                                                         .arg(offset, 0, 'f', 4)
                                                         .arg(nominal, 0, 'f', 4)));
    }

    // The synthesiser tunes each tone by its own YIN estimate: on the written
    // file it reads what aubio reads, in every window.
    void ownEstimateMatchesAubio_data() { addToneRows(); }
    void ownEstimateMatchesAubio()
    {
        QFETCH(QString, key);
        QString error;
        const std::vector<AubioFrame> theirs = aubioTrack(tonePath(key), error);
        QVERIFY2(!theirs.empty(), qPrintable(error));
        const std::vector<PitchFrame> ours = yinPitchTrack(toFloat(readWav(tonePath(key)).left), kRate);
        QCOMPARE(qsizetype(pitchWindowStarts().size()), qsizetype(kWindows));
        for (int k = 0; k < kWindows; ++k) {
            const double from = windowStart(k);
            QCOMPARE(pitchWindowStarts()[static_cast<std::size_t>(k)], from);
            const double reference = aubioMedianPitch(theirs, from, from + 1.0);
            const double own = medianPitch(ours, from, from + 1.0);
            const double difference = cents(own, reference);
            QVERIFY2(std::abs(difference) < 0.002, qPrintable(QString("window from %1 s: aubio %2 Hz, ours %3 Hz")
                                                                  .arg(from)
                                                                  .arg(reference, 0, 'f', 5)
                                                                  .arg(own, 0, 'f', 5)));
        }
    }

    // What the tuner's reading stands on: the lowest partial itself lies at
    // the nominal pitch (measured over the sustained tone, where the blow's
    // knock has died away).
    void lowestPartial_data() { addToneRows(); }
    void lowestPartial()
    {
        QFETCH(QString, key);
        QFETCH(double, nominal);
        const std::vector<double> x = readWav(tonePath(key)).left;
        QVERIFY2(!x.empty(), qPrintable(key));
        constexpr std::size_t kSize = 1 << 21;
        const double measured = peakFrequency(spectrum(x, 0.5, 2.8, kSize), kSize, nominal);
        const double offset = cents(measured, nominal);
        QVERIFY2(std::abs(offset) < 0.05, qPrintable(QString("%1 Hz, %2 cent off %3 Hz")
                                                         .arg(measured, 0, 'f', 5)
                                                         .arg(offset, 0, 'f', 4)
                                                         .arg(nominal, 0, 'f', 4)));
    }

    // The piano keeps its strike: the blow peaks within milliseconds, and the
    // lowest partial decays in two stages, a prompt sound followed by a slow
    // aftersound (the outer strings' slow beating makes the late slope of the
    // higher strings somewhat steeper than the aftersound's own).
    void pianoStrike_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<double>("nominal");
        for (const StringPitch &string : kStrings)
            QTest::newRow(string.ordinal)
                << QString::fromLatin1(string.ordinal) + QLatin1Char('P') << equalTempered(string.semitonesFromA4);
    }
    void pianoStrike()
    {
        QFETCH(QString, key);
        QFETCH(double, nominal);
        const std::vector<double> x = readWav(tonePath(key)).left;
        QVERIFY2(!x.empty(), qPrintable(key));

        const auto loudest = std::max_element(x.begin(), x.end(),
                                              [](double a, double b) { return std::abs(a) < std::abs(b); });
        const auto half = std::find_if(x.begin(), x.end(),
                                       [&](double v) { return std::abs(v) >= 0.5 * std::abs(*loudest); });
        const double peakMs = 1000.0 * double(loudest - x.begin()) / kRate;
        const double halfMs = 1000.0 * double(half - x.begin()) / kRate;
        QVERIFY2(halfMs < 5.0 && peakMs < 20.0,
                 qPrintable(QString("half the peak at %1 ms, the peak at %2 ms").arg(halfMs).arg(peakMs)));

        const double prompt = (componentLevelDb(x, nominal, 0.15, 0.2) - componentLevelDb(x, nominal, 0.55, 0.2))
                              / 0.4;
        const double aftersound = componentLevelDb(x, nominal, 2.0, 0.2) - componentLevelDb(x, nominal, 3.0, 0.2);
        QVERIFY2(aftersound > 0.5 && prompt > 1.5 * aftersound,
                 qPrintable(QString("lowest partial decays %1 dB/s at 0.15-0.55 s, %2 dB/s at 2-3 s")
                                .arg(prompt, 0, 'f', 2)
                                .arg(aftersound, 0, 'f', 2)));
    }

    // All 18 about equally loud over the first 1.5 s, where they are compared.
    void loudnessIsEven()
    {
        std::map<QString, double> levels;
        for (const char *family : {"A", "E", "P"}) {
            for (const StringPitch &string : kStrings) {
                const QString key = QString::fromLatin1(string.ordinal) + QLatin1String(family);
                const std::vector<double> x = readWav(tonePath(key)).left;
                QVERIFY2(!x.empty(), qPrintable(key));
                levels[key] = 20.0 * std::log10(rms(x, 0.0, 1.5));
            }
        }
        const auto [low, high] = std::minmax_element(levels.begin(), levels.end(),
                                                     [](auto &a, auto &b) { return a.second < b.second; });
        QVERIFY2(high->second - low->second < 3.0, qPrintable(QString("%1 at %2 dB, %3 at %4 dB")
                                                                  .arg(low->first)
                                                                  .arg(low->second, 0, 'f', 1)
                                                                  .arg(high->first)
                                                                  .arg(high->second, 0, 'f', 1)));
    }

    // Acoustic, electric and piano of one string are told apart by their
    // spectra: the piano by the stretch of its partials, the electric by a
    // brighter and longer ringing tone than the acoustic.
    void familiesDiffer_data()
    {
        QTest::addColumn<QString>("string");
        QTest::addColumn<double>("nominal");
        for (const StringPitch &string : kStrings)
            QTest::newRow(string.ordinal)
                << QString::fromLatin1(string.ordinal) << equalTempered(string.semitonesFromA4);
    }
    void familiesDiffer()
    {
        QFETCH(QString, string);
        QFETCH(double, nominal);
        struct Measure
        {
            double stretch;  // cent, partial 6 against 6 x partial 1
            double centroid; // Hz, first half second
            double sustain;  // level at 2.0-2.5 s against the first half second
        };
        std::map<char, Measure> m;
        for (char family : {'A', 'E', 'P'}) {
            const std::vector<double> x = readWav(tonePath(string + family)).left;
            QVERIFY2(!x.empty(), qPrintable(string + family));
            constexpr std::size_t kSize = 1 << 18;
            const std::vector<double> s = spectrum(x, 0.01, 16384.0 / kRate, kSize);
            const double f1 = peakFrequency(s, kSize, nominal);
            const double f6 = peakFrequency(s, kSize, 6.0 * f1);
            m[family] = {cents(f6, 6.0 * f1), spectralCentroid(x, 0.0, 0.5), rms(x, 2.0, 2.5) / rms(x, 0.0, 0.5)};
        }
        const auto describe = [&] {
            QString text;
            for (const auto &[family, v] : m)
                text += QString("%1: stretch %2 cent, centroid %3 Hz, sustain %4; ")
                            .arg(family)
                            .arg(v.stretch, 0, 'f', 2)
                            .arg(v.centroid, 0, 'f', 0)
                            .arg(v.sustain, 0, 'f', 3);
            return text;
        };
        QVERIFY2(m['P'].stretch > 2.0, qPrintable(describe()));
        QVERIFY2(std::abs(m['A'].stretch) < 0.5 && std::abs(m['E'].stretch) < 0.5, qPrintable(describe()));
        QVERIFY2(m['E'].centroid > 1.25 * m['A'].centroid, qPrintable(describe()));
        QVERIFY2(m['E'].centroid > 1.25 * m['P'].centroid, qPrintable(describe()));
        QVERIFY2(m['E'].sustain > 2.0 * m['A'].sustain, qPrintable(describe()));
    }

    // Fixed seeds: the same tone twice, and the file holds what the
    // synthesiser makes now (a stale file means the build did not re-run it).
    void synthesisIsDeterministic()
    {
        const ToneId id{4, Family::Piano};
        const RenderedTone first = renderTone(id);
        const RenderedTone second = renderTone(id);
        QVERIFY(first.samples == second.samples);
        const std::vector<double> file = readWav(tonePath(QString::fromStdString(toneKey(id)))).left;
        QCOMPARE(qsizetype(file.size()), qsizetype(first.samples.size()));
        double worst = 0.0;
        for (std::size_t i = 0; i < file.size(); ++i)
            worst = std::max(worst, std::abs(file[i] - double(first.samples[i])));
        QVERIFY2(worst < 1.5 / 32768.0, qPrintable(QString("file differs by %1").arg(worst)));
    }
};

QTEST_GUILESS_MAIN(SynthTonesTest)
#include "tst_synth_tones.moc"
