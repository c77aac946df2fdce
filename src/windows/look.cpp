// SPDX-License-Identifier: GPL-3.0-or-later
#include "look.h"

#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QFont>
#include <QIcon>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <utility>

static void initResources() { Q_INIT_RESOURCE(resources); }

namespace tavrel {

namespace {

// One of the style's standard icons, fetched from the style when it is first drawn.
class StyleIconEngine : public QIconEngine
{
public:
    StyleIconEngine(const QStyle *style, QStyle::StandardPixmap which)
        : m_style(style)
        , m_which(which)
    {
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().pixmap(size, mode, state);
    }
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return icon().availableSizes(mode, state);
    }
    QIconEngine *clone() const override { return new StyleIconEngine(m_style, m_which); }

private:
    const QIcon &icon()
    {
        if (!m_loaded) {
            m_icon = m_style->standardIcon(m_which);
            m_loaded = true;
        }
        return m_icon;
    }

    const QStyle *m_style;
    QStyle::StandardPixmap m_which;
    QIcon m_icon;
    bool m_loaded = false;
};

// The platform's style, except that the menu bar's extension button (shown only when the window
// is too narrow for its menus) gets its picture when it is first drawn: the style reads it from a
// file through QIcon, which loads every image format plugin to learn the file's format, and every
// menu bar asks for it as it is built.
class LookStyle : public QProxyStyle
{
public:
    QIcon standardIcon(StandardPixmap which, const QStyleOption *option, const QWidget *widget) const override
    {
        if ((which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton)
            && !option)
            return QIcon(new StyleIconEngine(baseStyle(), which));
        return QProxyStyle::standardIcon(which, option, widget);
    }
};

double relativeLuminance(const QColor &colour)
{
    const auto linear = [](float v) { return v <= 0.04045f ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    const QColor c = colour.toRgb();
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

QColor readableOn(const QColor &background, const QColor &wanted, const QColor &paletteOwn)
{
    if (contrastRatio(wanted, background) >= ReadableContrast)
        return wanted;
    if (contrastRatio(paletteOwn, background) >= ReadableContrast)
        return paletteOwn;
    const QColor black(Qt::black), white(Qt::white);
    return contrastRatio(black, background) >= contrastRatio(white, background) ? black : white;
}

// Keeps a widget's texts in the layout's colour where it reads, and readable where it does not.
class TextColour : public QObject
{
public:
    TextColour(QWidget *widget, const QColor &colour)
        : QObject(widget)
        , m_colour(colour)
    {
        // The application hears of a new palette before its widgets do.
        qApp->installEventFilter(this);
        apply(widget);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
            apply(static_cast<QWidget *>(parent()));
        return false;
    }

private:
    void apply(QWidget *widget)
    {
        // The backgrounds come from the user's palette: nothing here sets them.
        const QPalette user = QApplication::palette(widget);
        QPalette p = widget->palette();
        const std::pair<QPalette::ColorRole, QPalette::ColorRole> texts[] = {
            {QPalette::WindowText, QPalette::Window},
            {QPalette::ButtonText, QPalette::Button},
            {QPalette::Text, QPalette::Base},
        };
        for (auto group : {QPalette::Active, QPalette::Inactive})
            for (const auto &[text, background] : texts)
                p.setColor(group, text,
                           readableOn(user.color(group, background), m_colour, user.color(group, text)));
        widget->setPalette(p);
    }

    QColor m_colour;
};

} // namespace

double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void setTextColour(QWidget *widget, const QColor &colour) { new TextColour(widget, colour); }

void installLook()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    initResources();
    QApplication::setStyle(new LookStyle);
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                QStringLiteral("Nimbus Sans"), QStringLiteral("DejaVu Sans Condensed"),
                                QStringLiteral("DejaVu Sans")});
}

QIcon resourceIcon(const char *name)
{
    installLook();
    // A fixed format and no detection: QIcon on its own, or a reader left to detect, loads the
    // image format plugins (gif, ico, jpeg) to ask each whether it knows the file.
    QImageReader reader(QStringLiteral(":/tavrel/%1.png").arg(QLatin1String(name)), "png");
    reader.setAutoDetectImageFormat(false);
    return QIcon(QPixmap::fromImage(reader.read()));
}

void setDialogFrame(QWidget *window)
{
    window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                           | Qt::WindowCloseButtonHint);
    window->setAttribute(Qt::WA_QuitOnClose, false);
}

} // namespace tavrel
