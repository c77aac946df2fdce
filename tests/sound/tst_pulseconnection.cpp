// SPDX-License-Identifier: GPL-3.0-or-later
// The shared PulseAudio connection: connecting without blocking, following a server that starts
// late, dies, comes back, or freezes.

#include "platform/pulseconnection.h"
#include "pulsetestserver.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using tavrel::PulseConnection;

class TestPulseConnection : public QObject
{
    Q_OBJECT

private slots:
    void connectsToRunningServer();
    void followsServerThatStartsLateDiesAndReturns();
    void frozenServerBlocksNothing();
};

void TestPulseConnection::connectsToRunningServer()
{
    PulseTestServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    PulseConnection connection;
    QSignalSpy spy(&connection, &PulseConnection::readyChanged);
    QTRY_VERIFY_WITH_TIMEOUT(connection.isReady(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
    QCOMPARE(spy.at(0).at(0).toBool(), true);
}

void TestPulseConnection::followsServerThatStartsLateDiesAndReturns()
{
    PulseTestServer server;
    QElapsedTimer timer;
    timer.start();
    auto connection = std::make_unique<PulseConnection>();
    QVERIFY2(timer.elapsed() < 1000, "creating the connection with no server blocked");
    QSignalSpy spy(connection.get(), &PulseConnection::readyChanged);
    QTest::qWait(300); // a few failed tries
    QVERIFY(!connection->isReady());
    QCOMPARE(spy.count(), 0);

    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(connection->isReady(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);

    server.kill(); // a crash: the socket file stays behind
    QTRY_VERIFY_WITH_TIMEOUT(!connection->isReady(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 5000);
    QCOMPARE(spy.at(1).at(0).toBool(), false);

    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(connection->isReady(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 3, 5000);

    server.stop(); // an orderly end
    QTRY_VERIFY_WITH_TIMEOUT(!connection->isReady(), 5000);

    timer.restart();
    connection.reset();
    QVERIFY2(timer.elapsed() < 1000, "closing the connection blocked");
}

void TestPulseConnection::frozenServerBlocksNothing()
{
    PulseTestServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    {
        // Frozen while we connect: the connection waits in the background.
        server.freeze();
        QElapsedTimer timer;
        timer.start();
        auto connection = std::make_unique<PulseConnection>();
        QTest::qWait(200);
        QVERIFY(!connection->isReady());
        connection.reset();
        QVERIFY2(timer.elapsed() < 2000, "a frozen server blocked connecting or closing");
        server.resume();
    }
    {
        // Frozen once connected, then resumed: still connected.
        PulseConnection connection;
        QTRY_VERIFY_WITH_TIMEOUT(connection.isReady(), 5000);
        server.freeze();
        QTest::qWait(300);
        server.resume();
        QTest::qWait(100);
        QVERIFY(connection.isReady());
        server.freeze();
        QElapsedTimer timer;
        timer.start();
        // The destructor closes the connection to a frozen server.
    }
    server.resume();
}

QTEST_GUILESS_MAIN(TestPulseConnection)
#include "tst_pulseconnection.moc"
