// SPDX-License-Identifier: GPL-3.0-or-later
// Target mode in the everyday situation, in real time through a private server: the program
// plays a string's reference tone (the sound service on the default sink), the speakers bring it
// back into the microphone (module-loopback from the sink's monitor into the "guitar" sink) at
// about the level of the string, and the string is plucked 2 cents flat. The engine, told which
// tone sounds, reads the string against its target within 0.2 cent and the beat rate within
// 0.01 Hz, flat (negative). Every string of every family. Another note than the reference's (another
// string, or the reference's two octaves below) is read as itself, not on target, with no beat;
// one on the reference's own upper partial is not read at all. And a
// reference tone of the user's that takes seconds to decode: it holds up neither the readings, nor
// the next target, nor the end.

#include "listenrig.h"
#include "listensignals.h"
#include "tonefile.h"

#include "tuning/tonekey.h"
#include "tuning/tuning.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <optional>

using tavrel::tuning::Family;
using tavrel::tuning::ToneId;

namespace {

constexpr double kCents = -2.0;
constexpr double kPluck = 3.0; // s
// The reference sounds this long before the pluck, s: long enough for it to be found in the input
// and for what is left of it to be measured while it sounds alone.
constexpr double kToneAhead = 1.2;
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
    void slowToneHoldsUpNothing();
    void otherNoteAgainstSoundingReference_data();
    void otherNoteAgainstSoundingReference();
    void referenceIsWhatTheSoundServicePlays_data();
    void referenceIsWhatTheSoundServicePlays();
    void cleanupTestCase();

private:
    void setUpRig();
    // Sounds the reference `key` from silence, then plays `path` into the microphone; returns
    // the time the string was started (rig clock, ms).
    qint64 referenceThenString(const QByteArray &key, const QString &path);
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

qint64 TestListeningReference::referenceThenString(const QByteArray &key, const QString &path)
{
    m_sound->stop();
    QTest::qWait(kSilenceBefore);
    m_sound->play(key);
    m_mic->engine->setTarget(key);
    QTest::qWait(int(kToneAhead * 1000));
    m_mic->readings.clear();
    m_mic->arrivals.clear();
    const qint64 plucked = m_rig->clock.elapsed();
    std::vector<std::unique_ptr<QProcess>> players;
    players.push_back(m_rig->play(m_mic->sink, path));
    if (!ListenRig::waitPlayed(players, int(kPluck * 1000) + 10000))
        return -1;
    return plucked;
}

void TestListeningReference::referenceIsWhatTheSoundServicePlays_data()
{
    QTest::addColumn<QString>("tuning");
    QTest::addColumn<double>("a4");
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("tone file") << "standard" << 440.0 << QByteArray("5thA");
    QTest::newRow("synthesised, drop D") << "drop-d" << 440.0 << QByteArray("6thE");
    QTest::newRow("synthesised, A4 = 432 Hz") << "standard" << 432.0 << QByteArray("2ndP");
}

// Following the sound service, the engine cancels the very loop that sounds: it finds no tone file
// of its own (it is given no tone folder), a synthesised tone included. Every start of that loop
// reaches the analysis, a play of the same tone again (Repeat) too, and a stop ends the target.
void TestListeningReference::referenceIsWhatTheSoundServicePlays()
{
    QFETCH(QString, tuning);
    QFETCH(double, a4);
    QFETCH(QByteArray, key);
    const tavrel::tuning::Tuning *chosen = tavrel::tuning::Tuning::byId(tuning.toStdString());
    QVERIFY(chosen);
    const std::optional<ToneId> tone = tavrel::tuning::parseToneKey(key.toStdString());
    QVERIFY(tone);

    ListenRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.connect();
    QVERIFY(rig.waitReady());
    Mic &mic = rig.addMic(QStringLiteral("guitar"), 48000, true, QStringList());
    QVERIFY(mic.module >= 0);
    tavrel::PulseSound sound(*rig.connection);
    sound.setTuning(*chosen, a4, tone->family);
    mic.engine->setTuning(*chosen, a4);
    mic.engine->follow(sound);
    mic.engine->start(mic.source());
    QVERIFY(mic.waitFor(tavrel::CaptureStatus::State::Listening));

    // The loop told, taken up by the analysis.
    auto taken = [&](uint64_t after) {
        return QTest::qWaitFor(
            [&] {
                const tavrel::Sounding now = sound.sounding();
                return now.tone && now.starts > after && mic.engine->referenceStarts() == now.starts
                       && mic.engine->referenceFrames() == now.tone->frames;
            },
            10000);
    };
    sound.play(key);
    QVERIFY(taken(0));
    QCOMPARE(mic.engine->target(), key);
    QVERIFY(mic.engine->referenceFrames() > size_t(tavrel::kToneRate)); // a loop, not the frequency alone
    const tavrel::TonePtr played = sound.sounding().tone;

    QTest::qWait(500);
    const uint64_t before = sound.sounding().starts;
    sound.play(key); // Repeat: the same loop starts over
    QVERIFY(taken(before));
    QCOMPARE(sound.sounding().tone, played);
    QCOMPARE(mic.engine->target(), key);

    sound.stop();
    QVERIFY(QTest::qWaitFor(
        [&] {
            return mic.engine->target().isEmpty() && mic.engine->referenceFrames() == 0
                   && mic.engine->referenceStarts() == sound.sounding().starts;
        },
        5000));
    mic.engine->stop();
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
    // A tone is decoded on its first play: on a busy machine that can take longer than the time
    // the reference sounds alone, so that time counts from when it reaches the microphone.
    m_mic->readings.clear();
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return std::any_of(m_mic->readings.begin(), m_mic->readings.end(),
                                        [](const tavrel::Reading &r) { return r.levelDb > -40; });
                 },
                 5000),
             "the reference never reached the microphone");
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
    QStringList withheld; // why readings were not given
    int unexplained = 0;  // not given, and no reason
    for (int i = 0; i < m_mic->readings.size(); ++i) {
        const qint64 t = m_mic->arrivals[i] - plucked;
        if (t < kJudgeFrom || t > kJudgeTo)
            continue;
        const tavrel::Reading &r = m_mic->readings[i];
        ++judged;
        level.push_back(r.levelDb);
        if (r.targetString != string)
            ++wrongTarget;
        if (!r.heard) {
            if (r.withheld.isEmpty())
                ++unexplained;
            else if (!withheld.contains(r.withheld))
                withheld << r.withheld;
            continue;
        }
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
    // Where the reference was found late (a busy machine, or a tone whose loop is hard to place),
    // what is left of it may not have been measured alone yet: the reading waits, and says why.
    QVERIFY2(int(cents.size()) >= judged / 4,
             qPrintable(QStringLiteral("the string was not heard against the reference: %1 of %2 (%3)")
                            .arg(cents.size())
                            .arg(judged)
                            .arg(withheld.join(QStringLiteral("; ")))));
    QVERIFY2(std::abs(centsRead - kCents) <= kCentTolerance, qPrintable(m_summary.last()));
    QVERIFY2(unexplained <= judged / 10, "no reading, and no reason given");
    QVERIFY2(beats.size() == cents.size(), "no beat rate given");
    QVERIFY2(std::abs(beatRead - beatTruth) <= kBeatTolerance, qPrintable(m_summary.last()));
    QVERIFY(beatRead < 0);
}

namespace {

// This process's threads by name (tavrel-tone: the engine's decodes).
int threadsNamed(const QByteArray &name)
{
    int n = 0;
    for (const QString &task :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            ++n;
    }
    return n;
}

} // namespace

// 6thA is a 60 s recording at 192 kHz (stereo, its 30 s decoded and resampled: seconds of work);
// the 6th is chosen, then the 4th, while a 4th string plays 2 cents flat. The readings go on, all
// against the 4th from the switch on and right; the engine and the sound service then go at
// once, and the decodes they leave behind give up.
void TestListeningReference::slowToneHoldsUpNothing()
{
    QTemporaryDir tones;
    QVERIFY(tones.isValid());
    QVERIFY(listen::writeLongWav(tones.filePath(QStringLiteral("6thA.wav")), 192000, 60 * 192000));
    QVERIFY(QFile::copy(tavrel::PulseSound::defaultToneDirs().value(0) + QStringLiteral("/4thA.wav"),
                        tones.filePath(QStringLiteral("4thA.wav"))));
    const QStringList dirs{tones.path()};
    const int decodesBefore = threadsNamed("tavrel-tone");

    ListenRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.connect();
    QVERIFY(rig.waitReady());
    Mic &mic = rig.addMic(QStringLiteral("guitar"), 48000, true, dirs);
    QVERIFY(mic.module >= 0);
    auto sound = std::make_unique<tavrel::PulseSound>(*rig.connection, dirs);
    mic.engine->start(mic.source());
    QVERIFY(mic.waitFor(tavrel::CaptureStatus::State::Listening));

    listen::Sequence pluck;
    pluck.append(listen::pluck({4, Family::Acoustic}, listen::detuned(4, kCents), kPluck));
    const QString path = m_dir.filePath(QStringLiteral("slow4th.wav"));
    QVERIFY(pluck.write(path));

    sound->play("6thA");
    mic.engine->setTarget("6thA");
    QTest::qWait(300);
    QVERIFY2(threadsNamed("tavrel-tone") > decodesBefore, "the 6th's file is decoded in no time");
    sound->play("4thA");
    mic.engine->setTarget("4thA");
    const qint64 switched = rig.clock.elapsed();
    mic.readings.clear();
    mic.arrivals.clear();
    std::vector<std::unique_ptr<QProcess>> players;
    players.push_back(rig.play(mic.sink, path));
    QVERIFY(ListenRig::waitPlayed(players, int(kPluck * 1000) + 10000));

    qint64 longestGap = 0, last = switched;
    int otherTarget = 0, withheld = 0;
    std::vector<double> cents;
    for (int i = 0; i < mic.readings.size(); ++i) {
        const qint64 t = mic.arrivals[i] - switched;
        longestGap = std::max(longestGap, mic.arrivals[i] - last);
        last = mic.arrivals[i];
        const tavrel::Reading &r = mic.readings[i];
        if (t >= 100 && r.targetString != 4)
            ++otherTarget;
        if (t >= kJudgeFrom && t <= kJudgeTo && r.targetString == 4) {
            if (r.heard)
                cents.push_back(r.targetCents);
            else if (!r.withheld.isEmpty())
                ++withheld;
        }
    }
    const double centsRead = listen::median(cents);
    qInfo("%lld readings, longest gap %lld ms, %d against another target, the string read at %.3f cents",
          qint64(mic.readings.size()), longestGap, otherTarget, centsRead);
    // (A decode on the analysis thread stopped them for seconds; a loaded machine delays a few.)
    QVERIFY2(longestGap < 1500, "the readings stopped while the tone was decoded");
    QCOMPARE(otherTarget, 0);
    // The reference is not heard here, and the string is the same synthesiser's: the canceller
    // may take the string's attack for the reference's. Then nothing is read (with the reason)
    // rather than a reading a cent off.
    QVERIFY(int(cents.size()) + withheld >= 10);
    for (double c : cents)
        QVERIFY2(std::abs(c - kCents) <= kCentTolerance, qPrintable(QString::number(c)));

    // Exit, the 6th being decoded afresh: the engine and the sound service go at once, and the
    // decode they leave behind gives up.
    mic.engine.reset();
    sound.reset();
    QTRY_COMPARE_WITH_TIMEOUT(threadsNamed("tavrel-tone"), decodesBefore, 10000);
    Mic &second = rig.addMic(QStringLiteral("guitar2"), 48000, true, dirs);
    sound = std::make_unique<tavrel::PulseSound>(*rig.connection, dirs);
    second.engine->start(second.source());
    QVERIFY(second.waitFor(tavrel::CaptureStatus::State::Listening));
    sound->play("6thA");
    second.engine->setTarget("6thA");
    QTRY_VERIFY_WITH_TIMEOUT(threadsNamed("tavrel-tone") > decodesBefore, 2000);
    QTest::qWait(200);
    QVERIFY2(threadsNamed("tavrel-tone") > decodesBefore, "the 6th's file is decoded in no time");
    second.engine->stop();
    const double engineMs = timedMs([&] { second.engine.reset(); });
    const double soundMs = timedMs([&] { sound.reset(); });
    qInfo("engine gone in %.1f ms, sound service in %.1f ms", engineMs, soundMs);
    QVERIFY(engineMs < 100);
    QVERIFY(soundMs < 100);
    QTRY_COMPARE_WITH_TIMEOUT(threadsNamed("tavrel-tone"), decodesBefore, 1000);
}

void TestListeningReference::otherNoteAgainstSoundingReference_data()
{
    QTest::addColumn<QByteArray>("reference");
    QTest::addColumn<int>("string"); // the string that plays, at `cents` from its open note
    QTest::addColumn<double>("cents");
    QTest::addColumn<QString>("note");
    QTest::addColumn<int>("octave");
    QTest::addColumn<double>("ownCents"); // from the note heard
    QTest::addColumn<bool>("readable");   // false: nothing is to be shown
    QTest::newRow("A2 against 4thA (D3)") << QByteArray("4thA") << 5 << 0.0 << "A" << 2 << 0.0 << true;
    // The string's fundamental lies on the reference's second partial: what is left of that
    // partial pulled the reading by up to 1.4 cents, so the string is not read at all.
    QTest::newRow("E3 against 6thE (E2), an octave up")
        << QByteArray("6thE") << 4 << 200.0 << "E" << 3 << 0.0 << false;
    QTest::newRow("E2 against 1stP (E4), two octaves down")
        << QByteArray("1stP") << 6 << -3.0 << "E" << 2 << -3.0 << true;
}

void TestListeningReference::otherNoteAgainstSoundingReference()
{
    QFETCH(QByteArray, reference);
    QFETCH(int, string);
    QFETCH(double, cents);
    QFETCH(QString, note);
    QFETCH(int, octave);
    QFETCH(double, ownCents);
    QFETCH(bool, readable);
    if (!m_rig)
        setUpRig();
    QVERIFY(m_mic);
    const int target = tavrel::ListeningEngine::stringOfToneKey(reference);
    const tavrel::TonePtr tone = tavrel::loadTone(tavrel::PulseSound::defaultToneDirs(), reference);
    QVERIFY(tone);
    const double truth = listen::detuned(string, cents);
    std::vector<float> x = listen::pluck({string, Family::Acoustic}, truth, kPluck, 0.3);
    const double gain = listen::rms(*tone)
                        / listen::rms(x, size_t(kJudgeFrom * listen::kRate / 1000),
                                      size_t(kJudgeTo * listen::kRate / 1000));
    for (float &v : x)
        v *= float(gain);
    listen::Sequence s;
    s.append(x);
    const QString path = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).left(2)
                                        + QStringLiteral("_over_") + QString::fromLatin1(reference)
                                        + QStringLiteral(".wav"));
    QVERIFY(s.write(path));
    const qint64 plucked = referenceThenString(reference, path);
    QVERIFY(plucked >= 0);

    int judged = 0, heard = 0, wrong = 0;
    QString example;
    for (int i = 0; i < m_mic->readings.size(); ++i) {
        const qint64 t = m_mic->arrivals[i] - plucked;
        if (t < kJudgeFrom || t > kJudgeTo)
            continue;
        const tavrel::Reading &r = m_mic->readings[i];
        ++judged;
        QCOMPARE(r.targetString, target);
        if (!r.heard)
            continue;
        ++heard;
        const bool right = r.note == note && r.octave == octave && !r.onTarget && !r.hasBeat && r.beatHz == 0
                           && std::abs(1200 * std::log2(r.frequency / truth)) < 1.0
                           && std::abs(r.cents - ownCents) < 1.0;
        if (!right) {
            ++wrong;
            example = QStringLiteral("%1%2 %3 c, against the target %4 c, on target %5, beat %6")
                          .arg(r.note)
                          .arg(r.octave)
                          .arg(r.cents, 0, 'f', 2)
                          .arg(r.targetCents, 0, 'f', 1)
                          .arg(r.onTarget)
                          .arg(r.beatHz);
        }
    }
    qInfo("%s: %d readings, %d heard, %d wrong %s", QTest::currentDataTag(), judged, heard, wrong,
          qPrintable(example));
    QVERIFY(judged >= 30);
    if (readable)
        QVERIFY2(heard >= judged * 9 / 10, "the string was not heard against the reference");
    else
        QVERIFY2(heard == 0, qPrintable(example));
    QVERIFY2(wrong == 0, qPrintable(example));
}

QTEST_GUILESS_MAIN(TestListeningReference)
#include "tst_listening_reference.moc"
