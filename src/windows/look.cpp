#include "look.h"

#include <QFont>
#include <QStringList>
#include <QWidget>

static void initResources() { Q_INIT_RESOURCE(resources); }

namespace tavrel {

void installLook()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    initResources();
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                QStringLiteral("Nimbus Sans"), QStringLiteral("DejaVu Sans Condensed"),
                                QStringLiteral("DejaVu Sans")});
}

void setDialogFrame(QWidget *window)
{
    window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                           | Qt::WindowCloseButtonHint);
    window->setAttribute(Qt::WA_QuitOnClose, false);
}

} // namespace tavrel
