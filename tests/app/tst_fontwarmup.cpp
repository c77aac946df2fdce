// SPDX-License-Identifier: GPL-3.0-or-later
// The fonts made ready on a thread while the program starts, in the program's order: made before
// the application object, told when it stands, waited for before the first text. Text laid out
// afterwards finds its fonts, and the thread never holds up the program, whatever the order of
// the calls.

#include "framework/fontwarmup.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QTest>

#include <memory>

namespace {
// Made in main(), before the application object, as the program makes it.
std::unique_ptr<tavrel::FontWarmUp> g_atStart;
} // namespace

class TestFontWarmUp : public QObject
{
    Q_OBJECT

private slots:
    void textFindsItsFonts();
    void neverHoldsUp_data();
    void neverHoldsUp();
};

void TestFontWarmUp::textFindsItsFonts()
{
    g_atStart->wait();
    QVERIFY(QFontDatabase::families().contains(QStringLiteral("DejaVu Sans")));
    QFont font(QStringLiteral("DejaVu Sans"), 9);
    QCOMPARE(QFontInfo(font).family(), QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    QVERIFY(QFontMetrics(font).horizontalAdvance(QStringLiteral("6th")) > 0);
}

void TestFontWarmUp::neverHoldsUp_data()
{
    QTest::addColumn<QString>("calls");
    QTest::newRow("no application object") << "wait";
    QTest::newRow("ended without waiting") << "";
    QTest::newRow("told after the wait") << "wait made";
    QTest::newRow("told twice") << "made made wait wait";
}

void TestFontWarmUp::neverHoldsUp()
{
    QFETCH(QString, calls);
    auto fonts = std::make_unique<tavrel::FontWarmUp>();
    for (const QString &call : calls.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (call == QLatin1String("wait"))
            fonts->wait();
        else
            fonts->applicationMade();
    }
    fonts.reset(); // a hang here fails the test on its time limit
}

int main(int argc, char *argv[])
{
    g_atStart = std::make_unique<tavrel::FontWarmUp>();
    QApplication app(argc, argv);
    g_atStart->applicationMade();
    TestFontWarmUp test;
    const int status = QTest::qExec(&test, argc, argv);
    g_atStart.reset();
    return status;
}

#include "tst_fontwarmup.moc"
