// SPDX-License-Identifier: GPL-3.0-or-later
// The CPU the tuner takes while a tone loops with the progress display running (the real
// progress timer, the real PulseAudio sound service on a private headless server), and, for
// comparison, while it sits idle with the tone stopped. Percent of one core: the process's user
// + system time (getrusage) over the wall time; the GUI thread's own part; and the server's.
// First, the memory the 18 tones take: resident memory and heap at start and after each string
// has played in each family (every tone decoded and kept). Prints figures only.
//
//   build-dir/bin/bench_tonecpu [seconds] [idle-seconds]     (default 20 10)

#include "platform/pulseconnection.h"
#include "platform/pulsesound.h"
#include "platform/pulsevolume.h"
#include "programfixture.h"
#include "pulsetestserver.h"
#include "soakprobe.h"

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

struct Load
{
    double wall, process, gui, server;
};

// Runs the message loop for a while and measures what it costs.
Load measure(int seconds, long serverPid)
{
    const double w0 = soakprobe::wallSeconds(), p0 = soakprobe::processCpu(), g0 = soakprobe::threadCpu();
    const double s0 = soakprobe::otherProcessCpu(serverPid);
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    const double s1 = soakprobe::otherProcessCpu(serverPid);
    return {soakprobe::wallSeconds() - w0, soakprobe::processCpu() - p0, soakprobe::threadCpu() - g0,
            s0 < 0 || s1 < 0 ? -1 : s1 - s0};
}

void report(const char *what, const Load &l, const char *extra)
{
    std::printf(
        "%-36s %5.1f s wall: process %5.2f%% of a core (GUI thread %5.2f%%, others %5.2f%%); server %5.2f%%%s\n",
        what, l.wall, 100 * l.process / l.wall, 100 * l.gui / l.wall,
        100 * std::max(0.0, l.process - l.gui) / l.wall, l.server < 0 ? 0.0 : 100 * l.server / l.wall, extra);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    const int idleSeconds = argc > 2 ? std::max(0, atoi(argv[2])) : 10;

    PulseTestServer server;
    if (!server.start()) {
        std::printf("the PulseAudio test server did not start: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    std::printf("platform %s, private PulseAudio server (null sink, 48 kHz stereo)\n",
                qPrintable(QGuiApplication::platformName()));
    {
        tavrel::PulseConnection connection;
        tavrel::PulseSound sound(connection);
        tavrel::PulseVolume volume(connection);
        auto program = std::make_unique<ProgramFixture>(sound, volume);
        program->writeSettings("A\r\n");
        program->start();

        const soakprobe::Memory atStart = soakprobe::memory();
        std::printf("%-36s %s\n", "memory at start", qPrintable(soakprobe::describe(atStart)));
        for (QAction *family : {Form1->Electric, Form1->Piano, Form1->Acoustic}) {
            family->trigger();
            for (QRadioButton *string : {Form1->RadioButton6, Form1->RadioButton5, Form1->RadioButton4,
                                         Form1->RadioButton3, Form1->RadioButton2, Form1->RadioButton1}) {
                QTest::mouseClick(string, Qt::LeftButton);
                QTest::qWait(150);
            }
        }
        QTest::mouseClick(Form1->Button2, Qt::LeftButton); // Stop
        QTest::qWait(500);
        const soakprobe::Memory played = soakprobe::memory();
        std::printf("%-36s %s\n", "after all 18 tones have played", qPrintable(soakprobe::describe(played)));
        std::printf("%-36s VmRSS %+ld kB, heap in use %+lld kB\n", "growth", played.rssKb - atStart.rssKb,
                    (played.heapBytes - atStart.heapBytes) / 1024);
        std::fflush(stdout);

        QTest::mouseClick(Form1->RadioButton5, Qt::LeftButton); // A string, acoustic: loops on
        QTest::qWait(1000);
        const QString inputs = server.pactl(
            {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")});
        const bool streaming = !inputs.trimmed().isEmpty();

        int ticks = 0;
        const auto counter = QObject::connect(Form1->ProgressBar1, &QProgressBar::valueChanged,
                                              [&](int value) { ticks += value > 0; });
        const Load playing = measure(seconds, server.pid());
        QObject::disconnect(counter);
        report("tone looping, progress display on", playing,
               qPrintable(QStringLiteral("  [%1 timer ticks; stream on the sink: %2]")
                              .arg(ticks)
                              .arg(streaming ? QStringLiteral("yes") : QStringLiteral("NO"))));

        if (idleSeconds > 0) {
            QTest::mouseClick(Form1->Button2, Qt::LeftButton); // Stop
            QTest::qWait(500);
            report("tone stopped, idle", measure(idleSeconds, server.pid()), "");
        }
        if (!program->errors.isEmpty())
            std::printf("error boxes: %s\n", qPrintable(program->errors.join(QStringLiteral("; "))));
        program.reset();
    }
    return 0;
}
