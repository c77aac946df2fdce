// SPDX-License-Identifier: GPL-3.0-or-later
// The reference through speakers and a room, in real time: the program plays the 5th string's
// reference on the server's sink as it does for a user; a relay (parec | roomrelay | pacat) brings
// what the speakers play into the microphone's sink through a small speaker and a room, with the
// microphone's clock apart; the engine follows the sound service. With the reference alone no
// reading is ever shown; once a string is plucked 2 cents flat, every reading shown is within a
// fifth of a cent and every one not shown says why. Through headphones (nothing of the reference
// reaches the microphone) the string is read once the input has been heard over the reference's
// loop. The system output volume is followed as the program does (ListeningEngine::follow): turned
// up by the listener while the string sounds, the readings stay as accurate.

#include "listenrig.h"
#include "listensignals.h"
#include "platform/pulsevolume.h"
#include "tonefile.h"

#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <cmath>

using tavrel::tuning::Family;
using tavrel::tuning::ToneId;

namespace {

constexpr int kString = 5;
constexpr double kCents = -2.0;
constexpr double kPluck = 4.0;       // s of string
constexpr qint64 kJudgeFrom = 600;   // ms after the pluck was started
constexpr qint64 kJudgeTo = 3600;
constexpr double kCentTolerance = 0.2;
constexpr int kTurnUpMs = 1500; // after the pluck was started

// The output volume value whose linear gain on what is played is `gain` (both channels).
quint32 volumeOfGain(double gain)
{
    const auto level = tavrel::PulseVolume::fromServer(quint32(std::lround(std::cbrt(gain) * 65536.0)));
    return tavrel::volumeValue(level, level);
}

} // namespace

class TestListeningRoom : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void referenceInARoom_data();
    void referenceInARoom();
    void cleanupTestCase();

private:
    // Starts the relay from the speakers to the microphone; false if a part did not start.
    bool startRoom(const QStringList &roomArguments);
    void stopRoom();
    std::unique_ptr<ListenRig> m_rig;
    std::unique_ptr<tavrel::PulseSound> m_sound;
    std::unique_ptr<tavrel::PulseVolume> m_volume;
    Mic *m_mic = nullptr;
    QTemporaryDir m_dir;
    QString m_stringPath;
    std::vector<std::unique_ptr<QProcess>> m_room;
    QStringList m_summary;
};

void TestListeningRoom::initTestCase()
{
    m_rig = std::make_unique<ListenRig>();
    QVERIFY2(m_rig->server.start(), qPrintable(m_rig->server.errorString()));
    m_rig->connect();
    QVERIFY(m_rig->waitReady());
    m_mic = &m_rig->addMic(QStringLiteral("guitar"));
    QVERIFY(m_mic->module >= 0);
    m_sound = std::make_unique<tavrel::PulseSound>(*m_rig->connection);
    m_mic->engine->follow(*m_sound);
    m_volume = std::make_unique<tavrel::PulseVolume>(*m_rig->connection);
    m_mic->engine->follow(*m_volume);

    // The string, 2 cents flat, about as loud as the reference played at unit gain.
    const ToneId reference{kString, Family::Acoustic};
    const tavrel::TonePtr tone = tavrel::loadTone(tavrel::PulseSound::defaultToneDirs(),
                                                  QByteArray::fromStdString(tavrel::tuning::toneKey(reference)));
    QVERIFY(tone);
    std::vector<float> x = listen::pluck({kString, Family::Electric}, listen::detuned(kString, kCents), kPluck, 0.3);
    const double pluckRms = listen::rms(x, 0, x.size());
    for (float &v : x)
        v *= float(listen::rms(*tone) / pluckRms);
    listen::Sequence s;
    s.append(x);
    m_stringPath = m_dir.filePath(QStringLiteral("string.wav"));
    QVERIFY(s.write(m_stringPath));
}

bool TestListeningRoom::startRoom(const QStringList &roomArguments)
{
    const QStringList raw{QStringLiteral("--raw"), QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"),
                          QStringLiteral("--channels=1")};
    auto record = std::make_unique<QProcess>();
    auto relay = std::make_unique<QProcess>();
    auto play = std::make_unique<QProcess>();
    record->setStandardOutputProcess(relay.get());
    relay->setStandardOutputProcess(play.get());
    record->setStandardInputFile(QProcess::nullDevice());
    for (QProcess *p : {record.get(), relay.get(), play.get()})
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    play->start(QStringLiteral("pacat"),
                QStringList{QStringLiteral("--playback"), QStringLiteral("--device=") + m_mic->sink,
                            QStringLiteral("--latency-msec=30")}
                    + raw);
    relay->start(QCoreApplication::applicationDirPath() + QStringLiteral("/roomrelay"), roomArguments);
    record->start(QStringLiteral("parec"),
                  QStringList{QStringLiteral("--device=") + PulseTestServer::sinkName() + QStringLiteral(".monitor"),
                              QStringLiteral("--latency-msec=10")}
                      + raw);
    const bool started = play->waitForStarted(5000) && relay->waitForStarted(5000) && record->waitForStarted(5000);
    m_room.push_back(std::move(record));
    m_room.push_back(std::move(relay));
    m_room.push_back(std::move(play));
    return started;
}

void TestListeningRoom::stopRoom()
{
    for (auto &p : m_room) {
        p->terminate();
        if (!p->waitForFinished(3000))
            p->kill();
        p->waitForFinished(3000);
    }
    m_room.clear();
}

void TestListeningRoom::referenceInARoom_data()
{
    QTest::addColumn<QStringList>("room"); // the relay's arguments; empty: headphones
    QTest::addColumn<bool>("listenFirst"); // listening before the reference starts, or after
    QTest::addColumn<int>("aloneMs");      // the reference alone before the pluck
    QTest::addColumn<double>("turnUpDb");  // the output volume turned up this much while the string sounds
    QTest::newRow("RT 0.2 s, small speaker, as loud")
        << QStringList{"--reverb", "0.2", "--small-speaker"} << true << 2500 << 0.0;
    QTest::newRow("RT 0.2 s, small speaker, as loud, plucked after 6 s")
        << QStringList{"--reverb", "0.2", "--small-speaker"} << true << 6000 << 0.0;
    QTest::newRow("RT 0.5 s, 50 ppm, small speaker, 6 dB louder, started before listening")
        << QStringList{"--reverb", "0.5", "--drift", "50", "--small-speaker", "--gain-db", "6"} << false << 2500
        << 0.0;
    QTest::newRow("RT 0.2 s, small speaker, 6 dB quieter, turned up while the string sounds")
        << QStringList{"--reverb", "0.2", "--small-speaker"} << true << 6000 << 6.0;
    QTest::newRow("RT 0.5 s, 300 ppm, 6 dB quieter")
        << QStringList{"--reverb", "0.5", "--drift", "300", "--gain-db", "-6"} << true << 2500 << 0.0;
    QTest::newRow("direct path, -300 ppm, started before listening")
        << QStringList{"--drift", "-300"} << false << 2500 << 0.0;
    QTest::newRow("headphones") << QStringList{} << false << 2500 << 0.0;
    QTest::newRow("headphones, plucked after 6 s") << QStringList{} << false << 6000 << 0.0;
}

void TestListeningRoom::referenceInARoom()
{
    QFETCH(QStringList, room);
    QFETCH(bool, listenFirst);
    QFETCH(int, aloneMs);
    QFETCH(double, turnUpDb);
    const QByteArray key = QByteArray::fromStdString(tavrel::tuning::toneKey({kString, Family::Acoustic}));

    m_mic->engine->stop();
    m_sound->stop();
    // The output's volume: full level, or as much lower as it is turned up later.
    const double startGain = std::pow(10.0, -turnUpDb / 20);
    m_volume->write(volumeOfGain(startGain));
    QTest::qWait(300);
    if (!room.isEmpty())
        QVERIFY(startRoom(room));
    QTest::qWait(300);
    if (listenFirst) {
        m_mic->engine->start(m_mic->source());
        QVERIFY(m_mic->waitFor(tavrel::CaptureStatus::State::Listening));
        m_sound->play(key);
    } else {
        m_sound->play(key);
        QTest::qWait(1500);
        m_mic->engine->start(m_mic->source());
        QVERIFY(m_mic->waitFor(tavrel::CaptureStatus::State::Listening));
    }
    QVERIFY(QTest::qWaitFor([&] { return m_mic->engine->target() == key; }, 5000));

    // The reference alone: never a reading.
    m_mic->readings.clear();
    m_mic->arrivals.clear();
    QTest::qWait(aloneMs);
    std::vector<double> aloneLevel;
    int aloneHeard = 0;
    for (const tavrel::Reading &r : m_mic->readings) {
        aloneHeard += r.heard;
        aloneLevel.push_back(r.levelDb);
    }

    m_mic->readings.clear();
    m_mic->arrivals.clear();
    const qint64 plucked = m_rig->clock.elapsed();
    std::vector<std::unique_ptr<QProcess>> players;
    players.push_back(m_rig->play(m_mic->sink, m_stringPath));
    if (turnUpDb > 0)
        QTimer::singleShot(kTurnUpMs, m_volume.get(), [this] { m_volume->write(volumeOfGain(1.0)); });
    QVERIFY(ListenRig::waitPlayed(players, int(kPluck * 1000) + 10000));
    if (turnUpDb > 0)
        QCOMPARE(m_volume->read(), std::optional<quint32>(volumeOfGain(1.0)));
    const QList<tavrel::Reading> readings = m_mic->readings;
    const QList<qint64> arrivals = m_mic->arrivals;
    m_mic->engine->stop();
    m_sound->stop();
    stopRoom();

    int judged = 0, shown = 0, unexplained = 0, shownLouder = 0;
    double worst = 0;
    QStringList reasons;
    for (int i = 0; i < readings.size(); ++i) {
        const qint64 t = arrivals[i] - plucked;
        if (t < kJudgeFrom || t > kJudgeTo)
            continue;
        const tavrel::Reading &r = readings[i];
        ++judged;
        if (r.heard) {
            ++shown;
            shownLouder += t > kTurnUpMs;
            worst = std::max(worst, std::abs(r.targetCents - kCents));
        } else if (r.withheld.isEmpty()) {
            ++unexplained;
        } else if (!reasons.contains(r.withheld)) {
            reasons << r.withheld;
        }
    }
    m_summary << QStringLiteral("%1: reference alone %2 dB, %3 readings of it; with the string %4 of %5 shown, "
                                "worst %6 c, %7 without a reason (%8)%9")
                     .arg(QString::fromLatin1(QTest::currentDataTag()))
                     .arg(listen::median(aloneLevel), 0, 'f', 1)
                     .arg(aloneHeard)
                     .arg(shown)
                     .arg(judged)
                     .arg(worst, 0, 'f', 3)
                     .arg(unexplained)
                     .arg(reasons.join(QStringLiteral("; ")))
                     .arg(turnUpDb > 0 ? QStringLiteral("; %1 shown once turned up").arg(shownLouder) : QString());
    qInfo("%s", qPrintable(m_summary.last()));
    QVERIFY(judged >= 20);
    if (!room.isEmpty())
        QVERIFY2(listen::median(aloneLevel) > -40, "the reference does not reach the microphone");
    QVERIFY2(aloneHeard == 0, qPrintable(m_summary.last()));
    QVERIFY2(worst <= kCentTolerance, qPrintable(m_summary.last()));
    QVERIFY2(unexplained <= judged / 10, qPrintable(m_summary.last()));
    // Through headphones the room's canceller finds nothing to subtract within about 2 s of the
    // reference alone, and the input has been heard over one of its attacks: the string is read.
    if (room.isEmpty())
        QVERIFY2(shown >= judged / 2, qPrintable(m_summary.last()));
}

void TestListeningRoom::cleanupTestCase()
{
    for (const QString &line : m_summary)
        qInfo("%s", qPrintable(line));
    stopRoom();
    if (m_mic)
        m_mic->engine->stop();
    m_sound.reset();
    m_volume.reset();
    m_rig.reset();
}

QTEST_GUILESS_MAIN(TestListeningRoom)
#include "tst_listening_room.moc"
