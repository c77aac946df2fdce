// SPDX-License-Identifier: GPL-3.0-or-later
// Every text of every window readable against what it is really drawn on, in light, dark,
// high-contrast and mid-grey palettes, and the layout's colours kept where they read.

#include "framework/activation.h"
#include "listening/listeningengine.h"
#include "windows/listenwindow.h"
#include "windows/look.h"
#include "windowstest.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHash>
#include <QSet>
#include <QtTest>

namespace {

const QColor Maroon(0x80, 0x00, 0x00);

QPalette paletteOf(const QString &name, const QPalette &light)
{
    if (name == "light")
        return light;
    QPalette p;
    const auto set = [&p](QColor window, QColor text, QColor button, QColor base) {
        for (auto group : {QPalette::Active, QPalette::Inactive}) {
            p.setColor(group, QPalette::Window, window);
            p.setColor(group, QPalette::WindowText, text);
            p.setColor(group, QPalette::Button, button);
            p.setColor(group, QPalette::ButtonText, text);
            p.setColor(group, QPalette::Base, base);
            p.setColor(group, QPalette::Text, text);
        }
    };
    if (name == "dark") // Breeze Dark's colours
        set(QColor(0x2a, 0x2e, 0x32), QColor(0xfc, 0xfc, 0xfc), QColor(0x31, 0x36, 0x3b),
            QColor(0x1b, 0x1e, 0x20));
    else if (name == "grey") // white reads on the flat grey (4.6:1), not on the style's shaded button face
        set(QColor(0x75, 0x75, 0x75), Qt::white, QColor(0x75, 0x75, 0x75), QColor(0x40, 0x40, 0x40));
    else if (name == "high contrast dark")
        set(Qt::black, Qt::white, Qt::black, Qt::black);
    else // high contrast light
        set(Qt::white, Qt::black, Qt::white, Qt::white);
    return p;
}

// The colours a widget's text stands on as it is drawn: the pixels its text covers, taken from the
// widget drawn once more with its text colour made transparent. Gradients, outlines and a default
// button's highlight count as they are painted; none for a widget that shows no text.
QSet<QRgb> textBackgrounds(QWidget *w, QPalette::ColorRole role)
{
    const QImage shown = w->grab().toImage();
    const QPalette kept = w->palette();
    QPalette blank = kept;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        blank.setColor(group, role, Qt::transparent);
    w->setPalette(blank);
    const QImage bare = w->grab().toImage();
    w->setPalette(kept);
    QSet<QRgb> under;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            if (shown.pixel(x, y) != bare.pixel(x, y))
                under.insert(bare.pixel(x, y));
    return under;
}

// The palette role a widget draws its text in; none for widgets without a text.
std::optional<QPalette::ColorRole> textRole(QWidget *w)
{
    if (qobject_cast<QPushButton *>(w) || qobject_cast<QComboBox *>(w))
        return QPalette::ButtonText;
    if (qobject_cast<QLineEdit *>(w) || qobject_cast<QPlainTextEdit *>(w))
        return QPalette::Text;
    if (qobject_cast<QLabel *>(w) || qobject_cast<QRadioButton *>(w) || qobject_cast<QGroupBox *>(w))
        return QPalette::WindowText;
    return std::nullopt;
}

} // namespace

class TestLook : public WindowsTest
{
    Q_OBJECT

    QPalette light;

public:
    TestLook()
        : WindowsTest(Begin::Started, Listen::SilentInput)
    {
    }

private slots:
    void initTestCase() { light = QApplication::palette(); }
    void cleanup()
    {
        WindowsTest::cleanup();
        QApplication::setPalette(light);
    }

    void contrastRatio_data()
    {
        QTest::addColumn<QColor>("a");
        QTest::addColumn<QColor>("b");
        QTest::addColumn<double>("ratio");
        QTest::newRow("black on white") << QColor(Qt::black) << QColor(Qt::white) << 21.0;
        QTest::newRow("the same") << QColor(0x80, 0, 0) << QColor(0x80, 0, 0) << 1.0;
        QTest::newRow("maroon on button face") << Maroon << QColor(0xf0, 0xf0, 0xf0) << 9.6;
        QTest::newRow("maroon on a dark window") << Maroon << QColor(0x2a, 0x2e, 0x32) << 1.2;
    }
    void contrastRatio()
    {
        QFETCH(QColor, a);
        QFETCH(QColor, b);
        QFETCH(double, ratio);
        QCOMPARE(qRound(tavrel::contrastRatio(a, b) * 10) / 10.0, ratio);
        QCOMPARE(tavrel::contrastRatio(a, b), tavrel::contrastRatio(b, a));
    }

    void readable_data()
    {
        QTest::addColumn<QString>("palette");
        QTest::addColumn<QString>("window");
        QTest::addColumn<QStringList>("texts"); // each must be found and checked
        const QHash<QString, QStringList> texts = {
            {"main",
             {"Label1", "Label2", "Label3", "RadioButton1", "RadioButton2", "RadioButton3", "RadioButton4",
              "RadioButton5", "RadioButton6", "Button1", "Button2", "CurrentNote"}},
            {"readme", {"CloseHelp", "Memo1"}},
            {"dialog", {"Label1", "Acoustic", "Electric", "Piano", "OKDefault", "CancelDefault"}},
            {"listen",
             {"NoteCaption", "StringCaption", "CentsCaption", "FrequencyCaption", "BeatsCaption", "TuningCaption",
              "StatusCaption", "InputCaption", "LevelCaption", "InputChoice", "CloseButton", "NoteField",
              "CentsField", "FrequencyField"}},
        };
        for (const char *palette : {"light", "dark", "high contrast dark", "high contrast light", "grey"})
            for (const char *window : {"main", "readme", "dialog", "listen"})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(palette, window)))
                    << palette << window << texts[window];
    }

    // The palette changes while the windows stand, as when the user switches the desktop's theme.
    // A string sounds, so that the note and Stop show too.
    void readable()
    {
        QFETCH(QString, palette);
        QFETCH(QString, window);
        QFETCH(QStringList, texts);
        Form1->RadioButton6->click();
        QWidget *w = Form1;
        if (window == "readme")
            w = Form2;
        else if (window == "dialog")
            w = Form3;
        if (window == "listen") {
            showListenWindow();
            w = FormListen;
            // Its input chooser is filled anew once the kept choice is read, off the GUI thread.
            QTRY_VERIFY(engine->isListening());
        } else if (w != Form1) {
            tavrel::ActivationRule::instance().show(w);
        }
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QApplication::setPalette(paletteOf(palette, light));
        QCoreApplication::processEvents();

        QStringList checked;
        for (QWidget *control : w->findChildren<QWidget *>()) {
            const auto role = textRole(control);
            if (!role || !control->isVisible() || !control->isEnabled())
                continue;
            const QColor text = control->palette().color(*role);
            const QSet<QRgb> under = textBackgrounds(control, *role);
            if (under.isEmpty())
                continue;
            checked << control->objectName();
            QColor worst;
            double least = 21;
            for (QRgb background : under)
                if (const double ratio = tavrel::contrastRatio(text, QColor(background)); ratio < least)
                    least = ratio, worst = QColor(background);
            QVERIFY2(least >= tavrel::ReadableContrast,
                     qPrintable(QStringLiteral("%1: %2 on %3 is %4:1")
                                    .arg(control->objectName(), text.name(), worst.name())
                                    .arg(least, 0, 'f', 2)));
        }
        for (const QString &name : texts)
            QVERIFY2(checked.contains(name), qPrintable(name + " not found among " + checked.join(' ')));
    }

    // Where maroon reads, the main window's and the read-me window's texts keep it.
    void layoutColoursKept_data()
    {
        QTest::addColumn<QString>("palette");
        QTest::addColumn<bool>("maroon");
        QTest::newRow("light") << "light" << true;
        QTest::newRow("high contrast light") << "high contrast light" << true;
        QTest::newRow("dark") << "dark" << false;
        QTest::newRow("high contrast dark") << "high contrast dark" << false;
    }
    void layoutColoursKept()
    {
        QFETCH(QString, palette);
        QFETCH(bool, maroon);
        QApplication::setPalette(paletteOf(palette, light));
        QCoreApplication::processEvents();
        const QPalette user = QApplication::palette();
        const QList<std::pair<QWidget *, QPalette::ColorRole>> texts = {
            {Form1->Label1, QPalette::WindowText},    {Form1->RadioButton6, QPalette::WindowText},
            {Form1->Button1, QPalette::ButtonText},   {Form1->CurrentNote, QPalette::Text},
            {Form2->CloseHelp, QPalette::ButtonText},
        };
        for (const auto &[control, role] : texts) {
            const QColor shown = control->palette().color(QPalette::Active, role);
            QVERIFY2(shown == (maroon ? Maroon : user.color(QPalette::Active, role)),
                     qPrintable(control->objectName() + ": " + shown.name()));
        }
    }
};

QTEST_MAIN(TestLook)
#include "tst_look.moc"
