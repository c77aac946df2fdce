// SPDX-License-Identifier: GPL-3.0-or-later
#include "program.h"

#include "defaulttonedialog.h"
#include "listenwindow.h"
#include "mainwindow.h"
#include "readmewindow.h"

#include "framework/activation.h"
#include "framework/application.h"
#include "framework/placement.h"
#include "tuning/tonekey.h"

#include <utility>

// Holds the values the windows share and manages the windows' lifetime. createWindows() builds the
// main window and opens the two on-demand holders, and destroyWindows() takes everything down
// again. The Listen window is made by showListenWindow(), which needs an engine and places the new
// window beside Form1, so createWindows() comes first.
qint32 PlayFlag = 0;
QByteArray ToneKey;
QByteArray ToneFamily;
QByteArray DefaultTone;

TForm1 *Form1 = nullptr;
WindowOnDemand<TForm2> Form2;
WindowOnDemand<TForm3> Form3;
TListenWindow *FormListen = nullptr;

namespace {
tavrel::ListeningEngine *Listening = nullptr;
std::function<tavrel::ListeningEngine *()> ListeningMaker;
} // namespace

void createWindows(tavrel::SoundService &sound, tavrel::OutputVolume &volume)
{
    Form1 = new TForm1(sound, volume);
    tavrel::setMainWindow(Form1);
    Form2.open();
    Form3.open();
}

void destroyWindows()
{
    // Deleting null does nothing, so a run that never showed the Listen window passes through here
    // too.
    delete FormListen;
    FormListen = nullptr;
    Form3.close();
    Form2.close();
    delete Form1;
}

void setListeningEngine(tavrel::ListeningEngine *engine) { Listening = engine; }

void setListeningEngineMaker(std::function<tavrel::ListeningEngine *()> make) { ListeningMaker = std::move(make); }

void showListenWindow()
{
    // An engine already set wins and the maker stays uncalled. The exchange empties ListeningMaker
    // before the call, so a maker that returns null is not tried again at the next "Listen...".
    if (!Listening && ListeningMaker)
        Listening = std::exchange(ListeningMaker, nullptr)();
    if (!FormListen && Listening) {
        FormListen = new TListenWindow(*Listening);
        // Beside the main window, so that its strings, Stop and Exit stay in sight and in reach.
        tavrel::placeBesideOnFirstShow(FormListen, Form1);
    }
    // Still null when there was no engine to build it with.
    if (FormListen)
        tavrel::ActivationRule::instance().show(FormListen);
}

void resetProgramState()
{
    PlayFlag = 0;
    ToneKey.clear();
    ToneFamily.clear();
    DefaultTone.clear();
}

// Compares addresses only: a Sender equal to electric gives "E", whatever its caption.
const char *familyLetter(const QObject *Sender, const QObject *acoustic, const QObject *electric,
                         const QObject *piano)
{
    using tavrel::tuning::Family;
    if (Sender == acoustic)
        return tavrel::tuning::familyLetter(Family::Acoustic);
    if (Sender == electric)
        return tavrel::tuning::familyLetter(Family::Electric);
    if (Sender == piano)
        return tavrel::tuning::familyLetter(Family::Piano);
    return nullptr;
}
