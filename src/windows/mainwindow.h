#pragma once
// The main window: string buttons, tone family menu, Stop/Repeat, progress display, volume
// slider, and the commands that open the read-me window and the default-tone dialog.

#include "windows/ui_mainwindow.h"

#include <QByteArray>
#include <QMainWindow>

#include <array>

#include "framework/timer.h"
#include "platform/textfile.h"

namespace tavrel {
class SoundService;
class OutputVolume;
} // namespace tavrel

// The program-wide state, shared with the default-tone dialog. The strings start empty and the
// flag 0; all live for the whole run.
extern qint32 PlayFlag;         // 0 before the first string click, then 1 ("Stop") or -1 ("Repeat")
extern QByteArray ToneKey;      // the name of the tone to play, e.g. "6thA"
extern QByteArray ToneFamily;   // "A", "E" or "P" when valid; any text read from the settings file
extern QByteArray DefaultTone;  // the last tone line read, or the letter last chosen in the dialog

// Brings the program-wide state back to its start values (a new run, for tests).
void resetProgramState();

class TForm1 : public QMainWindow, public Ui::TForm1
{
    Q_OBJECT
public:
    TForm1(tavrel::SoundService &sound, tavrel::OutputVolume &volume, QWidget *parent = nullptr);
    ~TForm1() override;

    // Handlers, each taking the sender.
    void BeginProgram(QObject *Sender);
    void OpenDefaultFile(QObject *Sender);
    void Start(QObject *Sender);
    void SelectTone(QObject *Sender);
    void PlayTone(QObject *Sender);
    void stop(QObject *Sender);
    void ProgressTimer(QObject *Sender);
    void Volume(QObject *Sender);
    void NewForm(QObject *Sender);
    void Prefer(QObject *Sender);
    void EndProgram(QObject *Sender);
    void Exit(QObject *Sender);
    void SetVolume(QObject *Sender);
    void GetVolume(QObject *Sender);

    tavrel::Timer *Timer1;

    // The system's volume control program that "Volume" starts.
    static constexpr const char *VolumeControlPath = "/usr/bin/pavucontrol";

private:
    // The string buttons from the 6th to the 1st, in the order of the tone table.
    std::array<QRadioButton *, 6> stringButtons() const;

    tavrel::SoundService &m_sound;
    tavrel::OutputVolume &m_volume;
    tavrel::TextFile m_defaultFile; // the load's file object
};

extern TForm1 *Form1;
