// SPDX-License-Identifier: GPL-3.0-or-later
// Starting another program: detached, once per call, without a shell, and silent when the
// program is missing.

#include "platform/launcher.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/types.h>

class TestLauncher : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QList<qint64> m_pids; // stand-ins started, ended after each test

    // A stand-in program that records its PID and argument count, one line per start, and then
    // keeps running for a while.
    QString writeStandIn(const QString &name)
    {
        const QString path = m_dir.filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return {};
        f.write("#!/bin/sh\necho \"$$ $#\" >> \"$TAVREL_STANDIN_LOG\"\nexec sleep 30\n");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    QStringList logLines() const
    {
        QFile f(m_dir.filePath("log"));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLatin1(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("TAVREL_STANDIN_LOG", m_dir.filePath("log").toLocal8Bit());
    }
    void init() { QFile::remove(m_dir.filePath("log")); }
    void cleanup()
    {
        for (const QString &line : logLines())
            ::kill(pid_t(line.section(' ', 0, 0).toLongLong()), SIGTERM);
    }

    void startsOncePerCallWithoutWaiting();
    void noShellInterpretsThePath();
    void missingProgramIsSilent();
};

void TestLauncher::startsOncePerCallWithoutWaiting()
{
    const QString path = writeStandIn("standin");
    QElapsedTimer t;
    t.start();
    tavrel::launchProgram(path);
    tavrel::launchProgram(path);
    QVERIFY2(t.elapsed() < 5000, "the calls waited for the program"); // it runs for 30 s
    QTRY_COMPARE_WITH_TIMEOUT(logLines().size(), 2, 5000);
    const QStringList lines = logLines();
    QVERIFY(lines[0].section(' ', 0, 0) != lines[1].section(' ', 0, 0)); // two processes
    for (const QString &line : lines) {
        QCOMPARE(line.section(' ', 1, 1), QStringLiteral("0")); // no arguments
        // Still running, detached from us.
        QVERIFY(::kill(pid_t(line.section(' ', 0, 0).toLongLong()), 0) == 0);
    }
}

void TestLauncher::noShellInterpretsThePath()
{
    // Run through a shell, this path would create "interpreted" in the working directory.
    QDir::setCurrent(m_dir.path());
    const QString marker = m_dir.filePath("interpreted");
    const QString path = writeStandIn("a dir; touch interpreted/$(touch interpreted) `touch interpreted`.sh");
    QVERIFY(!path.isEmpty());
    QVERIFY(QFile::exists(path));
    tavrel::launchProgram(path);
    QTRY_COMPARE_WITH_TIMEOUT(logLines().size(), 1, 5000);
    QCOMPARE(logLines().first().section(' ', 1, 1), QStringLiteral("0"));
    QVERIFY(!QFile::exists(marker));
}

void TestLauncher::missingProgramIsSilent()
{
    QElapsedTimer t;
    t.start();
    tavrel::launchProgram(m_dir.filePath("no such program"));
    QFile plain(m_dir.filePath("plain"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    tavrel::launchProgram(plain.fileName()); // exists but cannot be run
    tavrel::launchProgram(QString());
    QVERIFY(t.elapsed() < 5000);
}

QTEST_GUILESS_MAIN(TestLauncher)
#include "tst_launcher.moc"
