// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The Listen window (TListenWindow): what the listening engine hears, for the eyes and for
// screen readers. Not modal: the main window goes on playing references while it listens.
//
// Controls (names from the layout listenwindow.ui; accessible names in quotes):
//   NoteField       "Note": the note with its octave ("E2"), "-" while nothing is heard
//   StringField     "String": the string ("6th" .. "1st"), empty when the note is none
//   NoteField and StringField are the face's headline, large, and grow with the window.
//   Needle          the gauge: the deviation over -50 .. +50 cents, which way to turn, in tune
//   Strobe          the strobe band for the last cent, driven by the string's measured phase
//   History         the cents of the last ten seconds
//   CentsField      "Cents": signed, one decimal ("-3.4", "+0.0")
//   FrequencyField  "Frequency": "82.407 Hz"
//   BeatsField      "Beats": against the sounding reference ("0.42 per second, sharp"); when
//                   the note heard is not the reference's, that is said here instead
//                   ("Not the reference: 4th string, D3"); else empty
//   TuningField     "Tuning": "In tune (within 1 cent)", "Flat", "Sharp", or empty
//   StatusField     "Input state": the source listened to, or "No input: <reason>" (or
//                   "No pitch analysis: <why>" when the analysis module is missing)
//   InputChoice     "Input": the input source; the default first; remembered between runs
//   LevelMeter      "Level": the input level, dBFS
//   Announcer       what a screen reader is told: note or string changed, in tune reached; at
//                   most twice a second
//   CloseButton     "Close"; Escape and the close box do the same: the microphone closes
//
// While a reference tone sounds (the listening engine follows the sound service), that string is
// the target: while its note is heard, cents are measured against it and the beats with the
// reference are shown. Another note (another string, or the same an octave away) is shown as it
// is, with its own cents, no beats, and the words that it is not the reference's.
//
// The window listens only while it can be seen; hidden, minimised (or, where the window system
// tells, wholly out of sight) it has no timer running and the input is closed. While it listens,
// its frame clock ticks at the screen's refresh as long as a reading is shown (at the strobe's
// own slower pace while its stripes run fast), ten times a second otherwise; only what moved is
// painted.
// F11 shows it full screen and back.

#include "platform/inputchoicestore.h"
#include "windows/ui_listenwindow.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <optional>

namespace tavrel {
class ListeningEngine;
struct Reading;
struct CaptureStatus;
} // namespace tavrel

class TListenWindow : public QWidget, public Ui::TListenWindow
{
    Q_OBJECT
public:
    explicit TListenWindow(tavrel::ListeningEngine &engine, QWidget *parent = nullptr);
    ~TListenWindow() override;

    // The least time between two announcements, and how long a note must hold before it is
    // announced.
    static constexpr int kAnnounceGapMs = 500;
    static constexpr int kSteadyMs = 150;
    // Pace of the number fields (the needle and the strobe follow every frame), and of the level
    // meter (its style's drawing costs several strobe frames).
    static constexpr int kFieldsMs = 100;
    static constexpr int kLevelMs = 200;

    // The settings (organisation, application) under which the input choice is kept; the key.
    // The file is QSettings' INI file of these; the window reads and writes it through
    // InputChoiceStore, off its own thread.
    static constexpr const char *SettingsOrganisation = "tavrel-guitar-tuner";
    static constexpr const char *SettingsApplication = "listen";
    static constexpr const char *SourceKey = "input/source";

    // The frame clock's interval while a reading is shown, from the screen's refresh rate.
    int frameInterval() const { return m_frameInterval; }
    bool isFrameClockRunning() const { return m_frameClock.isActive(); }
    int frameClockInterval() const { return m_frameClock.interval(); }

    // The tone the engine measures against now (empty: none).
    QByteArray target() const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void matchFieldsToWindow();
    void scaleFace();
    void followVisibility();
    void startListening();
    void stopListening();
    void frame();
    void paceFrames();
    void onReading(const tavrel::Reading &reading);
    void onStatus();
    void showFields();
    void clearFields();
    void showWithheld(const QString &why);
    void clearReading();
    void fillSources();
    void sourceChosen(int index);
    void choiceLoaded(const QString &source);
    void choiceNotKept(const QString &why);
    void noteAnnouncement(const QString &note, bool inTune);
    void announce(const QString &text);

    tavrel::ListeningEngine &m_engine;
    QTimer m_frameClock;
    int m_frameInterval = 16;
    QElapsedTimer m_frameTime;
    qint64 m_lastFrameNs = 0;
    qint64 m_lastFieldsMs = -1;
    qint64 m_lastLevelMs = -1;
    qint64 m_lastPlotMs = 0;

    // The latest reading, as shown.
    bool m_heard = false;
    double m_cents = 0;      // against the target while there is one, else against the note
    double m_shownCents = 0; // the needle's smoothed value
    QString m_note;
    int m_string = 0;
    double m_frequency = 0;
    bool m_hasBeat = false;
    double m_beatHz = 0;
    int m_notTarget = 0; // the reference's string (6..1) while another note is heard, else 0
    double m_levelDb = -120;
    QString m_chosenSource;    // empty: the default
    bool m_outOfSight = false; // the window system says none of the window can be seen
    bool m_watchingExposure = false;
    tavrel::InputChoiceStore m_choiceStore;
    bool m_awaitingChoice = false; // shown, the engine started once the kept choice is read
    bool m_toldNotKept = false;    // that the choice cannot be kept is said once

    // Announcements.
    QTimer m_announceLater;
    QElapsedTimer m_sinceAnnounced;
    QString m_pending;
    QString m_candidate; // the note + string seen now, not yet steady
    qint64 m_candidateSince = 0;
    QString m_announcedNote; // the last note + string announced
    bool m_announcedInTune = false;
};
