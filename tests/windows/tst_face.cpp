// SPDX-License-Identifier: GPL-3.0-or-later
// The Listen window's face drawn offscreen: the gauge's needle where the deviation puts it, in
// tune told by colour and by shape, the strobe running with the string's phase, the pitch plot
// broken where nothing was heard, every text readable and whole in light, dark and high-contrast
// palettes, and the whole window filling a large screen. With TAVREL_SCREENSHOT_DIR set,
// `screenshots` writes the README's pictures there.

#include "silentcapture.h"

#include "listening/listeningengine.h"
#include "windows/centsgauge.h"
#include "windows/listenwindow.h"
#include "windows/look.h"
#include "windows/pitchhistory.h"
#include "windows/strobeband.h"
#include "windows/tuningdisplay.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTest>

#include <cmath>
#include <numbers>

using tavrel::CentsGauge;
using tavrel::FaceColours;
using tavrel::PitchHistory;
using tavrel::StrobeBand;

namespace {

QPalette paletteNamed(const QString &name)
{
    QPalette p = QApplication::style()->standardPalette();
    const auto set = [&p](QColor window, QColor text, QColor base) {
        for (auto group : {QPalette::Active, QPalette::Inactive}) {
            p.setColor(group, QPalette::Window, window);
            p.setColor(group, QPalette::WindowText, text);
            p.setColor(group, QPalette::Button, window);
            p.setColor(group, QPalette::ButtonText, text);
            p.setColor(group, QPalette::Base, base);
            p.setColor(group, QPalette::Text, text);
        }
    };
    if (name == "dark") // Breeze Dark's colours
        set(QColor(0x2a, 0x2e, 0x32), QColor(0xfc, 0xfc, 0xfc), QColor(0x1b, 0x1e, 0x20));
    else if (name == "high contrast dark")
        set(Qt::black, Qt::white, Qt::black);
    else if (name == "high contrast light")
        set(Qt::white, Qt::black, Qt::white);
    else if (name == "grey")
        set(QColor(0x75, 0x75, 0x75), Qt::white, QColor(0x40, 0x40, 0x40));
    return p;
}

bool near(const QColor &a, const QColor &b, int tolerance = 40)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue())
           <= tolerance;
}

// A text's contrast as drawn: its most contrasting pixel against the background colour.
double drawnContrast(const QImage &image, const QRectF &box, const QColor &background, qreal ratio)
{
    double most = 1;
    const QRect r = QRectF(box.topLeft() * ratio, box.size() * ratio).toAlignedRect() & image.rect();
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            most = std::max(most, tavrel::contrastRatio(image.pixelColor(x, y), background));
    return most;
}

QColor pixelAt(const QImage &image, QPointF at, qreal ratio)
{
    const QPointF p = at * ratio;
    return image.pixelColor(int(std::floor(p.x())), int(std::floor(p.y())));
}

// A string heard against a note of `noteHz`, `cents` off, read 30 times a second while the
// screen refreshes 60 times: where the band's stripes went, in periods (positive: right).
double strobeTravel(StrobeBand &band, double noteHz, double cents, double seconds,
                    const std::function<double(double)> &wobble = {})
{
    const double hz = noteHz * std::exp2(cents / 1200.0);
    double travelled = 0;
    const int frames = int(std::lround(seconds * 60));
    for (int i = 0; i <= frames; ++i) {
        const double t = i / 60.0;
        if (i % 2 == 0) {
            const double phase = 2 * std::numbers::pi * (hz - noteHz) * t + (wobble ? wobble(t) : 0.0);
            band.setReading(std::remainder(phase, 2 * std::numbers::pi), hz, noteHz, tavrel::isInTune(cents));
        }
        const double before = band.offset();
        band.advance(1 / 60.0);
        double step = band.offset() - before;
        travelled += step - std::round(step);
    }
    return travelled;
}

// An input that listens to a guitar interface and never brings a sample: the readings come from
// the test.
class GuitarInput : public SilentCapture
{
public:
    tavrel::CaptureStatus status() const override
    {
        tavrel::CaptureStatus s;
        s.state = tavrel::CaptureStatus::State::Listening;
        s.source = QStringLiteral("alsa_input.usb-guitar");
        s.rate = 48000;
        return s;
    }
    QList<tavrel::InputSource> sources() const override
    {
        return {{QStringLiteral("alsa_input.usb-guitar"), QStringLiteral("USB Guitar Interface"), true}};
    }
};

} // namespace

class TestFace : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { tavrel::installLook(); }
    void cleanup() { QApplication::setPalette(QApplication::style()->standardPalette()); }

    // The needle, as drawn, at the angle its deviation gives; pinned at the ends beyond +-50.
    void needlePosition_data()
    {
        QTest::addColumn<double>("cents");
        QTest::addColumn<double>("degrees");
        const double a = CentsGauge::kHalfSweepDegrees;
        QTest::newRow("in tune") << 0.0 << 0.0;
        QTest::newRow("0.8 sharp, in the zone") << 0.8 << 0.8 / 50 * a;
        QTest::newRow("3.5 flat") << -3.5 << -3.5 / 50 * a;
        QTest::newRow("12 sharp") << 12.0 << 12.0 / 50 * a;
        QTest::newRow("25 flat") << -25.0 << -a / 2;
        QTest::newRow("50 sharp: the end") << 50.0 << a;
        QTest::newRow("80 sharp: pinned") << 80.0 << a;
        QTest::newRow("120 flat: pinned") << -120.0 << -a;
    }
    void needlePosition()
    {
        QFETCH(double, cents);
        QFETCH(double, degrees);
        CentsGauge gauge;
        gauge.resize(480, 260);
        gauge.setCents(cents);
        const QImage image = gauge.grab().toImage();
        const qreal ratio = image.devicePixelRatio();
        const FaceColours colours = FaceColours::of(gauge.palette());
        const QColor needle = tavrel::isInTune(cents) ? colours.inTune : colours.offTune;
        // Along a circle inside the scale, where only the needle is drawn.
        double sum = 0;
        int count = 0;
        for (double d = -70; d <= 70; d += 0.05) {
            const double r = gauge.radius() * 0.6, rad = d * std::numbers::pi / 180;
            const QPointF at = gauge.pivot() + QPointF(r * std::sin(rad), -r * std::cos(rad));
            if (near(pixelAt(image, at, ratio), needle))
                sum += d, ++count;
        }
        QVERIFY2(count > 0, "no needle drawn");
        QVERIFY2(std::abs(sum / count - degrees) < 0.5,
                 qPrintable(QStringLiteral("needle at %1 degrees, not %2").arg(sum / count).arg(degrees)));
    }

    // In tune is told by colour and by shape: the hub a filled disc with a check mark, no arrow
    // lit; out of tune a ring, and the arrow towards the note lit. Nothing heard: no needle.
    void inTuneColourAndShape_data()
    {
        QTest::addColumn<QString>("palette");
        QTest::addColumn<double>("cents");
        QTest::addColumn<int>("state");
        for (const char *palette : {"light", "dark"}) {
            const auto row = [&](const char *what, double cents, CentsGauge::State state) {
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(palette, what)))
                    << QString::fromLatin1(palette) << cents << int(state);
            };
            row("in tune", 0.0, CentsGauge::State::InTune);
            row("0.96 flat, shown -1.0: in tune", -0.96, CentsGauge::State::InTune);
            row("1.06 sharp, shown +1.1: sharp", 1.06, CentsGauge::State::Sharp);
            row("7 flat", -7.0, CentsGauge::State::Flat);
            row("30 sharp", 30.0, CentsGauge::State::Sharp);
            row("nothing heard", NAN, CentsGauge::State::Silent);
        }
    }
    void inTuneColourAndShape()
    {
        QFETCH(QString, palette);
        QFETCH(double, cents);
        QFETCH(int, state);
        CentsGauge gauge;
        gauge.setPalette(paletteNamed(palette));
        gauge.resize(400, 220);
        gauge.setCents(std::isnan(cents) ? std::nullopt : std::optional<double>(cents));
        QCOMPARE(int(gauge.state()), state);
        const QImage image = gauge.grab().toImage();
        const qreal ratio = image.devicePixelRatio();
        const FaceColours c = FaceColours::of(gauge.palette());
        const QRectF hub = gauge.hubRect();
        const double u = hub.width() / 2;
        const QColor centre = pixelAt(image, hub.center() + QPointF(-0.45 * u, -0.45 * u), ratio);
        const QColor onCheck = pixelAt(image, hub.center() + QPointF(-0.12 * u, 0.38 * u), ratio);
        const QColor ring = pixelAt(image, hub.center() + QPointF(0, -u + gauge.radius() * 0.011), ratio);
        const auto lit = [&](CentsGauge::State side) {
            const QRectF box = gauge.arrowRect(side);
            const QPointF inside(box.center().x() + (side == CentsGauge::State::Flat ? -1 : 1) * box.width() * 0.2,
                                 box.center().y());
            return near(pixelAt(image, inside, ratio), c.offTune);
        };
        switch (CentsGauge::State(state)) {
        case CentsGauge::State::InTune:
            QVERIFY2(near(centre, c.inTune), qPrintable(centre.name()));
            QVERIFY2(near(onCheck, c.background), qPrintable("no check mark: " + onCheck.name()));
            QVERIFY(!lit(CentsGauge::State::Flat) && !lit(CentsGauge::State::Sharp));
            QVERIFY(tavrel::contrastRatio(c.inTune, c.background) >= 3);
            break;
        case CentsGauge::State::Flat:
        case CentsGauge::State::Sharp: {
            QVERIFY2(near(centre, c.background), qPrintable("hub filled: " + centre.name()));
            QVERIFY2(near(ring, c.offTune), qPrintable("ring: " + ring.name()));
            const bool flat = CentsGauge::State(state) == CentsGauge::State::Flat;
            QCOMPARE(lit(CentsGauge::State::Flat), flat);
            QCOMPARE(lit(CentsGauge::State::Sharp), !flat);
            QVERIFY(tavrel::contrastRatio(c.offTune, c.background) >= 3);
            break;
        }
        case CentsGauge::State::Silent:
            QVERIFY(!near(centre, c.inTune) && !near(ring, c.offTune) && !near(ring, c.inTune));
            QVERIFY(!lit(CentsGauge::State::Flat) && !lit(CentsGauge::State::Sharp));
            break;
        }
    }

    // The stripes go where the string's phase takes them: still in tune, left when flat, right
    // when sharp, a sixth of a period a second at 0.1 cent, and at the speed limit beyond it.
    void strobeDirection_data()
    {
        QTest::addColumn<double>("noteHz");
        QTest::addColumn<double>("cents");
        QTest::addColumn<double>("periodsPerSecond"); // expected, about
        const double perCent = StrobeBand::kPeriodsPerSecondPerCent;
        QTest::newRow("A2 in tune: still") << 110.0 << 0.0 << 0.0;
        QTest::newRow("A2 0.1 flat: left") << 110.0 << -0.1 << -0.1 * perCent;
        QTest::newRow("A2 0.1 sharp: right") << 110.0 << 0.1 << 0.1 * perCent;
        QTest::newRow("E4 0.1 sharp: right") << 329.63 << 0.1 << 0.1 * perCent;
        QTest::newRow("E2 3 flat: left") << 82.41 << -3.0 << -3 * perCent;
        QTest::newRow("G3 40 sharp: the limit") << 196.0 << 40.0 << StrobeBand::kMaxPeriodsPerSecond;
        QTest::newRow("D3 40 flat: the limit") << 146.83 << -40.0 << -StrobeBand::kMaxPeriodsPerSecond;
    }
    void strobeDirection()
    {
        QFETCH(double, noteHz);
        QFETCH(double, cents);
        QFETCH(double, periodsPerSecond);
        StrobeBand band;
        band.resize(400, 40);
        const double seconds = 3;
        const double travelled = strobeTravel(band, noteHz, cents, seconds) / seconds;
        // The harmonic shown is a whole number: the pace per cent is near, not exactly, the nominal.
        const double tolerance = std::max(0.002, std::abs(periodsPerSecond) * 0.12);
        QVERIFY2(std::abs(travelled - periodsPerSecond) <= tolerance,
                 qPrintable(QStringLiteral("%1 periods a second, not %2").arg(travelled).arg(periodsPerSecond)));
        // Drawn where the offset says: a stripe begins there.
        band.advance(1 / 60.0);
        const QImage image = band.grab().toImage();
        const qreal ratio = image.devicePixelRatio();
        const int period = band.period();
        const FaceColours c = FaceColours::of(band.palette());
        const QColor stripe = tavrel::isInTune(cents) ? c.inTune : c.text;
        const double start = band.offset() * period;
        for (double x = start + period / 4.0; x < band.width() - 2; x += period) {
            QVERIFY2(near(pixelAt(image, {x, 20}, ratio), stripe), qPrintable(QString::number(x)));
            if (x + period / 2.0 < band.width() - 2)
                QVERIFY2(near(pixelAt(image, {x + period / 2.0, 20}, ratio), c.panel),
                         qPrintable(QString::number(x)));
        }
    }

    // As a real strobe, the band shows the string's own wobble: a string in tune whose phase
    // swings by a quarter of the shown harmonic's period moves the stripes by a quarter period
    // and back.
    void strobeShowsTheWobble()
    {
        StrobeBand band;
        band.resize(400, 40);
        const double noteHz = 110;
        const int k = StrobeBand::harmonicFor(noteHz);
        const double swing = 0.25 * 2 * std::numbers::pi / k; // a quarter period of the stripes
        strobeTravel(band, noteHz, 0, 0.5);
        const double before = band.offset();
        const double out = strobeTravel(band, noteHz, 0, 0.5, [&](double) { return swing; });
        QVERIFY2(std::abs(out - 0.25) < 0.02, qPrintable(QString::number(out)));
        const double back = strobeTravel(band, noteHz, 0, 0.5);
        QVERIFY2(std::abs(back + 0.25) < 0.02, qPrintable(QString::number(back)));
        QVERIFY(std::abs(band.offset() - before) < 0.02);
        band.clearReading(); // nothing heard: it stands
        const double stood = band.offset();
        band.advance(1);
        QCOMPARE(band.offset(), stood);
    }

    // Past about 2 cents the stripes are painted at the slower pace; a reading that wavers about
    // that edge does not switch the pace back and forth, and nothing heard is never fast.
    void strobePaceHoldsAtTheEdge()
    {
        StrobeBand band;
        band.resize(400, 40);
        const double noteHz = 82.41;
        const auto reading = [&](double cents) {
            band.setReading(0, noteHz * std::exp2(cents / 1200), noteHz, tavrel::isInTune(cents));
            return band.runsFast();
        };
        const double perCent = StrobeBand::harmonicFor(noteHz) * noteHz * std::numbers::ln2 / 1200;
        const double edge = StrobeBand::kSmoothPeriodsPerSecond / perCent; // cents
        const double back = edge * StrobeBand::kSlowerAgain;
        QVERIFY(!reading(0.5));
        QVERIFY(!reading(-(back + edge) / 2)); // between the two edges, coming from slow
        QVERIFY(reading(-3.0));
        QVERIFY(reading(-(back + edge) / 2)); // between them, coming from fast
        QVERIFY(!reading(-back + 0.1));
        QVERIFY(reading(edge + 0.1));
        band.clearReading();
        QVERIFY(!band.runsFast());
    }

    // The last ten seconds, broken where nothing was heard, the newest at the right.
    void historyBreaksWhereNothingIsHeard()
    {
        PitchHistory history;
        history.resize(500, 120);
        for (double t = 0; t < 3; t += 1 / 30.0)
            history.add(t, 0.0);
        for (double t = 3; t < 5; t += 1 / 30.0)
            history.add(t, std::nullopt);
        for (double t = 5; t <= 8; t += 1 / 30.0)
            history.add(t, 5.0);
        history.setNow(8);
        const QImage image = history.grab().toImage();
        const qreal ratio = image.devicePixelRatio();
        const QColor line = FaceColours::of(history.palette()).text;
        // Any of the line's pixels in the column of a reading of this age?
        const auto drawnAt = [&](double age) -> std::optional<double> {
            const QRectF plot = history.plotRect();
            const double x = history.pointFor(age, 0).x();
            for (double y = plot.top() + 2; y < plot.bottom() - 2; y += 0.5)
                if (near(pixelAt(image, {x, y}, ratio), line, 60))
                    return y;
            return std::nullopt;
        };
        const auto at6 = drawnAt(6), at4 = drawnAt(4), at1 = drawnAt(1);
        QVERIFY(at6 && std::abs(*at6 - history.pointFor(6, 0).y()) < 4);
        QVERIFY2(!at4, "a line where nothing was heard");
        QVERIFY(at1 && std::abs(*at1 - history.pointFor(1, 5).y()) < 4);
        QVERIFY(!drawnAt(9.5)); // before the first reading
        QVERIFY(history.showsAnything());
        history.setNow(8 + PitchHistory::kSpanSeconds + 1);
        QVERIFY(!history.showsAnything()); // all of it out of sight: no more frames needed
    }

    // Every text of the face reads on its background, whole (no label cut at the edge), at a
    // small, the usual and a full-screen size.
    void textsReadableAndWhole_data()
    {
        QTest::addColumn<QString>("palette");
        QTest::addColumn<QSize>("size");
        for (const char *palette : {"light", "dark", "high contrast dark", "high contrast light", "grey"})
            for (const QSize size : {QSize(220, 110), QSize(440, 240), QSize(1900, 640)})
                QTest::newRow(
                    qPrintable(QStringLiteral("%1, %2x%3").arg(palette).arg(size.width()).arg(size.height())))
                    << QString::fromLatin1(palette) << size;
    }
    void textsReadableAndWhole()
    {
        QFETCH(QString, palette);
        QFETCH(QSize, size);
        CentsGauge gauge;
        gauge.setPalette(paletteNamed(palette));
        gauge.resize(size);
        gauge.setCents(-12.0);
        PitchHistory history;
        history.setPalette(paletteNamed(palette));
        history.resize(size.width(), std::max(60, size.height() / 3));
        const FaceColours c = FaceColours::of(gauge.palette());
        QVERIFY(tavrel::contrastRatio(c.text, c.background) >= tavrel::ReadableContrast);
        const QImage g = gauge.grab().toImage(), h = history.grab().toImage();
        for (int cents : CentsGauge::kLabelledCents) {
            const QRectF box = gauge.labelRect(cents);
            QVERIFY2(QRectF(gauge.rect()).contains(box), qPrintable(QStringLiteral("label %1 cut").arg(cents)));
            const double contrast = drawnContrast(g, box, c.background, g.devicePixelRatio());
            QVERIFY2(contrast >= tavrel::ReadableContrast,
                     qPrintable(QStringLiteral("label %1: %2:1").arg(cents).arg(contrast, 0, 'f', 2)));
        }
        for (int cents : {10, 0, -10}) {
            const QRectF box = history.labelRect(cents);
            QVERIFY2(QRectF(history.rect()).contains(box),
                     qPrintable(QStringLiteral("plot label %1 cut").arg(cents)));
            const double contrast = drawnContrast(h, box, c.background, h.devicePixelRatio());
            QVERIFY2(contrast >= tavrel::ReadableContrast,
                     qPrintable(QStringLiteral("plot label %1: %2:1").arg(cents).arg(contrast, 0, 'f', 2)));
        }
    }

    // Maximised or full screen, the note and the gauge fill the room; the fine print stays small.
    void faceScalesWithTheWindow()
    {
        SilentCapture capture;
        tavrel::ListeningEngine engine(capture);
        TListenWindow window(engine);
        window.resize(460, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const int smallNote = window.NoteField->font().pixelSize();
        const int smallGauge = window.Needle->height();
        window.resize(1920, 1080);
        QCoreApplication::processEvents();
        QVERIFY2(window.NoteField->font().pixelSize() >= 3 * smallNote / 2
                     && window.NoteField->font().pixelSize() >= 100,
                 qPrintable(QString::number(window.NoteField->font().pixelSize())));
        QVERIFY2(window.Needle->height() >= 1080 / 3 && window.Needle->height() > smallGauge,
                 qPrintable(QString::number(window.Needle->height())));
        QVERIFY(window.Needle->radius() > 300);
        QCOMPARE(window.CentsField->font().pixelSize(), window.font().pixelSize());
        // The note's field is wide enough for any note at its size.
        QVERIFY(window.NoteField->width() >= QFontMetrics(window.NoteField->font()).horizontalAdvance("C#4"));
        // F11: full screen and back.
        QTest::keyClick(&window, Qt::Key_F11);
        QVERIFY(window.isFullScreen());
        QTest::keyClick(&window, Qt::Key_F11);
        QVERIFY(!window.isFullScreen());
        QVERIFY(window.windowFlags() & Qt::WindowMaximizeButtonHint);
    }

    // The README's pictures: light and dark, in tune and out of tune (written only with
    // TAVREL_SCREENSHOT_DIR set); each shows what it says.
    void screenshots()
    {
        GuitarInput capture;
        tavrel::ListeningEngine engine(capture);
        TListenWindow window(engine);
        window.resize(460, 640);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(QTest::qWaitFor([&] { return window.isFrameClockRunning(); }, 2000));
        const QString dir = qEnvironmentVariable("TAVREL_SCREENSHOT_DIR");
        for (const auto &[state, cents] : {std::pair{"out-of-tune", -7.4}, std::pair{"in-tune", 0.3}}) {
            // A 5th string, tuned up from 12 cents below over a second, then held.
            QElapsedTimer clock;
            clock.start();
            double phase = 0;
            while (clock.elapsed() < 2500) {
                const double t = clock.elapsed() / 1000.0;
                const double c = t < 1.0 ? cents - 8 * (1 - t) : cents + 0.2 * std::sin(t * 3);
                tavrel::Reading r;
                r.heard = true;
                r.note = QStringLiteral("A");
                r.octave = 2;
                r.frequency = 110.0 * std::exp2(c / 1200);
                r.cents = c;
                r.string = 5;
                r.levelDb = -16;
                r.confidence = 0.95;
                phase += 2 * std::numbers::pi * (r.frequency - 110.0) / 30;
                r.phase = std::remainder(phase, 2 * std::numbers::pi);
                emit engine.reading(r);
                QTest::qWait(33);
            }
            for (const char *name : {"light", "dark"}) {
                QApplication::setPalette(paletteNamed(name));
                QTest::qWait(150);
                const QImage picture = window.grab().toImage();
                QCOMPARE(window.NoteField->text(), QStringLiteral("A2"));
                QCOMPARE(window.Needle->state(), cents < 0 ? CentsGauge::State::Flat : CentsGauge::State::InTune);
                if (!dir.isEmpty())
                    QVERIFY(picture.save(
                        QDir(dir).filePath(QStringLiteral("listen-window-%1-%2.png").arg(name, state))));
            }
            QApplication::setPalette(paletteNamed("light"));
        }
    }
};

QTEST_MAIN(TestFace)
#include "tst_face.moc"
