// SPDX-License-Identifier: GPL-3.0-or-later
// The time of the main window's GetVolume and SetVolume on the GUI thread, over the real
// PulseAudio volume, with a healthy, a missing and a frozen private server. Prints figures only.
//
//   build-dir/bin/bench_volume [calls]      (default 1000 calls per figure)

#include "platform/pulseconnection.h"
#include "platform/pulsevolume.h"
#include "programfixture.h"
#include "pulsetestserver.h"
#include "recordingsound.h"

#include <QApplication>
#include <QSignalBlocker>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes the samples by value, so sorting them leaves the caller's copy alone. The list must not be
// empty, which main ensures by asking for at least one call.
void report(const char *scenario, const char *what, std::vector<double> t)
{
    std::sort(t.begin(), t.end());
    // For an even count this is the upper of the two middle values: with 1000 samples, t[500].
    const double median = t[t.size() / 2];
    // With 1000 samples this is t[990]. Up to 100 samples the index lands on the last element, so
    // the 99% figure equals the worst.
    const double p99 = t[std::min(t.size() - 1, t.size() * 99 / 100)];
    std::printf("%-8s %-36s median %9.1f us   99%% %9.1f us   worst %9.1f us\n", scenario, what, median, p99,
                t.back());
}

// Only call() lies between the two clock reads; prepare(i) sets up the slider beforehand, and its
// cost is not counted.
std::vector<double> timeCalls(int calls, const std::function<void(int)> &prepare,
                              const std::function<void()> &call)
{
    std::vector<double> t;
    t.reserve(calls);
    for (int i = 0; i < calls; ++i) {
        prepare(i);
        const auto start = Clock::now();
        call();
        t.push_back(micros(Clock::now() - start));
        // Lets Qt handle pending events after calls 100, 200 and so on, outside the timed span.
        if (i % 100 == 99)
            QCoreApplication::processEvents();
    }
    return t;
}

enum class Server { Healthy, Missing, Frozen };

void run(Server kind, int calls)
{
    const char *name = kind == Server::Healthy ? "healthy" : kind == Server::Missing ? "missing" : "frozen";
    PulseTestServer server;
    if (kind != Server::Missing && !server.start()) {
        std::printf("%-8s server did not start: %s\n", name, qPrintable(server.errorString()));
        return;
    }
    tavrel::PulseConnection connection;
    auto start = Clock::now();
    auto volume = std::make_unique<tavrel::PulseVolume>(connection);
    std::printf("%-8s %-36s %9.1f ms   (value known: %s)\n", name, "PulseVolume construction",
                micros(Clock::now() - start) / 1000, volume->read() ? "yes" : "no");

    RecordingSound sound;
    auto program = std::make_unique<ProgramFixture>(sound, *volume);
    program->writeSettings("A\r\n");
    start = Clock::now();
    program->start();
    std::printf("%-8s %-36s %9.1f ms\n", name, "start-up activation (BeginProgram)",
                micros(Clock::now() - start) / 1000);

    tavrel::TrackBar *bar = Form1->TrackBar1;
    auto place = [bar](int position) {
        // Without the blocker, placing the slider would emit its signals and could run handlers
        // before the timed call.
        const QSignalBlocker quiet(bar);
        bar->setPosition(position);
    };
    // Read before the freeze, so it is the position start-up left on the slider.
    const int known = bar->position();
    if (kind == Server::Frozen)
        server.freeze(); // it hangs while the program runs: the last value it told is known

    report(name, "GetVolume, slider already there",
           timeCalls(
               calls, [&](int) { place(known); }, [] { Form1->GetVolume(Form1); }));
    // Even calls start from 32000 and odd ones from 100, so the slider jumps between two far
    // positions before each call.
    report(name, "GetVolume, slider moves (+ write)",
           timeCalls(
               calls, [&](int i) { place(i % 2 ? 100 : 32000); }, [] { Form1->GetVolume(Form1); }));
    // Steps of 37 give each call a new position within 0 to 32767; call 885 gets 32745 and call
    // 886 wraps to 14.
    report(name, "SetVolume (write)",
           timeCalls(
               calls, [&](int i) { place((i * 37) % 32768); }, [] { Form1->SetVolume(Form1->TrackBar1); }));

    if (kind == Server::Frozen) {
        // A program started while the server hangs: the construction waits for its bound.
        tavrel::PulseConnection second;
        start = Clock::now();
        auto late = std::make_unique<tavrel::PulseVolume>(second);
        std::printf("%-8s %-36s %9.1f ms   (value known: %s)\n", name, "PulseVolume construction, frozen",
                    micros(Clock::now() - start) / 1000, late->read() ? "yes" : "no");
        // Destroyed while the server is still frozen; the resume comes before the first
        // connection's users are torn down below.
        late.reset();
        server.resume();
    }
    // The program was built on *volume, so it has to go first.
    program.reset();
    volume.reset();
}

} // namespace

int main(int argc, char *argv[])
{
    // Must precede QApplication, which picks its platform plugin when constructed. A value set by
    // the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Text that is not a number gives 0 from atoi and is raised to 1.
    const int calls = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    std::printf("%d calls per figure, times on the GUI thread\n", calls);
    run(Server::Healthy, calls);
    run(Server::Missing, calls);
    run(Server::Frozen, calls);
    return 0;
}
