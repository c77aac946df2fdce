// SPDX-License-Identifier: GPL-3.0-or-later
// The Listen window's set-up, its display and its announcements; listenwindow.h lists its
// controls.

#include "listenwindow.h"

#include "accessibility.h"
#include "look.h"
#include "programstate.h"
#include "tuningdisplay.h"

#include "framework/activation.h"
#include "framework/placement.h"
#include "listening/listeningengine.h"
#include "tuning/tuning.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QScreen>
#include <QSignalBlocker>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace {

// Cents as shown: one decimal, signed, never "-0.0".
double shownCents(double cents)
{
    const double r = std::round(cents * 10.0) / 10.0;
    return r == 0.0 ? 0.0 : r;
}

void setField(QLineEdit *field, const QString &text)
{
    if (field->text() != text)
        field->setText(text);
}

QString announcementFor(const QString &note, int string, int notTarget)
{
    QString text =
        string ? QStringLiteral("%1, %2 string").arg(note, QLatin1String(tavrel::tuning::stringCaption(string)))
               : note;
    if (notTarget)
        text += QStringLiteral(", not the reference");
    return text;
}

// Said in the Beats field while another note than the sounding reference's is heard.
QString notTheReference(int string)
{
    const tavrel::tuning::Tuning &tuning = *ChosenTuning;
    return QStringLiteral("Not the reference: %1 string, %2")
        .arg(QLatin1String(tavrel::tuning::stringCaption(string)),
             QString::fromStdString(tavrel::tuning::noteWithOctave(tuning.note(string))));
}

} // namespace

TListenWindow::TListenWindow(tavrel::ListeningEngine &engine, QWidget *parent)
    : QWidget(parent)
    , m_engine(engine)
{
    tavrel::installAccessibility();
    tavrel::installLook();
    setupUi(this);
    tavrel::setDialogFrame(this);
    // The face fills the screen when the window is maximised, or full screen with F11.
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    tavrel::keepTextsReadable(this);
    matchFieldsToWindow();
    scaleFace();
    tavrel::fitToScreen(this); // placed beside the main window when first shown (program.cpp)

    m_frameClock.setTimerType(Qt::PreciseTimer);
    connect(&m_frameClock, &QTimer::timeout, this, &TListenWindow::frame);
    m_announceLater.setSingleShot(true);
    connect(&m_announceLater, &QTimer::timeout, this, [this] {
        const QString text = m_pending;
        m_pending.clear();
        if (!text.isEmpty())
            announce(text);
    });

    connect(&m_engine, &tavrel::ListeningEngine::reading, this, &TListenWindow::onReading);
    connect(&m_engine, &tavrel::ListeningEngine::statusChanged, this, &TListenWindow::onStatus);
    connect(&m_engine, &tavrel::ListeningEngine::sourcesChanged, this, &TListenWindow::fillSources);
    connect(InputChoice, &QComboBox::currentIndexChanged, this, &TListenWindow::sourceChosen);
    connect(&m_choiceStore, &tavrel::InputChoiceStore::loaded, this, &TListenWindow::choiceLoaded);
    connect(&m_choiceStore, &tavrel::InputChoiceStore::saveFailed, this, &TListenWindow::choiceNotKept);
    connect(CloseButton, &QPushButton::clicked, this, &QWidget::close);
    CloseButton->setFocus();

    clearFields();
    tavrel::ActivationRule::instance().addWindow(this);
}

TListenWindow::~TListenWindow() { stopListening(); }

QByteArray TListenWindow::target() const { return m_engine.target(); }

// The fields read like labels: no frame, the window's own background, in any palette.
void TListenWindow::matchFieldsToWindow()
{
    for (QLineEdit *field :
         {NoteField, StringField, CentsField, FrequencyField, BeatsField, TuningField, StatusField}) {
        QPalette p = field->palette();
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            p.setColor(group, QPalette::Base, palette().color(group, QPalette::Window));
        field->setPalette(p);
    }
}

// The note and its string grow with the window; the gauge, the strobe and the plot fill the
// room the layout gives them.
void TListenWindow::scaleFace()
{
    const double note = std::clamp(std::min(width() * 0.2, height() * 0.12), 28.0, 320.0);
    Strobe->setMinimumHeight(int(std::clamp(height() * 0.06, 28.0, 140.0)));
    QFont big = NoteField->font();
    big.setBold(true);
    big.setPixelSize(int(std::lround(note)));
    QFont beside = StringField->font();
    beside.setBold(true);
    beside.setPixelSize(int(std::lround(note * 0.45)));
    if (big != NoteField->font()) {
        NoteField->setFont(big);
        StringField->setFont(beside);
        // As wide as the widest note and string ("C#4", "6th"), so that the note stays put.
        const double pad = note * 0.3;
        NoteField->setFixedWidth(
            int(std::ceil(QFontMetricsF(big).horizontalAdvance(QStringLiteral("C#4")) + pad)));
        StringField->setFixedWidth(
            int(std::ceil(QFontMetricsF(beside).horizontalAdvance(QStringLiteral("6th")) + pad)));
    }
}

void TListenWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    scaleFace();
}

void TListenWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        matchFieldsToWindow();
}

// --- Listening while it can be seen --------------------------------------------------------

// Shown and hidden by the program, and (spontaneous events) minimised and restored.
void TListenWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        m_outOfSight = false;
    if (!m_watchingExposure && windowHandle()) {
        windowHandle()->installEventFilter(this);
        m_watchingExposure = true;
    }
    followVisibility();
}

void TListenWindow::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        m_outOfSight = false;
    followVisibility();
}

// Where the window system tells that none of the window can be seen (on another desktop, or
// unmapped), it is as good as minimised.
bool TListenWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Expose && watched == windowHandle() && isVisible()) {
        m_outOfSight = !windowHandle()->isExposed();
        followVisibility();
    }
    return QWidget::eventFilter(watched, event);
}

void TListenWindow::followVisibility()
{
    if (isVisible() && !isMinimized() && !m_outOfSight)
        startListening();
    else
        stopListening();
}

void TListenWindow::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    if (event->key() == Qt::Key_F11 && event->modifiers() == Qt::NoModifier) {
        setWindowState(windowState() ^ Qt::WindowFullScreen);
        return;
    }
    QWidget::keyPressEvent(event);
}

void TListenWindow::startListening()
{
    if (m_frameClock.isActive())
        return;
    clearFields();
    m_announcedNote.clear();
    m_announcedInTune = false;
    m_candidate.clear();
    History->clear();
    // The input is opened once the kept choice is read (choiceLoaded), off this thread.
    m_awaitingChoice = true;
    m_choiceStore.load();
    onStatus();

    // One frame per screen refresh while a reading is shown (the strobe turns); with nothing heard,
    // only the fields and the plot move: a frame each time they do.
    const qreal rate = screen() ? screen()->refreshRate() : 60.0;
    m_frameInterval = std::clamp(int(std::lround(1000.0 / (rate > 1 ? rate : 60.0))), 4, 40);
    m_frameClock.setInterval(m_heard ? m_frameInterval : kFieldsMs);
    m_frameTime.start();
    m_lastFrameNs = 0;
    m_lastFieldsMs = -1;
    m_lastLevelMs = -1;
    m_frameClock.start();
}

void TListenWindow::stopListening()
{
    m_awaitingChoice = false;
    m_frameClock.stop();
    m_announceLater.stop();
    m_pending.clear();
    m_engine.stop();
}

// The frame clock at the screen's refresh while a reading is shown, at the strobe's own slower
// pace while its stripes run fast (it paints no more often then), at the fields' pace otherwise.
void TListenWindow::paceFrames()
{
    const int fast = std::max(m_frameInterval, int(1000.0 * tavrel::StrobeBand::kFastFrameSeconds));
    const int interval = !m_heard ? kFieldsMs : Strobe->runsFast() ? fast : m_frameInterval;
    if (m_frameClock.isActive() && m_frameClock.interval() != interval)
        m_frameClock.setInterval(interval);
}

void TListenWindow::frame()
{
    const qint64 ns = m_frameTime.nsecsElapsed();
    const double seconds = double(ns - m_lastFrameNs) / 1e9;
    m_lastFrameNs = ns;

    // The needle eases towards the reading (about 80 ms); the strobe runs on from the last
    // reading's phase at its frequency difference.
    if (m_heard) { // no input clears it
        m_shownCents += (m_cents - m_shownCents) * std::min(1.0, seconds / 0.08);
        Needle->setCents(std::clamp(m_shownCents, -50.0, 50.0), m_cents);
        Strobe->advance(seconds);
    } else {
        Needle->setCents(std::nullopt);
        Strobe->clearReading();
    }

    const qint64 ms = ns / 1000000;
    const int tick = m_frameClock.interval();
    if (m_lastFieldsMs < 0 || ms - m_lastFieldsMs >= kFieldsMs - tick / 2) {
        m_lastFieldsMs = ms;
        showFields();
        // The plot scrolls five times a second while a note is heard, and twice a second while
        // nothing is: what it shows then only moves away.
        if (ms - m_lastPlotMs >= (m_heard ? 200 : 500) - tick / 2) {
            m_lastPlotMs = ms;
            History->setNow(double(ns) / 1e9);
        }
    }
}

// --- Readings ------------------------------------------------------------------------------

void TListenWindow::onReading(const tavrel::Reading &r)
{
    if (!m_frameClock.isActive())
        return;
    m_levelDb = r.levelDb;
    showWithheld(r.heard ? QString() : r.withheld);
    const bool wasHeard = m_heard;
    m_heard = r.heard;
    const double now = double(m_frameTime.nsecsElapsed()) / 1e9;
    if (!r.heard) {
        paceFrames();
        m_candidate.clear();
        m_announcedInTune = false;
        History->add(now, std::nullopt);
        return;
    }
    const bool target = tavrel::tuning::isString(r.targetString);
    const int wasNotTarget = m_notTarget;
    if (target && r.onTarget) {
        m_string = r.targetString;
        m_note = QString::fromStdString(tavrel::tuning::noteWithOctave(ChosenTuning->note(m_string)));
        m_cents = r.targetCents;
        m_notTarget = 0;
    } else {
        // No target, or another note than the reference's: the note heard, as it is.
        m_string = tavrel::tuning::isString(r.string) ? r.string : 0;
        m_note = r.note + QString::number(r.octave);
        m_cents = r.cents;
        m_notTarget = target ? r.targetString : 0;
    }
    if (!wasHeard || wasNotTarget != m_notTarget)
        m_shownCents = m_cents; // measured against another note now: the needle does not sweep there
    m_frequency = r.frequency;
    m_hasBeat = target && r.onTarget && r.hasBeat;
    m_beatHz = r.beatHz;

    const double c = std::abs(shownCents(m_cents));
    // In tune once within the zone; out again only past 1.5 cents, so the edge does not chatter.
    const bool inTune = c <= tavrel::kInTuneCents || (m_announcedInTune && c <= 1.5);
    noteAnnouncement(announcementFor(m_note, m_string, m_notTarget), inTune);

    // The strobe against the note the cents are measured against.
    Strobe->setReading(r.phase, r.frequency, r.frequency * std::exp2(-m_cents / 1200.0),
                       tavrel::isInTune(m_cents));
    paceFrames();
    History->add(now, m_cents);
}

void TListenWindow::showWithheld(const QString &why)
{
    if (WithheldLabel->text() == why)
        return;
    WithheldLabel->setText(why);
    WithheldLabel->setVisible(!why.isEmpty());
    if (!why.isEmpty())
        announce(why);
}

void TListenWindow::clearFields()
{
    showWithheld(QString());
    clearReading();
    LevelMeter->setValue(LevelMeter->minimum());
}

// Nothing heard: the reading's fields, the needle and the strobe; the level stays.
void TListenWindow::clearReading()
{
    m_heard = false;
    paceFrames();
    setField(NoteField, QStringLiteral("-"));
    setField(StringField, QString());
    setField(CentsField, QStringLiteral("-"));
    setField(FrequencyField, QStringLiteral("-"));
    setField(BeatsField, QString());
    setField(TuningField, QString());
    Needle->setCents(std::nullopt);
    Strobe->clearReading();
}

void TListenWindow::showFields()
{
    const bool noInput = m_engine.status().state == tavrel::CaptureStatus::State::NoInput;
    // The level is set once. A progress bar repaints at every change of its value there and
    // then, a paint of its own besides the frame's; with its updates held while the value is set
    // it is drawn in the frame's paint with the strobe instead.
    const qint64 ms = m_frameTime.elapsed();
    const bool levelDue = m_lastLevelMs < 0 || ms - m_lastLevelMs >= kLevelMs - kFieldsMs / 2;
    const int level = noInput
                          ? LevelMeter->minimum()
                          : std::clamp(int(std::lround(m_levelDb)), LevelMeter->minimum(), LevelMeter->maximum());
    if (level != LevelMeter->value() && (levelDue || noInput)) {
        m_lastLevelMs = ms;
        LevelMeter->setUpdatesEnabled(false);
        LevelMeter->setValue(level);
        LevelMeter->setUpdatesEnabled(true); // an update(), painted with the frame
    }
    if (!m_heard || noInput) {
        clearReading();
        return;
    }
    const double cents = shownCents(m_cents);
    setField(NoteField, m_note);
    setField(StringField, QString::fromLatin1(tavrel::tuning::stringCaption(m_string)));
    setField(CentsField, QString::asprintf("%+.1f", cents));
    setField(FrequencyField, QString::asprintf("%.3f Hz", m_frequency));
    if (m_hasBeat) {
        const double beat = std::round(std::abs(m_beatHz) * 100.0) / 100.0;
        setField(BeatsField,
                 beat == 0.0 ? QStringLiteral("0.00 per second")
                             : QString::asprintf("%.2f per second, %s", beat, m_beatHz > 0 ? "sharp" : "flat"));
    } else if (m_notTarget) {
        setField(BeatsField, notTheReference(m_notTarget));
    } else {
        setField(BeatsField, QString());
    }
    if (tavrel::isInTune(cents))
        setField(TuningField, QStringLiteral("In tune (within 1 cent)"));
    else
        setField(TuningField, cents < 0 ? QStringLiteral("Flat") : QStringLiteral("Sharp"));
}

void TListenWindow::onStatus()
{
    const tavrel::CaptureStatus s = m_engine.status();
    QString text;
    switch (s.state) {
    case tavrel::CaptureStatus::State::Off:
        if (m_awaitingChoice)
            text = QStringLiteral("Starting...");
        break;
    case tavrel::CaptureStatus::State::Starting:
        text = QStringLiteral("Starting...");
        break;
    case tavrel::CaptureStatus::State::Listening: {
        if (const QString missing = m_engine.analysisError(); !missing.isEmpty()) {
            text = QStringLiteral("No pitch analysis: %1").arg(missing);
            break;
        }
        QString what = s.source;
        for (const tavrel::InputSource &source : m_engine.sources())
            if (source.name == s.source && !source.description.isEmpty())
                what = source.description;
        text = QStringLiteral("Listening to %1").arg(what);
        break;
    }
    case tavrel::CaptureStatus::State::NoInput:
        text = QStringLiteral("No input: %1").arg(s.reasonText());
        m_heard = false;
        clearFields();
        break;
    }
    setField(StatusField, text);
}

// --- Input choice --------------------------------------------------------------------------

void TListenWindow::fillSources()
{
    const QList<tavrel::InputSource> sources = m_engine.sources();
    const QSignalBlocker blocker(InputChoice);
    InputChoice->clear();
    QString defaultName;
    for (const tavrel::InputSource &s : sources)
        if (s.isDefault)
            defaultName = s.description.isEmpty() ? s.name : s.description;
    InputChoice->addItem(defaultName.isEmpty() ? QStringLiteral("Default input")
                                               : QStringLiteral("Default input (%1)").arg(defaultName),
                         QString());
    // By description; two sources that share one are told apart by their names.
    QStringList descriptions;
    for (const tavrel::InputSource &s : sources)
        descriptions << (s.description.isEmpty() ? s.name : s.description);
    for (int i = 0; i < sources.size(); ++i) {
        const QString &d = descriptions[i];
        InputChoice->addItem(descriptions.count(d) > 1 ? QStringLiteral("%1 (%2)").arg(d, sources[i].name) : d,
                             sources[i].name);
    }
    int index = InputChoice->findData(m_chosenSource);
    if (index < 0) {
        // A source chosen before that is not there now: kept, so it is heard when it comes back.
        InputChoice->addItem(QStringLiteral("%1 (not present)").arg(m_chosenSource), m_chosenSource);
        index = InputChoice->count() - 1;
    }
    InputChoice->setCurrentIndex(index);
    if (m_engine.status().state == tavrel::CaptureStatus::State::Listening)
        onStatus(); // the description may have come with the list
}

void TListenWindow::sourceChosen(int index)
{
    const QString name = InputChoice->itemData(index).toString();
    if (name == m_chosenSource)
        return;
    m_chosenSource = name;
    m_choiceStore.save(name);
    if (m_awaitingChoice) {
        m_awaitingChoice = false; // chosen now: what was kept no longer counts
        m_engine.start(name);
        onStatus();
    } else if (m_frameClock.isActive()) {
        m_engine.stop();
        clearFields();
        m_engine.start(name);
        onStatus();
    }
}

void TListenWindow::choiceLoaded(const QString &source)
{
    if (!m_awaitingChoice)
        return; // closed meanwhile, or a source chosen by hand since
    m_awaitingChoice = false;
    m_chosenSource = source;
    fillSources();
    m_engine.start(m_chosenSource);
    onStatus();
}

// The choice works for this run all the same; that it will be forgotten is said once, on the
// status line and to screen readers, without a box.
void TListenWindow::choiceNotKept(const QString &why)
{
    if (m_toldNotKept)
        return;
    m_toldNotKept = true;
    announce(QStringLiteral("Input choice not saved: %1").arg(why));
}

// --- Announcements -------------------------------------------------------------------------

// A note (with its string) is announced once it has held for kSteadyMs; reaching the in-tune
// zone is announced too. Nothing else is spoken, and never more often than every kAnnounceGapMs.
void TListenWindow::noteAnnouncement(const QString &note, bool inTune)
{
    const qint64 now = m_frameTime.elapsed();
    if (note != m_candidate) {
        m_candidate = note;
        m_candidateSince = now;
    }
    if (now - m_candidateSince < kSteadyMs)
        return;
    if (note != m_announcedNote) {
        m_announcedNote = note;
        m_announcedInTune = inTune;
        announce(inTune ? note + QStringLiteral(", in tune") : note);
        return;
    }
    if (inTune && !m_announcedInTune)
        announce(QStringLiteral("In tune"));
    m_announcedInTune = inTune;
}

void TListenWindow::announce(const QString &text)
{
    if (m_sinceAnnounced.isValid() && m_sinceAnnounced.elapsed() < kAnnounceGapMs) {
        m_pending = text; // the latest wins
        if (!m_announceLater.isActive())
            m_announceLater.start(int(kAnnounceGapMs - m_sinceAnnounced.elapsed()));
        return;
    }
    m_sinceAnnounced.start();
    // The name is what a screen reader hears: setting it tells AT-SPI of the change.
    Announcer->setAccessibleName(text);
    Announcer->setText(text);
}
