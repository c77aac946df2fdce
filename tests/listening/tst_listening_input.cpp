// SPDX-License-Identifier: GPL-3.0-or-later
// The listening engine's input on a real private server: the source list, the default source
// followed, a chosen source that is missing, removed and back, a server that is missing, killed
// or frozen, with every call on the GUI thread returning at once; the pace of the readings; an
// input closed before the server has opened it.

#include "listenrig.h"
#include "listensignals.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <ctime>

using tavrel::CaptureStatus;
using State = tavrel::CaptureStatus::State;
using Reason = tavrel::CaptureStatus::Reason;

namespace {

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The calls a window makes, 20 times each on this (the GUI) thread. None may wait for the server:
// the median call takes well under a millisecond, none takes a millisecond of its own work (the
// thread's CPU time), and none is long at all; a busy machine may still displace the thread for
// a few milliseconds now and then, which is why single wall times are not held to 1 ms.
void checkCalls(Mic &mic, const QString &source)
{
    const char *names[] = {"stop", "start", "setTarget", "status", "sources"};
    std::vector<double> wall[5];
    double cpu[5] = {};
    for (int i = 0; i < 20; ++i) {
        const auto timed = [&](int k, auto f) {
            const double c0 = threadCpuMs();
            wall[k].push_back(timedMs(f));
            cpu[k] = std::max(cpu[k], threadCpuMs() - c0);
        };
        timed(0, [&] { mic.engine->stop(); });
        timed(1, [&] { mic.engine->start(source); });
        timed(2, [&] { mic.engine->setTarget(i % 2 ? "6thA" : ""); });
        timed(3, [&] { (void)mic.engine->status(); });
        timed(4, [&] { (void)mic.engine->sources(); });
        QTest::qWait(5);
    }
    mic.engine->setTarget(QByteArray());
    for (int k = 0; k < 5; ++k) {
        const double median = listen::median(wall[k]);
        const double longest = *std::max_element(wall[k].begin(), wall[k].end());
        qInfo("%-9s median %.3f ms, longest %.3f ms, own CPU at most %.3f ms", names[k], median, longest, cpu[k]);
        QVERIFY2(median < 0.5, names[k]);
        QVERIFY2(cpu[k] < 1.0, names[k]);
        QVERIFY2(longest < 50, names[k]);
    }
}

bool hasSource(const QList<tavrel::InputSource> &list, const QString &name, bool isDefault)
{
    return std::any_of(list.begin(), list.end(),
                       [&](const tavrel::InputSource &s) { return s.name == name && s.isDefault == isDefault; });
}

} // namespace

class TestListeningInput : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sourcesAndTheDefaultFollowed();
    void chosenSourceMissingRemovedAndBack();
    void noServerThenServer();
    void serverKilledAndBack();
    void frozenServerBlocksNoCall();
    void readingsAtMostThirtyASecond();
    void stoppedBeforeOpenedIsClosed();

private:
    QTemporaryDir m_dir;
    QString m_pluck;
};

void TestListeningInput::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Two seconds of the 5th string, then silence: something to hear.
    listen::Sequence s;
    s.append(listen::pluck({5, tavrel::tuning::Family::Acoustic}, listen::detuned(5, 0), 2.0));
    m_pluck = m_dir.filePath(QStringLiteral("pluck.wav"));
    QVERIFY(s.write(m_pluck));
}

void TestListeningInput::sourcesAndTheDefaultFollowed()
{
    ListenRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.connect();
    Mic &mic = rig.addMic(QStringLiteral("guitar"), 48000, false);
    QTRY_VERIFY_WITH_TIMEOUT(hasSource(mic.engine->sources(), QStringLiteral("nullsink.monitor"), true), 5000);

    mic.engine->start();
    QVERIFY(mic.waitFor(State::Listening));
    QCOMPARE(mic.status().source, QStringLiteral("nullsink.monitor"));
    QCOMPARE(mic.status().rate, 48000);

    // A new source appears in the list; made the default, it is listened to.
    QSignalSpy changed(mic.engine.get(), &tavrel::ListeningEngine::sourcesChanged);
    mic.module = rig.server.loadNullSink(QStringLiteral("guitar"), 44100);
    QVERIFY(mic.module >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(hasSource(mic.engine->sources(), QStringLiteral("guitar.monitor"), false), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= 1, 2000);
    const auto list = mic.engine->sources();
    const auto guitar = std::find_if(list.begin(), list.end(),
                                     [](const auto &s) { return s.name == "guitar.monitor"; });
    QVERIFY(!guitar->description.isEmpty());
    QVERIFY(guitar->isMonitor);
    QCOMPARE(guitar->rate, 44100);

    QVERIFY(!rig.server.pactl({"set-default-source", "guitar.monitor"}).isNull());
    QTRY_VERIFY_WITH_TIMEOUT(hasSource(mic.engine->sources(), QStringLiteral("guitar.monitor"), true), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(mic.status().source == QStringLiteral("guitar.monitor")
                                 && mic.status().state == State::Listening,
                             5000);
    QCOMPARE(mic.status().rate, 44100); // the source's own rate

    auto player = rig.play(QStringLiteral("guitar"), m_pluck);
    QTRY_VERIFY_WITH_TIMEOUT(mic.heardCount() > 5, 5000);
    QCOMPARE(mic.readings.last().string, 5);

    // No source at all: both sinks gone (and with them their monitors).
    player->kill();
    player->waitForFinished();
    const QString modules = rig.server.pactl({"list", "short", "modules"});
    for (const QString &line : modules.split('\n')) {
        if (line.contains(QStringLiteral("module-null-sink")))
            QVERIFY(rig.server.unloadModule(line.section('\t', 0, 0).toInt()));
    }
    QTRY_COMPARE_WITH_TIMEOUT(mic.status().state, State::NoInput, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(mic.status().reason, Reason::SourceRemoved, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(mic.engine->sources().isEmpty(), 5000);
    // Listening asked for afresh: there is simply none.
    mic.engine->stop();
    mic.engine->start();
    QTRY_COMPARE_WITH_TIMEOUT(mic.status().reason, Reason::NoSource, 5000);
    QCOMPARE(mic.status().reasonText(), QStringLiteral("There is no input device."));

    // A source comes: it is the default, and listening resumes by itself.
    mic.module = rig.server.loadNullSink(QStringLiteral("guitar"));
    QVERIFY(mic.waitFor(State::Listening));
    QCOMPARE(mic.status().source, QStringLiteral("guitar.monitor"));

    mic.engine->stop();
    QCOMPARE(mic.status().state, State::Off); // at once
}

void TestListeningInput::chosenSourceMissingRemovedAndBack()
{
    ListenRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.connect();
    Mic &mic = rig.addMic(QStringLiteral("guitar"), 48000, false);

    mic.engine->start(mic.source());
    QTRY_COMPARE_WITH_TIMEOUT(mic.status().reason, Reason::SourceMissing, 5000);
    QCOMPARE(mic.status().state, State::NoInput);
    QCOMPARE(mic.status().reasonText(), QStringLiteral("The input device \"guitar.monitor\" is not there."));

    mic.module = rig.server.loadNullSink(mic.sink);
    QVERIFY(mic.waitFor(State::Listening));
    QCOMPARE(mic.status().source, mic.source());

    // Suspended (its sink suspended with it): nothing comes, and that is what is said.
    QVERIFY(!rig.server.pactl({"suspend-sink", mic.sink, "1"}).isNull());
    QTRY_COMPARE_WITH_TIMEOUT(mic.status().reason, Reason::SourceSuspended, 5000);
    QCOMPARE(mic.status().reasonText(), QStringLiteral("The input device is suspended."));
    QVERIFY(!rig.server.pactl({"suspend-sink", mic.sink, "0"}).isNull());
    QVERIFY(mic.waitFor(State::Listening));

    // Removed while listening: said so, and not replaced by another source.
    QVERIFY(rig.server.unloadModule(mic.module));
    QTRY_COMPARE_WITH_TIMEOUT(mic.status().reason, Reason::SourceRemoved, 5000);
    QCOMPARE(mic.status().state, State::NoInput);
    QCOMPARE(mic.status().reasonText(), QStringLiteral("The input device was removed."));
    QTest::qWait(300);
    QCOMPARE(mic.status().reason, Reason::SourceRemoved);

    // Back: heard again, without a call.
    mic.module = rig.server.loadNullSink(mic.sink);
    QVERIFY(mic.waitFor(State::Listening));
    mic.readings.clear();
    auto player = rig.play(mic.sink, m_pluck);
    QTRY_VERIFY_WITH_TIMEOUT(mic.heardCount() > 5, 5000);
    QCOMPARE(mic.readings.last().note, QStringLiteral("A"));
    QCOMPARE(mic.readings.last().octave, 2);
    player->waitForFinished();
}

void TestListeningInput::noServerThenServer()
{
    ListenRig rig;
    rig.connect();
    Mic &mic = rig.addMic(QStringLiteral("guitar"), 48000, false);
    mic.engine->start();
    QTRY_COMPARE_WITH_TIMEOUT(mic.status().reason, Reason::NoServer, 2000);
    QCOMPARE(mic.status().state, State::NoInput);
    QCOMPARE(mic.status().reasonText(), QStringLiteral("No sound server is running."));
    checkCalls(mic, QString());
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    QVERIFY(mic.waitFor(State::Listening, 10000));
    QCOMPARE(mic.status().source, QStringLiteral("nullsink.monitor"));
    QTRY_VERIFY_WITH_TIMEOUT(!mic.readings.isEmpty(), 3000);
    QVERIFY(!mic.readings.last().heard); // silence
}

void TestListeningInput::serverKilledAndBack()
{
    ListenRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.connect();
    Mic &mic = rig.addMic(QStringLiteral("guitar"));
    mic.engine->start(mic.source());
    QVERIFY(mic.waitFor(State::Listening));

    rig.server.kill();
    QTRY_COMPARE_WITH_TIMEOUT(mic.status().reason, Reason::ServerStopped, 5000);
    QCOMPARE(mic.status().state, State::NoInput);
    QCOMPARE(mic.status().reasonText(), QStringLiteral("The sound server has stopped."));
    QVERIFY(mic.engine->sources().isEmpty());
    checkCalls(mic, mic.source());
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    mic.module = rig.server.loadNullSink(mic.sink);
    QVERIFY(mic.waitFor(State::Listening, 10000));
    mic.readings.clear();
    auto player = rig.play(mic.sink, m_pluck);
    QTRY_VERIFY_WITH_TIMEOUT(mic.heardCount() > 5, 5000);
    QCOMPARE(mic.readings.last().string, 5);
    player->waitForFinished();
}

void TestListeningInput::frozenServerBlocksNoCall()
{
    ListenRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.connect();
    Mic &mic = rig.addMic(QStringLiteral("guitar"));
    mic.engine->start(mic.source());
    QVERIFY(mic.waitFor(State::Listening));

    rig.server.freeze();
    QElapsedTimer noticed;
    noticed.start();
    QTRY_COMPARE_WITH_TIMEOUT(mic.status().reason, Reason::ServerNotAnswering, 3000);
    qInfo("frozen server noticed after %lld ms", noticed.elapsed());
    QCOMPARE(mic.status().reasonText(), QStringLiteral("The sound server does not answer."));
    checkCalls(mic, mic.source());
    if (QTest::currentTestFailed())
        return;
    // Stopped and started again while frozen: still no input, said so.
    QTRY_COMPARE_WITH_TIMEOUT(mic.status().reason, Reason::ServerNotAnswering, 5000);

    rig.server.resume();
    QVERIFY(mic.waitFor(State::Listening, 5000));
    mic.readings.clear();
    auto player = rig.play(mic.sink, m_pluck);
    QTRY_VERIFY_WITH_TIMEOUT(mic.heardCount() > 5, 5000);
    QCOMPARE(mic.readings.last().string, 5);
    player->waitForFinished();

    // Destroyed while frozen: returns at once.
    rig.server.freeze();
    QTest::qWait(200);
    const double gone = timedMs([&] { rig.mics.clear(); });
    rig.server.resume();
    QVERIFY2(gone < 100, qPrintable(QStringLiteral("%1 ms").arg(gone)));
}

void TestListeningInput::readingsAtMostThirtyASecond()
{
    ListenRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.connect();
    Mic &mic = rig.addMic(QStringLiteral("guitar"));
    mic.engine->start(mic.source());
    QVERIFY(mic.waitFor(State::Listening));
    auto player = rig.play(mic.sink, m_pluck);
    QTest::qWait(300);
    mic.readings.clear();
    mic.arrivals.clear();
    QTest::qWait(2000);
    player->waitForFinished();
    // In any second, at most 30; over two seconds, nearly 60 (none lost on an idle machine).
    int most = 0;
    for (int i = 0; i < mic.arrivals.size(); ++i) {
        int n = 0;
        for (int j = i; j < mic.arrivals.size() && mic.arrivals[j] < mic.arrivals[i] + 1000; ++j)
            ++n;
        most = std::max(most, n);
    }
    qInfo("%lld readings in 2 s, at most %d in a second", qlonglong(mic.readings.size()), most);
    QVERIFY(most <= 30);
    QVERIFY(mic.readings.size() >= 45);

    mic.engine->stop();
    QTest::qWait(200);
    const auto count = mic.readings.size();
    QTest::qWait(300);
    QCOMPARE(mic.readings.size(), count); // none after stop
}

void TestListeningInput::stoppedBeforeOpenedIsClosed()
{
    // A window opened and closed before the server has answered the opening of the input (here a
    // server held still meanwhile): the microphone must not stay open on the server once it
    // answers.
    ListenRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.connect();
    Mic &mic = rig.addMic(QStringLiteral("guitar"));
    QTRY_VERIFY_WITH_TIMEOUT(!mic.engine->sources().isEmpty(), 3000);
    const auto inputs = [&] {
        return rig.server
            .pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")})
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
            .size();
    };
    rig.server.freeze();
    mic.engine->start(mic.source());
    QTest::qWait(100); // the opening is sent, and not answered
    mic.engine->stop();
    QTest::qWait(100);
    rig.server.resume();
    QVERIFY(mic.waitFor(State::Off));
    QTest::qWait(300);
    QCOMPARE(inputs(), 0);

    // And listening works afterwards.
    mic.engine->start(mic.source());
    QVERIFY(mic.waitFor(State::Listening));
    QCOMPARE(inputs(), 1);
    mic.engine->stop();
    QVERIFY(QTest::qWaitFor([&] { return inputs() == 0; }, 3000));
}

QTEST_GUILESS_MAIN(TestListeningInput)
#include "tst_listening_input.moc"
