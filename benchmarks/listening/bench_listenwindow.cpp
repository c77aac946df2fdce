// SPDX-License-Identifier: GPL-3.0-or-later
// The CPU of the whole program (every thread of the process: windows, sound service, capture,
// analysis) with the Listen window shown and listening while a detuned string sounds into the
// input (strobe, needle and fields moving), with it shown and the input silent, with a reference
// sounding (the main window plays the 5th string, the speakers bring it back into the input, and
// the 5th string is plucked 2 cents flat), and with it hidden again; the main window open
// throughout over the real sound service, capture and engine on a private headless PulseAudio
// server. Percent of one core: getrusage user + system time over the wall time; the GUI thread's
// part; each thread's part (its run time from /proc); frames drawn by the strobe.
// Prints figures only. Runs on the platform QT_QPA_PLATFORM names (offscreen when unset; under
// Xvfb: QT_QPA_PLATFORM=xcb xvfb-run -a ...).
//
//   build-dir/bin/bench_listenwindow [seconds]     (default 15 per phase)

#include "listensignals.h"
#include "programfixture.h"
#include "pulsetestserver.h"
#include "soakprobe.h"

#include "listening/listeningengine.h"
#include "platform/pulsecapture.h"
#include "platform/pulseconnection.h"
#include "platform/pulsesound.h"
#include "platform/pulsevolume.h"
#include "windows/listenwindow.h"

#include <QApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QDir>
#include <QFile>
#include <QMap>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Each thread of the process by its id: its name and the nanoseconds it has run (schedstat).
struct ThreadTime
{
    QString name;
    double seconds = 0;
};
QMap<QString, ThreadTime> threadTimes()
{
    QMap<QString, ThreadTime> times;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid + QStringLiteral("/schedstat")));
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
            continue;
        times[tid] = {QString::fromUtf8(comm.readAll()).trimmed(),
                      QString::fromLatin1(stat.readAll()).section(QLatin1Char(' '), 0, 0).toDouble() / 1e9};
    }
    return times;
}

struct Load
{
    double wall, process, gui;
    int frames, gaugeFrames, plotFrames, meterFrames;
    QList<QPair<QString, double>> threads; // name, CPU seconds in the phase; busiest first
};

// Counts the paints of the strobe band, the needle gauge, the pitch plot and the level meter.
struct PaintCounter : QObject
{
    int paints = 0, gaugePaints = 0, plotPaints = 0, meterPaints = 0;
    bool eventFilter(QObject *watched, QEvent *e) override
    {
        if (e->type() == QEvent::Paint) {
            const QString name = watched->objectName();
            (name == QLatin1String("Needle")       ? gaugePaints
             : name == QLatin1String("History")    ? plotPaints
             : name == QLatin1String("LevelMeter") ? meterPaints
                                                   : paints)++;
        }
        return false;
    }
};

Load measure(int seconds, PaintCounter &counter)
{
    counter.paints = counter.gaugePaints = counter.plotPaints = counter.meterPaints = 0;
    const QMap<QString, ThreadTime> t0 = threadTimes();
    const double w0 = soakprobe::wallSeconds(), p0 = soakprobe::processCpu(), g0 = soakprobe::threadCpu();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    Load l{soakprobe::wallSeconds() - w0, soakprobe::processCpu() - p0,
           soakprobe::threadCpu() - g0,   counter.paints,
           counter.gaugePaints,           counter.plotPaints,
           counter.meterPaints,           {}};
    // Threads of one name (a pool's) are summed; a thread that ended within the phase is missed.
    QMap<QString, double> byName;
    const QMap<QString, ThreadTime> t1 = threadTimes();
    for (auto it = t1.begin(); it != t1.end(); ++it)
        byName[it->name] += it->seconds - t0.value(it.key()).seconds;
    for (auto it = byName.begin(); it != byName.end(); ++it)
        l.threads.append({it.key(), it.value()});
    std::sort(l.threads.begin(), l.threads.end(),
              [](const auto &a, const auto &b) { return a.second > b.second; });
    return l;
}

void report(const char *what, const Load &l)
{
    std::printf("%-44s %5.1f s: program %5.2f%% of a core (GUI thread %5.2f%%, other threads %5.2f%%); "
                "frames/s: strobe %4.1f, gauge %4.1f, plot %4.1f, level %4.1f\n",
                what, l.wall, 100 * l.process / l.wall, 100 * l.gui / l.wall,
                100 * std::max(0.0, l.process - l.gui) / l.wall, l.frames / l.wall, l.gaugeFrames / l.wall,
                l.plotFrames / l.wall, l.meterFrames / l.wall);
    QStringList threads;
    for (const auto &[name, seconds] : l.threads)
        if (seconds >= 0.0005 * l.wall)
            threads << QStringLiteral("%1 %2%").arg(name).arg(100 * seconds / l.wall, 0, 'f', 2);
    std::printf("  threads: %s\n", qPrintable(threads.join(QStringLiteral(", "))));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 15;

    PulseTestServer server;
    if (!server.start()) {
        std::printf("the PulseAudio test server did not start: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    server.loadNullSink(QStringLiteral("guitar"));
    server.pactl({QStringLiteral("set-default-source"), QStringLiteral("guitar.monitor")});

    // A 6th string 3 cents flat, long enough for a phase; replayed as it ends.
    QTemporaryDir files;
    listen::Sequence s;
    for (int i = 0; i < 4; ++i)
        s.append(listen::pluck({6, tavrel::tuning::Family::Acoustic}, listen::detuned(6, -3.0), 3.7));
    const QString wav = files.filePath(QStringLiteral("string.wav"));
    s.write(wav);
    // The 5th string 2 cents flat, for the phase with its reference sounding.
    listen::Sequence s5;
    for (int i = 0; i < 4; ++i)
        s5.append(listen::pluck({5, tavrel::tuning::Family::Acoustic}, listen::detuned(5, -2.0), 3.7));
    const QString wav5 = files.filePath(QStringLiteral("string5.wav"));
    s5.write(wav5);
    QString playedFile = wav;
    QProcess player;
    bool playing = false;
    auto play = [&] {
        if (playing && player.state() == QProcess::NotRunning)
            player.start(QStringLiteral("paplay"), {QStringLiteral("--device=guitar"), playedFile});
    };
    QObject::connect(&player, &QProcess::finished, [&] { QTimer::singleShot(0, play); });

    std::printf("platform %s, private PulseAudio server; a 6th string 3 cents flat played into the input\n",
                qPrintable(QGuiApplication::platformName()));
    {
        tavrel::PulseConnection connection;
        tavrel::PulseSound sound(connection);
        tavrel::PulseVolume volume(connection);
        tavrel::PulseCapture capture(connection);
        tavrel::ListeningEngine engine(capture, tavrel::PulseSound::defaultToneDirs());
        engine.follow(sound);
        setListeningEngine(&engine);
        auto program = std::make_unique<ProgramFixture>(sound, volume);
        program->writeSettings("A\r\n");
        program->start();
        QTest::qWait(500);

        PaintCounter counter;
        report("main window only, before listening", measure(seconds, counter));

        Form1->Listen1->trigger();
        FormListen->Strobe->installEventFilter(&counter);
        FormListen->Needle->installEventFilter(&counter);
        FormListen->LevelMeter->installEventFilter(&counter);
        FormListen->History->installEventFilter(&counter);
        QTest::qWait(500);
        std::printf("frame clock every %d ms (screen refresh %.0f Hz)\n", FormListen->frameInterval(),
                    FormListen->screen() ? FormListen->screen()->refreshRate() : 0.0);
        playing = true;
        play();
        QTest::qWait(1500);
        const Load listening = measure(seconds, counter);
        const QString shown = FormListen->NoteField->text() + QLatin1Char(' ') + FormListen->CentsField->text();
        report("Listen window shown, a string sounding", listening);
        std::printf("  (showing %s)\n", qPrintable(shown));

        playing = false;
        player.kill();
        player.waitForFinished(2000);
        QTest::qWait(1500);
        report("Listen window shown, input silent", measure(seconds, counter));

        // The reference of the 5th string (Acoustic) sounds from the main window; the speakers
        // bring it back into the input, where the 5th string is plucked 2 cents flat.
        const int speakers = server.loadModule(QStringLiteral("module-loopback"),
                                               {QStringLiteral("source=nullsink.monitor"),
                                                QStringLiteral("sink=guitar"), QStringLiteral("adjust_time=0"),
                                                QStringLiteral("latency_msec=40")});
        Form1->RadioButton5->click();
        QTest::qWait(1200);
        playedFile = wav5;
        playing = true;
        play();
        QTest::qWait(1500);
        const Load reference = measure(seconds, counter);
        const QString heard = FormListen->NoteField->text() + QLatin1Char(' ') + FormListen->StringField->text()
                              + QLatin1Char(' ') + FormListen->CentsField->text() + QStringLiteral(", beats: ")
                              + FormListen->BeatsField->text();
        report("Listen window shown, reference and string", reference);
        std::printf("  (reference %s sounding, target %s; showing %s; speakers %s)\n",
                    qPrintable(QString::fromLatin1(sound.sounding().key)), FormListen->target().constData(),
                    qPrintable(heard), speakers >= 0 ? "on" : "NOT LOADED");
        playing = false;
        player.kill();
        player.waitForFinished(2000);
        Form1->Button2->click(); // Stop
        if (speakers >= 0)
            server.unloadModule(speakers);
        playedFile = wav;
        QTest::qWait(1500);

        FormListen->close();
        playing = true;
        play();
        QTest::qWait(500);
        const QString outputs = server.pactl(
            {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")});
        report("Listen window hidden, the string sounding", measure(seconds, counter));
        std::printf("  (input streams open on the server while hidden: %lld)\n",
                    qlonglong(outputs.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size()));
        playing = false;
        player.kill();
        player.waitForFinished(2000);
        program.reset();
        setListeningEngine(nullptr);
    }
    return 0;
}
