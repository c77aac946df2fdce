// SPDX-License-Identifier: GPL-3.0-or-later
// The time to draw a frame of the Listen window's face at 1920 x 1080 (maximised on a full-HD
// screen): the window is fed readings 30 times a second, as the engine gives them, of a string
// flat and wavering (the needle and the strobe move, the plot scrolls), then of one in tune; each
// frame is timed from the window's update request to the end of its painting (all the widgets
// that changed). Also a whole window painted afresh, as after a resize or a palette change.
// Prints figures only; on the offscreen platform unless QT_QPA_PLATFORM says otherwise
// (QT_SCALE_FACTOR=2 for a high-density screen).
//
//   build-dir/bin/bench_face [seconds-per-phase]     (default 5)

#include "silentcapture.h"

#include "listening/listeningengine.h"
#include "windows/listenwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

namespace {

// Times each update request of the window: the repaint of what changed, there and then.
struct FrameTimer : QObject
{
    std::vector<double> ms;
    bool inside = false;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::UpdateRequest || inside)
            return false;
        inside = true;
        QElapsedTimer t;
        t.start();
        QCoreApplication::sendEvent(watched, event);
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
        inside = false;
        return true;
    }
};

void print(const char *what, std::vector<double> v, double seconds)
{
    if (v.empty()) {
        std::printf("%-34s no frames\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
    std::printf("%-34s %5zu frames (%4.1f/s)  median %.3f ms  95%% %.3f ms  max %.3f ms\n", what, v.size(),
                double(v.size()) / seconds, at(0.5), at(0.95), v.back());
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    SilentCapture capture;
    tavrel::ListeningEngine engine(capture);
    TListenWindow window(engine);
    // 1920 x 1080 device pixels: at a scale factor of 2, half as many logical ones.
    window.show();
    const qreal ratio = window.devicePixelRatioF();
    window.setGeometry(0, 0, int(1920 / ratio), int(1080 / ratio));
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::printf("window %dx%d at device pixel ratio %.1f; gauge %dx%d, strobe %dx%d, plot %dx%d\n", window.width(),
                window.height(), ratio, window.Needle->width(), window.Needle->height(), window.Strobe->width(),
                window.Strobe->height(), window.History->width(), window.History->height());

    FrameTimer frames;
    window.windowHandle()->installEventFilter(&frames);
    window.installEventFilter(&frames);

    double phase = 0;
    const auto play = [&](double centre, double waver) {
        frames.ms.clear();
        QElapsedTimer clock;
        clock.start();
        QTimer readings;
        readings.setTimerType(Qt::PreciseTimer);
        QObject::connect(&readings, &QTimer::timeout, [&] {
            const double t = double(clock.elapsed()) / 1000;
            const double cents = centre + waver * std::sin(t * 2.1);
            tavrel::Reading r;
            r.heard = true;
            r.note = QStringLiteral("E");
            r.octave = 2;
            r.string = 6;
            r.frequency = 82.4069 * std::exp2(cents / 1200);
            r.cents = cents;
            r.levelDb = -18;
            r.confidence = 0.9;
            phase += 2 * std::numbers::pi * (r.frequency - 82.4069) / 30;
            r.phase = std::remainder(phase, 2 * std::numbers::pi);
            emit engine.reading(r);
        });
        readings.start(33);
        QEventLoop loop;
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
    };
    play(-6, 2);
    print("flat, wavering (needle, strobe)", frames.ms, seconds);
    play(0.3, 0.1);
    print("in tune (strobe all but still)", frames.ms, seconds);

    // The whole window drawn into an image: with the gauge's scale and the stripes kept drawn, and
    // with every one of them drawn anew (a palette change).
    const auto wholeWindow = [&](const char *what, bool anew) {
        std::vector<double> whole;
        QImage image(window.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        const QPalette palettes[2] = {window.palette(), QPalette(QColor(0x2a, 0x2e, 0x32))};
        for (int i = 0; i < 30; ++i) {
            if (anew)
                window.setPalette(palettes[i % 2]);
            QElapsedTimer t;
            t.start();
            window.render(&image);
            whole.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        std::sort(whole.begin(), whole.end());
        std::printf("%-34s median %.3f ms  max %.3f ms\n", what, whole[whole.size() / 2], whole.back());
    };
    wholeWindow("whole window, layers kept", false);
    wholeWindow("whole window, all drawn anew", true);
    return 0;
}
