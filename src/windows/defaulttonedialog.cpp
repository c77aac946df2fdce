#include "defaulttonedialog.h"

#include "mainwindow.h"

#include "accessibility.h"
#include "look.h"

#include "framework/activation.h"
#include "framework/controls.h"
#include "framework/placement.h"

TForm3 *Form3 = nullptr;

TForm3::TForm3(QWidget *parent)
    : QWidget(parent)
    , m_defaultFile("KORV.df")
{
    tavrel::installAccessibility();
    tavrel::installLook();
    setupUi(this);
    // A fixed dialog frame: close box only, no minimise or maximise box. Not modal.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setAttribute(Qt::WA_QuitOnClose, false);
    OKDefault->setFocus();
    tavrel::centreOnFirstShow(this);
    tavrel::onClick(OKDefault, [this](QObject *s) { SetDefault(s); });
    tavrel::onClick(CancelDefault, [this](QObject *s) { CloseWindow(s); });
    for (QRadioButton *r : {Acoustic, Electric, Piano})
        tavrel::onChecked(r, [this](QObject *s) { SelectDefault(s); });
    tavrel::ActivationRule::instance().addWindow(this, [this](QObject *s) { StartWindow(s); });
}

TForm3::~TForm3()
{
    if (Form3 == this)
        Form3 = nullptr;
}

void TForm3::StartWindow(QObject *)
{
    tavrel::uncheck(Acoustic);
    tavrel::uncheck(Electric);
    tavrel::uncheck(Piano);
}

void TForm3::SelectDefault(QObject *Sender)
{
    if (Sender == Acoustic)
        DefaultTone = "A";
    else if (Sender == Electric)
        DefaultTone = "E";
    else if (Sender == Piano)
        DefaultTone = "P";
}

void TForm3::SetDefault(QObject *)
{
    m_defaultFile.rewrite(DefaultTone);
    close();
}

void TForm3::CloseWindow(QObject *) { close(); }
