// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's volume slider against a real private PulseAudio server: the reading on
// activation (GetVolume), the writes of the slider's change handler (SetVolume), the keys, clicks
// and drags that fire it, a missing or frozen server, and the "Volume" command.

#include "framework/activation.h"
#include "platform/pulseconnection.h"
#include "platform/pulsevolume.h"
#include "programfixture.h"
#include "pulsetestserver.h"
#include "recordingsound.h"
#include "sinkvolume.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sched.h>
#include <sys/mount.h>

using tavrel::volumeValue;

namespace {

// How long a write that should not happen is given to show up at the server anyway.
constexpr int kNoWriteGraceMs = 300;

QList<quint32> both(quint32 level) { return {level, level}; }

} // namespace

class TestVolumeWindow : public QObject
{
    Q_OBJECT

    // Ended in reverse order: the windows, the volume, its connection, the server.
    std::unique_ptr<PulseTestServer> server;
    std::unique_ptr<tavrel::PulseConnection> connection;
    std::unique_ptr<tavrel::PulseVolume> volume;
    RecordingSound sound;
    std::unique_ptr<ProgramFixture> program;

    // The program over the private server, whose sink starts at these levels. Not yet shown.
    void build(quint32 left, quint32 right, bool startServer = true, bool awaitValue = true)
    {
        server = std::make_unique<PulseTestServer>();
        if (startServer) {
            QVERIFY2(server->start(), qPrintable(server->errorString()));
            QVERIFY(sinkvolume::setLevels(*server, left, right));
        }
        connection = std::make_unique<tavrel::PulseConnection>();
        volume = std::make_unique<tavrel::PulseVolume>(*connection);
        if (startServer && awaitValue)
            QTRY_COMPARE_WITH_TIMEOUT(volume->read(),
                                      std::optional<quint32>(volumeValue(quint16(left), quint16(right))), 5000);
        program = std::make_unique<ProgramFixture>(sound, *volume);
        program->writeSettings("A\r\n"); // the start-up reads the default tone first
    }
    // Builds and shows the program; the activation reads the volume.
    void startAt(quint32 left, quint32 right)
    {
        build(left, right);
        program->start();
        QVERIFY(Form1->isActiveWindow());
    }

    tavrel::TrackBar *slider() const { return Form1->TrackBar1; }
    QList<quint32> serverLevels() const { return sinkvolume::levels(*server); }

    // Another program sets the right channel; waits until our side has seen it. A write of the
    // program's sets both channels alike, so the right channel tells whether one happened.
    void markRightChannel(quint32 mark)
    {
        const quint32 left = serverLevels().value(0);
        QVERIFY(sinkvolume::setLevels(*server, left, mark));
        QTRY_COMPARE_WITH_TIMEOUT(volume->read(),
                                  std::optional<quint32>(volumeValue(quint16(left), quint16(mark))), 5000);
    }

    // The read-me window opened and closed again: the main window is activated anew.
    void reactivate()
    {
        tavrel::ActivationRule::instance().show(Form2);
        QCOMPARE(tavrel::ActivationRule::instance().lastFocused(), Form2);
        Form2->close();
        QCOMPARE(tavrel::ActivationRule::instance().lastFocused(), Form1);
    }

    QRect handleRect() const
    {
        QStyleOptionSlider opt;
        opt.initFrom(slider());
        opt.orientation = slider()->orientation();
        opt.minimum = slider()->minimum();
        opt.maximum = slider()->maximum();
        opt.sliderPosition = slider()->sliderPosition();
        opt.sliderValue = slider()->value();
        opt.tickPosition = slider()->tickPosition();
        opt.subControls = QStyle::SC_All;
        return slider()->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, slider());
    }

private slots:
    void cleanup()
    {
        if (program)
            QCOMPARE(program->takeErrors(), QStringList());
        program.reset();
        volume.reset();
        connection.reset();
        server.reset();
    }

    void activationReadsAndWrites_data();
    void activationReadsAndWrites();
    void firstActivationBeforeTheServerHasAnswered();
    void secondReadingWithTheVolumeUnchangedWritesNothing();
    void otherProgramsChangeIsSeenByTheNextReading();
    void userActions_data();
    void userActions();
    void dragWritesEachStepAndOnceMoreAtTheEnd();
    void noServer();
    void frozenServer();
    void volumeCommandStartsTheVolumeControlProgram();
    void volumeCommandThatCannotStartIsSilent();
};

void TestVolumeWindow::activationReadsAndWrites_data()
{
    QTest::addColumn<quint32>("left");
    QTest::addColumn<quint32>("right");
    QTest::addColumn<int>("position");
    QTest::addColumn<QList<quint32>>("afterwards"); // the levels at the server

    QTest::newRow("full level") << 65535u << 65535u << 32767 << both(65534);
    QTest::newRow("left and right apart") << 40000u << 10000u << 20000 << both(40000);
    QTest::newRow("right louder") << 10000u << 40000u << 5000 << both(10000);
    QTest::newRow("odd level") << 12345u << 20000u << 6172 << both(12344);
    QTest::newRow("level 2") << 2u << 30000u << 1 << both(2);
    // The slider is already at 0: no change, so nothing is written.
    QTest::newRow("left 0: nothing written") << 0u << 30000u << 0 << QList<quint32>{0, 30000};
    QTest::newRow("left 1: nothing written") << 1u << 30000u << 0 << QList<quint32>{1, 30000};
}

void TestVolumeWindow::activationReadsAndWrites()
{
    QFETCH(quint32, left);
    QFETCH(quint32, right);
    QFETCH(int, position);
    QFETCH(QList<quint32>, afterwards);

    startAt(left, right);
    QCOMPARE(slider()->position(), position);
    QCOMPARE(slider()->selEnd(), position);
    QTRY_COMPARE_WITH_TIMEOUT(serverLevels(), afterwards, 5000);
    QTest::qWait(kNoWriteGraceMs);
    QCOMPARE(serverLevels(), afterwards);
}

// The program as it starts: the window is shown, and activated, before the server's first answer
// has come; the reading completes when it comes, as if it had been there.
void TestVolumeWindow::firstActivationBeforeTheServerHasAnswered()
{
    build(40000, 10000, true, false);
    program->start();
    QVERIFY(Form1->isActiveWindow());
    QTRY_COMPARE_WITH_TIMEOUT(slider()->position(), 20000, 5000);
    QCOMPARE(slider()->selEnd(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(serverLevels(), both(40000), 5000);
    QTest::qWait(kNoWriteGraceMs);
    QCOMPARE(serverLevels(), both(40000));
}

void TestVolumeWindow::secondReadingWithTheVolumeUnchangedWritesNothing()
{
    startAt(40000, 40000);
    QCOMPARE(slider()->position(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(serverLevels(), both(40000), 5000);
    markRightChannel(10000); // the left level, which the slider follows, stays as it was

    reactivate();
    QCOMPARE(slider()->position(), 20000);
    QTest::qWait(kNoWriteGraceMs);
    QCOMPARE(serverLevels(), (QList<quint32>{40000, 10000}));
}

void TestVolumeWindow::otherProgramsChangeIsSeenByTheNextReading()
{
    startAt(40000, 40000);
    QTRY_COMPARE_WITH_TIMEOUT(serverLevels(), both(40000), 5000);

    QVERIFY(sinkvolume::setLevels(*server, 50001, 7000));
    QTRY_VERIFY_WITH_TIMEOUT(volume->read() == volumeValue(50001, 7000), 5000);
    QCOMPARE(slider()->position(), 20000); // only an activation reads
    reactivate();
    QCOMPARE(slider()->position(), 25000);
    QCOMPARE(slider()->selEnd(), 25000);
    QTRY_COMPARE_WITH_TIMEOUT(serverLevels(), both(50000), 5000);
}

void TestVolumeWindow::userActions_data()
{
    QTest::addColumn<quint32>("level"); // both channels at the start
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("position"); // afterwards

    QTest::newRow("right arrow") << 20000u << "right" << 11000;
    QTest::newRow("right arrow near the end stops at the end") << 64000u << "right" << 32767;
    QTest::newRow("right arrow at the end still writes") << 65535u << "right" << 32767;
    QTest::newRow("left arrow") << 20000u << "left" << 9000;
    QTest::newRow("left arrow at the start still writes") << 2u << "left" << 0;
    QTest::newRow("page up") << 40000u << "pageup" << 20002;
    QTest::newRow("page down") << 40000u << "pagedown" << 19998;
    QTest::newRow("page up at the end still writes") << 65535u << "pageup" << 32767;
    QTest::newRow("home: to the left end") << 40000u << "home" << 0;
    QTest::newRow("click right of the handle") << 40000u << "clickright" << 20002;
    QTest::newRow("click left of the handle") << 40000u << "clickleft" << 19998;
}

void TestVolumeWindow::userActions()
{
    QFETCH(quint32, level);
    QFETCH(QString, action);
    QFETCH(int, position);

    startAt(level, level);
    const quint32 written = (level / 2) * 2;
    QTRY_COMPARE_WITH_TIMEOUT(serverLevels(), both(written), 5000);
    markRightChannel(written == 1234 ? 4321 : 1234);

    slider()->setFocus();
    if (action == "right")
        QTest::keyClick(slider(), Qt::Key_Right);
    else if (action == "left")
        QTest::keyClick(slider(), Qt::Key_Left);
    else if (action == "pageup")
        QTest::keyClick(slider(), Qt::Key_PageUp);
    else if (action == "pagedown")
        QTest::keyClick(slider(), Qt::Key_PageDown);
    else if (action == "home")
        QTest::keyClick(slider(), Qt::Key_Home);
    else {
        const QRect handle = handleRect();
        const QPoint at(action == "clickright" ? slider()->width() - 2 : 1, handle.center().y());
        QVERIFY(!handle.contains(at));
        QTest::mouseClick(slider(), Qt::LeftButton, {}, at);
    }

    QCOMPARE(slider()->position(), position);
    QCOMPARE(slider()->selEnd(), position);
    // Written, whether or not the position moved: the right channel follows the left again.
    QTRY_COMPARE_WITH_TIMEOUT(serverLevels(), both(quint32(2 * position)), 5000);
}

void TestVolumeWindow::dragWritesEachStepAndOnceMoreAtTheEnd()
{
    startAt(40000, 40000);
    QTRY_COMPARE_WITH_TIMEOUT(serverLevels(), both(40000), 5000);

    const QPoint grab = handleRect().center();
    QTest::mousePress(slider(), Qt::LeftButton, {}, grab);
    QTest::mouseMove(slider(), grab + QPoint(8, 0));
    const int step = slider()->position();
    QVERIFY(step > 20000);
    QTRY_COMPARE_WITH_TIMEOUT(serverLevels(), both(quint32(2 * step)), 5000);

    // To the left end, past the groove.
    QTest::mouseMove(slider(), QPoint(-50, grab.y()));
    QCOMPARE(slider()->position(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(serverLevels(), both(0), 5000);

    markRightChannel(1234);
    QTest::mouseRelease(slider(), Qt::LeftButton, {}, QPoint(-50, grab.y()));
    QCOMPARE(slider()->position(), 0);
    QCOMPARE(slider()->selEnd(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(serverLevels(), both(0), 5000); // the end of the drag wrote again
}

void TestVolumeWindow::noServer()
{
    build(0, 0, /*startServer=*/false);
    slider()->setPosition(12000); // somewhere, written to nobody
    QElapsedTimer t;
    t.start();
    program->start();
    QVERIFY2(t.elapsed() < 1000, qPrintable(QStringLiteral("activation took %1 ms").arg(t.elapsed())));
    QCOMPARE(slider()->position(), 12000); // nothing to be had: the slider stays
    QTest::keyClick(slider(), Qt::Key_Right);
    QCOMPARE(slider()->position(), 13000);
    QVERIFY(!volume->read());
}

void TestVolumeWindow::frozenServer()
{
    build(30000, 30000);
    server->freeze();
    QElapsedTimer t;
    t.start();
    program->start();
    QVERIFY2(t.elapsed() < 1000, qPrintable(QStringLiteral("activation took %1 ms").arg(t.elapsed())));
    QCOMPARE(slider()->position(), 15000); // the last value the server told

    t.restart();
    slider()->setFocus();
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(slider(), Qt::Key_Right);
    reactivate();
    QVERIFY2(t.elapsed() < 1000, qPrintable(QStringLiteral("keys took %1 ms").arg(t.elapsed())));
    QCOMPARE(slider()->position(), 18000);
    QVERIFY(slider()->position() >= 0 && slider()->position() <= 32767);

    server->resume();
    QTRY_COMPARE_WITH_TIMEOUT(serverLevels(), both(36000), 5000);
}

// Puts a file of ours over the volume control program's fixed path, for this thread and the
// programs it starts only (a private mount namespace); false where that is not allowed.
static bool overlayVolumeControl(const QString &file)
{
    static const bool privateNamespace = ::unshare(CLONE_NEWNS) == 0
                                         && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return privateNamespace && QFileInfo::exists(QString::fromLatin1(TForm1::VolumeControlPath))
           && ::mount(QFile::encodeName(file).constData(), TForm1::VolumeControlPath, nullptr, MS_BIND, nullptr)
                  == 0;
}

static void removeOverlay() { ::umount2(TForm1::VolumeControlPath, MNT_DETACH); }

void TestVolumeWindow::volumeCommandStartsTheVolumeControlProgram()
{
    QTemporaryDir dir;
    const QString log = dir.filePath("log");
    QFile standIn(dir.filePath("standin"));
    QVERIFY(standIn.open(QIODevice::WriteOnly));
    standIn.write(QStringLiteral("#!/bin/sh\necho \"$$ $#\" >> '%1'\nexec sleep 30\n").arg(log).toLocal8Bit());
    standIn.close();
    standIn.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!overlayVolumeControl(standIn.fileName()))
        QSKIP("no private mount namespace here to stand in for the volume control program");
    auto lines = [&] {
        QFile f(log);
        return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).split('\n', Qt::SkipEmptyParts)
                                           : QStringList();
    };

    startAt(20000, 20000);
    QElapsedTimer t;
    t.start();
    Form1->Volume1->trigger();
    Form1->Volume1->trigger();
    QVERIFY2(t.elapsed() < 1000, "the command waited for the program"); // it runs for 30 s
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 2, 5000);                 // started anew on each use
    removeOverlay();
    for (const QString &line : lines()) {
        QCOMPARE(line.section(' ', 1), QStringLiteral("0")); // no arguments
        ::kill(pid_t(line.section(' ', 0, 0).toLongLong()), SIGTERM);
    }
    QCOMPARE(slider()->position(), 10000);
}

void TestVolumeWindow::volumeCommandThatCannotStartIsSilent()
{
    // A file that cannot be run stands in for the program where that is possible; elsewhere
    // the program is simply missing or, if installed, the case cannot be made here.
    QTemporaryDir dir;
    QFile plain(dir.filePath("plain"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    const bool overlaid = overlayVolumeControl(plain.fileName());
    if (!overlaid && QFileInfo::exists(QString::fromLatin1(TForm1::VolumeControlPath)))
        QSKIP("the volume control program is installed and cannot be hidden here");

    startAt(20000, 20000);
    QElapsedTimer t;
    t.start();
    Form1->Volume1->trigger();
    Form1->Volume1->trigger();
    QVERIFY(t.elapsed() < 1000);
    if (overlaid)
        removeOverlay();
    QVERIFY(Form1->isVisible());
    QCOMPARE(slider()->position(), 10000);
    // No error box: checked after each test.
}

QTEST_MAIN(TestVolumeWindow)
#include "tst_volumewindow.moc"
