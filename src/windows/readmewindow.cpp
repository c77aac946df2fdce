#include "readmewindow.h"

#include "accessibility.h"
#include "look.h"

#include "framework/activation.h"
#include "framework/controls.h"
#include "framework/placement.h"

TForm2 *Form2 = nullptr;

TForm2::TForm2(QWidget *parent)
    : QWidget(parent)
{
    tavrel::installAccessibility();
    tavrel::installLook();
    setupUi(this);
    // A fixed dialog frame: close box only, no minimise or maximise box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setAttribute(Qt::WA_QuitOnClose, false);
    QPalette p = CloseHelp->palette();
    p.setColor(QPalette::ButtonText, QColor(0x80, 0x00, 0x00));
    CloseHelp->setPalette(p);
    CloseHelp->setFocus();
    tavrel::centreOnFirstShow(this);
    tavrel::onClick(CloseHelp, [this](QObject *s) { CloseWindow(s); });
    tavrel::ActivationRule::instance().addWindow(this);
}

TForm2::~TForm2()
{
    if (Form2 == this)
        Form2 = nullptr;
}

void TForm2::CloseWindow(QObject *) { close(); }
