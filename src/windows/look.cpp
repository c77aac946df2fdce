#include "look.h"

#include <QFont>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>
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

QIcon resourceIcon(const char *name)
{
    installLook();
    // A fixed format: QIcon on its own would load the image plugins to learn what the file is.
    QImageReader reader(QStringLiteral(":/tavrel/%1.png").arg(QLatin1String(name)), "png");
    return QIcon(QPixmap::fromImage(reader.read()));
}

void setDialogFrame(QWidget *window)
{
    window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                           | Qt::WindowCloseButtonHint);
    window->setAttribute(Qt::WA_QuitOnClose, false);
}

} // namespace tavrel
