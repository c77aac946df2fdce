// SPDX-License-Identifier: GPL-3.0-or-later
// The sound service against a real private PulseAudio server, heard through a recording of the
// null sink: stop, replace, names that find nothing, formats and folders, and a server that is
// missing, frozen or dying. The test tones are sines written here (the tuner's own tones are
// checked in tst_tones.cpp).

#include "soundrig.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <numbers>

using namespace audiocheck;

namespace {

constexpr double kLow = 110.0;                    // "low": 1 s of a 110 Hz sine, amplitude 0.5
constexpr double kHigh = 440.0;                   // "high": 1 s of a 440 Hz sine
constexpr float kSound = 0.001f;                  // above: sound; the null sink is exactly 0 when nothing plays
constexpr qint64 kStopFrames = 30 * kRate / 1000; // silence within 30 ms
// A replacement (another tone, or silence while a tone is decoded) is written a little ahead of
// what the sink has taken: on a sink without rewinds it is heard within 50 ms.
constexpr qint64 kReplaceFrames = 50 * kRate / 1000;
// A request made while the server answers is carried out this fast or faster; far more than
// the service needs, far less than a stream with default (2 s) buffering would take.
constexpr int kGuiCallMs = 50;

struct Span
{
    long long on = -1, off = -1; // first and last sounding frame
};

// The sounding stretches of a recording, split at silences longer than 100 ms (shorter gaps
// are a starved server on a busy machine, never a request of these tests).
QList<Span> spans(const Signal &s)
{
    QList<Span> result;
    size_t from = 0;
    while (true) {
        const long long on = firstAbove(s, kSound, from);
        if (on < 0)
            break;
        size_t i = size_t(on), quiet = 0;
        for (; i < s.samples.size(); ++i) {
            quiet = std::fabs(s.samples[i]) > kSound ? 0 : quiet + 1;
            if (quiet > size_t(kRate / 10))
                break;
        }
        result.append({on, (long long)(i - quiet)});
        from = i;
    }
    return result;
}

// The largest second difference |x[i-1] - 2x[i] + x[i+1]| in [begin, end): a click (a jump, or
// a kink) shows here far above what a smooth tone gives.
float largestBend(const Signal &s, size_t begin, size_t end)
{
    float largest = 0;
    for (size_t i = std::max<size_t>(begin, 1); i + 1 < std::min(end, s.samples.size()); ++i)
        largest = std::max(largest, std::fabs(s.samples[i - 1] - 2 * s.samples[i] + s.samples[i + 1]));
    return largest;
}

// A WAV file of 24-bit PCM whose header declares `frames` at `rate`: the first second holds a
// sine (220 Hz on the left, and on the right too unless `stereo`, which puts 330 Hz there), the
// rest is a hole in a sparse file. Costly to decode, cheap to make.
bool writeSparseWav(const QString &path, quint32 rate, quint64 frames, bool stereo = false)
{
    constexpr quint16 channels = 2, bytesPerSample = 3;
    const quint64 dataBytes = frames * channels * bytesPerSample;
    QFile f(path);
    if (dataBytes > 0xFFFFFF00ull || !f.open(QIODevice::WriteOnly))
        return false;
    auto u32 = [&](quint32 v) {
        char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        f.write(b, 4);
    };
    auto u16 = [&](quint16 v) {
        char b[2] = {char(v), char(v >> 8)};
        f.write(b, 2);
    };
    f.write("RIFF");
    u32(quint32(36 + dataBytes));
    f.write("WAVEfmt ");
    u32(16);
    u16(1); // PCM
    u16(channels);
    u32(rate);
    u32(rate * channels * bytesPerSample);
    u16(channels * bytesPerSample);
    u16(bytesPerSample * 8);
    f.write("data");
    u32(quint32(dataBytes));
    QByteArray sound;
    const quint64 soundFrames = std::min<quint64>(frames, rate);
    for (quint64 i = 0; i < soundFrames; ++i) {
        for (int c = 0; c < channels; ++c) {
            const double hz = c == 1 && stereo ? 330 : 220;
            const auto v = qint32(
                std::lround(0.5 * 8388607 * std::sin(2 * std::numbers::pi * hz * double(i) / rate)));
            sound.append(char(v)).append(char(v >> 8)).append(char(v >> 16));
        }
    }
    f.write(sound);
    return f.resize(qint64(44 + dataBytes));
}

QString spansText(const QList<Span> &list)
{
    QStringList parts;
    for (const Span &s : list)
        parts << QStringLiteral("[%1..%2]").arg(s.on).arg(s.off);
    return parts.join(QLatin1Char(' '));
}

// The recording's length, read just before a request, is where the request can first be heard.
// On a busy machine the recording, the server or this thread can fall behind and make a request
// look late (or make a cross-fade start part-way, a click): such a measurement is taken again.
// `measure` takes one on a rig of its own, checks with QVERIFY what must hold every time, and
// sets `late` to what came out late; late three times running is a fault.
template <typename Measure>
void measureAgainWhenLate(Measure measure)
{
    for (int attempt = 1;; ++attempt) {
        QString late;
        measure(late);
        if (QTest::currentTestFailed() || late.isEmpty())
            return;
        QVERIFY2(attempt < 3, qPrintable(QStringLiteral("three times: ") + late));
        qWarning("%s; measuring again", qPrintable(late));
    }
}

} // namespace

class TestPulseSound : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void stopSilencesAtOnce();
    void silentStreamLetsTheSinkSleep();
    void playReplacesWithoutClick_data();
    void playReplacesWithoutClick();
    void quickReplacementsEndOnTheLast();
    void tellsWhatSounds();
    void nameThatFindsNothingSilences_data();
    void nameThatFindsNothingSilences();
    void findsTonesAcrossFormatsAndFolders_data();
    void findsTonesAcrossFormatsAndFolders();
    void slowFileHoldsUpNothing();
    void closingCancelsDecoding();
    void processEndsAtOnce();
    void noServerAtStartThenServerAppears();
    void frozenServerBlocksNothing();
    void dyingServerThenServerReturns();

private:
    QTemporaryDir m_root; // tones/ (the tone folder), outside.wav next to it
    QString m_tones;
    QStringList toneDirs() const { return {m_tones}; }
};

void TestPulseSound::initTestCase()
{
    QVERIFY(m_root.isValid());
    m_tones = m_root.filePath(QStringLiteral("tones"));
    QVERIFY(QDir().mkpath(m_tones + QStringLiteral("/sub")));
    QVERIFY(writeSine(m_tones + QStringLiteral("/low.wav"), kLow, kRate));
    QVERIFY(writeSine(m_tones + QStringLiteral("/high.wav"), kHigh, kRate));
    // Files a name must never reach: outside the folder, in a subfolder, hidden.
    QVERIFY(writeSine(m_root.filePath(QStringLiteral("outside.wav")), 220, kRate));
    QVERIFY(writeSine(m_tones + QStringLiteral("/sub/low.wav"), 220, kRate));
    QVERIFY(writeSine(m_tones + QStringLiteral("/.hidden.wav"), 220, kRate));
    // Files too costly or too short to be a tone, and real but slow ones.
    QVERIFY(writeSine(m_tones + QStringLiteral("/tiny.wav"), 192, kRate / 20));              // 50 ms
    QVERIFY(writeSparseWav(m_tones + QStringLiteral("/megahertz.wav"), 1000000, 178000000)); // 1 GB
    QVERIFY(writeSparseWav(m_tones + QStringLiteral("/slow.wav"), 192000, 60 * 192000));
    QVERIFY(writeSparseWav(m_tones + QStringLiteral("/slower.wav"), 384000, 60 * 384000, true));
}

void TestPulseSound::stopSilencesAtOnce()
{
    measureAgainWhenLate([&](QString &late) {
        SoundRig rig;
        QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
        rig.create(toneDirs());
        QVERIFY(rig.waitReady());
        QVERIFY(rig.record());
        rig.sound->stop(); // nothing sounds yet: nothing happens
        QTest::qWait(100);

        rig.sound->play("low");
        QTest::qWait(400);
        const qint64 stopAt = rig.now();
        rig.sound->stop();
        QTest::qWait(300);
        rig.sound->stop(); // while silent: nothing happens, and the next play is not held up
        QTest::qWait(200);
        const qint64 playAt = rig.now();
        rig.sound->play("low");
        QTest::qWait(300);
        const Signal rec = rig.finish();

        const QList<Span> found = spans(rec);
        QVERIFY2(found.size() == 2, qPrintable(spansText(found)));
        // The first tone sounded unbroken up to the stop, and the second one again from its start.
        QVERIFY(found[0].off - found[0].on > kRate / 4);
        QVERIFY(std::fabs(cents(medianPitch(rec, size_t(found[1].on), size_t(found[1].off)), kLow)) < 1);
        const qint64 stopLate = found[0].off - stopAt, playLate = found[1].on - playAt;
        qDebug("stop -> silence: at most %.1f ms; play -> sound: at most %.1f ms (in the recording)",
               stopLate * 1000.0 / kRate, playLate * 1000.0 / kRate);
        if (stopLate > kStopFrames || playLate > kStopFrames)
            late = QStringLiteral("late: %1").arg(spansText(found));
    });
}

namespace {

// The state of the null sink ("RUNNING", "IDLE", "SUSPENDED"), and whether the tuner's stream
// is corked ("yes", "no", or empty when there is none).
QString sinkState(const PulseTestServer &server)
{
    for (const QString &line :
         server.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")})
             .split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() >= 5 && fields[1] == PulseTestServer::sinkName())
            return fields[4];
    }
    return {};
}

QString streamCorked(const PulseTestServer &server)
{
    const QString all = server.pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")});
    const qsizetype at = all.indexOf(QLatin1String("Corked: "));
    return at < 0 ? QString() : all.mid(at + 8, all.indexOf(QLatin1Char('\n'), at) - at - 8);
}

} // namespace

// A silent tuner leaves the sound device alone: from the start and after Stop its stream is
// corked, and with module-suspend-on-idle the sink suspends. A play after that sounds as soon
// as after any stop, at the right pitch.
void TestPulseSound::silentStreamLetsTheSinkSleep()
{
    SoundRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    QVERIFY(rig.server.loadModule(QStringLiteral("module-suspend-on-idle"), {QStringLiteral("timeout=1")}) >= 0);
    rig.create(toneDirs());
    QVERIFY(rig.waitReady());
    QVERIFY2(QTest::qWaitFor([&] { return streamCorked(rig.server) == QLatin1String("yes"); }, 3000),
             qPrintable(streamCorked(rig.server)));
    QVERIFY2(QTest::qWaitFor([&] { return sinkState(rig.server) == QLatin1String("SUSPENDED"); }, 5000),
             qPrintable(sinkState(rig.server)));

    // Playing wakes it; Stop lets it sleep again.
    rig.sound->play("low");
    QVERIFY(QTest::qWaitFor([&] { return sinkState(rig.server) == QLatin1String("RUNNING"); }, 3000));
    QCOMPARE(streamCorked(rig.server), QStringLiteral("no"));
    rig.sound->stop();
    QVERIFY(QTest::qWaitFor([&] { return streamCorked(rig.server) == QLatin1String("yes"); }, 3000));
    QVERIFY2(QTest::qWaitFor([&] { return sinkState(rig.server) == QLatin1String("SUSPENDED"); }, 5000),
             qPrintable(sinkState(rig.server)));

    // From the corked stream: sound promptly, the tone itself. (The recording wakes the sink;
    // every measurement is taken on this same rig.)
    measureAgainWhenLate([&](QString &late) {
        QVERIFY(rig.record());
        QTest::qWait(200);
        const qint64 playAt = rig.now();
        rig.sound->play("low");
        QTest::qWait(500);
        rig.sound->stop();
        QTest::qWait(300);
        const Signal rec = rig.finish();
        const QList<Span> found = spans(rec);
        QVERIFY2(found.size() == 1, qPrintable(spansText(found)));
        QVERIFY(std::fabs(cents(medianPitch(rec, size_t(found[0].on), size_t(found[0].off)), kLow)) < 1);
        const qint64 playLate = found[0].on - playAt;
        qDebug("corked stream: play -> sound: at most %.1f ms (in the recording)", playLate * 1000.0 / kRate);
        QCOMPARE(streamCorked(rig.server), QStringLiteral("yes"));
        if (playLate > kStopFrames)
            late = QStringLiteral("late: %1").arg(spansText(found));
    });
}

void TestPulseSound::playReplacesWithoutClick_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<double>("firstPitch");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<double>("secondPitch");
    // A sink that rewinds: the switch is written over what it had rendered. Its monitor hands on
    // frames before a rewind replaces them (what a sound card would play is rewritten, the
    // recording is not), so the switch shows there as a cut wherever the server rewinds: the
    // click check is made on a sink without rewinds only.
    QTest::addColumn<bool>("rewinding");
    QTest::addColumn<bool>("decoded"); // the second tone decoded before (else: silence until it is)
    for (const bool rewinding : {false, true}) {
        const char *sink = rewinding ? ", rewinding sink" : "";
        QTest::addRow("another tone%s", sink)
            << QByteArray("low") << kLow << QByteArray("high") << kHigh << rewinding << true;
        QTest::addRow("another tone, downwards%s", sink)
            << QByteArray("high") << kHigh << QByteArray("low") << kLow << rewinding << true;
        QTest::addRow("the same tone again%s", sink)
            << QByteArray("low") << kLow << QByteArray("low") << kLow << rewinding << true;
        QTest::addRow("a tone not decoded yet%s", sink)
            << QByteArray("low") << kLow << QByteArray("high") << kHigh << rewinding << false;
    }
}

void TestPulseSound::playReplacesWithoutClick()
{
    QFETCH(QByteArray, first);
    QFETCH(double, firstPitch);
    QFETCH(QByteArray, second);
    QFETCH(double, secondPitch);
    QFETCH(bool, rewinding);
    QFETCH(bool, decoded);

    // The replacement is written a few milliseconds ahead of what the sink has taken. A server
    // starved of a processor on a busy machine can take the write too late, and the cross-fade
    // is then entered part-way: such a recording is made again.
    measureAgainWhenLate([&](QString &late) {
        SoundRig rig(rewinding ? PulseTestServer::Sink::Rewinding : PulseTestServer::Sink::NoRewinds);
        QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
        rig.create(toneDirs());
        QVERIFY(rig.waitReady());
        if (decoded) {
            rig.sound->play(second);
            QTest::qWait(200);
            rig.sound->stop();
            QTest::qWait(100);
        }
        QVERIFY(rig.record());
        rig.sound->play(first);
        QTest::qWait(500);
        const qint64 switchAt = rig.now();
        rig.sound->play(second); // no stop before: the program never sends one
        QTest::qWait(500);
        const Signal rec = rig.finish();

        const QList<Span> found = spans(rec);
        QVERIFY2(found.size() == 1, qPrintable(spansText(found))); // no gap at the switch
        const auto on = size_t(found[0].on), off = size_t(found[0].off), at = size_t(switchAt);
        QVERIFY(at > on + kRate / 4 && at + kRate / 4 < off);
        const double before = medianPitch(rec, on, at);
        const double after = medianPitch(rec, at + kRate / 5, off);
        QVERIFY2(std::fabs(cents(before, firstPitch)) < 1, qPrintable(QString::number(before)));
        QVERIFY2(std::fabs(cents(after, secondPitch)) < 1, qPrintable(QString::number(after)));

        // No click: where the switch falls (a few milliseconds after the request; with a tone not
        // decoded yet, a fade to silence and a fade in) the waveform bends no more sharply than the
        // tones themselves do; a hard cut from one tone to the other gives a jump or a kink far
        // above that.
        const size_t margin = kRate / 20, window = kRate / 5;
        const float steady = std::max(largestBend(rec, on + margin, at),
                                      largestBend(rec, at + window, off - margin));
        const float atSwitch = largestBend(rec, at, at + window);
        qDebug("largest bend: steady %.5f, at the switch %.5f", steady, atSwitch);
        if (!rewinding && atSwitch > 4 * steady)
            late = QStringLiteral("a click: %1 vs %2").arg(atSwitch).arg(steady);
    });
}

void TestPulseSound::quickReplacementsEndOnTheLast()
{
    // Strings changed every 2 ms, faster than a cross-fade: each replacement lands on the one
    // before (a tone may sound for a few milliseconds between two fades), the last one stays,
    // and nowhere is there a click: the waveform bends no more sharply than the higher tone's
    // own does.
    measureAgainWhenLate([&](QString &late) {
        SoundRig rig;
        QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
        rig.create(toneDirs());
        QVERIFY(rig.waitReady());
        rig.sound->play("high");
        QTest::qWait(200);
        QVERIFY(rig.record());
        rig.sound->play("low");
        QTest::qWait(500);
        const qint64 switchAt = rig.now();
        for (int i = 0; i < 6; ++i) {
            rig.sound->play(i % 2 ? "low" : "high");
            QTest::qWait(2);
        }
        QTest::qWait(500);
        const Signal rec = rig.finish();

        const QList<Span> found = spans(rec);
        QVERIFY2(found.size() == 1, qPrintable(spansText(found)));
        const auto on = size_t(found[0].on), off = size_t(found[0].off), at = size_t(switchAt);
        QVERIFY(at > on + kRate / 4 && at + kRate / 4 < off);
        QVERIFY(std::fabs(cents(medianPitch(rec, at + kRate / 10, off), kLow)) < 1);
        const size_t margin = kRate / 20, window = kRate / 5;
        const double w = 2 * std::numbers::pi * kHigh / kRate;
        const float steady = std::max(
            {largestBend(rec, on + margin, at), largestBend(rec, at + window, off - margin), float(0.5 * w * w)});
        const float atSwitch = largestBend(rec, at, at + window);
        qDebug("largest bend: steady %.5f, at the switches %.5f", steady, atSwitch);
        if (atSwitch > 4 * steady)
            late = QStringLiteral("a click: %1 vs %2").arg(atSwitch).arg(steady);
    });
}

// What sounds is told on this thread at every start of a loop: the first play, the same tone
// played again (its loop starts over), another tone, a name that finds nothing, and a stop; the
// loop told is the one decoded, shared, not a copy.
void TestPulseSound::tellsWhatSounds()
{
    SoundRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.create(toneDirs());
    QVERIFY(rig.waitReady());
    QList<tavrel::Sounding> told;
    bool offThread = false;
    QObject::connect(rig.sound.get(), &tavrel::PulseSound::soundingChanged, [&](const tavrel::Sounding &s) {
        offThread = offThread || QThread::currentThread() != QCoreApplication::instance()->thread();
        told.append(s);
    });
    auto waitFor = [&](const QByteArray &key, bool sounding) {
        return QTest::qWaitFor(
            [&] { return !told.isEmpty() && told.last().key == key && bool(told.last().tone) == sounding; }, 5000);
    };

    rig.sound->play("low");
    QVERIFY(waitFor("low", true));
    const tavrel::Sounding low = told.last();
    QCOMPARE(low.tone->frames, size_t(kRate)); // the 1 s file, as decoded
    QTest::qWait(300);
    rig.sound->play("low");
    QVERIFY(QTest::qWaitFor([&] { return told.last().starts > low.starts; }, 5000));
    const tavrel::Sounding again = told.last();
    QCOMPARE(again.key, QByteArray("low"));
    QCOMPARE(again.tone, low.tone);
    QVERIFY2(again.startFrame > low.startFrame + kRate / 10, "the loop starts over where the replay is heard");

    rig.sound->play("high");
    QVERIFY(waitFor("high", true));
    QVERIFY(told.last().tone != low.tone);
    rig.sound->play("nothing-by-this-name");
    QVERIFY(waitFor("nothing-by-this-name", false));
    rig.sound->play("low");
    QVERIFY(waitFor("low", true));
    QCOMPARE(told.last().tone, low.tone); // kept, not decoded again
    rig.sound->stop();
    QVERIFY(waitFor(QByteArray(), false));

    QVERIFY(!offThread);
    for (qsizetype i = 1; i < told.size(); ++i)
        QVERIFY(told[i].starts > told[i - 1].starts);
    QCOMPARE(rig.sound->sounding().starts, told.last().starts);
}

void TestPulseSound::nameThatFindsNothingSilences_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("no such file") << QByteArray("missing");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("parent folder") << QByteArray("../outside");
    QTest::newRow("subfolder") << QByteArray("sub/low");
    QTest::newRow("hidden") << QByteArray(".hidden");
    QTest::newRow("shorter than 0.1 s") << QByteArray("tiny");
    QTest::newRow("1 GB declared at 1 MHz") << QByteArray("megahertz");
}

void TestPulseSound::nameThatFindsNothingSilences()
{
    QFETCH(QByteArray, name);
    measureAgainWhenLate([&](QString &late) {
        SoundRig rig;
        QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
        rig.create(toneDirs());
        QVERIFY(rig.waitReady());
        QVERIFY(rig.record());
        rig.sound->play(name); // from silence: stays silent
        QTest::qWait(300);
        const qint64 playAt = rig.now();
        rig.sound->play("low");
        QTest::qWait(400);
        const qint64 silenceAt = rig.now();
        rig.sound->play(name); // while a tone sounds: silences it
        QTest::qWait(400);
        const Signal rec = rig.finish();

        const QList<Span> found = spans(rec);
        QVERIFY2(found.size() == 1, qPrintable(spansText(found)));
        QVERIFY(found[0].on >= playAt);
        if (found[0].off - silenceAt > kStopFrames)
            late = QStringLiteral("late: %1").arg(spansText(found));
    });
}

void TestPulseSound::findsTonesAcrossFormatsAndFolders_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<double>("pitch");

    // A second tone folder after the first.
    const QString second = m_root.filePath(QStringLiteral("second"));
    QVERIFY(QDir().mkpath(second));
    constexpr int flac16 = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    constexpr int aiff24 = SF_FORMAT_AIFF | SF_FORMAT_PCM_24;
    constexpr int vorbis = SF_FORMAT_OGG | SF_FORMAT_VORBIS;

    // .wav comes before .flac.
    QVERIFY(writeSine(m_tones + QStringLiteral("/both.flac"), 220, kRate, kRate, flac16));
    QVERIFY(writeSine(m_tones + QStringLiteral("/both.wav"), 330, kRate, kRate));
    QTest::newRow("wav before flac") << QByteArray("both") << 330.0;
    // A recording at 44.1 kHz: resampled, at the same pitch.
    QVERIFY(writeSine(m_tones + QStringLiteral("/cd.flac"), 220, 44100, 44100, flac16));
    QTest::newRow("flac at 44.1 kHz") << QByteArray("cd") << 220.0;
    QVERIFY(writeSine(m_tones + QStringLiteral("/deep.aiff"), kLow, kRate, kRate, aiff24));
    QTest::newRow("aiff, 24 bit") << QByteArray("deep") << kLow;
    QVERIFY(writeSine(m_tones + QStringLiteral("/lossy.ogg"), 196, kRate, kRate, vorbis));
    QTest::newRow("ogg vorbis") << QByteArray("lossy") << 196.0;
    // A file that is not sound gives way to the next format.
    {
        QFile junk(m_tones + QStringLiteral("/broken.wav"));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("RIFF, but not really a wave file at all");
    }
    QVERIFY(writeSine(m_tones + QStringLiteral("/broken.au"), 247, kRate, kRate, SF_FORMAT_AU | SF_FORMAT_PCM_16));
    QTest::newRow("unreadable wav, then au") << QByteArray("broken") << 247.0;
    // The first folder wins, whatever the format; a name only in the second is found there.
    QVERIFY(writeSine(m_tones + QStringLiteral("/both2.flac"), 165, kRate, kRate, flac16));
    QVERIFY(writeSine(second + QStringLiteral("/both2.wav"), 330, kRate));
    QTest::newRow("first folder first") << QByteArray("both2") << 165.0;
    QVERIFY(writeSine(second + QStringLiteral("/only.wav"), 294, kRate));
    QTest::newRow("second folder") << QByteArray("only") << 294.0;
}

void TestPulseSound::findsTonesAcrossFormatsAndFolders()
{
    QFETCH(QByteArray, name);
    QFETCH(double, pitch);
    SoundRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.create({m_tones, m_root.filePath(QStringLiteral("second"))});
    QVERIFY(rig.waitReady());
    QVERIFY(rig.record());
    const qint64 playAt = rig.now();
    rig.sound->play(name);
    QVERIFY(rig.recordUntil(playAt + kRate * 6 / 5)); // the 1 s loop and a little more
    const Signal rec = rig.finish();

    const QList<Span> found = spans(rec);
    QVERIFY2(found.size() == 1, qPrintable(spansText(found)));
    const double measured = medianPitch(rec, size_t(found[0].on), size_t(found[0].off));
    QVERIFY2(std::fabs(cents(measured, pitch)) < 0.1, qPrintable(QString::number(measured, 'f', 4)));
}

void TestPulseSound::slowFileHoldsUpNothing()
{
    // A minute at 192 kHz takes a while to decode (a hole in the file: it sounds for 1 s). The
    // tone that sounded stops at once when it is asked for, another tone asked for meanwhile
    // sounds at once, and the slow one sounds once it is ready.
    measureAgainWhenLate([&](QString &late) {
        SoundRig rig;
        QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
        rig.create(toneDirs());
        QVERIFY(rig.waitReady());
        rig.sound->play("high"); // decoded and kept
        QTest::qWait(200);
        QVERIFY(rig.record());
        rig.sound->play("low");
        QTest::qWait(400);
        const qint64 slowAt = rig.now();
        rig.sound->play("slow");
        QTest::qWait(200);
        const qint64 highAt = rig.now();
        rig.sound->play("high");
        QTest::qWait(400);
        const qint64 againAt = rig.now();
        QElapsedTimer decoding;
        decoding.start();
        rig.sound->play("slow");
        // (the tone before it stops within milliseconds: sound 0.2 s on is the slow one)
        QVERIFY(QTest::qWaitFor(
            [&] { return lastAbove(readChannel(rig.recordingPath()), kSound) > againAt + kRate / 5; }, 30000));
        const qint64 slowHeard = decoding.elapsed();
        QTest::qWait(300);
        const Signal rec = rig.finish();

        const QList<Span> found = spans(rec);
        QVERIFY2(found.size() == 3, qPrintable(spansText(found)));
        QVERIFY(std::fabs(cents(medianPitch(rec, size_t(found[1].on), size_t(found[1].off)), kHigh)) < 1);
        QVERIFY(std::fabs(cents(medianPitch(rec, size_t(found[2].on), size_t(found[2].off)), 220)) < 1);
        const qint64 stopLate = found[0].off - slowAt, playLate = found[1].on - highAt;
        qDebug("slow file: the old tone stops %.1f ms after, another plays %.1f ms after the request; "
               "the slow one is heard %lld ms after it is asked for again",
               stopLate * 1000.0 / kRate, playLate * 1000.0 / kRate, slowHeard);
        if (stopLate > kReplaceFrames || playLate > kReplaceFrames)
            late = QStringLiteral("late: %1").arg(spansText(found));
    });
}

void TestPulseSound::closingCancelsDecoding()
{
    SoundRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.create(toneDirs());
    QVERIFY(rig.waitReady());
    rig.sound->play("slower");
    rig.sound->play("megahertz");
    QTest::qWait(100);
    const double closing = timed([&] { rig.destroy(); });
    qDebug("closing while decoding: %.2f ms", closing);
    QVERIFY2(closing < kGuiCallMs, qPrintable(QString::number(closing)));
}

void TestPulseSound::processEndsAtOnce()
{
    // This test program, started again as a tuner would run: a tone sounds while a costly file
    // decodes, then main() returns. The process ends at once, and so does its tone.
    SoundRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    QVERIFY(rig.record());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TAVREL_TEST_EXIT_TONES"), m_tones);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return child.canReadLine() || child.state() == QProcess::NotRunning; }, 20000));
    QCOMPARE(child.readLine().trimmed(), QByteArray("returning"));
    const qint64 endAt = rig.now();
    QElapsedTimer ending;
    ending.start();
    // waitForFinished() is false for a process that has already ended
    QVERIFY(child.state() == QProcess::NotRunning || child.waitForFinished(30000));
    const qint64 lived = ending.elapsed();
    QCOMPARE(child.exitCode(), 0);
    QTest::qWait(200);
    const Signal rec = rig.finish();
    const QList<Span> found = spans(rec);
    qDebug("the process ended %lld ms after main() returned; its tone: %s (main returned at %lld)", lived,
           qPrintable(spansText(found)), endAt);
    QVERIFY2(found.size() == 1, qPrintable(spansText(found)));
    QVERIFY(std::fabs(cents(medianPitch(rec, size_t(found[0].on), size_t(found[0].off)), kLow)) < 1);
    QVERIFY2(lived < 1000, qPrintable(QString::number(lived)));
    QVERIFY(found[0].off - endAt <= kRate / 2);
}

void TestPulseSound::noServerAtStartThenServerAppears()
{
    SoundRig rig; // the server is not running
    double creating = timed([&] { rig.create(toneDirs()); });
    const double playing = timed([&] { rig.sound->play("low"); });
    const double stopping = timed([&] { rig.sound->stop(); });
    const double playingAgain = timed([&] { rig.sound->play("high"); }); // the latest request
    qDebug("no server: create %.2f ms, play %.2f ms, stop %.2f ms, play %.2f ms", creating, playing, stopping,
           playingAgain);
    QVERIFY(creating < kGuiCallMs && playing < kGuiCallMs && stopping < kGuiCallMs && playingAgain < kGuiCallMs);
    QTest::qWait(500);
    QVERIFY(!rig.connection->isReady());

    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    QVERIFY(rig.record());
    QVERIFY(rig.waitReady(10000));
    QVERIFY(rig.recordUntil(rig.now() + kRate / 2));
    const qint64 stopAt = rig.now();
    rig.sound->stop();
    QTest::qWait(200);
    const Signal rec = rig.finish();

    const QList<Span> found = spans(rec);
    QVERIFY2(found.size() == 1, qPrintable(spansText(found)));
    QVERIFY(found[0].off - stopAt <= kStopFrames);
    QVERIFY(std::fabs(cents(medianPitch(rec, size_t(found[0].on), size_t(found[0].off)), kHigh)) < 1);
}

void TestPulseSound::frozenServerBlocksNothing()
{
    SoundRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.create(toneDirs());
    QVERIFY(rig.waitReady());
    rig.sound->play("high"); // decoded and kept
    QTest::qWait(300);

    rig.server.freeze();
    QTest::qWait(100);
    double slowest = 0;
    for (int i = 0; i < 20; ++i) {
        slowest = std::max(slowest, timed([&] { rig.sound->play(i % 2 ? "high" : "low"); }));
        slowest = std::max(slowest, timed([&] { rig.sound->stop(); }));
    }
    slowest = std::max(slowest, timed([&] { rig.sound->play("low"); })); // the latest request
    qDebug("frozen server: slowest play/stop %.2f ms", slowest);
    QVERIFY(slowest < kGuiCallMs);
    QTest::qWait(500);

    rig.server.resume();
    QVERIFY(rig.record());
    QTest::qWait(600);
    const Signal rec = rig.finish();
    const QList<Span> found = spans(rec);
    QVERIFY2(found.size() == 1, qPrintable(spansText(found)));
    QVERIFY(std::fabs(cents(medianPitch(rec, size_t(found[0].on), size_t(found[0].off)), kLow)) < 1);

    // Closing down while the server is frozen does not hang either.
    rig.server.freeze();
    const double closing = timed([&] { rig.destroy(); });
    rig.server.resume();
    QVERIFY2(closing < 1000, qPrintable(QString::number(closing)));
}

void TestPulseSound::dyingServerThenServerReturns()
{
    SoundRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.create(toneDirs());
    QVERIFY(rig.waitReady());
    rig.sound->play("low");
    QTest::qWait(300);

    rig.server.kill(); // a crash
    QVERIFY(QTest::qWaitFor([&] { return !rig.connection->isReady(); }, 5000));
    const double playing = timed([&] { rig.sound->play("high"); });
    QVERIFY(playing < kGuiCallMs);

    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    QVERIFY(rig.record());
    QVERIFY(rig.waitReady(10000));
    QVERIFY(rig.recordUntil(rig.now() + kRate / 2));
    const Signal rec = rig.finish();
    const QList<Span> found = spans(rec);
    QVERIFY2(found.size() == 1, qPrintable(spansText(found)));
    QVERIFY(std::fabs(cents(medianPitch(rec, size_t(found[0].on), size_t(found[0].off)), kHigh)) < 1);
}

// The child of processEndsAtOnce: the tone "low" sounds while "slower" decodes, then main returns.
int exitingChild(const QString &tones)
{
    tavrel::PulseConnection connection;
    tavrel::PulseSound sound(connection, {tones});
    for (int i = 0; i < 500 && !connection.isReady(); ++i)
        QThread::msleep(10);
    sound.play("low"); // decoded at once
    QThread::msleep(200);
    sound.play("slower");
    sound.play("low");
    QThread::msleep(400);
    std::printf("returning\n");
    std::fflush(stdout);
    return 0;
}

int main(int argc, char *argv[])
{
    if (const QString tones = qEnvironmentVariable("TAVREL_TEST_EXIT_TONES"); !tones.isEmpty()) {
        QCoreApplication app(argc, argv);
        return exitingChild(tones);
    }
    QCoreApplication app(argc, argv);
    TestPulseSound test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_pulsesound.moc"
