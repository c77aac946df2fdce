// SPDX-License-Identifier: GPL-3.0-or-later
// The Listen window's input choice file (listen.conf): what QSettings wrote is read, what the
// store writes QSettings reads, and odd files (a pipe, a folder, a huge file or value, a value of
// another type nested deep) read at once as no choice; a folder where the choice cannot be
// written gives the system's reason, through the store's own thread too.

#include "filesupport.h"

#include "platform/inputchoicestore.h"

#include <QElapsedTimer>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace settingstest;
using tavrel::InputChoiceStore;

class TestInputChoice : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sameAsQSettings_data();
    void sameAsQSettings();
    void oddFilesReadAsNoChoice_data();
    void oddFilesReadAsNoChoice();
    void writeFailsWithTheReason();
    void storeWorksOffTheCallersThread();

private:
    bool m_privateMounts = false;
};

void TestInputChoice::initTestCase() { m_privateMounts = keepMountsPrivate(); }

void TestInputChoice::sameAsQSettings_data()
{
    QTest::addColumn<QString>("source");
    QTest::newRow("PulseAudio name") << "alsa_input.pci-0000_00_1f.3.analog-stereo";
    QTest::newRow("default (empty)") << "";
    QTest::newRow("comma, semicolon, equals") << "a,b;c=d";
    QTest::newRow("quotes and backslashes") << "say \"hi\" \\ there";
    QTest::newRow("spaces at the ends") << "  padded  ";
    QTest::newRow("leading @") << "@home";
    QTest::newRow("non-ASCII") << QStringLiteral("Mikrofon \u00fc\u00df \u266b");
    QTest::newRow("line breaks and tab") << "one\ntwo\r\tthree";
}

// Both ways: a choice QSettings wrote (as earlier versions kept it) reads back the same, and one
// the store writes reads the same in QSettings.
void TestInputChoice::sameAsQSettings()
{
    QFETCH(QString, source);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("conf/listen.conf"));
    {
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(QStringLiteral("input/source"), source);
    }
    QCOMPARE(InputChoiceStore::readChoice(path), source);

    QVERIFY(QFile::remove(path));
    QCOMPARE(InputChoiceStore::writeChoice(path, source), QString());
    QCOMPARE(QSettings(path, QSettings::IniFormat).value(QStringLiteral("input/source")).toString(), source);
    QCOMPARE(InputChoiceStore::readChoice(path), source);
    QCOMPARE(entries(dir.filePath(QStringLiteral("conf"))), QStringList{QStringLiteral("listen.conf")});
    QCOMPARE(int(QFileInfo(path).permissions() & QFileDevice::WriteOther), 0);
}

void TestInputChoice::oddFilesReadAsNoChoice_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << "missing";
    QTest::newRow("pipe: never waits") << "fifo";
    QTest::newRow("folder") << "folder";
    QTest::newRow("list nested 30,000 deep") << "nested";
    QTest::newRow("source name of 1 MB") << "hugevalue";
    QTest::newRow("name one past the cap") << "pastcap";
    QTest::newRow("file over 64 KiB, choice at its start") << "hugefile";
    QTest::newRow("a list of names") << "list";
    QTest::newRow("a byte array") << "bytearray";
    QTest::newRow("binary garbage") << "garbage";
}

// Nothing of these is taken, nothing waits, nothing crashes: the default input.
void TestInputChoice::oddFilesReadAsNoChoice()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("listen.conf"));
    const QByteArray encoded = QFile::encodeName(path);
    const QByteArray head = "[input]\nsource=";
    if (kind == "fifo") {
        QVERIFY(::mkfifo(encoded.constData(), 0644) == 0);
    } else if (kind == "folder") {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("listen.conf")));
    } else if (kind == "nested") {
        // What a QVariantList in a QVariantList ... 30,000 deep looks like in the file.
        QByteArray v;
        for (int i = 0; i < 30000; ++i)
            v += QByteArray::fromHex("00000009000000000001");
        QVERIFY(writeBytes(path, head + "@Variant(\\0\\0\\0\\t" + v.toHex() + ")\n"));
    } else if (kind == "hugevalue") {
        QVERIFY(writeBytes(path, head, 1 << 20, 'm', "\n"));
    } else if (kind == "pastcap") {
        QVERIFY(writeBytes(path, head, InputChoiceStore::MaxSourceLength + 1, 'm', "\n"));
    } else if (kind == "hugefile") {
        QVERIFY(writeBytes(path, head + "usb.mic\n#", InputChoiceStore::MaxFileSize, '#', "\n"));
    } else if (kind == "list") {
        QVERIFY(writeBytes(path, head + "usb.mic, other.mic\n"));
    } else if (kind == "bytearray") {
        QVERIFY(writeBytes(path, head + "@ByteArray(usb.mic)\n"));
    } else if (kind == "garbage") {
        QByteArray junk(4096, '\0');
        for (qsizetype i = 0; i < junk.size(); ++i)
            junk[i] = char((i * 131) ^ (i >> 3));
        QVERIFY(writeBytes(path, head + junk));
    }
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(InputChoiceStore::readChoice(path), QString());
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
}

// A folder that takes no file: the reason in words, the old choice left as it was.
void TestInputChoice::writeFailsWithTheReason()
{
    QTemporaryDir dir;
    TmpfsMount mount(dir.path(), "size=64k,mode=0755");
    if (!mount.mounted())
        QSKIP(mount.skipMessage().constData());
    const QString path = dir.filePath(QStringLiteral("tavrel-guitar-tuner/listen.conf"));
    QCOMPARE(InputChoiceStore::writeChoice(path, QStringLiteral("usb.mic")), QString());
    QVERIFY(mount.remountReadOnly());
    QCOMPARE(InputChoiceStore::writeChoice(path, QStringLiteral("other.mic")),
             QString::fromLocal8Bit(std::strerror(EROFS)));
    QCOMPARE(InputChoiceStore::readChoice(path), QStringLiteral("usb.mic"));
    // A folder that is not there and cannot be made.
    QVERIFY(!InputChoiceStore::writeChoice(dir.filePath(QStringLiteral("new/listen.conf")), QString()).isEmpty());
}

// Through the store: the save and the load after it in order, the results posted back to the
// caller's thread; a failed save reported.
void TestInputChoice::storeWorksOffTheCallersThread()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tavrel-guitar-tuner/listen.conf"));
    InputChoiceStore store(path);
    QSignalSpy loaded(&store, &InputChoiceStore::loaded);
    QSignalSpy failed(&store, &InputChoiceStore::saveFailed);
    store.save(QStringLiteral("first.mic"));
    store.save(QStringLiteral("usb.mic"));
    store.load();
    QVERIFY(loaded.wait(5000));
    QCOMPARE(loaded.first().first().toString(), QStringLiteral("usb.mic"));

    // The folder replaced by a file: no save is possible.
    QVERIFY(QDir(dir.filePath(QStringLiteral("tavrel-guitar-tuner"))).removeRecursively());
    QVERIFY(writeBytes(dir.filePath(QStringLiteral("tavrel-guitar-tuner")), "not a folder"));
    store.save(QStringLiteral("other.mic"));
    QVERIFY(failed.wait(5000));
    QVERIFY(!failed.first().first().toString().isEmpty());
}

QTEST_GUILESS_MAIN(TestInputChoice)
#include "tst_inputchoice.moc"
