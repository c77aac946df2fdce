// SPDX-License-Identifier: GPL-3.0-or-later
// A long session through the real windows and the real PulseAudio sound service on a private
// headless server: play/stop cycles (a string click, then Stop, then Repeat, the strings in
// turn), an hour's worth of progress ticks called directly, then some seconds of the real
// progress timer while the tone sounds. Prints the resident memory and the heap in use along
// the way. Built with TAVREL_BENCH_SANITIZE=ON as bench_soak_asan, LeakSanitizer reports what
// is left unfreed when it ends. Prints figures only.
//
//   build-dir/bin/bench_soak [cycles] [ticks] [timer-seconds]     (default 10000 36000 5)

#include "platform/pulseconnection.h"
#include "platform/pulsesound.h"
#include "platform/pulsevolume.h"
#include "programfixture.h"
#include "pulsetestserver.h"
#include "soakprobe.h"

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

void runLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

void snapshot(const char *when)
{
    std::printf("%-34s %s\n", when, qPrintable(soakprobe::describe(soakprobe::memory())));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int cycles = argc > 1 ? std::max(0, atoi(argv[1])) : 10000;
    const int ticks = argc > 2 ? std::max(0, atoi(argv[2])) : 36000;
    const int timerSeconds = argc > 3 ? std::max(0, atoi(argv[3])) : 5;

    PulseTestServer server;
    if (!server.start()) {
        std::printf("the PulseAudio test server did not start: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    std::printf(
        "platform %s, private PulseAudio server; %d play/stop cycles, %d progress ticks, %d s of the real timer\n",
        qPrintable(QGuiApplication::platformName()), cycles, ticks, timerSeconds);
#ifdef TAVREL_BENCH_SANITIZED
    std::printf("AddressSanitizer build: VmRSS includes the freed blocks it holds in quarantine; the heap figure "
                "is its own count\n");
#endif
    {
        tavrel::PulseConnection connection;
        tavrel::PulseSound sound(connection);
        tavrel::PulseVolume volume(connection);
        auto program = std::make_unique<ProgramFixture>(sound, volume);
        program->writeSettings("A\r\n");
        program->start();
        snapshot("after start-up");

        QRadioButton *const strings[6] = {Form1->RadioButton6, Form1->RadioButton5, Form1->RadioButton4,
                                          Form1->RadioButton3, Form1->RadioButton2, Form1->RadioButton1};
        const char *const keys[6] = {"6thA", "5thA", "4thA", "3rdA", "2ndA", "1stA"};
        int wrong = 0;
        auto cycle = [&](int i) {
            QTest::mouseClick(strings[i % 6], Qt::LeftButton); // play
            QTest::mouseClick(Form1->Button2, Qt::LeftButton); // Stop: silence
            QTest::mouseClick(Form1->Button2, Qt::LeftButton); // Repeat: play again
            if (ToneKey != keys[i % 6] || Form1->Button2->text() != QLatin1String("Stop") || PlayFlag != 1)
                ++wrong;
        };

        // Warm-up: every string once, and time for the six tones to be decoded and kept.
        for (int i = 0; i < 6; ++i) {
            cycle(i);
            runLoop(150);
        }
        runLoop(500);
        snapshot("after warm-up (6 tones played)");
        const soakprobe::Memory before = soakprobe::memory();

        const double t0 = soakprobe::wallSeconds();
        for (int i = 0; i < cycles; ++i) {
            cycle(i);
            QCoreApplication::processEvents();
            if ((i + 1) % 2000 == 0 || i + 1 == cycles) {
                runLoop(20); // let the stream play a little
                snapshot(qPrintable(QStringLiteral("after %1 cycles").arg(i + 1)));
            }
        }
        const double cycleSeconds = soakprobe::wallSeconds() - t0;
        runLoop(300);
        const soakprobe::Memory afterCycles = soakprobe::memory();

        // An hour of progress ticks (one each 100 ms), called as the timer calls them.
        const double t1 = soakprobe::wallSeconds();
        for (int i = 0; i < ticks; ++i) {
            Form1->ProgressTimer(Form1->Timer1);
            if (i % 100 == 99)
                QCoreApplication::processEvents();
        }
        const double tickSeconds = soakprobe::wallSeconds() - t1;
        snapshot(qPrintable(QStringLiteral("after %1 progress ticks").arg(ticks)));

        // The real timer while the tone sounds; a tick moves the bar to a new, non-zero place.
        int timerTicks = 0;
        const auto counter = QObject::connect(Form1->ProgressBar1, &QProgressBar::valueChanged,
                                              [&](int value) { timerTicks += value > 0; });
        runLoop(timerSeconds * 1000);
        QObject::disconnect(counter);
        snapshot(qPrintable(QStringLiteral("after %1 s of the real timer").arg(timerSeconds)));

        QTest::mouseClick(Form1->Button2, Qt::LeftButton); // Stop
        runLoop(300);
        snapshot("at the end (tone stopped)");
        const soakprobe::Memory after = soakprobe::memory();

        std::printf("\n%d cycles in %.1f s (%.2f ms each), %d in a wrong state afterwards\n", cycles, cycleSeconds,
                    cycles ? 1000 * cycleSeconds / cycles : 0.0, wrong);
        std::printf("%d progress ticks in %.2f s (%.1f us each); %d real timer ticks in %d s\n", ticks,
                    tickSeconds, ticks ? 1e6 * tickSeconds / ticks : 0.0, timerTicks, timerSeconds);
        std::printf("growth from after warm-up: VmRSS %+ld kB (cycles %+ld kB)", after.rssKb - before.rssKb,
                    afterCycles.rssKb - before.rssKb);
        if (after.heapBytes > 0)
            std::printf(", heap in use %+lld kB (cycles %+lld kB)", (after.heapBytes - before.heapBytes) / 1024,
                        (afterCycles.heapBytes - before.heapBytes) / 1024);
        std::printf("\nerror boxes: %lld\n", (long long)program->errors.size());
        for (const QString &e : program->errors.mid(0, 5))
            std::printf("  %s\n", qPrintable(e));
        program.reset();
    }
    return 0;
}
