// SPDX-License-Identifier: GPL-3.0-or-later
// The system output volume on a real private PulseAudio server: the level mapping and the linear
// gain of a value, the cached reading kept current by the subscription and told as it changes,
// writes that never wait, the mute flag followed apart from the volume, mono and changing default
// sinks, and a server that is missing, frozen, killed or started late.

#include "platform/pulseconnection.h"
#include "platform/pulsevolume.h"
#include "pulsetestserver.h"
#include "sinkvolume.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <thread>

using tavrel::leftLevel;
using tavrel::PulseConnection;
using tavrel::PulseVolume;
using tavrel::rightLevel;
using tavrel::volumeValue;

namespace {

std::optional<quint32> value(quint32 left, quint32 right) { return volumeValue(quint16(left), quint16(right)); }

QString shown(const std::optional<quint32> &v)
{
    return v ? QStringLiteral("%1/%2").arg(leftLevel(*v)).arg(rightLevel(*v)) : QStringLiteral("none");
}

} // namespace

class TestPulseVolume : public QObject
{
    Q_OBJECT

    // Declared in this order so they end in the reverse one: the volume, its connection, the server.
    std::unique_ptr<PulseTestServer> server;
    std::unique_ptr<PulseConnection> connection;
    std::unique_ptr<PulseVolume> volume;

    void startAll()
    {
        server = std::make_unique<PulseTestServer>();
        QVERIFY2(server->start(), qPrintable(server->errorString()));
        connection = std::make_unique<PulseConnection>();
        volume = std::make_unique<PulseVolume>(*connection);
    }

private slots:
    void cleanup()
    {
        volume.reset();
        connection.reset();
        server.reset();
    }

    void mappingRoundTripsEveryLevel();
    void linearGain_data();
    void linearGain();
    void readsTheServerValue_data();
    void readsTheServerValue();
    void writesTheServerValue_data();
    void writesTheServerValue();
    void firstValueIsAwaitedAfterConstruction_data();
    void firstValueIsAwaitedAfterConstruction();
    void otherProgramsChangesArriveAtOnce();
    void changesAreToldWithTheValueRead();
    void muteIsFollowedApartFromTheVolume_data();
    void muteIsFollowedApartFromTheVolume();
    void muteAndVolumeChangingTogether();
    void readAfterWriteSeesItThroughABurst();
    void followsTheDefaultSink();
    void monoSink();
    void otherChannelsKeepTheirVolume();
    void noServerReadsNothingAndBlocksNothing();
    void frozenServerGetsTheWriteWhenItResumes();
    void killedServerThenNewServer();
};

void TestPulseVolume::mappingRoundTripsEveryLevel()
{
    for (quint32 x = 0; x <= 65535; ++x) {
        const quint32 v = PulseVolume::toServer(quint16(x));
        if (v != sinkvolume::raw(x) || PulseVolume::fromServer(v) != x)
            QFAIL(
                qPrintable(QStringLiteral("level %1 -> %2 -> %3").arg(x).arg(v).arg(PulseVolume::fromServer(v))));
    }
    QCOMPARE(PulseVolume::toServer(65535), 65536u); // full level is 100 %
    QCOMPARE(PulseVolume::fromServer(65536), quint16(65535));
    QCOMPARE(PulseVolume::fromServer(98304), quint16(65535)); // 150 %: full level
    QCOMPARE(PulseVolume::fromServer(0xFFFFFFFFu), quint16(65535));
}

void TestPulseVolume::linearGain_data()
{
    QTest::addColumn<quint32>("left");
    QTest::addColumn<quint32>("right");
    QTest::addColumn<double>("gain");
    // PulseAudio's volume is the cube root of the amplitude: 50 % is 0.5^3. No level maps to
    // 50 % exactly (32768 is 50.0015 %): a gain is right to within a level's step (1.2e-5 here).
    QTest::newRow("full level") << 65535u << 65535u << 1.0;
    QTest::newRow("50 %") << 32768u << 32768u << 0.125;
    QTest::newRow("silence") << 0u << 0u << 0.0;
    QTest::newRow("one side silent") << 65535u << 0u << 0.5;
    QTest::newRow("50 % and full") << 32768u << 65535u << 0.5625;
}

void TestPulseVolume::linearGain()
{
    QFETCH(quint32, left);
    QFETCH(quint32, right);
    QFETCH(double, gain);
    const double got = PulseVolume::linearGain(volumeValue(quint16(left), quint16(right)));
    QVERIFY2(std::abs(got - gain) < 1.5e-5, qPrintable(QString::number(got, 'g', 17)));
}

void TestPulseVolume::readsTheServerValue_data()
{
    QTest::addColumn<quint32>("rawLeft");
    QTest::addColumn<quint32>("rawRight");
    QTest::addColumn<quint32>("left");
    QTest::addColumn<quint32>("right");

    QTest::newRow("100 %") << 65536u << 65536u << 65535u << 65535u;
    QTest::newRow("left and right apart") << 40001u << 10000u << 40000u << 10000u;
    QTest::newRow("silence and a trace") << 0u << 1u << 0u << 1u;
    QTest::newRow("above 100 %") << 98304u << 70000u << 65535u << 65535u;
    QTest::newRow("just below 100 %") << 65535u << 65534u << 65534u << 65533u;
}

void TestPulseVolume::readsTheServerValue()
{
    QFETCH(quint32, rawLeft);
    QFETCH(quint32, rawRight);
    QFETCH(quint32, left);
    QFETCH(quint32, right);
    startAll();
    QVERIFY(sinkvolume::setRaw(*server, {rawLeft, rawRight}));
    QTRY_COMPARE_WITH_TIMEOUT(shown(volume->read()), shown(value(left, right)), 5000);
}

void TestPulseVolume::writesTheServerValue_data()
{
    QTest::addColumn<quint32>("left");
    QTest::addColumn<quint32>("right");

    QTest::newRow("full") << 65535u << 65535u;
    QTest::newRow("one below full") << 65534u << 65534u;
    QTest::newRow("apart") << 40000u << 123u;
    QTest::newRow("silence") << 0u << 0u;
    QTest::newRow("odd") << 12345u << 54321u;
}

void TestPulseVolume::writesTheServerValue()
{
    QFETCH(quint32, left);
    QFETCH(quint32, right);
    startAll();
    QVERIFY(sinkvolume::setLevels(*server, 30000, 30000));
    QTRY_COMPARE_WITH_TIMEOUT(shown(volume->read()), shown(value(30000, 30000)), 5000);

    volume->write(volumeValue(quint16(left), quint16(right)));
    QCOMPARE(shown(volume->read()), shown(value(left, right))); // at once
    const QList<quint32> expected{sinkvolume::raw(left), sinkvolume::raw(right)};
    QTRY_COMPARE_WITH_TIMEOUT(sinkvolume::rawChannels(*server), expected, 5000);
    QTest::qWait(100); // our own change comes back through the subscription: still the same
    QCOMPARE(shown(volume->read()), shown(value(left, right)));
}

void TestPulseVolume::firstValueIsAwaitedAfterConstruction_data()
{
    QTest::addColumn<QString>("server");  // "healthy", "missing" or "frozen"
    QTest::addColumn<bool>("valueKnown"); // read() has the value once the wait has ended
    QTest::addColumn<int>("notBeforeMs"); // the wait ends no earlier than this
    QTest::addColumn<int>("withinMs");    // ... and no later than this
    // clang-format off
    QTest::newRow("healthy server") << "healthy" << true  << 0   << 2000;
    QTest::newRow("no server")      << "missing" << false << 0   << 2000;
    QTest::newRow("frozen server")  << "frozen"  << false << 400 << 2000;
    // clang-format on
}

void TestPulseVolume::firstValueIsAwaitedAfterConstruction()
{
    QFETCH(QString, server);
    QFETCH(bool, valueKnown);
    QFETCH(int, notBeforeMs);
    QFETCH(int, withinMs);
    this->server = std::make_unique<PulseTestServer>();
    if (server != "missing") {
        QVERIFY2(this->server->start(), qPrintable(this->server->errorString()));
        QVERIFY(sinkvolume::setLevels(*this->server, 50000, 20000));
    }
    if (server == "frozen")
        this->server->freeze();
    connection = std::make_unique<PulseConnection>();
    QElapsedTimer t;
    t.start();
    volume = std::make_unique<PulseVolume>(*connection);
    // The construction waits for nothing (not the time limit of a frozen server): the window
    // comes up at once and is told when to fill its slider.
    QVERIFY2(t.elapsed() < 300, qPrintable(QStringLiteral("took %1 ms").arg(t.elapsed())));
    qint64 endedMs = -1;
    if (!volume->awaitFirstValue(this, [&] { endedMs = t.elapsed(); }))
        endedMs = t.elapsed(); // already settled
    QTRY_VERIFY_WITH_TIMEOUT(endedMs >= 0, 5000);
    QVERIFY2(endedMs >= notBeforeMs && endedMs <= withinMs,
             qPrintable(QStringLiteral("ended after %1 ms").arg(endedMs)));
    if (valueKnown)
        QCOMPARE(shown(volume->read()), shown(value(50000, 20000)));
    else
        QVERIFY(!volume->read());
    // Told once only; later calls tell nothing.
    bool again = false;
    QVERIFY(!volume->awaitFirstValue(this, [&] { again = true; }));
    QTest::qWait(50);
    QVERIFY(!again);
    if (server == "frozen")
        this->server->resume();
}

void TestPulseVolume::otherProgramsChangesArriveAtOnce()
{
    startAll();
    for (quint32 level : {1000u, 60000u, 33333u}) {
        QVERIFY(sinkvolume::setLevels(*server, level, 65535 - level));
        QElapsedTimer t;
        t.start();
        // pactl has returned: the server has posted the change. Reading asks nobody, so this
        // loop only waits for the event to be delivered.
        QTRY_COMPARE_WITH_TIMEOUT(shown(volume->read()), shown(value(level, 65535 - level)), 5000);
        qDebug("seen after %lld ms", t.elapsed());
    }
}

void TestPulseVolume::changesAreToldWithTheValueRead()
{
    server = std::make_unique<PulseTestServer>();
    QVERIFY2(server->start(), qPrintable(server->errorString()));
    QVERIFY(sinkvolume::setLevels(*server, 20000, 30000));
    connection = std::make_unique<PulseConnection>();
    volume = std::make_unique<PulseVolume>(*connection);
    QSignalSpy spy(volume.get(), &PulseVolume::changed);
    // The first value known is told.
    QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 5000);
    QCOMPARE(shown(spy.last().at(0).value<quint32>()), shown(volume->read()));
    QCOMPARE(shown(volume->read()), shown(value(20000, 30000)));

    // Another program's change.
    QVERIFY(sinkvolume::setLevels(*server, 1000, 60000));
    QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 2, 5000);
    QCOMPARE(shown(spy.last().at(0).value<quint32>()), shown(value(1000, 60000)));
    QCOMPARE(shown(volume->read()), shown(value(1000, 60000)));

    // Our own write: told before write() returns, and not again when the server echoes it.
    volume->write(volumeValue(40000, 40001));
    QCOMPARE(spy.size(), 3);
    QCOMPARE(shown(spy.last().at(0).value<quint32>()), shown(value(40000, 40001)));
    QTRY_COMPARE_WITH_TIMEOUT(sinkvolume::levels(*server), (QList<quint32>{40000, 40001}), 5000);
    QTest::qWait(150);
    QCOMPARE(spy.size(), 3);

    // The same value set again by another program is no change.
    QVERIFY(sinkvolume::setLevels(*server, 40000, 40001));
    QTest::qWait(150);
    QCOMPARE(spy.size(), 3);

    // A new default sink with its own volume.
    QVERIFY(
        sinkvolume::pactl({"load-module", "module-null-sink", "sink_name=second", "channels=2", "rate=48000"}));
    QVERIFY(sinkvolume::setLevels(*server, 12345, 23456, "second"));
    QVERIFY(sinkvolume::pactl({"set-default-sink", "second"}));
    QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 4, 5000);
    QCOMPARE(shown(spy.last().at(0).value<quint32>()), shown(value(12345, 23456)));
    QCOMPARE(shown(volume->read()), shown(value(12345, 23456)));
}

void TestPulseVolume::muteIsFollowedApartFromTheVolume_data()
{
    QTest::addColumn<QStringList>("steps");  // set-sink-mute arguments, one after another
    QTest::addColumn<QString>("mutedAfter"); // the flag after each step: 'm' muted, 'u' not
    QTest::addColumn<QString>("told");       // mutedChanged in all: 'm' true, 'u' false
    // clang-format off
    QTest::newRow("on and off")     << QStringList{"1", "0"}                     << "mu"   << "mu";
    QTest::newRow("toggled")        << QStringList{"toggle", "toggle", "toggle"} << "mum"  << "mum";
    QTest::newRow("the same again") << QStringList{"1", "1", "0", "0"}           << "mmuu" << "mu";
    // clang-format on
}

void TestPulseVolume::muteIsFollowedApartFromTheVolume()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, mutedAfter);
    QFETCH(QString, told);
    server = std::make_unique<PulseTestServer>();
    QVERIFY2(server->start(), qPrintable(server->errorString()));
    QVERIFY(sinkvolume::setLevels(*server, 20000, 30000));
    connection = std::make_unique<PulseConnection>();
    volume = std::make_unique<PulseVolume>(*connection);
    QTRY_COMPARE_WITH_TIMEOUT(shown(volume->read()), shown(value(20000, 30000)), 5000);
    QVERIFY(!volume->isMuted());
    QSignalSpy values(volume.get(), &PulseVolume::changed);
    QString events;
    connect(volume.get(), &PulseVolume::mutedChanged, this, [&](bool muted) {
        QCOMPARE(volume->isMuted(), muted); // told with what is read
        events += muted ? 'm' : 'u';
    });
    for (int i = 0; i < steps.size(); ++i) {
        QVERIFY(sinkvolume::pactl({"set-sink-mute", PulseTestServer::sinkName(), steps[i]}));
        const bool muted = mutedAfter[i] == 'm';
        QTRY_COMPARE_WITH_TIMEOUT(volume->isMuted(), muted, 5000);
        QTest::qWait(100); // nothing more arrives
        QCOMPARE(volume->isMuted(), muted);
        // The volume reads and is told as it is, muted or not.
        QCOMPARE(shown(volume->read()), shown(value(20000, 30000)));
        QCOMPARE(values.size(), 0);
    }
    QCOMPARE(events, told);
}

void TestPulseVolume::muteAndVolumeChangingTogether()
{
    startAll();
    QVERIFY(sinkvolume::setLevels(*server, 20000, 20000));
    QTRY_COMPARE_WITH_TIMEOUT(shown(volume->read()), shown(value(20000, 20000)), 5000);
    QTest::qWait(50); // told of it
    QStringList events;
    connect(volume.get(), &PulseVolume::mutedChanged, this,
            [&](bool muted) { events << (muted ? QStringLiteral("muted") : QStringLiteral("unmuted")); });
    connect(volume.get(), &PulseVolume::changed, this, [&](quint32 v) { events << shown(v); });
    QVERIFY(sinkvolume::pactl({"set-sink-mute", PulseTestServer::sinkName(), "1"}));
    QTRY_COMPARE_WITH_TIMEOUT(events, QStringList{"muted"}, 5000);

    // Another program's volume and our own write, while muted: told and read, and the sink stays
    // muted (a write carries the volume alone).
    QVERIFY(sinkvolume::setLevels(*server, 30000, 30000));
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 2, 5000);
    volume->write(volumeValue(40000, 40000));
    QCOMPARE(events, (QStringList{"muted", "30000/30000", "40000/40000"}));
    QTRY_COMPARE_WITH_TIMEOUT(sinkvolume::levels(*server), (QList<quint32>{40000, 40000}), 5000);
    QVERIFY(volume->isMuted());
    QCOMPARE(server->pactl({"get-sink-mute", PulseTestServer::sinkName()}).trimmed(), QStringLiteral("Mute: yes"));

    events.clear();

    // A new default sink, unmuted at another volume, then back to the muted one: the change is
    // told in the order that never shows the new volume unmuted before it is.
    QVERIFY(
        sinkvolume::pactl({"load-module", "module-null-sink", "sink_name=second", "channels=2", "rate=48000"}));
    QVERIFY(sinkvolume::setLevels(*server, 12345, 12345, "second"));
    QVERIFY(sinkvolume::pactl({"set-default-sink", "second"}));
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 2, 5000);
    QCOMPARE(events, (QStringList{"12345/12345", "unmuted"}));
    QVERIFY(!volume->isMuted());
    QVERIFY(sinkvolume::pactl({"set-default-sink", PulseTestServer::sinkName()}));
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 4, 5000);
    QCOMPARE(events, (QStringList{"12345/12345", "unmuted", "muted", "40000/40000"}));
    QVERIFY(volume->isMuted());
}

void TestPulseVolume::readAfterWriteSeesItThroughABurst()
{
    startAll();
    QTRY_VERIFY_WITH_TIMEOUT(volume->read().has_value(), 5000);
    // A drag: many writes, each read back at once while the earlier ones come back as events.
    quint32 last = 0;
    for (int i = 0; i <= 2000; ++i) {
        last = quint32(i * 32) % 65536;
        volume->write(volumeValue(quint16(last), quint16(last)));
        std::optional<quint32> v = volume->read();
        if (!v || *v != volumeValue(quint16(last), quint16(last)))
            QFAIL(qPrintable(QStringLiteral("write %1: read %2").arg(last).arg(shown(v))));
        // Answers to queries sent before this write arrive meanwhile: they must not show.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        v = volume->read();
        if (!v || *v != volumeValue(quint16(last), quint16(last)))
            QFAIL(qPrintable(QStringLiteral("write %1: later read %2").arg(last).arg(shown(v))));
        if (i % 50 == 0)
            QCoreApplication::processEvents(); // let events arrive in between
    }
    // Stays at the last write while everything settles, and the server ends there too.
    for (int i = 0; i < 20; ++i) {
        QTest::qWait(10);
        QCOMPARE(shown(volume->read()), shown(value(last, last)));
    }
    QTRY_COMPARE_WITH_TIMEOUT(sinkvolume::levels(*server), (QList<quint32>{last, last}), 5000);
    QCOMPARE(shown(volume->read()), shown(value(last, last)));
}

void TestPulseVolume::followsTheDefaultSink()
{
    startAll();
    QVERIFY(sinkvolume::setLevels(*server, 10000, 10000));
    QTRY_COMPARE_WITH_TIMEOUT(shown(volume->read()), shown(value(10000, 10000)), 5000);

    QVERIFY(
        sinkvolume::pactl({"load-module", "module-null-sink", "sink_name=second", "channels=2", "rate=48000"}));
    QVERIFY(sinkvolume::setLevels(*server, 50000, 40000, "second"));
    QTest::qWait(100);
    QCOMPARE(shown(volume->read()), shown(value(10000, 10000))); // not the default: not ours

    QVERIFY(sinkvolume::pactl({"set-default-sink", "second"}));
    QTRY_COMPARE_WITH_TIMEOUT(shown(volume->read()), shown(value(50000, 40000)), 5000);
    volume->write(volumeValue(20000, 30000));
    QTRY_COMPARE_WITH_TIMEOUT(sinkvolume::levels(*server, "second"), (QList<quint32>{20000, 30000}), 5000);
    QCOMPARE(sinkvolume::levels(*server), (QList<quint32>{10000, 10000}));

    // The default sink goes away: the server falls back to the first one.
    const QString modules = server->pactl({"list", "short", "modules"});
    QString second;
    for (const QString &line : modules.split('\n'))
        if (line.contains("sink_name=second"))
            second = line.section('\t', 0, 0);
    QVERIFY(!second.isEmpty());
    QVERIFY(sinkvolume::pactl({"unload-module", second}));
    QTRY_COMPARE_WITH_TIMEOUT(shown(volume->read()), shown(value(10000, 10000)), 5000);
}

void TestPulseVolume::monoSink()
{
    startAll();
    QVERIFY(sinkvolume::pactl(
        {"load-module", "module-null-sink", "sink_name=mono", "channels=1", "rate=48000", "channel_map=mono"}));
    QVERIFY(sinkvolume::setRaw(*server, {sinkvolume::raw(22222)}, "mono"));
    QVERIFY(sinkvolume::pactl({"set-default-sink", "mono"}));
    // Its one channel reads as both.
    QTRY_COMPARE_WITH_TIMEOUT(shown(volume->read()), shown(value(22222, 22222)), 5000);
    // A write sets it to the mean of the two levels (rounded half up), and reads so at once.
    volume->write(volumeValue(40000, 10001));
    QCOMPARE(shown(volume->read()), shown(value(25001, 25001)));
    QTRY_COMPARE_WITH_TIMEOUT(sinkvolume::levels(*server, "mono"), QList<quint32>{25001}, 5000);
    volume->write(volumeValue(777, 777));
    QTRY_COMPARE_WITH_TIMEOUT(sinkvolume::levels(*server, "mono"), QList<quint32>{777}, 5000);
}

void TestPulseVolume::otherChannelsKeepTheirVolume()
{
    startAll();
    // A 4-channel sink whose front pair is not at the start of its channel map.
    QVERIFY(sinkvolume::pactl({"load-module", "module-null-sink", "sink_name=quad", "channels=4", "rate=48000",
                               "channel_map=rear-left,rear-right,front-left,front-right"}));
    QVERIFY(sinkvolume::setRaw(*server, {1000, 2000, 3000, 4000}, "quad"));
    QVERIFY(sinkvolume::pactl({"set-default-sink", "quad"}));
    QTRY_COMPARE_WITH_TIMEOUT(shown(volume->read()),
                              shown(value(sinkvolume::level(3000), sinkvolume::level(4000))), 5000);
    volume->write(volumeValue(60000, 50000));
    const QList<quint32> expected{1000, 2000, sinkvolume::raw(60000), sinkvolume::raw(50000)};
    QTRY_COMPARE_WITH_TIMEOUT(sinkvolume::rawChannels(*server, "quad"), expected, 5000);
}

void TestPulseVolume::noServerReadsNothingAndBlocksNothing()
{
    server = std::make_unique<PulseTestServer>(); // not started
    QElapsedTimer t;
    t.start();
    connection = std::make_unique<PulseConnection>();
    volume = std::make_unique<PulseVolume>(*connection);
    QVERIFY(!volume->read());
    for (int i = 0; i < 100; ++i)
        volume->write(volumeValue(quint16(i), quint16(i)));
    QVERIFY(!volume->read()); // no device: still nothing known
    QVERIFY2(t.elapsed() < 1000, qPrintable(QStringLiteral("took %1 ms").arg(t.elapsed())));

    // A server that starts later is followed; the value written meanwhile is applied to it.
    QVERIFY2(server->start(), qPrintable(server->errorString()));
    QTRY_COMPARE_WITH_TIMEOUT(shown(volume->read()), shown(value(99, 99)), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(sinkvolume::levels(*server), (QList<quint32>{99, 99}), 5000);
}

void TestPulseVolume::frozenServerGetsTheWriteWhenItResumes()
{
    startAll();
    QVERIFY(sinkvolume::setLevels(*server, 30000, 30000));
    QTRY_COMPARE_WITH_TIMEOUT(shown(volume->read()), shown(value(30000, 30000)), 5000);

    server->freeze();
    QElapsedTimer t;
    t.start();
    for (int i = 1; i <= 1000; ++i) // a drag while frozen
        volume->write(volumeValue(quint16(i * 50), quint16(i * 40)));
    QCOMPARE(shown(volume->read()), shown(value(50000, 40000)));
    QVERIFY2(t.elapsed() < 1000, qPrintable(QStringLiteral("took %1 ms").arg(t.elapsed())));
    QTest::qWait(300);
    QCOMPARE(shown(volume->read()), shown(value(50000, 40000)));

    server->resume();
    QTRY_COMPARE_WITH_TIMEOUT(sinkvolume::levels(*server), (QList<quint32>{50000, 40000}), 5000);
    QTest::qWait(100);
    QCOMPARE(shown(volume->read()), shown(value(50000, 40000)));

    // Construction against a frozen server ends within its own bound and knows nothing yet.
    server->freeze();
    volume.reset();
    auto second = std::make_unique<PulseConnection>();
    t.restart();
    auto secondVolume = std::make_unique<PulseVolume>(*second);
    QVERIFY2(t.elapsed() < 1000, qPrintable(QStringLiteral("took %1 ms").arg(t.elapsed())));
    QVERIFY(!secondVolume->read());
    server->resume();
    QTRY_COMPARE_WITH_TIMEOUT(shown(secondVolume->read()), shown(value(50000, 40000)), 10000);
    secondVolume.reset();
    second.reset();
}

void TestPulseVolume::killedServerThenNewServer()
{
    startAll();
    QTRY_VERIFY_WITH_TIMEOUT(volume->read().has_value(), 5000);
    server->kill();
    QTRY_VERIFY_WITH_TIMEOUT(!volume->read().has_value(), 5000);
    QVERIFY2(server->start(), qPrintable(server->errorString()));
    QVERIFY(sinkvolume::setLevels(*server, 4444, 5555));
    QTRY_COMPARE_WITH_TIMEOUT(shown(volume->read()), shown(value(4444, 5555)), 10000);
}

QTEST_GUILESS_MAIN(TestPulseVolume)
#include "tst_pulsevolume.moc"
