// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window (TForm1): string buttons, tone family menu, Stop/Repeat, progress display,
// volume slider, and the commands that open the read-me window, the default-tone dialog and the
// Listen window (through the calls it is handed: the other windows are not its own).
//
// Controls (names from the layout mainwindow.ui):
//   RadioButton6 .. RadioButton1  the string buttons "6th" .. "1st"
//   CurrentNote                   the note of the chosen string, beside "Current Note:" (Label2)
//   Button1                       "Exit"
//   Button2                       "Stop" / "Repeat"; disabled until the first tone starts
//   ProgressBar1, Timer1          the progress display, one cycle per pluck; its 100 ms clock
//   TrackBar1                     the volume slider under "-   Volume  +" (Label1)
//   SpeedButton1                  the logo button: opens the read-me window
//   MainMenu1                     Options: Acoustic, Electric, Piano (the tone families),
//                                 Volume1 ("Volume"), Preferences, Listen1 ("Listen..."),
//                                 Tuning1 ("Tuning...");
//                                 Help: About1 ("About...")
//   GroupBox1, Label3             the frame "String To Tune" around the string buttons
//   Bevel1 .. Bevel3              bevels, decoration only

#include "windows/ui_mainwindow.h"

#include <QMainWindow>

#include <array>
#include <functional>

#include "framework/timer.h"
#include "platform/textfile.h"

namespace tavrel {
class SoundService;
class OutputVolume;
} // namespace tavrel
namespace tavrel::tuning {
struct Tuning;
} // namespace tavrel::tuning

// What the main window's commands open. Whoever makes the windows hands the main window these
// calls; an empty one opens nothing.
struct MainWindowOpeners
{
    std::function<void()> readMe;      // "About..." and the logo button
    std::function<void()> preferences; // "Preferences"
    std::function<void()> listen;      // "Listen..."
    std::function<void()> tuning;      // "Tuning..."
};

class TForm1 : public QMainWindow, public Ui::TForm1
{
    Q_OBJECT
public:
    TForm1(tavrel::SoundService &sound, tavrel::OutputVolume &volume, QWidget *parent = nullptr);

    // How "About...", the logo, "Preferences" and "Listen..." open their windows.
    void setOpeners(MainWindowOpeners openers);

    // Handlers, each taking the sender.
    void BeginProgram(QObject *Sender);    // activation: default family (no tone yet), then volume
    void OpenDefaultFile(QObject *Sender); // loads the default family from the settings file, applies it
    void Start(QObject *Sender);           // a string button: chooses the tone and the note, plays it
    void SelectTone(QObject *Sender);      // a family item: sets the family and its check mark
    void PlayTone(QObject *Sender);        // plays or stops as Button2 offers, restarts the progress
    void stop(QObject *Sender);            // Button2: turns "Stop" into "Repeat" and back
    void ProgressTimer(QObject *Sender);   // Timer1: advances the progress display by one tick
    void Volume(QObject *Sender);          // "Volume": starts the system's volume control
    void NewForm(QObject *Sender);         // "About..." and the logo: shows the read-me window
    void Prefer(QObject *Sender);          // "Preferences": shows the dialog; activation reloads from now on
    void Listen(QObject *Sender);          // "Listen...": shows the Listen window
    void ChooseTuning(QObject *Sender);    // "Tuning...": shows the Tuning dialog
    // ChosenTuning or ChosenA4 changed: the note shown, the tones made ready, and the sounding
    // tone replaced by the same string in the new tuning.
    void TuningChanged(QObject *Sender);
    // A tuning shown in the Tuning dialog, not chosen yet: its tones are made ready, nothing else
    // changes (a sounding tone sounds on as it is). With none, those of the chosen tuning again.
    void PrepareTuning(const tavrel::tuning::Tuning *tuning, double a4);
    void EndProgram(QObject *Sender); // Button1 "Exit"
    void Exit(QObject *Sender);       // closes the main window, which ends the program
    void SetVolume(QObject *Sender);  // TrackBar1 moved: writes the system volume
    void GetVolume(QObject *Sender);  // reads the system volume into TrackBar1

    tavrel::Timer *Timer1;

    // The system's volume control program that "Volume" starts.
    static constexpr const char *VolumeControlPath = "/usr/bin/pavucontrol";

private:
    // The string buttons from the 6th to the 1st, in the order of tuning::kStrings.
    std::array<QRadioButton *, 6> stringButtons() const;
    // Whether Button2 shows this caption ("Stop" or "Repeat"): the caption is the playback state.
    bool button2Offers(const char *caption) const;
    // GetVolume's last steps: the slider to half the left level (its change handler writes it back).
    void showVolume(quint32 value);

    tavrel::SoundService &m_sound;
    tavrel::OutputVolume &m_volume;
    tavrel::TextFile m_defaultFile; // the load's file object
    MainWindowOpeners m_openers;
};
