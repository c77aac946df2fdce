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
#include <QSet>
#include <QStringList>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <functional>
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

// The least contrast of a text colour against any of the colours it may stand on.
double leastContrast(const QColor &text, const QList<QColor> &backgrounds)
{
    double least = 21;
    for (const QColor &background : backgrounds)
        least = std::min(least, contrastRatio(text, background));
    return least;
}

// The wanted colour where it reads on every background, else the palette's own, else black or
// white, whichever reads better. An invalid wanted colour asks for the palette's own.
QColor readableOn(const QList<QColor> &backgrounds, const QColor &wanted, const QColor &paletteOwn)
{
    if (wanted.isValid() && leastContrast(wanted, backgrounds) >= ReadableContrast)
        return wanted;
    if (leastContrast(paletteOwn, backgrounds) >= ReadableContrast)
        return paletteOwn;
    const QColor black(Qt::black), white(Qt::white);
    return leastContrast(black, backgrounds) >= leastContrast(white, backgrounds) ? black : white;
}

// The colours a button's text stands on as the style paints the face of a push button (plain,
// hovered, pressed, and the default button with the focus) and of a combo box: styles shade it
// (Fusion: a gradient, lighter than the palette's button colour on a grey one, and the highlight
// mixed into the default button), so the palette's flat button colour is not what the text is
// drawn on. Sampled where a caption stands: the middle rows, inside the frame and the arrow.
QList<QColor> buttonFaces(QWidget *widget, const QPalette &palette, QPalette::ColorGroup group)
{
    const QSize size(75, 25);
    QPalette drawn = palette;
    drawn.setCurrentColorGroup(group);
    const QStyle::State base = QStyle::State_Enabled | QStyle::State_Raised
                               | (group == QPalette::Active ? QStyle::State_Active : QStyle::State_None);
    QSet<QRgb> seen;
    const auto sample = [&](const std::function<void(QPainter &)> &paint, int right) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(palette.color(group, QPalette::Window));
        QPainter painter(&image);
        paint(painter);
        painter.end();
        for (int y = size.height() / 3; y < size.height() * 2 / 3; ++y)
            for (int x = 6; x < size.width() - right; ++x)
                seen.insert(image.pixel(x, y));
    };
    const QStyleOptionButton::ButtonFeatures plain = QStyleOptionButton::None;
    for (const auto &[state, features] :
         {std::pair{base, plain}, std::pair{base | QStyle::State_MouseOver, plain},
          std::pair{(base & ~QStyle::State_Raised) | QStyle::State_Sunken, plain},
          std::pair{base | QStyle::State_HasFocus,
                    QStyleOptionButton::ButtonFeatures(QStyleOptionButton::DefaultButton)}}) {
        QStyleOptionButton option;
        option.rect = QRect(QPoint(), size);
        option.palette = drawn;
        option.state = state;
        option.features = features;
        sample(
            [&](QPainter &painter) {
                widget->style()->drawControl(QStyle::CE_PushButtonBevel, &option, &painter);
            },
            6);
    }
    QStyleOptionComboBox combo;
    combo.rect = QRect(QPoint(), size);
    combo.palette = drawn;
    combo.state = base;
    combo.subControls = QStyle::SC_All;
    sample([&](QPainter &painter) { widget->style()->drawComplexControl(QStyle::CC_ComboBox, &combo, &painter); },
           24);
    QList<QColor> faces;
    for (QRgb rgb : seen)
        faces.append(QColor::fromRgba(rgb));
    return faces;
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
        // The backgrounds come from the user's palette and the style: nothing here sets them.
        const QPalette user = QApplication::palette(widget);
        QPalette p = widget->palette();
        for (auto group : {QPalette::Active, QPalette::Inactive}) {
            const std::pair<QPalette::ColorRole, QList<QColor>> texts[] = {
                {QPalette::WindowText, {user.color(group, QPalette::Window)}},
                {QPalette::ButtonText, buttonFaces(widget, user, group)},
                {QPalette::Text, {user.color(group, QPalette::Base)}},
            };
            for (const auto &[text, backgrounds] : texts)
                p.setColor(group, text, readableOn(backgrounds, m_colour, user.color(group, text)));
        }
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

void keepTextsReadable(QWidget *widget) { new TextColour(widget, QColor()); }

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
