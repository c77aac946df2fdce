// SPDX-License-Identifier: GPL-3.0-or-later
// The window set: the windows made, shown and destroyed in the main routine's order, and the
// calls that open the other windows from the main window's commands.
#include "windowset.h"

#include "defaulttonedialog.h"
#include "listenwindow.h"
#include "mainwindow.h"
#include "programstate.h"
#include "readmewindow.h"
#include "tuningdialog.h"

#include "framework/activation.h"
#include "framework/application.h"
#include "framework/placement.h"
#include "listening/listeningengine.h"
#include "platform/tuningchoicestore.h"

#include <utility>

TForm1 *Form1 = nullptr;
WindowOnDemand<TForm2> Form2;
WindowOnDemand<TForm3> Form3;
TListenWindow *FormListen = nullptr;
WindowOnDemand<TTuningDialog> FormTuning;

namespace {

tavrel::ListeningEngine *Engine = nullptr;
std::function<tavrel::ListeningEngine *()> EngineMaker;

// The pointer becomes null when its window is destroyed, whoever destroys it.
template <class T>
void forgetWhenDestroyed(T *&pointer)
{
    QObject::connect(pointer, &QObject::destroyed, [&pointer, window = pointer] {
        if (pointer == window)
            pointer = nullptr;
    });
}

void showReadMe()
{
    if (Form2)
        tavrel::ActivationRule::instance().show(Form2);
}

void showPreferences()
{
    if (Form3)
        tavrel::ActivationRule::instance().show(Form3);
}

// The tuning and pitch standard in force: the main window's note and tones, the engine's strings.
void applyTuning()
{
    if (Form1)
        Form1->TuningChanged(Form1);
    if (Engine)
        Engine->setTuning(*ChosenTuning, ChosenA4);
}

} // namespace

void createWindows(tavrel::SoundService &sound, tavrel::OutputVolume &volume)
{
    Form1 = new TForm1(sound, volume);
    forgetWhenDestroyed(Form1);
    Form1->setOpeners({showReadMe, showPreferences, showListenWindow, showTuningDialog});
    tavrel::setMainWindow(Form1);
    Form2.allow();
    Form3.allow();
    FormTuning.allow();
    // The tuning chosen in an earlier run; anything unreadable is standard tuning at 440 Hz.
    const tavrel::TuningChoice choice = tavrel::TuningChoiceStore::read();
    ChosenTuning = choice.tuning;
    ChosenA4 = choice.a4;
    if (!tavrel::tuning::isConcertStandard(*ChosenTuning, ChosenA4))
        applyTuning();
}

void showMainWindow()
{
    if (Form1)
        tavrel::ActivationRule::instance().show(Form1);
}

void destroyWindows()
{
    delete std::exchange(FormListen, nullptr);
    FormTuning.dispose();
    Form3.dispose();
    Form2.dispose();
    delete std::exchange(Form1, nullptr);
}

void setListeningEngine(tavrel::ListeningEngine *engine)
{
    Engine = engine;
    if (Engine)
        Engine->setTuning(*ChosenTuning, ChosenA4);
}

void setListeningEngineMaker(std::function<tavrel::ListeningEngine *()> make) { EngineMaker = std::move(make); }

void showListenWindow()
{
    if (!Engine && EngineMaker) {
        Engine = std::exchange(EngineMaker, nullptr)();
        if (Engine)
            Engine->setTuning(*ChosenTuning, ChosenA4);
    }
    if (!FormListen && Engine) {
        FormListen = new TListenWindow(*Engine);
        forgetWhenDestroyed(FormListen);
        // Beside the main window, so that its strings, Stop and Exit stay in sight and in reach.
        tavrel::placeBesideOnFirstShow(FormListen, Form1);
    }
    if (FormListen)
        tavrel::ActivationRule::instance().show(FormListen);
}

void showTuningDialog()
{
    if (!FormTuning.existing() && FormTuning) {
        FormTuning->setParent(Form1, FormTuning->windowFlags());
        QObject::connect(FormTuning.existing(), &TTuningDialog::chosen,
                         [](const tavrel::tuning::Tuning *tuning, double a4) {
                             ChosenTuning = tuning;
                             ChosenA4 = a4;
                             tavrel::TuningChoiceStore::write({tuning, a4});
                             applyTuning();
                         });
        // What the dialog shows is made ready before OK; Cancel goes back to what is chosen.
        QObject::connect(FormTuning.existing(), &TTuningDialog::previewed,
                         [](const tavrel::tuning::Tuning *tuning, double a4) {
                             if (Form1)
                                 Form1->PrepareTuning(tuning, a4);
                         });
        QObject::connect(FormTuning.existing(), &QDialog::rejected, [] {
            if (Form1)
                Form1->PrepareTuning(nullptr, 0);
        });
    }
    if (FormTuning)
        FormTuning->choose(*ChosenTuning, ChosenA4);
}
