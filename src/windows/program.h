// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the windows share for the whole run: the program-wide values, the windows
// themselves, the settings file's name, and the creation and destruction of the windows in the
// main routine's order.

#include <QByteArray>

#include <functional>

class QObject;
class TForm1;
class TForm2;
class TForm3;
class TListenWindow;

namespace tavrel {
class SoundService;
class OutputVolume;
class ListeningEngine;
} // namespace tavrel

// The program-wide values. The strings start empty and the flag 0; all live for the whole run.
extern qint32 PlayFlag;        // 0 before the first string click, then 1 ("Stop") or -1 ("Repeat")
extern QByteArray ToneKey;     // the name of the tone to play, e.g. "6thA"
extern QByteArray ToneFamily;  // "A", "E" or "P" when valid; any text read from the settings file
extern QByteArray DefaultTone; // the last tone line read, or the letter last chosen in the dialog

// A secondary window that is built on its first use: from createWindows() to destroyWindows() it
// stands for the window as if it had been built with the main window (the first use of `->`,
// or of the pointer, builds it), and costs nothing at start. Outside that time it is null.
// Comparing it with a window's address, or existing(), never builds it.
template <class T>
class WindowOnDemand
{
public:
    T *get()
    {
        if (!m_window && m_open)
            m_window = new T;
        return m_window;
    }
    T *operator->() { return get(); }
    operator T *() { return get(); }
    T *existing() const { return m_window; }

    // createWindows() and destroyWindows(): from open() on it may be built; close() destroys it.
    void open() { m_open = true; }
    void close()
    {
        m_open = false;
        delete m_window;
        m_window = nullptr;
    }
    // The window's destructor: it is gone.
    void forget(const T *window)
    {
        if (m_window == window)
            m_window = nullptr;
    }

    template <class W>
    friend bool operator==(const W *w, const WindowOnDemand &d)
    {
        return d.m_window && w == d.m_window;
    }

private:
    T *m_window = nullptr;
    bool m_open = false;
};

// The main window, the read-me window and the default-tone dialog; null while they do not exist.
extern TForm1 *Form1;
extern WindowOnDemand<TForm2> Form2;
extern WindowOnDemand<TForm3> Form3;
// The Listen window; made on first use, null before and when there is no listening engine.
extern TListenWindow *FormListen;

// The settings file holding the default tone family, looked up in the working directory at each
// access.
inline constexpr char SettingsFileName[] = "KORV.df";

// Creates the windows in the order Form1, Form2, Form3, all hidden; Form1 becomes the
// application's main window. No handler runs meanwhile. Form2 and Form3 are built on their
// first use.
void createWindows(tavrel::SoundService &sound, tavrel::OutputVolume &volume);

// Destroys the windows in the reverse order (the Listen window first, when there is one).
void destroyWindows();

// The listening engine the Listen window shows; set it before the window is first shown, and
// keep it until destroyWindows(). Without one, "Listen..." opens nothing.
void setListeningEngine(tavrel::ListeningEngine *engine);
// Or how to make it: called once, when the Listen window is first shown, so that the microphone's
// side of the program costs nothing until then. Its engine must also live until destroyWindows().
void setListeningEngineMaker(std::function<tavrel::ListeningEngine *()> make);
// Shows the Listen window (making it on first use) as a program window, not modal.
void showListenWindow();

// Brings the program-wide values back to their start values (a new run, for tests).
void resetProgramState();

// The family letter "A", "E" or "P" of whichever of the three family controls (Acoustic,
// Electric, Piano) Sender is; null when it is none of them.
const char *familyLetter(const QObject *Sender, const QObject *acoustic, const QObject *electric,
                         const QObject *piano);
