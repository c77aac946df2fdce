// The sound service against a real private PulseAudio server, heard through a recording of the
// null sink: stop, replace, names that find nothing, formats and folders, and a server that is
// missing, frozen or dying. The test tones are sines written here (the tuner's own tones are
// checked in tst_tones.cpp).

#include "soundrig.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sndfile.h>

#include <cmath>
#include <numbers>

using namespace audiocheck;

namespace {

constexpr double kLow = 110.0;  // "low": 1 s of a 110 Hz sine, amplitude 0.5
constexpr double kHigh = 440.0; // "high": 1 s of a 440 Hz sine
constexpr float kSound = 0.001f; // above: sound; the null sink is exactly 0 when nothing plays
constexpr qint64 kStopFrames = 30 * kRate / 1000; // silence within 30 ms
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

QString spansText(const QList<Span> &list)
{
    QStringList parts;
    for (const Span &s : list)
        parts << QStringLiteral("[%1..%2]").arg(s.on).arg(s.off);
    return parts.join(QLatin1Char(' '));
}

} // namespace

class TestPulseSound : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void stopSilencesAtOnce();
    void playReplacesWithoutClick_data();
    void playReplacesWithoutClick();
    void nameThatFindsNothingSilences_data();
    void nameThatFindsNothingSilences();
    void findsTonesAcrossFormatsAndFolders_data();
    void findsTonesAcrossFormatsAndFolders();
    void noServerAtStartThenServerAppears();
    void frozenServerBlocksNothing();
    void dyingServerThenServerReturns();

private:
    QTemporaryDir m_root;  // tones/ (the tone folder), outside.wav next to it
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
}

void TestPulseSound::stopSilencesAtOnce()
{
    // The recording's length, read just before a request, is where the request can first be
    // heard. On a busy machine the recording (or this thread) can fall behind and make a request
    // look late: a late measurement is taken again, up to three times; late every time is a fault.
    for (int attempt = 1;; ++attempt) {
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
        if (stopLate <= kStopFrames && playLate <= kStopFrames)
            break;
        QVERIFY2(attempt < 3, qPrintable(QStringLiteral("late three times: %1").arg(spansText(found))));
    }
}

void TestPulseSound::playReplacesWithoutClick_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<double>("firstPitch");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<double>("secondPitch");
    QTest::newRow("another tone") << QByteArray("low") << kLow << QByteArray("high") << kHigh;
    QTest::newRow("another tone, downwards") << QByteArray("high") << kHigh << QByteArray("low") << kLow;
    QTest::newRow("the same tone again") << QByteArray("low") << kLow << QByteArray("low") << kLow;
}

void TestPulseSound::playReplacesWithoutClick()
{
    QFETCH(QByteArray, first);
    QFETCH(double, firstPitch);
    QFETCH(QByteArray, second);
    QFETCH(double, secondPitch);

    SoundRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.create(toneDirs());
    QVERIFY(rig.waitReady());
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

    // No click: where the switch falls (what the server had queued plays first: some 40 ms)
    // the waveform bends no more sharply than the tones themselves do; a hard cut from one tone
    // to the other gives a jump or a kink far above that.
    const size_t margin = kRate / 20, window = kRate / 5;
    const float steady = std::max(largestBend(rec, on + margin, at), largestBend(rec, at + window, off - margin));
    const float atSwitch = largestBend(rec, at, at + window);
    qDebug("largest bend: steady %.5f, at the switch %.5f", steady, atSwitch);
    QVERIFY2(atSwitch <= 4 * steady, qPrintable(QStringLiteral("%1 vs %2").arg(atSwitch).arg(steady)));
}

void TestPulseSound::nameThatFindsNothingSilences_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("no such file") << QByteArray("missing");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("parent folder") << QByteArray("../outside");
    QTest::newRow("subfolder") << QByteArray("sub/low");
    QTest::newRow("hidden") << QByteArray(".hidden");
}

void TestPulseSound::nameThatFindsNothingSilences()
{
    QFETCH(QByteArray, name);
    for (int attempt = 1;; ++attempt) { // as in stopSilencesAtOnce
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
        if (found[0].off - silenceAt <= kStopFrames)
            break;
        QVERIFY2(attempt < 3, qPrintable(QStringLiteral("late three times: %1").arg(spansText(found))));
    }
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

void TestPulseSound::noServerAtStartThenServerAppears()
{
    SoundRig rig; // the server is not running
    double creating = timed([&] { rig.create(toneDirs()); });
    const double playing = timed([&] { rig.sound->play("low"); });
    const double stopping = timed([&] { rig.sound->stop(); });
    const double playingAgain = timed([&] { rig.sound->play("high"); }); // the latest request
    qDebug("no server: create %.2f ms, play %.2f ms, stop %.2f ms, play %.2f ms", creating, playing,
           stopping, playingAgain);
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

QTEST_GUILESS_MAIN(TestPulseSound)
#include "tst_pulsesound.moc"
