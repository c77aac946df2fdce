// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's handlers; mainwindow.h lists its controls and what each handler does.

#include "mainwindow.h"

#include "defaulttonedialog.h"
#include "program.h"
#include "readmewindow.h"

#include "accessibility.h"
#include "look.h"

#include "framework/activation.h"
#include "framework/controls.h"
#include "framework/dispatch.h"
#include "framework/placement.h"
#include "platform/launcher.h"
#include "platform/outputvolume.h"
#include "platform/soundservice.h"

#include <QShortcut>

namespace {

const QColor Maroon(0x80, 0x00, 0x00);

// The tone keys, fixed texts: string button x family.
struct StringTones
{
    const char *note;
    const char *a;
    const char *e;
    const char *p;
};
constexpr StringTones Strings[6] = {
    {"E", "6thA", "6thE", "6thP"}, {"A", "5thA", "5thE", "5thP"}, {"D", "4thA", "4thE", "4thP"},
    {"G", "3rdA", "3rdE", "3rdP"}, {"B", "2ndA", "2ndE", "2ndP"}, {"E", "1stA", "1stE", "1stP"},
};

const char *keyIn(const StringTones &s, const QByteArray &family)
{
    if (family == "A")
        return s.a;
    if (family == "E")
        return s.e;
    if (family == "P")
        return s.p;
    return nullptr;
}

} // namespace

TForm1::TForm1(tavrel::SoundService &sound, tavrel::OutputVolume &volume, QWidget *parent)
    : QMainWindow(parent)
    , Timer1(new tavrel::Timer(this))
    , m_sound(sound)
    , m_volume(volume)
    , m_defaultFile(SettingsFileName)
{
    tavrel::installLook();
    tavrel::installAccessibility();
    setupUi(this);
    setWindowIcon(tavrel::resourceIcon("icon"));
    SpeedButton1->setIcon(tavrel::resourceIcon("logo"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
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
    tavrel::onMenuClick(About1, [this](QObject *s) { NewForm(s); });
    tavrel::onClick(SpeedButton1, [this](QObject *s) { NewForm(s); });
    tavrel::onClick(Button1, [this](QObject *s) { EndProgram(s); });
    tavrel::onClick(Button2, [this](QObject *s) { stop(s); });
    connect(TrackBar1, &tavrel::TrackBar::changed, this,
            [this] { tavrel::dispatch([this] { SetVolume(TrackBar1); }); });

    tavrel::ActivationRule::instance().addWindow(this, [this](QObject *s) { BeginProgram(s); });
}

TForm1::~TForm1()
{
    if (Form1 == this)
        Form1 = nullptr;
}

std::array<QRadioButton *, 6> TForm1::stringButtons() const
{
    return {RadioButton6, RadioButton5, RadioButton4, RadioButton3, RadioButton2, RadioButton1};
}

bool TForm1::button2Offers(const char *caption) const { return Button2->text() == QLatin1String(caption); }

// --- Start-up and shutdown ---------------------------------------------------------------

void TForm1::BeginProgram(QObject *Sender)
{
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
    PlayFlag = 1;
    for (int i = 0; i < 6; ++i) {
        if (Sender != buttons[i])
            continue;
        if (const char *key = keyIn(Strings[i], ToneFamily))
            ToneKey = key;
        CurrentNote->setText(QString::fromLatin1(Strings[i].note));
    }
    if (button2Offers("Repeat"))
        Button2->setText(QStringLiteral("Stop"));
    PlayTone(Sender);
}

void TForm1::SelectTone(QObject *Sender)
{
    if (const char *letter = familyLetter(Sender, Acoustic, Electric, Piano))
        ToneFamily = letter;

    if (ToneFamily == "A" || ToneFamily == "E" || ToneFamily == "P") {
        Acoustic->setChecked(ToneFamily == "A");
        Electric->setChecked(ToneFamily == "E");
        Piano->setChecked(ToneFamily == "P");
        const auto buttons = stringButtons();
        for (int i = 0; i < 6; ++i) {
            if (buttons[i]->isChecked()) {
                ToneKey = keyIn(Strings[i], ToneFamily);
                break;
            }
        }
    }
    if (Button2->isEnabled())
        PlayTone(Sender);
}

// --- Playback and progress ---------------------------------------------------------------

void TForm1::PlayTone(QObject *Sender)
{
    Button2->setEnabled(true);
    Timer1->setEnabled(false);
    if (button2Offers("Stop"))
        m_sound.play(ToneKey);
    ProgressBar1->setMax(0);
    if (button2Offers("Stop"))
        Timer1->setEnabled(true);
    if (button2Offers("Stop"))
        ProgressTimer(Sender);
    if (button2Offers("Repeat"))
        m_sound.stop();
}

void TForm1::stop(QObject *Sender)
{
    ProgressBar1->setPosition(0);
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
    TrackBar1->setPosition(tavrel::leftLevel(value) / 2);
    TrackBar1->setSelEnd(TrackBar1->position());
}

void TForm1::SetVolume(QObject *)
{
    TrackBar1->setSelEnd(TrackBar1->position());
    const auto level = quint16(2 * TrackBar1->position());
    m_volume.write(tavrel::volumeValue(level, level));
}

void TForm1::Volume(QObject *) { tavrel::launchProgram(QString::fromLatin1(VolumeControlPath)); }

// --- Default tone ------------------------------------------------------------------------

void TForm1::OpenDefaultFile(QObject *Sender)
{
    DefaultTone = m_defaultFile.readFirstLine();
    ToneFamily = DefaultTone;
    SelectTone(Sender);
}

void TForm1::Prefer(QObject *Sender)
{
    if (Form3)
        tavrel::ActivationRule::instance().show(Form3);
    tavrel::ActivationRule::instance().setHandler(this, [this](QObject *s) { OpenDefaultFile(s); });
    if (button2Offers("Stop"))
        OpenDefaultFile(Sender);
}

// --- Listen window -----------------------------------------------------------------------

void TForm1::Listen(QObject *) { showListenWindow(); }

// --- Read-me window ----------------------------------------------------------------------

void TForm1::NewForm(QObject *)
{
    if (Form2)
        tavrel::ActivationRule::instance().show(Form2);
}
