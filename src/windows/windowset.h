// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's windows as a set: the main window, the read-me window, the default-tone dialog
// and the Listen window, their creation and destruction in the main routine's order, and their
// showing. The set stands above the windows: it knows each of them, none of them knows it or
// another window. The main window opens the others through the calls the set hands it.

#include <QObject>

#include <functional>

class TForm1;
class TForm2;
class TForm3;
class TListenWindow;
class TTuningDialog;

namespace tavrel {
class SoundService;
class OutputVolume;
class ListeningEngine;
} // namespace tavrel

// A secondary window that is built on its first use: from createWindows() to destroyWindows() it
// stands for the window as if it had been built with the main window (the first use of `->`,
// or of the pointer, builds it), and costs nothing at start. Outside that time it is null.
// Comparing it with a window's address, or existing(), never builds it. When the window is
// destroyed it is forgotten; the next use builds it again.
template <class T>
class WindowOnDemand
{
public:
    T *obtain()
    {
        if (!m_window && m_allowed) {
            m_window = new T;
            QObject::connect(m_window, &QObject::destroyed, [this, window = m_window] {
                if (m_window == window)
                    m_window = nullptr;
            });
        }
        return m_window;
    }
    T *operator->() { return obtain(); }
    operator T *() { return obtain(); }
    T *existing() const { return m_window; }

    // createWindows() and destroyWindows(): from allow() on it may be built; dispose() destroys
    // it and builds no more.
    void allow() { m_allowed = true; }
    void dispose()
    {
        m_allowed = false;
        delete m_window;
        m_window = nullptr;
    }

    template <class W>
    friend bool operator==(const W *w, const WindowOnDemand &d)
    {
        return d.m_window && w == d.m_window;
    }

private:
    T *m_window = nullptr;
    bool m_allowed = false;
};

// The main window, the read-me window and the default-tone dialog; null while they do not exist.
extern TForm1 *Form1;
extern WindowOnDemand<TForm2> Form2;
extern WindowOnDemand<TForm3> Form3;
// The Tuning dialog, built on its first use.
extern WindowOnDemand<TTuningDialog> FormTuning;
// The Listen window; made on first use, null before and when there is no listening engine.
extern TListenWindow *FormListen;

// Creates the windows in the order Form1, Form2, Form3, all hidden; Form1 becomes the
// application's main window. No handler runs meanwhile. Form2 and Form3 are built on their
// first use.
void createWindows(tavrel::SoundService &sound, tavrel::OutputVolume &volume);

// Shows the main window. Showing it activates it: its activation handler runs once, inside, before
// the message loop takes any input.
void showMainWindow();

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
// Shows the Tuning dialog (made on first use), modal.
void showTuningDialog();
