// SPDX-License-Identifier: GPL-3.0-or-later
// The Listen window over the real listening engine, on a private PulseAudio server: a "guitar"
// null sink whose monitor is the default input, played into in real time with detuned strings
// from the synthesiser. The main window runs over the real sound service, so a reference it
// plays reaches the input through a loopback, as from speakers.

#include "listensignals.h"
#include "novolume.h"
#include "programfixture.h"
#include "pulsetestserver.h"

#include "framework/activation.h"
#include "listening/listeningengine.h"
#include "platform/inputchoicestore.h"
#include "platform/pulsecapture.h"
#include "platform/pulseconnection.h"
#include "platform/pulsesound.h"
#include "platform/tonefile.h"
#include "windows/listenwindow.h"
#include "windows/strobeband.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using tavrel::tuning::Family;
using tavrel::tuning::ToneId;

namespace {

// What the window shows, sampled every 100 ms over a stretch of time.
struct Shown
{
    QStringList notes, strings, cents, frequencies, beats, tuning;
    std::vector<double> centsValues, beatValues;
    double strobePeriods = 0, strobeSeconds = 0; // how far the strobe's stripes went while heard
};

double medianOf(std::vector<double> v) { return v.empty() ? NAN : listen::median(std::move(v)); }

// What the announcer said, with the times its accessible name (what AT-SPI reports as a name
// change; the end-to-end test listens to those) changed, polled every 10 ms.
struct AnnouncementLog : QObject
{
    QElapsedTimer clock;
    QTimer poll;
    QString last;
    QList<QPair<qint64, QString>> heard;
    AnnouncementLog()
    {
        clock.start();
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, this, [this] {
            if (!FormListen)
                return;
            const QString name = FormListen->Announcer->accessibleName();
            if (name != last && !name.isEmpty())
                heard.append({clock.elapsed(), name});
            last = name;
        });
        poll.start();
    }
};

QString announcementFor(const QString &note, const QString &ordinal)
{
    return ordinal.isEmpty() ? note : QStringLiteral("%1, %2 string").arg(note, ordinal);
}

} // namespace

class TestListenWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void detunedString_data();
    void detunedString();
    void beatsWithTheSoundingReference_data();
    void beatsWithTheSoundingReference();
    void otherNoteThanTheReference_data();
    void otherNoteThanTheReference();
    void announcementsAtAReadablePace();
    void noInputShowsTheReason();
    void noAnalysisShowsWhy();
    void oddChoiceFileListensToDefault_data();
    void oddChoiceFileListensToDefault();
    void choiceNotKeptIsSaidOnce();
    void engineMadeOnFirstOpen();
    void closingClosesTheInput_data();
    void closingClosesTheInput();
    void minimisedClosesTheInput();
    void frameClockFollowsTheReading_data();
    void frameClockFollowsTheReading();
    void lightAndDarkPalette();

private:
    QString writePluck(const QString &name, ToneId id, double cents, double seconds, double peak = 0.5);
    void playInto(const QString &path);
    bool waitPlayed(int ms);
    Shown sample(int fromMs, int toMs);
    int sourceOutputs() const;
    void openListenWindow();

    std::unique_ptr<PulseTestServer> m_server;
    std::unique_ptr<tavrel::PulseConnection> m_connection;
    std::unique_ptr<tavrel::PulseSound> m_sound;
    std::unique_ptr<tavrel::PulseCapture> m_capture;
    std::unique_ptr<tavrel::ListeningEngine> m_engine;
    NoVolume m_volume;
    std::unique_ptr<ProgramFixture> m_program;
    std::unique_ptr<QProcess> m_player;
    QTemporaryDir m_files;
    QElapsedTimer m_clock;
};

void TestListenWindow::initTestCase()
{
    m_server = std::make_unique<PulseTestServer>();
    QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    QVERIFY(m_server->loadNullSink(QStringLiteral("guitar")) >= 0);
    QVERIFY(!m_server->pactl({QStringLiteral("set-default-source"), QStringLiteral("guitar.monitor")}).isNull());
    m_connection = std::make_unique<tavrel::PulseConnection>();
    QVERIFY(QTest::qWaitFor([&] { return m_connection->isReady(); }, 5000));
    m_sound = std::make_unique<tavrel::PulseSound>(*m_connection);
    m_capture = std::make_unique<tavrel::PulseCapture>(*m_connection);
    m_engine = std::make_unique<tavrel::ListeningEngine>(*m_capture, tavrel::PulseSound::defaultToneDirs());
    m_engine->follow(*m_sound);
    setListeningEngine(m_engine.get());
    m_clock.start();
}

void TestListenWindow::init()
{
    // The input choice is kept under XDG_CONFIG_HOME, which the test server points at its own
    // directory: start each case from no choice.
    QSettings(QString::fromLatin1(TListenWindow::SettingsOrganisation),
              QString::fromLatin1(TListenWindow::SettingsApplication))
        .clear();
    m_program = std::make_unique<ProgramFixture>(*m_sound, m_volume);
    m_program->writeSettings("A\r\n");
    m_program->start();
}

void TestListenWindow::cleanup()
{
    if (m_player) {
        m_player->kill();
        m_player->waitForFinished(2000);
        m_player.reset();
    }
    m_sound->stop();
    m_program.reset();
    QVERIFY(!m_engine->isListening());
}

void TestListenWindow::cleanupTestCase()
{
    setListeningEngine(nullptr);
    m_engine.reset();
    m_capture.reset();
    m_sound.reset();
    m_connection.reset();
    m_server.reset();
}

QString TestListenWindow::writePluck(const QString &name, ToneId id, double cents, double seconds, double peak)
{
    listen::Sequence s;
    s.append(listen::pluck(id, listen::detuned(id.string, cents), seconds, peak));
    const QString path = m_files.filePath(name + QStringLiteral(".wav"));
    if (!QFile::exists(path))
        s.write(path);
    return path;
}

void TestListenWindow::playInto(const QString &path)
{
    m_player = std::make_unique<QProcess>();
    m_player->setStandardInputFile(QProcess::nullDevice());
    m_player->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_player->start(QStringLiteral("paplay"), {QStringLiteral("--device=guitar"), path});
    QVERIFY(m_player->waitForStarted(5000));
}

bool TestListenWindow::waitPlayed(int ms)
{
    return QTest::qWaitFor([&] { return m_player->state() == QProcess::NotRunning; }, ms);
}

// Samples the fields every 100 ms from fromMs to toMs after now.
Shown TestListenWindow::sample(int fromMs, int toMs)
{
    Shown s;
    const qint64 start = m_clock.elapsed();
    QTest::qWait(fromMs);
    std::optional<double> stripes;
    while (m_clock.elapsed() - start < toMs) {
        if (FormListen->Strobe->hasReading()) {
            const double now = FormListen->Strobe->offset();
            if (stripes) {
                s.strobePeriods += std::remainder(now - *stripes, 1.0);
                s.strobeSeconds += 0.1;
            }
            stripes = now;
        } else {
            stripes.reset();
        }
        s.notes << FormListen->NoteField->text();
        s.strings << FormListen->StringField->text();
        s.cents << FormListen->CentsField->text();
        s.frequencies << FormListen->FrequencyField->text();
        s.beats << FormListen->BeatsField->text();
        s.tuning << FormListen->TuningField->text();
        bool ok = false;
        const double c = FormListen->CentsField->text().toDouble(&ok);
        if (ok)
            s.centsValues.push_back(c);
        const QString beat = FormListen->BeatsField->text();
        const double b = beat.section(QLatin1Char(' '), 0, 0).toDouble(&ok);
        if (ok)
            s.beatValues.push_back(beat.endsWith(QLatin1String("flat")) ? -b : b);
        QTest::qWait(100);
    }
    return s;
}

int TestListenWindow::sourceOutputs() const
{
    const QString list = m_server->pactl(
        {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")});
    return int(list.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size());
}

void TestListenWindow::openListenWindow()
{
    Form1->Listen1->trigger();
    QVERIFY(FormListen);
    QVERIFY(FormListen->isVisible());
    QCOMPARE(FormListen->windowTitle(), QStringLiteral("Listen - Tavrel Guitar Tuner"));
    QVERIFY(QTest::qWaitFor([&] { return m_engine->status().state == tavrel::CaptureStatus::State::Listening; },
                            5000));
}

// --- Readings ------------------------------------------------------------------------------

void TestListenWindow::detunedString_data()
{
    QTest::addColumn<int>("string");
    QTest::addColumn<int>("family");
    QTest::addColumn<double>("cents");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QString>("ordinal");
    QTest::addColumn<QString>("tuning");
    QTest::newRow("6thA 2 cents flat") << 6 << int(Family::Acoustic) << -2.0 << "E2"
                                       << "6th"
                                       << "Flat";
    QTest::newRow("2ndE 0.5 cent sharp") << 2 << int(Family::Electric) << 0.5 << "B3"
                                         << "2nd"
                                         << "In tune (within 1 cent)";
}

void TestListenWindow::detunedString()
{
    QFETCH(int, string);
    QFETCH(int, family);
    QFETCH(double, cents);
    QFETCH(QString, note);
    QFETCH(QString, ordinal);
    QFETCH(QString, tuning);
    const QString path = writePluck(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'),
                                    {string, Family(family)}, cents, 3.0);
    AnnouncementLog log;
    openListenWindow();
    QCOMPARE(FormListen->NoteField->text(), QStringLiteral("-"));
    playInto(path);
    const Shown s = sample(1200, 2700);
    QVERIFY(waitPlayed(10000));

    QVERIFY(s.notes.size() >= 10);
    QCOMPARE(s.notes.count(note), s.notes.size());
    QCOMPARE(s.strings.count(ordinal), s.strings.size());
    QCOMPARE(s.tuning.count(tuning), s.tuning.size());
    const double read = medianOf(s.centsValues);
    // The engine reads a clean string within 0.1 cent; the field rounds to a tenth.
    QVERIFY2(std::abs(read - cents) <= 0.15, qPrintable(s.cents.join(' ')));
    QVERIFY(s.cents.contains(QString::asprintf("%+.1f", cents)));
    const QRegularExpression hz(QStringLiteral("^\\d+\\.\\d{3} Hz$"));
    for (const QString &f : s.frequencies)
        QVERIFY2(hz.match(f).hasMatch(), qPrintable(f));
    const double hzRead = s.frequencies.first().section(' ', 0, 0).toDouble();
    QVERIFY(std::abs(1200 * std::log2(hzRead / listen::detuned(string, cents))) < 0.3);
    QVERIFY(s.beats.join(QString()).isEmpty()); // no reference sounds
    // The strobe runs with the string's measured phase: left when flat, right when sharp, at the
    // pace its deviation gives.
    QVERIFY(s.strobeSeconds >= 1);
    const double pace = s.strobePeriods / s.strobeSeconds;
    const double expected = tavrel::StrobeBand::harmonicFor(listen::detuned(string, 0))
                            * (listen::detuned(string, cents) - listen::detuned(string, 0));
    QVERIFY2(std::abs(pace - expected) <= 0.25 * std::abs(expected),
             qPrintable(QStringLiteral("%1 periods a second, not %2").arg(pace).arg(expected)));
    // The screen reader heard the note and string (and, in tune, that too).
    QVERIFY(!log.heard.isEmpty());
    const QString first = log.heard.first().second;
    QVERIFY2(first.startsWith(QStringLiteral("%1, %2 string").arg(note, ordinal)), qPrintable(first));
    // The string fades out: the fields go back to "-".
    QVERIFY(QTest::qWaitFor([&] { return FormListen->NoteField->text() == QLatin1String("-"); }, 5000));
    QCOMPARE(FormListen->CentsField->text(), QStringLiteral("-"));
}

void TestListenWindow::beatsWithTheSoundingReference_data()
{
    // The reference loops every 3.7 s; the string is read while it sounds for the first time,
    // and across its return to the start.
    QTest::addColumn<int>("toneAheadMs");
    QTest::newRow("first pass of the reference") << 600;
    QTest::newRow("across the reference's loop") << 1800; // read from 3.0 to 4.5 s into it
}

void TestListenWindow::beatsWithTheSoundingReference()
{
    // The speakers: what the program plays reaches the input.
    const int loopback = m_server->loadModule(QStringLiteral("module-loopback"),
                                              {QStringLiteral("source=nullsink.monitor"),
                                               QStringLiteral("sink=guitar"), QStringLiteral("adjust_time=0"),
                                               QStringLiteral("latency_msec=40")});
    QVERIFY(loopback >= 0);
    // The string at about the reference's level where both meet.
    const tavrel::TonePtr tone = tavrel::loadTone(tavrel::PulseSound::defaultToneDirs(), "5thA");
    QVERIFY(tone);
    std::vector<float> x = listen::pluck({5, Family::Acoustic}, listen::detuned(5, -2.0), 3.0, 0.3);
    QVERIFY(listen::rms(*tone) > 0);
    const double gain = listen::rms(*tone)
                        / listen::rms(x, size_t(1.2 * listen::kRate), size_t(2.8 * listen::kRate));
    for (float &v : x)
        v *= float(gain);
    listen::Sequence seq;
    seq.append(x);
    const QString path = m_files.filePath(QStringLiteral("5thA_flat.wav"));
    QVERIFY(seq.write(path));

    openListenWindow();
    QFETCH(int, toneAheadMs);
    Form1->RadioButton5->setChecked(true); // plays 5thA
    QCOMPARE(PlayFlag, 1);
    QVERIFY(QTest::qWaitFor([&] { return FormListen->target() == "5thA"; }, 1000));
    QTest::qWait(toneAheadMs);
    playInto(path);
    const Shown s = sample(1200, 2700);
    QVERIFY(waitPlayed(10000));
    m_server->unloadModule(loopback);

    QVERIFY(s.notes.size() >= 10);
    QCOMPARE(s.notes.count(QStringLiteral("A2")), s.notes.size());
    QCOMPARE(s.strings.count(QStringLiteral("5th")), s.strings.size());
    const double truthBeat = listen::detuned(5, -2.0) - 110.0; // about -0.127 Hz
    const double beat = medianOf(s.beatValues);
    QVERIFY2(int(s.beatValues.size()) >= int(s.beats.size()) * 8 / 10, qPrintable(s.beats.join('|')));
    QVERIFY2(std::abs(beat - truthBeat) <= 0.015, qPrintable(s.beats.join('|')));
    QVERIFY2(s.beats.contains(QStringLiteral("0.13 per second, flat"))
                 || s.beats.contains(QStringLiteral("0.12 per second, flat")),
             qPrintable(s.beats.join('|')));
    QVERIFY2(std::abs(medianOf(s.centsValues) + 2.0) <= 0.25, qPrintable(s.cents.join(' ')));

    // Stop in the main window: no target any more, and no beats.
    Form1->Button2->click();
    QCOMPARE(PlayFlag, -1);
    QVERIFY(QTest::qWaitFor([&] { return FormListen->target().isEmpty(); }, 1000));
}

void TestListenWindow::otherNoteThanTheReference_data()
{
    QTest::addColumn<int>("reference"); // the string whose reference tone sounds (Acoustic)
    QTest::addColumn<int>("string");    // the string that plays, at `cents` from its open note
    QTest::addColumn<double>("cents");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QString>("ordinal");
    QTest::addColumn<double>("ownCents"); // from the note heard
    QTest::addColumn<QString>("said");
    QTest::addColumn<bool>("readable"); // false: nothing is to be shown
    QTest::newRow("A2 against the 4th string's D3")
        << 4 << 5 << -2.0 << "A2"
        << "5th" << -2.0 << "Not the reference: 4th string, D3" << true;
    // The string's fundamental lies on the reference's second partial, 3 cents away: what is left
    // of that partial after cancelling would pull the reading, so the string is not read at all.
    QTest::newRow("E3 against the 6th string's E2") << 6 << 4 << 203.0 << "E3"
                                                    << "" << 3.0 << "Not the reference: 6th string, E2" << false;
}

// Another note than the sounding reference's: the note heard with its own cents, said not to be
// the reference's, and no beats (they were "-497.0" and "36.64 per second" against the D3).
void TestListenWindow::otherNoteThanTheReference()
{
    QFETCH(int, reference);
    QFETCH(int, string);
    QFETCH(double, cents);
    QFETCH(QString, note);
    QFETCH(QString, ordinal);
    QFETCH(double, ownCents);
    QFETCH(QString, said);
    QFETCH(bool, readable);
    const int loopback = m_server->loadModule(QStringLiteral("module-loopback"),
                                              {QStringLiteral("source=nullsink.monitor"),
                                               QStringLiteral("sink=guitar"), QStringLiteral("adjust_time=0"),
                                               QStringLiteral("latency_msec=40")});
    QVERIFY(loopback >= 0);
    const auto unload = qScopeGuard([&] { m_server->unloadModule(loopback); });
    const QString path = m_files.filePath(QStringLiteral("other_%1_%2.wav").arg(reference).arg(string));
    listen::Sequence seq;
    seq.append(listen::pluck({string, Family::Electric}, listen::detuned(string, cents), 3.0, 0.4));
    QVERIFY(seq.write(path));

    AnnouncementLog log;
    openListenWindow();
    QRadioButton *buttons[] = {nullptr,
                               Form1->RadioButton1,
                               Form1->RadioButton2,
                               Form1->RadioButton3,
                               Form1->RadioButton4,
                               Form1->RadioButton5,
                               Form1->RadioButton6};
    buttons[reference]->setChecked(true);
    QCOMPARE(PlayFlag, 1);
    QVERIFY(QTest::qWaitFor([&] { return !FormListen->target().isEmpty(); }, 1000));
    // Time for the engine to have the reference's loop (decoded on its first use) and cancel it.
    QTest::qWait(1500);
    playInto(path);
    const Shown all = sample(1200, 2700);
    QVERIFY(waitPlayed(10000));
    Form1->Button2->click();
    QVERIFY(all.notes.size() >= 10);
    QVERIFY2(all.beatValues.empty(), qPrintable(all.notes.join(' ') + " / " + all.beats.join(" | ")));

    if (!readable) {
        QVERIFY2(all.notes.count(QStringLiteral("-")) == all.notes.size(), qPrintable(all.notes.join(' ')));
        return;
    }
    const Shown &s = all;
    QVERIFY2(s.notes.count(note) == s.notes.size(), qPrintable(s.notes.join(' ')));
    QCOMPARE(s.strings.count(ordinal), s.strings.size());
    QVERIFY2(std::abs(medianOf(s.centsValues) - ownCents) <= 1.0, qPrintable(s.cents.join(' ')));
    QCOMPARE(s.beats.count(said), s.beats.size());
    QVERIFY(s.beatValues.empty());
    // The screen reader is told the same: the Beats field's text, and the status line.
    const QString announced = announcementFor(note, ordinal) + QStringLiteral(", not the reference");
    bool heard = false;
    for (const auto &[ms, text] : log.heard)
        heard = heard || text.startsWith(announced);
    QVERIFY2(heard, qPrintable(log.heard.isEmpty() ? QString() : log.heard.last().second));
}

void TestListenWindow::announcementsAtAReadablePace()
{
    // Six strings, 0.35 s each, faster than a screen reader can speak them.
    listen::Sequence seq;
    for (int string = 6; string >= 1; --string)
        seq.append(listen::pluck({string, Family::Electric}, listen::detuned(string, 10.0), 0.35));
    seq.append(listen::pluck({1, Family::Electric}, listen::detuned(1, 10.0), 1.5));
    const QString path = m_files.filePath(QStringLiteral("run.wav"));
    QVERIFY(seq.write(path));
    AnnouncementLog log;
    openListenWindow();
    playInto(path);
    QVERIFY(waitPlayed(10000));
    // The last string's announcement waits for the gap after the one before it (longer on a busy
    // machine, where the readings arrive late).
    (void)QTest::qWaitFor([&] { return !log.heard.isEmpty() && log.heard.last().second.startsWith(QStringLiteral("E4")); },
                    TListenWindow::kAnnounceGapMs + 3000);
    QTest::qWait(200);

    QStringList said;
    for (int i = 0; i < log.heard.size(); ++i) {
        said << log.heard[i].second;
        if (i > 0)
            QVERIFY2(log.heard[i].first - log.heard[i - 1].first >= TListenWindow::kAnnounceGapMs - 20,
                     qPrintable(said.join('|')));
    }
    QVERIFY2(!said.isEmpty() && said.size() <= 6, qPrintable(said.join('|')));
    // The last string is the last thing said.
    QCOMPARE(said.last(), QStringLiteral("E4, 1st string"));
}

// --- No input, and closing -----------------------------------------------------------------

void TestListenWindow::noInputShowsTheReason()
{
    // A source chosen in an earlier run that is not there now.
    QSettings(QString::fromLatin1(TListenWindow::SettingsOrganisation),
              QString::fromLatin1(TListenWindow::SettingsApplication))
        .setValue(QString::fromLatin1(TListenWindow::SourceKey), QStringLiteral("usb.mic"));
    Form1->Listen1->trigger();
    QVERIFY(FormListen);
    QVERIFY(
        QTest::qWaitFor([&] { return FormListen->StatusField->text().startsWith(QLatin1String("No input: ")); },
                        5000));
    const tavrel::CaptureStatus status = m_engine->status();
    QCOMPARE(FormListen->StatusField->text(), QStringLiteral("No input: ") + status.reasonText());
    QVERIFY(!status.reasonText().isEmpty());
    QCOMPARE(FormListen->NoteField->text(), QStringLiteral("-"));
    QCOMPARE(FormListen->InputChoice->currentText(), QStringLiteral("usb.mic (not present)"));

    // Choosing the default input: heard from at once, and remembered for the next run.
    QVERIFY(QTest::qWaitFor([&] { return FormListen->InputChoice->count() > 2; }, 3000));
    FormListen->InputChoice->setCurrentIndex(0);
    QVERIFY(QTest::qWaitFor([&] { return m_engine->status().state == tavrel::CaptureStatus::State::Listening; },
                            5000));
    QVERIFY(
        QTest::qWaitFor([&] { return FormListen->StatusField->text().startsWith(QLatin1String("Listening to ")); },
                        2000));
    // Written on the store's own thread: in the file within moments.
    QVERIFY(QTest::qWaitFor(
        [] {
            return QSettings(QString::fromLatin1(TListenWindow::SettingsOrganisation),
                             QString::fromLatin1(TListenWindow::SettingsApplication))
                .value(QString::fromLatin1(TListenWindow::SourceKey))
                .toString()
                .isEmpty();
        },
        3000));
    QCOMPARE(QSettings(QString::fromLatin1(TListenWindow::SettingsOrganisation),
                       QString::fromLatin1(TListenWindow::SettingsApplication))
                 .value(QString::fromLatin1(TListenWindow::SourceKey))
                 .toString(),
             QString());
    const QString file = QSettings(QString::fromLatin1(TListenWindow::SettingsOrganisation),
                                   QString::fromLatin1(TListenWindow::SettingsApplication))
                             .fileName();
    QVERIFY2(file.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")), qPrintable(file));
    QVERIFY(!m_program->readSettings().contains("usb")); // KORV.df untouched
    QCOMPARE(m_program->readSettings(), QByteArray("A\r\n"));
}

void TestListenWindow::noAnalysisShowsWhy()
{
    // An installation that lost its analysis module: the input opens, and the window says why
    // nothing is read.
    tavrel::PulseCapture capture(*m_connection);
    tavrel::ListeningEngine engine(capture, tavrel::PulseSound::defaultToneDirs());
    const QString module = m_files.filePath(QStringLiteral("gone/tavrel-pitch.so"));
    engine.setAnalyserModule(module);
    setListeningEngine(&engine);
    const auto restore = qScopeGuard([&] {
        m_program.reset(); // the window goes before its engine
        setListeningEngine(m_engine.get());
    });
    playInto(writePluck(QStringLiteral("6thE_in_tune"), {6, Family::Electric}, 0.0, 2.0));
    Form1->Listen1->trigger();
    QVERIFY(FormListen);
    QVERIFY(QTest::qWaitFor(
        [&] { return FormListen->StatusField->text().startsWith(QLatin1String("No pitch analysis: ")); }, 5000));
    QVERIFY2(FormListen->StatusField->text().contains(module), qPrintable(FormListen->StatusField->text()));
    QCOMPARE(engine.analysisError(), FormListen->StatusField->text().mid(19));
    QCOMPARE(FormListen->NoteField->text(), QStringLiteral("-"));
    QVERIFY(engine.isListening());
}

void TestListenWindow::oddChoiceFileListensToDefault_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("pipe") << "fifo";
    QTest::newRow("list nested 30,000 deep") << "nested";
    QTest::newRow("source name of 1 MB") << "huge";
}

// A choice file that is a pipe, or holds what would crash or freeze a settings parser: the
// window opens at once and listens to the default input.
void TestListenWindow::oddChoiceFileListensToDefault()
{
    QFETCH(QString, kind);
    const QString path = tavrel::InputChoiceStore::defaultPath();
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile::remove(path);
    const auto removeFile = qScopeGuard([&] { QFile::remove(path); });
    if (kind == QLatin1String("fifo")) {
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0644) == 0);
    } else {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[input]\nsource=");
        if (kind == QLatin1String("nested")) {
            f.write("@Variant(\\0\\0\\0\\t");
            f.write(QByteArray::fromHex("00000009000000000001").toHex().repeated(30000));
            f.write(")");
        } else {
            f.write(QByteArray(1 << 20, 'm'));
        }
        f.write("\n");
    }
    QElapsedTimer opening;
    opening.start();
    openListenWindow();
    QVERIFY2(opening.elapsed() < 5000, qPrintable(QString::number(opening.elapsed())));
    QCOMPARE(FormListen->InputChoice->currentIndex(), 0);
    const QString source = m_engine->status().source; // the default input
    QVERIFY2(source.isEmpty() || source == QLatin1String("guitar.monitor"), qPrintable(source));
}

// A configuration folder that takes no file (immutable: root cannot write it either): the choice
// works for this run, and the window says once, on its status line and to screen readers, that it
// is not kept. No error box.
void TestListenWindow::choiceNotKeptIsSaidOnce()
{
    const QByteArray folder = QFile::encodeName(QFileInfo(tavrel::InputChoiceStore::defaultPath()).path());
    QVERIFY(QDir().mkpath(QString::fromLocal8Bit(folder)));
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        QSKIP("no file attributes on this file system");
    const int readOnly = flags | FS_IMMUTABLE_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &readOnly) != 0)
        QSKIP("cannot make the configuration folder immutable here");
    const auto writable = qScopeGuard([fd, flags] { ::ioctl(fd, FS_IOC_SETFLAGS, &flags); });

    openListenWindow();
    QVERIFY(QTest::qWaitFor([&] { return FormListen->InputChoice->count() > 2; }, 3000));
    const QString other = FormListen->InputChoice->itemData(1).toString();
    FormListen->InputChoice->setCurrentIndex(1);
    QVERIFY(QTest::qWaitFor(
        [&] {
            return FormListen->Announcer->accessibleName().startsWith(QLatin1String("Input choice not saved: "));
        },
        3000));
    QCOMPARE(FormListen->Announcer->text(), FormListen->Announcer->accessibleName());
    QVERIFY(QTest::qWaitFor([&] { return m_engine->status().source == other; }, 5000));
    QVERIFY(!QApplication::activeModalWidget());

    // Said once: another choice in the same run says nothing more.
    AnnouncementLog log;
    log.last = FormListen->Announcer->accessibleName(); // said already
    FormListen->InputChoice->setCurrentIndex(0);
    QTest::qWait(TListenWindow::kAnnounceGapMs + 500);
    for (const auto &[when, said] : log.heard)
        QVERIFY2(!said.startsWith(QLatin1String("Input choice not saved")), qPrintable(said));
}

void TestListenWindow::engineMadeOnFirstOpen()
{
    // As the program has it: nothing of the listening side until "Listen..." is first chosen.
    int made = 0;
    setListeningEngine(nullptr);
    setListeningEngineMaker([&] {
        ++made;
        return m_engine.get();
    });
    const auto restore = qScopeGuard([&] {
        setListeningEngineMaker(nullptr);
        setListeningEngine(m_engine.get());
    });
    Form1->RadioButton5->setChecked(true); // a tone and the rest of the main window: still nothing
    QCOMPARE(made, 0);
    QVERIFY(!FormListen);
    Form1->Listen1->trigger();
    QCOMPARE(made, 1);
    QVERIFY(FormListen && FormListen->isVisible());
    QVERIFY(QTest::qWaitFor([&] { return m_engine->isListening(); }, 2000));
    FormListen->close();
    Form1->Listen1->trigger(); // opened again: the same engine
    QCOMPARE(made, 1);
    QVERIFY(FormListen->isVisible());
    Form1->Button2->click();
}

void TestListenWindow::closingClosesTheInput_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Escape") << "Escape";
    QTest::newRow("Close button") << "Close";
    QTest::newRow("close box") << "closebox";
}

void TestListenWindow::closingClosesTheInput()
{
    QFETCH(QString, how);
    openListenWindow();
    QVERIFY(FormListen->isFrameClockRunning());
    QVERIFY(QTest::qWaitFor([&] { return sourceOutputs() == 1; }, 3000));
    tavrel::ActivationRule::instance().show(FormListen);
    QVERIFY(QTest::qWaitForWindowActive(FormListen));
    if (how == QLatin1String("Escape"))
        QTest::keyClick(FormListen, Qt::Key_Escape);
    else if (how == QLatin1String("Close"))
        QTest::mouseClick(FormListen->CloseButton, Qt::LeftButton);
    else
        FormListen->close();
    QVERIFY(!FormListen->isVisible());
    QVERIFY(!FormListen->isFrameClockRunning());
    QVERIFY(!m_engine->isListening());
    QVERIFY(QTest::qWaitFor([&] { return sourceOutputs() == 0; }, 3000));
    // Back in the main window, which still plays as before.
    QVERIFY(QTest::qWaitFor([] { return tavrel::ActivationRule::instance().lastFocused() == Form1; }, 2000));
    // And again: the same window, listening anew.
    openListenWindow();
    QVERIFY(QTest::qWaitFor([&] { return sourceOutputs() == 1; }, 3000));
}

// Minimised, the window closes the microphone and stops its clock; restored, it listens again.
void TestListenWindow::minimisedClosesTheInput()
{
    openListenWindow();
    QVERIFY(QTest::qWaitFor([&] { return sourceOutputs() == 1; }, 3000));
    FormListen->showMinimized();
    QVERIFY(FormListen->isMinimized());
    QVERIFY(!FormListen->isFrameClockRunning());
    QVERIFY(!m_engine->isListening());
    QVERIFY(QTest::qWaitFor([&] { return sourceOutputs() == 0; }, 3000));
    QTest::qWait(300);
    QCOMPARE(sourceOutputs(), 0);

    FormListen->showNormal();
    QVERIFY(FormListen->isFrameClockRunning());
    // The input opens once the kept choice is read, off the GUI thread.
    QVERIFY(QTest::qWaitFor([&] { return m_engine->isListening(); }, 2000));
    QVERIFY(QTest::qWaitFor([&] { return m_engine->status().state == tavrel::CaptureStatus::State::Listening; },
                            5000));
    QCOMPARE(sourceOutputs(), 1);
    // And a string is read as before.
    playInto(writePluck(QStringLiteral("6thA_after_restore"), {6, Family::Acoustic}, -2.0, 2.0));
    QVERIFY(QTest::qWaitFor([&] { return FormListen->NoteField->text() == QLatin1String("E2"); }, 3000));
    QVERIFY(waitPlayed(10000));
}

// The frame clock runs at the screen's refresh only while a reading is shown and the strobe turns
// slowly, at the strobe's own slower pace while it runs fast (3 cents off), at the fields' pace
// otherwise: before the string, and again once it has died away.
void TestListenWindow::frameClockFollowsTheReading_data()
{
    QTest::addColumn<double>("cents");
    QTest::addColumn<bool>("fast");
    QTest::newRow("near in tune: every refresh") << -0.4 << false;
    QTest::newRow("3 cents flat: the strobe's pace") << -3.0 << true;
}

void TestListenWindow::frameClockFollowsTheReading()
{
    QFETCH(double, cents);
    QFETCH(bool, fast);
    openListenWindow();
    QVERIFY(QTest::qWaitFor([&] { return m_engine->isListening(); }, 2000));
    QTest::qWait(300);
    QCOMPARE(FormListen->frameClockInterval(), int(TListenWindow::kFieldsMs));
    playInto(writePluck(QStringLiteral("6thE_pace%1").arg(cents), {6, Family::Electric}, cents, 1.5));
    QVERIFY(QTest::qWaitFor([&] { return FormListen->NoteField->text() == QLatin1String("E2"); }, 3000));
    QTest::qWait(200);
    const int strobePace = std::max(FormListen->frameInterval(),
                                    int(1000 * tavrel::StrobeBand::kFastFrameSeconds));
    QCOMPARE(FormListen->frameClockInterval(), fast ? strobePace : FormListen->frameInterval());
    QVERIFY(FormListen->frameInterval() < TListenWindow::kFieldsMs);
    QVERIFY(waitPlayed(10000));
    QVERIFY(QTest::qWaitFor([&] { return FormListen->NoteField->text() == QLatin1String("-"); }, 5000));
    QCOMPARE(FormListen->frameClockInterval(), int(TListenWindow::kFieldsMs));
}

// The window follows the desktop's palette, light or dark: the fields lie on the window's own
// background in both, while a string sounds.
void TestListenWindow::lightAndDarkPalette()
{
    openListenWindow();
    playInto(writePluck(QStringLiteral("6thA_picture"), {6, Family::Acoustic}, -2.0, 3.0));
    QVERIFY(QTest::qWaitFor([&] { return FormListen->CentsField->text() == QLatin1String("-2.0"); }, 3000));

    const QPalette light = QApplication::palette();
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xe8));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x33));
    dark.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xe8));
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    dark.setColor(QPalette::ButtonText, QColor(0xe8, 0xe8, 0xe8));
    dark.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
    dark.setColor(QPalette::HighlightedText, Qt::black);
    dark.setColor(QPalette::Mid, QColor(0x55, 0x55, 0x55));
    dark.setColor(QPalette::Disabled, QPalette::Text, QColor(0x70, 0x70, 0x70));
    for (const auto &[name, palette] : {std::pair{"light", light}, std::pair{"dark", dark}}) {
        QApplication::setPalette(palette);
        QTest::qWait(200);
        const QImage picture = FormListen->grab().toImage();
        // An empty spot of the Cents field, right of its text.
        const QRect field = FormListen->CentsField->geometry();
        const QColor spot = picture.pixelColor(field.right() - 4, field.center().y());
        QCOMPARE(spot.rgb(), FormListen->palette().color(QPalette::Window).rgb());
    }
    QApplication::setPalette(light);
    QVERIFY(waitPlayed(10000));
}

QTEST_MAIN(TestListenWindow)
#include "tst_listenwindow.moc"
