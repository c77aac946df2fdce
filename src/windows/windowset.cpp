// SPDX-License-Identifier: GPL-3.0-or-later
// The window set: the windows made, shown and destroyed in the main routine's order, and the
// calls that open the other windows from the main window's commands.
#include "windowset.h"

#include "defaulttonedialog.h"
#include "listenwindow.h"
#include "mainwindow.h"
#include "readmewindow.h"

#include "framework/activation.h"
#include "framework/application.h"
#include "framework/placement.h"

#include <utility>

TForm1 *Form1 = nullptr;
WindowOnDemand<TForm2> Form2;
WindowOnDemand<TForm3> Form3;
TListenWindow *FormListen = nullptr;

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

} // namespace

void createWindows(tavrel::SoundService &sound, tavrel::OutputVolume &volume)
{
    Form1 = new TForm1(sound, volume);
    forgetWhenDestroyed(Form1);
    Form1->setOpeners({showReadMe, showPreferences, showListenWindow});
    tavrel::setMainWindow(Form1);
    Form2.allow();
    Form3.allow();
}

void showMainWindow()
{
    if (Form1)
        tavrel::ActivationRule::instance().show(Form1);
}

void destroyWindows()
{
    delete std::exchange(FormListen, nullptr);
    Form3.dispose();
    Form2.dispose();
    delete std::exchange(Form1, nullptr);
}

void setListeningEngine(tavrel::ListeningEngine *engine) { Engine = engine; }

void setListeningEngineMaker(std::function<tavrel::ListeningEngine *()> make) { EngineMaker = std::move(make); }

void showListenWindow()
{
    if (!Engine && EngineMaker)
        Engine = std::exchange(EngineMaker, nullptr)();
    if (!FormListen && Engine) {
        FormListen = new TListenWindow(*Engine);
        forgetWhenDestroyed(FormListen);
        // Beside the main window, so that its strings, Stop and Exit stay in sight and in reach.
        tavrel::placeBesideOnFirstShow(FormListen, Form1);
    }
    if (FormListen)
        tavrel::ActivationRule::instance().show(FormListen);
}
