// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's handlers; mainwindow.h lists its controls and what each handler does.

#include "mainwindow.h"

#include "programstate.h"

#include "accessibility.h"
#include "look.h"

#include "framework/activation.h"
#include "framework/controls.h"
#include "framework/dispatch.h"
#include "framework/placement.h"
#include "platform/launcher.h"
#include "platform/outputvolume.h"
#include "platform/soundservice.h"
#include "tuning/tonekey.h"
#include "tuning/tuning.h"

#include <QShortcut>

#include <optional>
#include <string_view>
#include <utility>

namespace {

// Plays the reference tone of the string picked with the radio buttons, sweeps a progress bar
// while it sounds, and ties a slider to the output volume. The string buttons, the family menu,
// Button2 and a change of tuning all end in PlayTone, which sends ToneKey to the sound service or
// stops it. What it does hangs on Button2: its caption says whether a tone is wanted, and its
// being enabled says that one has been asked for before. ToneFamily and ToneKey must therefore be
// up to date before PlayTone is called.
const QColor Maroon(0x80, 0x00, 0x00);

// The family a text names: "A", "E" or "P", whole and case-sensitive; none for any other text.
std::optional<tavrel::tuning::Family> familyNamed(const QByteArray &text)
{
    // The view borrows the bytes of text with their exact length, so nothing is copied and no
    // terminator is needed.
    return tavrel::tuning::familyOfLetter(std::string_view(text.constData(), size_t(text.size())));
}

// The key is made of string and family alone, not of the tuning, which is why TuningChanged can
// replay ToneKey without building it anew.
QByteArray toneKeyOf(int string, tavrel::tuning::Family family)
{
    return QByteArray::fromStdString(tavrel::tuning::toneKey({string, family}));
}

// The note shown for a string: its letter in the chosen tuning, without octave ("E", "Eb", "F#").
QString noteOf(int string) { return QString::fromStdString(ChosenTuning->noteName(string)); }

} // namespace

TForm1::TForm1(tavrel::SoundService &sound, tavrel::OutputVolume &volume, QWidget *parent)
    : QMainWindow(parent)
    , Timer1(new tavrel::Timer(this))
    , m_sound(sound)
    , m_volume(volume)
    , m_defaultFile(SettingsFileName)
{
    // The look comes before setupUi, since the layout's font substitutes must be known when its
    // widgets are built.
    tavrel::installLook();
    tavrel::installAccessibility();
    setupUi(this);
    setWindowIcon(tavrel::resourceIcon("icon"));
    SpeedButton1->setIcon(tavrel::resourceIcon("logo"));
    // With CustomizeWindowHint the title bar has just the parts listed here, so there is no
    // maximise box.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // Needs ClientArea, which exists only after setupUi.
    tavrel::setTextColour(ClientArea, Maroon);
    // The client area is 353 x 290 below the menu bar; smaller windows get scroll bars.
    resize(353, 290 + MainMenu1->sizeHint().height());
    tavrel::fitToScreen(this);
    tavrel::centreOnFirstShow(this);
    Button1->setFocus();
    // Alt alone or F10 open the menus from the keyboard (Alt comes with the style).
    connect(new QShortcut(QKeySequence(Qt::Key_F10), this), &QShortcut::activated, this,
            [this] { MainMenu1->setActiveAction(Options->menuAction()); });

    Timer1->setInterval(100);
    Timer1->onTimer([this](QObject *s) { ProgressTimer(s); });

    for (QRadioButton *r : stringButtons())
        tavrel::onChecked(r, [this](QObject *s) { Start(s); });
    for (QAction *item : {Acoustic, Electric, Piano})
        tavrel::onMenuClick(item, [this](QObject *s) { SelectTone(s); });
    tavrel::onMenuClick(Volume1, [this](QObject *s) { Volume(s); });
    tavrel::onMenuClick(Preferences, [this](QObject *s) { Prefer(s); });
    tavrel::onMenuClick(Listen1, [this](QObject *s) { Listen(s); });
    tavrel::onMenuClick(Tuning1, [this](QObject *s) { ChooseTuning(s); });
    tavrel::onMenuClick(About1, [this](QObject *s) { NewForm(s); });
    tavrel::onClick(SpeedButton1, [this](QObject *s) { NewForm(s); });
    tavrel::onClick(Button1, [this](QObject *s) { EndProgram(s); });
    tavrel::onClick(Button2, [this](QObject *s) { stop(s); });
    connect(TrackBar1, &tavrel::TrackBar::changed, this,
            [this] { tavrel::dispatch([this] { SetVolume(TrackBar1); }); });

    tavrel::ActivationRule::instance().addWindow(this, [this](QObject *s) { BeginProgram(s); });
}

// Takes over the callbacks that open the other windows; a command whose opener is unset opens
// nothing.
void TForm1::setOpeners(MainWindowOpeners openers) { m_openers = std::move(openers); }

// The order matters: callers use the index of a button here as the index into kStrings, so the two
// must run alike.
std::array<QRadioButton *, 6> TForm1::stringButtons() const
{
    return {RadioButton6, RadioButton5, RadioButton4, RadioButton3, RadioButton2, RadioButton1};
}

// The caption doubles as the playback state: "Stop" while a tone is wanted, "Repeat" after it was
// stopped. The match is exact, so a reworded or translated caption would break PlayTone and its
// callers.
bool TForm1::button2Offers(const char *caption) const { return Button2->text() == QLatin1String(caption); }

// --- Start-up and shutdown ---------------------------------------------------------------

void TForm1::BeginProgram(QObject *Sender)
{
    // Button2 is enabled by the first PlayTone, so coming back to the window later does not load
    // the default tone over the user's choice; the volume is read again all the same.
    if (!Button2->isEnabled())
        OpenDefaultFile(Sender);
    GetVolume(Sender);
}

void TForm1::EndProgram(QObject *Sender) { Exit(Sender); }

void TForm1::Exit(QObject *) { close(); }

// --- Tone selection ----------------------------------------------------------------------

void TForm1::Start(QObject *Sender)
{
    const auto buttons = stringButtons();
    // Set to 1 so that the next press of Button2 flips it to -1, which means stop.
    PlayFlag = 1;
    for (int i = 0; i < 6; ++i) {
        if (Sender != buttons[i])
            continue;
        const int string = tavrel::tuning::kStrings[i];
        if (const auto family = familyNamed(ToneFamily))
            ToneKey = toneKeyOf(string, *family);
        CurrentNote->setText(noteOf(string));
    }
    // Picking a string after a stop starts sound again: the caption must change first, as PlayTone
    // reads it.
    if (button2Offers("Repeat"))
        Button2->setText(QStringLiteral("Stop"));
    PlayTone(Sender);
}

void TForm1::SelectTone(QObject *Sender)
{
    // Only a family item yields a letter here. Called from OpenDefaultFile, the family it has just
    // put in ToneFamily stands.
    if (const char *letter = familyLetter(Sender, Acoustic, Electric, Piano))
        ToneFamily = letter;

    using tavrel::tuning::Family;
    if (const std::optional<Family> family = familyNamed(ToneFamily)) {
        Acoustic->setChecked(family == Family::Acoustic);
        Electric->setChecked(family == Family::Electric);
        Piano->setChecked(family == Family::Piano);
        // A tuning other than the concert standard is handed over again, because PrepareTuning
        // passes the family along with it.
        if (!tavrel::tuning::isConcertStandard(*ChosenTuning, ChosenA4))
            PrepareTuning(ChosenTuning, ChosenA4);
        const auto buttons = stringButtons();
        for (int i = 0; i < 6; ++i) {
            if (buttons[i]->isChecked()) {
                ToneKey = toneKeyOf(tavrel::tuning::kStrings[i], *family);
                break;
            }
        }
    }
    // Before the first tone this only records the family; afterwards the checked string is
    // replayed in the new one.
    if (Button2->isEnabled())
        PlayTone(Sender);
}

// --- Playback and progress ---------------------------------------------------------------

void TForm1::PlayTone(QObject *Sender)
{
    Button2->setEnabled(true);
    // Stopping the timer first makes its next tick come a full interval after the new tone begins.
    Timer1->setEnabled(false);
    if (button2Offers("Stop"))
        m_sound.play(ToneKey);
    ProgressBar1->setMax(0);
    if (button2Offers("Stop"))
        Timer1->setEnabled(true);
    // Takes the first step at once instead of waiting for the timer, and puts back the maximum
    // that was just set to 0.
    if (button2Offers("Stop"))
        ProgressTimer(Sender);
    if (button2Offers("Repeat"))
        m_sound.stop();
}

void TForm1::stop(QObject *Sender)
{
    ProgressBar1->setPosition(0);
    // Flips between 1 and -1: from 1 it becomes -1, the caption "Repeat", and PlayTone silences
    // the sound; the next press gives 1, "Stop", and ToneKey plays again.
    PlayFlag = -PlayFlag;
    if (PlayFlag == -1)
        Button2->setText(QStringLiteral("Repeat"));
    if (PlayFlag == 1)
        Button2->setText(QStringLiteral("Stop"));
    PlayTone(Sender);
}

void TForm1::ProgressTimer(QObject *)
{
    ProgressBar1->setMax(3700);
    ProgressBar1->setPosition(ProgressBar1->position() + 100);
    // The bar starts over at the end: 3600 + 100 = 3700 becomes 0. At 100 ms a step, one sweep
    // takes 37 steps, or 3.7 seconds.
    if (ProgressBar1->position() == 3700)
        ProgressBar1->setPosition(0);
}

// --- Volume ------------------------------------------------------------------------------

void TForm1::GetVolume(QObject *)
{
    const std::optional<quint32> value = m_volume.read();
    if (!value) {
        // Just after start the system's first answer may still be on its way (the window is shown
        // without waiting for it): this reading is completed when it comes.
        m_volume.awaitFirstValue(this, [this] {
            if (const std::optional<quint32> first = m_volume.read())
                showVolume(*first);
        });
        return; // nothing to be had yet: the slider stays where it is
    }
    showVolume(*value);
}

void TForm1::showVolume(quint32 value)
{
    // The slider works in half levels and shows the left channel: a level of 65535 gives 65535 / 2
    // = 32767.
    TrackBar1->setPosition(tavrel::leftLevel(value) / 2);
    TrackBar1->setSelEnd(TrackBar1->position());
}

void TForm1::SetVolume(QObject *)
{
    TrackBar1->setSelEnd(TrackBar1->position());
    // Doubling undoes the halving in showVolume, less the lost odd bit: 32767 is written as 65534,
    // which still fits 16 bits. Both channels get the same level.
    const auto level = quint16(2 * TrackBar1->position());
    m_volume.write(tavrel::volumeValue(level, level));
}

void TForm1::Volume(QObject *) { tavrel::launchProgram(QString::fromLatin1(VolumeControlPath)); }

// --- Default tone ------------------------------------------------------------------------

void TForm1::OpenDefaultFile(QObject *Sender)
{
    DefaultTone = m_defaultFile.readFirstLine();
    // The line read is taken as the family unchecked; if it names none, SelectTone leaves the menu
    // marks and ToneKey as they were.
    ToneFamily = DefaultTone;
    SelectTone(Sender);
}

void TForm1::Prefer(QObject *Sender)
{
    if (m_openers.preferences)
        m_openers.preferences();
    // Replaces BeginProgram as the activation handler, so from now on the default tone is read
    // again whenever the rule calls it, even after a tone has been played.
    tavrel::ActivationRule::instance().setHandler(this, [this](QObject *s) { OpenDefaultFile(s); });
    if (button2Offers("Stop"))
        OpenDefaultFile(Sender);
}

// --- Listen window -----------------------------------------------------------------------

void TForm1::Listen(QObject *)
{
    if (m_openers.listen)
        m_openers.listen();
}

// --- Tuning ------------------------------------------------------------------------------

void TForm1::ChooseTuning(QObject *)
{
    if (m_openers.tuning)
        m_openers.tuning();
}

// A null tuning means the chosen one together with ChosenA4, and a4 is then ignored. Acoustic
// stands in while ToneFamily names no family.
void TForm1::PrepareTuning(const tavrel::tuning::Tuning *tuning, double a4)
{
    const auto family = familyNamed(ToneFamily);
    m_sound.setTuning(tuning ? *tuning : *ChosenTuning, tuning ? a4 : ChosenA4,
                      family ? *family : tavrel::tuning::Family::Acoustic);
}

void TForm1::TuningChanged(QObject *Sender)
{
    // Must precede PlayTone below, or the string would sound in the old tuning.
    PrepareTuning(ChosenTuning, ChosenA4);
    const auto buttons = stringButtons();
    for (int i = 0; i < 6; ++i)
        if (buttons[i]->isChecked())
            CurrentNote->setText(noteOf(tavrel::tuning::kStrings[i]));
    // The sounding tone gives way to the same string in the new tuning, from its start.
    if (Button2->isEnabled())
        PlayTone(Sender);
}

// --- Read-me window ----------------------------------------------------------------------

void TForm1::NewForm(QObject *)
{
    if (m_openers.readMe)
        m_openers.readMe();
}
