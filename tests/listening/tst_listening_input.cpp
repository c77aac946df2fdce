// SPDX-License-Identifier: GPL-3.0-or-later
// The listening engine's input on a real private server: the source list, the default source
// followed, a chosen source that is missing, removed and back, a server that is missing, killed
// or frozen, with every call on the GUI thread returning at once; a source slow to deliver its
// first data; the pace of the readings; an input closed before the server has opened it.

#include "listenrig.h"
#include "listensignals.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

using tavrel::CaptureStatus;
using State = tavrel::CaptureStatus::State;
using Reason = tavrel::CaptureStatus::Reason;

// How the sound server fails the engine.
enum class ServerFailure { Missing, Killed, Frozen };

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

// Strings played at every source rate: the lowest, one in the middle, the highest.
constexpr int kRateStrings[] = {6, 4, 1};
constexpr double kRatePluck = 1.5; // s each
constexpr double kRateCents = 7.0; // sharp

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
    void serverFailure_data();
    void serverFailure();
    void slowFirstDataIsNoStall();
    void readingsAtMostThirtyASecond();
    void stringsAtEverySourceRate_data();
    void stringsAtEverySourceRate();
    void stoppedBeforeOpenedIsClosed();

private:
    QTemporaryDir m_dir;
    QString m_pluck;
    QString m_strings; // the 6th, 4th and 1st strings, one after the other
};

void TestListeningInput::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Two seconds of the 5th string, then silence: something to hear.
    listen::Sequence s;
    s.append(listen::pluck({5, tavrel::tuning::Family::Acoustic}, listen::detuned(5, 0), 2.0));
    m_pluck = m_dir.filePath(QStringLiteral("pluck.wav"));
    QVERIFY(s.write(m_pluck));
    listen::Sequence strings;
    for (int string : kRateStrings)
        strings.append(listen::pluck({string, tavrel::tuning::Family::Acoustic},
                                     listen::detuned(string, kRateCents), kRatePluck));
    m_strings = m_dir.filePath(QStringLiteral("strings.wav"));
    QVERIFY(strings.write(m_strings));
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

// A server missing from the start, killed while listening, or frozen while listening: the engine
// says which within a bound, every call on the GUI thread returns at once meanwhile (stopped and
// started again, it says why there is still no input: a killed server is then simply missing),
// and once the server is back, listening resumes by itself and a string is heard. Destroyed
// while the server freezes, the engine goes at once.
void TestListeningInput::serverFailure_data()
{
    QTest::addColumn<ServerFailure>("failure");
    QTest::addColumn<Reason>("reason");
    QTest::addColumn<QString>("text");
    QTest::addColumn<Reason>("restarted"); // the reason once stopped and started again
    QTest::addColumn<int>("noticedMs");    // the reason is given within this
    QTest::addColumn<int>("backMs");       // listening again within this once the server is back
    QTest::newRow("missing") << ServerFailure::Missing << Reason::NoServer
                             << QStringLiteral("No sound server is running.") << Reason::NoServer << 2000 << 10000;
    QTest::newRow("killed") << ServerFailure::Killed << Reason::ServerStopped
                            << QStringLiteral("The sound server has stopped.") << Reason::NoServer << 5000
                            << 10000;
    QTest::newRow("frozen") << ServerFailure::Frozen << Reason::ServerNotAnswering
                            << QStringLiteral("The sound server does not answer.") << Reason::ServerNotAnswering
                            << 3000 << 5000;
}

void TestListeningInput::serverFailure()
{
    QFETCH(ServerFailure, failure);
    QFETCH(Reason, reason);
    QFETCH(QString, text);
    QFETCH(Reason, restarted);
    QFETCH(int, noticedMs);
    QFETCH(int, backMs);
    const bool missing = failure == ServerFailure::Missing;

    ListenRig rig;
    if (!missing)
        QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.connect();
    // Without a server the default source is asked for (the server's own sink once it comes),
    // else the microphone's sink.
    Mic &mic = rig.addMic(QStringLiteral("guitar"), 48000, !missing);
    const QString source = missing ? QString() : mic.source();
    const QString sink = missing ? QStringLiteral("nullsink") : mic.sink;
    mic.engine->start(source);
    if (!missing) {
        QVERIFY(mic.waitFor(State::Listening));
        if (failure == ServerFailure::Killed)
            rig.server.kill();
        else
            rig.server.freeze();
    }

    QElapsedTimer noticed;
    noticed.start();
    QTRY_COMPARE_WITH_TIMEOUT(mic.status().reason, reason, noticedMs);
    qInfo("noticed after %lld ms", noticed.elapsed());
    QCOMPARE(mic.status().state, State::NoInput);
    QCOMPARE(mic.status().reasonText(), text);
    if (failure != ServerFailure::Frozen) // (a frozen server's last list may stand)
        QVERIFY(mic.engine->sources().isEmpty());
    checkCalls(mic, source);
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(mic.status().reason, restarted, 5000);

    switch (failure) {
    case ServerFailure::Missing:
        QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
        break;
    case ServerFailure::Killed:
        QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
        mic.module = rig.server.loadNullSink(mic.sink);
        break;
    case ServerFailure::Frozen:
        rig.server.resume();
        break;
    }
    QVERIFY(mic.waitFor(State::Listening, backMs));
    QCOMPARE(mic.status().source, sink + QStringLiteral(".monitor"));
    mic.readings.clear();
    QTRY_VERIFY_WITH_TIMEOUT(!mic.readings.isEmpty(), 3000);
    QVERIFY(!mic.readings.last().heard); // silence
    auto player = rig.play(sink, m_pluck);
    QTRY_VERIFY_WITH_TIMEOUT(mic.heardCount() > 5, 5000);
    QCOMPARE(mic.readings.last().string, 5);
    player->waitForFinished();

    rig.server.freeze();
    QTest::qWait(200);
    const double gone = timedMs([&] { rig.mics.clear(); });
    rig.server.resume();
    QVERIFY2(gone < 100, qPrintable(QStringLiteral("%1 ms").arg(gone)));
}

void TestListeningInput::slowFirstDataIsNoStall()
{
    // A source that delivers only what is written into its pipe: opened, it sends nothing until
    // the test writes, as a source woken from idle (or a slow device) takes its time.
    ListenRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.connect();
    const QString fifo = rig.server.runtimeDir() + QStringLiteral("/slow.fifo");
    QVERIFY(rig.server.loadModule(QStringLiteral("module-pipe-source"),
                                  {QStringLiteral("source_name=slow"), QStringLiteral("file=") + fifo,
                                   QStringLiteral("format=float32le"), QStringLiteral("rate=48000"),
                                   QStringLiteral("channels=1")})
            >= 0);
    // Held open for writing (without a writer the source would make up silence of its own).
    const int pipe = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(pipe >= 0);
    const auto closePipe = qScopeGuard([pipe] { ::close(pipe); });
    const auto write = [&](double seconds) {
        std::vector<float> x(size_t(seconds * 48000));
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = float(0.3 * std::sin(2 * M_PI * 110.0 * double(i) / 48000));
        const char *at = reinterpret_cast<const char *>(x.data());
        size_t left = x.size() * sizeof(float);
        return QTest::qWaitFor(
            [&] {
                const ssize_t n = ::write(pipe, at, left);
                if (n > 0) {
                    at += n;
                    left -= size_t(n);
                }
                return left == 0;
            },
            5000);
    };
    Mic &mic = rig.addMic(QStringLiteral("slow"), 48000, false);
    QTRY_VERIFY_WITH_TIMEOUT(hasSource(mic.engine->sources(), QStringLiteral("slow"), false), 5000);

    // Open, and nothing for two seconds: starting, never "no input".
    mic.engine->start(QStringLiteral("slow"));
    QTest::qWait(2000);
    QCOMPARE(mic.status().state, State::Starting);
    QCOMPARE(mic.status().source, QStringLiteral("slow"));
    QVERIFY(write(0.5));
    QVERIFY(mic.waitFor(State::Listening, 3000));
    for (const CaptureStatus &s : mic.statuses)
        QVERIFY2(s.state != State::NoInput, qPrintable(s.reasonText()));

    // Once data has flowed, half a second without any is a stall, as before.
    QElapsedTimer stalled;
    stalled.start();
    QTRY_COMPARE_WITH_TIMEOUT(mic.status().reason, Reason::ServerNotAnswering, 3000);
    qInfo("stall seen %lld ms after the last data was written", stalled.elapsed());
    QVERIFY(write(0.3));
    QVERIFY(mic.waitFor(State::Listening, 3000));

    // Opened afresh and never a sample: said after a bounded wait.
    mic.engine->stop();
    QTRY_VERIFY_WITH_TIMEOUT(rig.server.pactl({"list", "short", "source-outputs"}).trimmed().isEmpty(), 3000);
    QElapsedTimer waited;
    waited.start();
    mic.engine->start(QStringLiteral("slow"));
    QTRY_COMPARE_WITH_TIMEOUT(mic.status().reason, Reason::ServerNotAnswering,
                              tavrel::PulseCapture::kOpenMs + tavrel::PulseCapture::kFirstDataMs + 2000);
    qInfo("no first data said after %lld ms", waited.elapsed());
    QVERIFY(waited.elapsed() >= tavrel::PulseCapture::kFirstDataMs - 200);
    QCOMPARE(mic.status().state, State::NoInput);
    QVERIFY(write(0.3));
    QVERIFY(mic.waitFor(State::Listening, 3000));
    mic.engine->stop();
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

// An input at any rate a sound card has, 8 to 384 kHz, reads the low strings as well as the high
// ones (the sink's monitor is the input: the server resamples the played file to the sink's rate).
void TestListeningInput::stringsAtEverySourceRate_data()
{
    QTest::addColumn<int>("rate");
    for (int rate : {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 384000})
        QTest::addRow("%d", rate) << rate;
}

void TestListeningInput::stringsAtEverySourceRate()
{
    QFETCH(int, rate);
    ListenRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.connect();
    Mic &mic = rig.addMic(QStringLiteral("guitar"), rate);
    QVERIFY(mic.module >= 0);
    mic.engine->start(mic.source());
    QVERIFY(mic.waitFor(State::Listening));
    QCOMPARE(mic.status().rate, rate); // the source's own rate
    QTest::qWait(200);
    mic.readings.clear();
    std::vector<std::unique_ptr<QProcess>> players;
    players.push_back(rig.play(mic.sink, m_strings));
    QVERIFY(ListenRig::waitPlayed(players, 20000));
    QTest::qWait(200);

    // Each string read within a cent of the truth, over most of its second and a half.
    QStringList missed;
    for (int string : kRateStrings) {
        int right = 0;
        for (const tavrel::Reading &r : mic.readings)
            right += r.heard && r.string == string && std::abs(r.cents - kRateCents) < 1.0;
        if (right < 20)
            missed << QStringLiteral("string %1: %2 readings").arg(string).arg(right);
    }
    int wrong = 0;
    for (const tavrel::Reading &r : mic.readings) {
        const bool ours = std::find(std::begin(kRateStrings), std::end(kRateStrings), r.string)
                          != std::end(kRateStrings);
        wrong += r.heard && (!ours || std::abs(r.cents - kRateCents) >= 5.0);
    }
    qInfo("%d Hz: %lld readings, %d of another note or off by 5 cents or more%s%s", rate,
          qint64(mic.readings.size()), wrong,
          missed.isEmpty() ? "" : "; too few right: ", qPrintable(missed.join(QStringLiteral(", "))));
    QVERIFY2(missed.isEmpty(), qPrintable(missed.join(QStringLiteral(", "))));
    QVERIFY(wrong <= 5);
}

QTEST_GUILESS_MAIN(TestListeningInput)
#include "tst_listening_input.moc"
