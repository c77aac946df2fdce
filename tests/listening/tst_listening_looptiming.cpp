// SPDX-License-Identifier: GPL-3.0-or-later
// Where the reference's loop lies in the input, as the engine tells the analysis from the sound
// server's clocks, against where it lies, in real time through a private server. The microphone
// is the monitor of the sink the sound service plays on (no way through the air, so no delay of
// its own), the loops are noise (only one place in a loop matches), and a stand-in analysis
// keeps what it was told and the input it got. The loop sounds before listening starts, is
// played again (Repeat), replaced by another string's, and started from silence while listening.
// The output's volume, followed as the program does, is told from where its change is heard, and
// its mute as a gain of nothing until unmuted.

#include "listenrig.h"
#include "listensignals.h"
#include "looptimingprobe.h"
#include "platform/pulsevolume.h"
#include "tonefile.h"

#include <QDir>
#include <QTemporaryDir>

#include <sndfile.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

constexpr int kRate = 48000;
// The loop's place the engine tells may be this far from where the loop lies in the input (measured
// on a busy two-core machine: 0.1 ms at worst in most runs, 0.6 ms in the first 50 ms of a start).
constexpr double kToleranceMs = 2.0;
// The input compared with the loop: this much, ending this long before the newest sample.
constexpr int kWindow = kRate / 10;
constexpr int kBeforeEnd = kRate / 20;
// The input is the loop (the correlation at its place is 1 when nothing resamples it, a little less
// when the server does and the test reads the loop between its samples by a straight line).
constexpr double kLeastMatch = 0.95;
// Where the output's gain is told to change may be this far before or after its change is heard
// in the input (measured: the step is heard 2 ms before the place told, the 5 ms window's start).
constexpr double kGainEarlyMs = 20;
constexpr double kGainLateMs = 50;
// Places looked at on either side of the one told.
constexpr int kSearch = kRate / 5;

// A loop of noise below about 3 kHz (a straight line between its samples is then close to it), as a
// tone file of the sound service's.
bool writeNoise(const QString &path, int frames, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.5f);
    std::vector<float> x(static_cast<size_t>(frames));
    float low = 0, lower = 0;
    constexpr float kPole = 0.67f;
    for (int pass = 0; pass < 2; ++pass) { // the second pass starts where the first ended: a seamless loop
        for (float &v : x) {
            low += (1 - kPole) * (noise(random) - low);
            lower += (1 - kPole) * (low - lower);
            if (pass == 1)
                v = std::clamp(lower, -0.9f, 0.9f);
        }
    }
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(path.toLocal8Bit().constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    const bool ok = sf_writef_float(file, x.data(), frames) == frames;
    sf_close(file);
    return ok;
}

// The root mean square of x[from, to).
double rms(const std::vector<float> &x, std::int64_t from, std::int64_t to)
{
    double sum = 0;
    for (std::int64_t i = from; i < to; ++i)
        sum += double(x[size_t(i)]) * x[size_t(i)];
    return std::sqrt(sum / double(to - from));
}

// The told places, each carried to one input sample, against the loop's place there as the input
// shows it: the place in the loop whose stretch best matches the input from that sample on.
struct Placed
{
    int told = 0;         // places told for the loop set last
    double worstMs = 1e9; // the largest distance of a told place from the loop's place
    double match = 0;     // normalised correlation at the loop's place (1: the very loop)
    bool ahead = true;    // each place was told before the input sample it places was pushed
    double rate = 0;      // the input's
};

Placed place(LoopTimingProbe &probe)
{
    std::vector<float> x, loop;
    std::vector<LoopTimingProbe::Told> told;
    double rate, loopRate;
    {
        std::lock_guard lock(probe.mutex);
        x = probe.kept.input;
        loop = probe.kept.loop;
        told = probe.kept.told;
        rate = probe.kept.rate;
        loopRate = probe.kept.loopRate;
    }
    Placed result;
    result.told = int(told.size());
    result.rate = rate;
    if (told.empty() || loop.empty() || rate <= 0 || x.size() < size_t(kWindow + kBeforeEnd))
        return result;
    const auto n = std::int64_t(loop.size());
    const double perInput = loopRate / rate; // loop samples per input sample
    const std::int64_t at = std::int64_t(x.size()) - kWindow - kBeforeEnd;
    auto wrap = [n](double p) { return p - double(n) * std::floor(p / double(n)); };
    const double last = wrap(told.back().loopPosition + double(at - told.back().inputIndex) * perInput);

    double xx = 0;
    for (int m = 0; m < kWindow; ++m)
        xx += double(x[size_t(at + m)]) * x[size_t(at + m)];
    // The input against the loop from `lag` on, read at the input's rate (between its samples:
    // the straight line; the server's resampler keeps the band below 20 kHz, where it is close).
    auto correlation = [&](std::int64_t lag) {
        double xl = 0, ll = 0;
        for (int m = 0; m < kWindow; ++m) {
            const double p = double(lag) + double(m) * perInput;
            const double whole = std::floor(p);
            const auto i = std::int64_t(whole);
            const double f = p - whole;
            const double l = (1 - f) * loop[size_t((i % n + n) % n)] + f * loop[size_t(((i + 1) % n + n) % n)];
            xl += double(x[size_t(at + m)]) * l;
            ll += l * l;
        }
        return xl / std::sqrt(xx * ll + 1e-30);
    };
    std::int64_t best = 0;
    double bestMatch = -2;
    const auto centre = std::int64_t(std::lround(last));
    for (std::int64_t lag = centre - kSearch; lag <= centre + kSearch; ++lag) {
        const double c = correlation(lag);
        if (c > bestMatch) {
            bestMatch = c;
            best = lag;
        }
    }
    // Between samples: the peak of a parabola through the best and its neighbours.
    const double before = correlation(best - 1), after = correlation(best + 1);
    const double bend = before - 2 * bestMatch + after;
    const double found = double(best) + (bend < 0 ? 0.5 * (before - after) / bend : 0.0);
    result.match = bestMatch;
    result.worstMs = 0;
    for (const LoopTimingProbe::Told &t : told) {
        result.ahead = result.ahead && t.inputIndex >= std::int64_t(t.pushed);
        double d = wrap(t.loopPosition + double(at - t.inputIndex) * perInput) - wrap(found);
        d -= double(n) * std::round(d / double(n));
        result.worstMs = std::max(result.worstMs, std::abs(d) * 1000.0 / loopRate);
    }
    return result;
}

} // namespace

class TestListeningLoopTiming : public QObject
{
    Q_OBJECT

private slots:
    void loopPlacedAsTheClocksTell_data();
    void loopPlacedAsTheClocksTell();
    void outputGainToldWhereItIsHeard();
};

void TestListeningLoopTiming::loopPlacedAsTheClocksTell_data()
{
    QTest::addColumn<int>("outputRate");
    QTest::newRow("output at the loop's rate") << 48000;
    // The server resamples the stream to the sink's rate; the input comes at that rate too.
    QTest::newRow("output at 44.1 kHz") << 44100;
}

void TestListeningLoopTiming::loopPlacedAsTheClocksTell()
{
    QFETCH(int, outputRate);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Loops of different lengths, none a multiple of another's.
    QVERIFY(writeNoise(dir.filePath(QStringLiteral("5thA.wav")), kRate, 1));
    QVERIFY(writeNoise(dir.filePath(QStringLiteral("6thE.wav")), kRate * 13 / 10, 2));
    QVERIFY(writeNoise(dir.filePath(QStringLiteral("4thA.wav")), kRate * 9 / 10, 3));

    void *module = dlopen(LOOP_TIMING_PROBE, RTLD_NOW | RTLD_LOCAL);
    QVERIFY2(module, dlerror());
    auto *getter = reinterpret_cast<LoopTimingProbeGetter *>(dlsym(module, kLoopTimingProbeName));
    QVERIFY(getter);
    LoopTimingProbe &probe = *getter();
    {
        std::lock_guard lock(probe.mutex); // nothing of an earlier row
        probe.kept = LoopTimingProbe::Kept{};
    }

    ListenRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.connect();
    QVERIFY(rig.waitReady());
    // The microphone hears the sink the sound service plays on.
    QString output = PulseTestServer::sinkName();
    std::unique_ptr<QProcess> holder;
    if (outputRate != kRate) {
        output = QStringLiteral("speakers");
        QVERIFY(rig.server.loadNullSink(output, outputRate) >= 0);
        QVERIFY(!rig.server.pactl({QStringLiteral("set-default-sink"), output}).isNull());
        // Silence at the sink's rate, sounding throughout: the server would otherwise switch the
        // idle sink to the loop's rate rather than resample.
        listen::Sequence silence;
        silence.rate = outputRate;
        silence.append(std::vector<float>(size_t(outputRate) * 60, 0.0f));
        const QString path = dir.filePath(QStringLiteral("silence.wav"));
        QVERIFY(silence.write(path));
        holder = rig.play(output, path);
        QTest::qWait(300);
    }
    Mic &mic = rig.addMic(output, outputRate, false, QStringList());
    mic.engine->setAnalyserModule(QStringLiteral(LOOP_TIMING_PROBE));
    tavrel::PulseSound sound(*rig.connection, {dir.path()});
    mic.engine->follow(sound);

    auto references = [&] {
        std::lock_guard lock(probe.mutex);
        return probe.kept.references;
    };
    // Once the engine has set the loop of this start, and the input has run on a while from it.
    auto check = [&](const char *what, int referencesBefore) {
        const bool set = QTest::qWaitFor(
            [&] {
                const tavrel::Sounding now = sound.sounding();
                return now.tone && mic.engine->referenceStarts() == now.starts && references() > referencesBefore;
            },
            5000);
        if (!set)
            return QStringLiteral("%1: the loop never reached the analysis (starts %2, taken %3, loops set %4)")
                .arg(QLatin1String(what))
                .arg(sound.sounding().starts)
                .arg(mic.engine->referenceStarts())
                .arg(references());
        QTest::qWait(1000);
        const Placed p = place(probe);
        const QString line = QStringLiteral("%1 (input at %6 Hz): %2 places told%3, worst %4 ms from the loop's "
                                            "place (match %5)")
                                 .arg(QLatin1String(what))
                                 .arg(p.told)
                                 .arg(p.ahead ? QString() : QStringLiteral(" (some after their input)"))
                                 .arg(p.worstMs, 0, 'f', 3)
                                 .arg(p.match, 0, 'f', 4)
                                 .arg(p.rate);
        qInfo("%s", qPrintable(line));
        if (p.told < 10 || !p.ahead || p.match < kLeastMatch || p.worstMs > kToleranceMs)
            return line;
        return QString();
    };

    // Sounding before listening starts.
    sound.play("5thA");
    QVERIFY(QTest::qWaitFor([&] { return bool(sound.sounding().tone) && sound.playbackTiming().known; }, 5000));
    QTest::qWait(700);
    mic.engine->start(mic.source());
    QVERIFY(mic.waitFor(tavrel::CaptureStatus::State::Listening));
    QString failed = check("started before listening", 0);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));

    int before = references();
    sound.play("5thA"); // Repeat: the same loop starts over
    failed = check("after a Repeat", before);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));

    before = references();
    sound.play("6thE"); // another string
    failed = check("after a string change", before);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));

    sound.stop();
    QVERIFY(QTest::qWaitFor([&] { return !sound.playbackTiming().known; }, 2000));
    QTest::qWait(500);
    {
        // Nothing sounds: no loop, and no place of one.
        std::lock_guard lock(probe.mutex);
        QVERIFY(probe.kept.loop.empty());
        QVERIFY(probe.kept.told.empty());
    }
    before = references();
    sound.play("4thA"); // from silence, while listening
    failed = check("started while listening", before);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));

    mic.engine->stop();
    if (holder) {
        holder->kill();
        holder->waitForFinished(5000);
    }
}

void TestListeningLoopTiming::outputGainToldWhereItIsHeard()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeNoise(dir.filePath(QStringLiteral("5thA.wav")), kRate, 1));
    void *module = dlopen(LOOP_TIMING_PROBE, RTLD_NOW | RTLD_LOCAL);
    QVERIFY2(module, dlerror());
    auto *getter = reinterpret_cast<LoopTimingProbeGetter *>(dlsym(module, kLoopTimingProbeName));
    QVERIFY(getter);
    LoopTimingProbe &probe = *getter();
    {
        std::lock_guard lock(probe.mutex);
        probe.kept = LoopTimingProbe::Kept{};
    }
    auto kept = [&] {
        std::lock_guard lock(probe.mutex);
        return probe.kept;
    };

    ListenRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.connect();
    QVERIFY(rig.waitReady());
    // The microphone hears the sink the sound service plays on, after the sink's volume.
    Mic &mic = rig.addMic(PulseTestServer::sinkName(), kRate, false, QStringList());
    mic.engine->setAnalyserModule(QStringLiteral(LOOP_TIMING_PROBE));
    tavrel::PulseSound sound(*rig.connection, {dir.path()});
    tavrel::PulseVolume volume(*rig.connection);
    volume.write(tavrel::volumeValue(65535, 65535));
    mic.engine->follow(sound);
    mic.engine->follow(volume);

    sound.play("5thA");
    QVERIFY(QTest::qWaitFor([&] { return sound.playbackTiming().known; }, 5000));
    mic.engine->start(mic.source());
    QVERIFY(mic.waitFor(tavrel::CaptureStatus::State::Listening));
    QVERIFY(QTest::qWaitFor([&] { return !kept().gains.empty(); }, 5000));
    QCOMPARE(kept().gains.back().gain, 1.0);
    QTest::qWait(800);

    // Turned down 12 dB: a quarter of the amplitude.
    const auto quarter = tavrel::PulseVolume::fromServer(quint32(std::lround(std::cbrt(0.25) * 65536)));
    volume.write(tavrel::volumeValue(quarter, quarter));
    const double gain = tavrel::PulseVolume::linearGain(tavrel::volumeValue(quarter, quarter));
    QVERIFY(std::abs(gain - 0.25) < 1e-4);
    QVERIFY(QTest::qWaitFor([&] { return kept().gains.back().gain == gain; }, 5000));
    QTest::qWait(800);
    LoopTimingProbe::Kept k = kept();
    QCOMPARE(k.gains.size(), size_t(2));
    const std::int64_t told = k.gains.back().inputIndex;

    // Where the input steps down: the first 5 ms that are quieter than the middle (in dB) of the
    // levels well before and well after the place told.
    const std::vector<float> &x = k.input;
    QVERIFY(told >= kRate / 2 && told + kRate / 2 <= std::int64_t(x.size()));
    const double before = rms(x, told - kRate / 2, told - kRate / 5);
    const double after = rms(x, told + kRate / 5, told + kRate / 2);
    constexpr std::int64_t kStep = kRate / 200;
    std::int64_t heard = -1;
    for (std::int64_t i = told - kRate / 5; i + kStep <= told + kRate / 5; i += kStep / 5) {
        if (rms(x, i, i + kStep) < std::sqrt(before * after)) {
            heard = i;
            break;
        }
    }
    const double offMs = double(heard - told) * 1000.0 / kRate;
    qInfo("level %.4f -> %.4f (ratio %.3f, gain told %.4f); step heard %.1f ms after the place told", before,
          after, after / before, gain, offMs);
    QVERIFY2(std::abs(after / before - gain) < 0.05, "the monitor does not carry the sink's volume");
    QVERIFY(heard >= 0);
    QVERIFY2(offMs >= -kGainEarlyMs && offMs <= kGainLateMs, qPrintable(QString::number(offMs)));

    // Listening again, the analysis starts afresh, and is told the gain at once.
    mic.engine->stop();
    QTest::qWait(200);
    mic.engine->start(mic.source());
    QVERIFY(mic.waitFor(tavrel::CaptureStatus::State::Listening));
    QTest::qWait(500);
    k = kept();
    QVERIFY(!k.input.empty());
    QCOMPARE(k.gains.size(), size_t(1));
    QCOMPARE(k.gains.front().inputIndex, std::int64_t(0));
    QCOMPARE(k.gains.front().gain, gain);

    // Muted (another program's hand): the analysis is told nothing reaches the input, which it
    // then does not.
    QVERIFY(!rig.server.pactl({QStringLiteral("set-sink-mute"), PulseTestServer::sinkName(), QStringLiteral("1")})
                 .isNull());
    QVERIFY(QTest::qWaitFor([&] { return kept().gains.back().gain == 0; }, 5000));
    QVERIFY(volume.isMuted());
    QTest::qWait(800);
    k = kept();
    QCOMPARE(k.gains.size(), size_t(2));
    const std::int64_t mutedAt = k.gains.back().inputIndex;
    QVERIFY(mutedAt >= kRate / 2 && mutedAt + kRate / 2 <= std::int64_t(k.input.size()));
    const double loud = rms(k.input, mutedAt - kRate / 2, mutedAt - kRate / 5);
    const double muted = rms(k.input, mutedAt + kRate / 5, mutedAt + kRate / 2);
    qInfo("muted: level %.4f -> %.6f", loud, muted);
    QVERIFY2(muted < loud * 1e-3, "the monitor does not carry the sink's mute");

    // Listening again while muted: the analysis starts knowing it.
    mic.engine->stop();
    QTest::qWait(200);
    mic.engine->start(mic.source());
    QVERIFY(mic.waitFor(tavrel::CaptureStatus::State::Listening));
    QTest::qWait(500);
    k = kept();
    QCOMPARE(k.gains.size(), size_t(1));
    QCOMPARE(k.gains.front().inputIndex, std::int64_t(0));
    QCOMPARE(k.gains.front().gain, 0.0);

    // The volume turned up while muted tells the analysis nothing; unmuted, it is told that volume.
    volume.write(tavrel::volumeValue(65535, 65535));
    QTest::qWait(300);
    QCOMPARE(kept().gains.size(), size_t(1));
    QVERIFY(!rig.server.pactl({QStringLiteral("set-sink-mute"), PulseTestServer::sinkName(), QStringLiteral("0")})
                 .isNull());
    QVERIFY(QTest::qWaitFor([&] { return kept().gains.size() == 2; }, 5000));
    QCOMPARE(kept().gains.back().gain, 1.0);
    QVERIFY(kept().gains.back().inputIndex > 0);
    mic.engine->stop();
    sound.stop();
}

QTEST_MAIN(TestListeningLoopTiming)
#include "tst_listening_looptiming.moc"
