// SPDX-License-Identifier: GPL-3.0-or-later
// The CPU of the whole program (every thread of the process: windows, sound service, capture,
// analysis) with the Listen window shown and listening while a detuned string sounds into the
// input (strobe, needle and fields moving), with it shown and the input silent, and with it
// hidden again; the main window open throughout over the real sound service, capture and engine
// on a private headless PulseAudio server. Percent of one core: getrusage user + system time
// over the wall time; the GUI thread's part; frames drawn by the strobe.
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

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

struct Load
{
    double wall, process, gui;
    int frames, gaugeFrames, plotFrames;
};

// Counts the paints of the strobe band, the needle gauge and the pitch plot.
struct PaintCounter : QObject
{
    int paints = 0, gaugePaints = 0, plotPaints = 0;
    bool eventFilter(QObject *watched, QEvent *e) override
    {
        if (e->type() == QEvent::Paint) {
            const QString name = watched->objectName();
            (name == QLatin1String("Needle")    ? gaugePaints
             : name == QLatin1String("History") ? plotPaints
                                                : paints)++;
        }
        return false;
    }
};

Load measure(int seconds, PaintCounter &counter)
{
    counter.paints = counter.gaugePaints = counter.plotPaints = 0;
    const double w0 = soakprobe::wallSeconds(), p0 = soakprobe::processCpu(), g0 = soakprobe::threadCpu();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    return {soakprobe::wallSeconds() - w0, soakprobe::processCpu() - p0,
            soakprobe::threadCpu() - g0,   counter.paints,
            counter.gaugePaints,           counter.plotPaints};
}

void report(const char *what, const Load &l)
{
    std::printf("%-44s %5.1f s: program %5.2f%% of a core (GUI thread %5.2f%%, other threads %5.2f%%); "
                "frames/s: strobe %4.1f, gauge %4.1f, plot %4.1f\n",
                what, l.wall, 100 * l.process / l.wall, 100 * l.gui / l.wall,
                100 * std::max(0.0, l.process - l.gui) / l.wall, l.frames / l.wall, l.gaugeFrames / l.wall,
                l.plotFrames / l.wall);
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
    QProcess player;
    bool playing = false;
    auto play = [&] {
        if (playing && player.state() == QProcess::NotRunning)
            player.start(QStringLiteral("paplay"), {QStringLiteral("--device=guitar"), wav});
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
