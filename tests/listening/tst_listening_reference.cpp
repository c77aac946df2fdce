// SPDX-License-Identifier: GPL-3.0-or-later
// Target mode in the everyday situation, in real time through a private server: the program
// plays a string's reference tone (the sound service on the default sink), the speakers bring it
// back into the microphone (module-loopback from the sink's monitor into the "guitar" sink) at
// about the level of the string, and the string is plucked 2 cents flat. The engine, told which
// tone sounds, reads the string against its target within 0.2 cent and the beat rate within
// 0.01 Hz, flat (negative). Every string of every family.

#include "listenrig.h"
#include "listensignals.h"
#include "tonefile.h"

#include <QTemporaryDir>

#include <cmath>

using tavrel::tuning::Family;
using tavrel::tuning::ToneId;

namespace {

constexpr double kCents = -2.0;
constexpr double kPluck = 3.0;      // s
constexpr double kToneAhead = 0.6;  // the reference sounds this long before the pluck, s
constexpr int kSilenceBefore = 500; // ms between the last case's tone and the next
constexpr qint64 kJudgeFrom = 1200; // ms after the pluck was started
constexpr qint64 kJudgeTo = 2800;
constexpr double kCentTolerance = 0.2;
constexpr double kBeatTolerance = 0.01; // Hz

} // namespace

class TestListeningReference : public QObject
{
    Q_OBJECT

private slots:
    void stringAgainstSoundingReference_data();
    void stringAgainstSoundingReference();
    void cleanupTestCase();

private:
    void setUpRig();
    std::unique_ptr<ListenRig> m_rig;
    std::unique_ptr<tavrel::PulseSound> m_sound;
    Mic *m_mic = nullptr;
    QTemporaryDir m_dir;
    QStringList m_summary;
};

void TestListeningReference::setUpRig()
{
    m_rig = std::make_unique<ListenRig>();
    QVERIFY2(m_rig->server.start(), qPrintable(m_rig->server.errorString()));
    m_rig->connect();
    QVERIFY(m_rig->waitReady());
    m_mic = &m_rig->addMic(QStringLiteral("guitar"));
    QVERIFY(m_mic->module >= 0);
    // The speakers: what the program plays reaches the microphone, unchanged in pitch.
    QVERIFY(m_rig->server.loadModule(QStringLiteral("module-loopback"),
                                     {QStringLiteral("source=nullsink.monitor"), QStringLiteral("sink=guitar"),
                                      QStringLiteral("adjust_time=0"), QStringLiteral("latency_msec=40")})
            >= 0);
    m_sound = std::make_unique<tavrel::PulseSound>(*m_rig->connection);
    m_mic->engine->start(m_mic->source());
    QVERIFY(m_mic->waitFor(tavrel::CaptureStatus::State::Listening));
}

void TestListeningReference::cleanupTestCase()
{
    for (const QString &line : m_summary)
        qInfo("%s", qPrintable(line));
    if (m_mic)
        m_mic->engine->stop();
    m_sound.reset();
    m_rig.reset();
}

void TestListeningReference::stringAgainstSoundingReference_data()
{
    QTest::addColumn<int>("string");
    QTest::addColumn<int>("family");
    for (Family f : {Family::Acoustic, Family::Electric, Family::Piano})
        for (int s = 6; s >= 1; --s)
            QTest::addRow("%s", tavrel::tuning::toneKey({s, f}).c_str()) << s << int(f);
}

void TestListeningReference::stringAgainstSoundingReference()
{
    QFETCH(int, string);
    QFETCH(int, family);
    if (!m_rig)
        setUpRig();
    QVERIFY(m_mic);
    const ToneId id{string, Family(family)};
    const QByteArray key = QByteArray::fromStdString(tavrel::tuning::toneKey(id));

    // The string at about the reference's level where both meet.
    const tavrel::TonePtr tone = tavrel::loadTone(tavrel::PulseSound::defaultToneDirs(), key);
    QVERIFY(tone);
    const double reference = tavrel::tuning::Tuning::standard().frequency(string);
    const double truth = listen::detuned(string, kCents);
    std::vector<float> x = listen::pluck(id, truth, kPluck, 0.3);
    const double toneRms = listen::rms(*tone);
    QVERIFY2(toneRms > 0, "the reference tone is silent");
    const double pluckRms = listen::rms(x, size_t(kJudgeFrom * listen::kRate / 1000),
                                        size_t(kJudgeTo * listen::kRate / 1000));
    for (float &v : x)
        v *= float(toneRms / pluckRms);
    listen::Sequence s;
    s.append(x);
    const QString path = m_dir.filePath(QString::fromLatin1(key) + QStringLiteral(".wav"));
    QVERIFY(s.write(path));

    // The main window's tone starts from silence; the Listen window tells the engine. (A tone
    // replacing another is rewritten in the sink's queue, and a null sink's monitor has already
    // passed on what the rewind takes back: it would bring the old tone and the new one without
    // its start, which a real microphone never hears. So the last tone is stopped first.)
    m_sound->stop();
    QTest::qWait(kSilenceBefore);
    m_sound->play(key);
    m_mic->engine->setTarget(key);
    m_mic->readings.clear();
    QTest::qWait(int(kToneAhead * 1000));
    // The reference alone reaches the microphone.
    std::vector<double> toneLevel;
    for (const auto &r : m_mic->readings)
        toneLevel.push_back(r.levelDb);
    m_mic->readings.clear();
    m_mic->arrivals.clear();
    const qint64 plucked = m_rig->clock.elapsed();
    std::vector<std::unique_ptr<QProcess>> players;
    players.push_back(m_rig->play(m_mic->sink, path));
    QVERIFY(ListenRig::waitPlayed(players, int(kPluck * 1000) + 10000));

    std::vector<double> cents, beats, level;
    int judged = 0, wrongTarget = 0;
    for (int i = 0; i < m_mic->readings.size(); ++i) {
        const qint64 t = m_mic->arrivals[i] - plucked;
        if (t < kJudgeFrom || t > kJudgeTo)
            continue;
        const tavrel::Reading &r = m_mic->readings[i];
        ++judged;
        level.push_back(r.levelDb);
        if (r.targetString != string)
            ++wrongTarget;
        if (!r.heard)
            continue;
        cents.push_back(r.targetCents);
        if (r.hasBeat)
            beats.push_back(r.beatHz);
    }
    const double centsRead = listen::median(cents);
    const double beatRead = listen::median(beats);
    const double beatTruth = truth - reference;
    const double referenceDb = listen::median(toneLevel);
    m_summary << QStringLiteral(
                     "%1: reference alone %9 dB, with the string %10 dB; %2 readings, heard %3, string %4 cents "
                     "(error %5), beat %6 Hz (truth %7, error %8)")
                     .arg(QString::fromLatin1(key))
                     .arg(judged)
                     .arg(cents.size())
                     .arg(centsRead, 0, 'f', 3)
                     .arg(centsRead - kCents, 0, 'f', 3)
                     .arg(beatRead, 0, 'f', 4)
                     .arg(beatTruth, 0, 'f', 4)
                     .arg(beatRead - beatTruth, 0, 'f', 4)
                     .arg(referenceDb, 0, 'f', 1)
                     .arg(listen::median(level), 0, 'f', 1);
    qInfo("%s", qPrintable(m_summary.last()));
    QVERIFY2(referenceDb > -40, "the reference does not reach the microphone");
    QVERIFY(judged >= 30);
    QCOMPARE(wrongTarget, 0);
    QVERIFY2(int(cents.size()) >= judged * 9 / 10, "the string was not heard against the reference");
    QVERIFY2(std::abs(centsRead - kCents) <= kCentTolerance, qPrintable(m_summary.last()));
    QVERIFY2(int(beats.size()) >= judged * 9 / 10, "no beat rate given");
    QVERIFY2(std::abs(beatRead - beatTruth) <= kBeatTolerance, qPrintable(m_summary.last()));
    QVERIFY(beatRead < 0);
}

QTEST_GUILESS_MAIN(TestListeningReference)
#include "tst_listening_reference.moc"
