// SPDX-License-Identifier: GPL-3.0-or-later
// The settings file through the program's windows: what the main window's load makes of the
// file's first line, what the default-tone dialog's OK button writes, and what a failing file
// does to the windows (one error box, the rest of the handler skipped, nothing changed).

#include "filesupport.h"
#include "novolume.h"
#include "platform/outputvolume.h"
#include "programfixture.h"
#include "recordingsound.h"

#include "framework/dispatch.h"
#include "platform/textfile.h"

#include <QSignalBlocker>
#include <QtTest>
#include <optional>

#include <sys/stat.h>

using namespace settingstest;

namespace {

const QString Title = QStringLiteral("Tavrel Guitar Tuner");

// An output volume that counts its reads: shows whether an activation of the main window got
// as far as fetching the volume.
class CountingVolume : public tavrel::OutputVolume
{
public:
    int reads = 0;
    std::optional<quint32> read() override
    {
        ++reads;
        return std::nullopt;
    }
    void write(quint32) override {}
};

// The family menu's check marks as one text: "A", "E", "P", "" (none) or several.
QByteArray checkedFamilies()
{
    QByteArray marks;
    if (Form1->Acoustic->isChecked())
        marks += 'A';
    if (Form1->Electric->isChecked())
        marks += 'E';
    if (Form1->Piano->isChecked())
        marks += 'P';
    return marks;
}

void setCheckedFamily(char family)
{
    Form1->Acoustic->setChecked(family == 'A');
    Form1->Electric->setChecked(family == 'E');
    Form1->Piano->setChecked(family == 'P');
}

// The ways a settings file can fail.
enum class Fault { Missing, Folder, Unreadable, ReadOnly };

// Turns the working folder's KORV.df into the fault. Unreadable and read-only need the checks to
// run unprivileged (see Unprivileged), so the folder is opened to everyone.
void makeFault(const ProgramFixture &f, Fault fault)
{
    const QString path = f.dir() + QStringLiteral("/KORV.df");
    switch (fault) {
    case Fault::Missing:
        QFile::remove(path);
        break;
    case Fault::Folder:
        QFile::remove(path);
        QDir().mkdir(path);
        break;
    case Fault::Unreadable:
        ::chmod(QFile::encodeName(f.dir()).constData(), 0755);
        ::chmod(QFile::encodeName(path).constData(), 0000);
        break;
    case Fault::ReadOnly:
        ::chmod(QFile::encodeName(f.dir()).constData(), 0755);
        ::chmod(QFile::encodeName(path).constData(), 0444);
        break;
    }
}

bool needsUnprivileged(Fault fault) { return fault == Fault::Unreadable || fault == Fault::ReadOnly; }

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestSettingsWindows : public QObject
{
    Q_OBJECT

private slots:
    void loadTakesFirstLine_data();
    void loadTakesFirstLine();
    void startsWithoutSettingsFile_data();
    void startsWithoutSettingsFile();
    void failedLoadChangesNothing_data();
    void failedLoadChangesNothing();
    void saveWritesDefaultTone_data();
    void saveWritesDefaultTone();
    void failedSaveKeepsDialogAndFile_data();
    void failedSaveKeepsDialogAndFile();
};

// The file is head + run bytes of fill + tail; the line read should be lineHead + the same run +
// lineTail, or its first MaxLineLength + 1 bytes when it is longer than MaxLineLength (such a
// line is no family, and the load takes no more memory for it); family is the tone family that
// line selects (empty: none).
void TestSettingsWindows::loadTakesFirstLine_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<qint64>("run");
    QTest::addColumn<char>("fill");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<QByteArray>("lineHead");
    QTest::addColumn<QByteArray>("lineTail");
    QTest::addColumn<QByteArray>("family");

    const qint64 block = tavrel::TextFile::ReadBlockSize;
    auto row = [](const char *name, const QByteArray &file, const QByteArray &line, const QByteArray &family) {
        QTest::newRow(name) << file << qint64(0) << 'x' << QByteArray() << line << QByteArray() << family;
    };
    row("E CR LF", "E\r\n", "E", "E");
    row("E LF", "E\n", "E", "E");
    row("E alone", "E", "E", "E");
    row("P CR LF A CR LF", "P\r\nA\r\n", "P", "P");
    row("empty file", "", "", "");
    row("LF first", "\nA\r\n", "", "");
    row("lower-case a", "a", "a", "");
    row("A and a space", "A ", "A ", "");
    row("a space and A", " A", " A", "");
    row("A CR E CR LF", "A\rE\r\n", "AE", "");
    row("CR CR LF", "P\r\r\n", "P", "P");
    row("trailing lone CR", "E\r", "E", "E");
    row("NUL and 0xFF", QByteArray("A\0\xff\r\nE", 6), QByteArray("A\0\xff", 3), "");
    QTest::newRow("300 bytes") << QByteArray() << qint64(300) << 'x' << QByteArray("\r\nE\r\n") << QByteArray()
                               << QByteArray() << QByteArray();
    QTest::newRow("100 MB of NUL") << QByteArray() << qint64(100) * 1024 * 1024 << '\0' << QByteArray("P\r\nE\r\n")
                                   << QByteArray() << QByteArray("P") << QByteArray();
    QTest::newRow("3 GB, no line end") << QByteArray() << qint64(3) * 1024 * 1024 * 1024 << '\0' << QByteArray()
                                       << QByteArray() << QByteArray() << QByteArray();
    const qint64 longest = tavrel::TextFile::MaxLineLength;
    QTest::newRow("longest line kept whole") << QByteArray("A") << longest - 2 << 'x' << QByteArray("E\r\nP")
                                             << QByteArray("A") << QByteArray("E") << QByteArray();
    QTest::newRow("one byte longer, ending in A") << QByteArray() << longest << 'x' << QByteArray("A\r\nP")
                                                  << QByteArray() << QByteArray("A") << QByteArray();
    QTest::newRow("CR LF across 4096") << QByteArray() << qint64(4095) << 'x' << QByteArray("\r\nE")
                                       << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("lone CR at 4096") << QByteArray() << qint64(4095) << 'x' << QByteArray("\rE\n") << QByteArray()
                                     << QByteArray("E") << QByteArray();
    QTest::newRow("CR LF across a read block")
        << QByteArray() << block - 1 << 'x' << QByteArray("\r\nE") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("lone CR across a read block") << QByteArray() << block - 1 << 'x' << QByteArray("\rE")
                                                 << QByteArray() << QByteArray("E") << QByteArray();
    QTest::newRow("lone CR last of a read block, file ends")
        << QByteArray() << block - 1 << 'x' << QByteArray("\r") << QByteArray() << QByteArray() << QByteArray();
}

void TestSettingsWindows::loadTakesFirstLine()
{
    QFETCH(QByteArray, head);
    QFETCH(qint64, run);
    QFETCH(char, fill);
    QFETCH(QByteArray, tail);
    QFETCH(QByteArray, lineHead);
    QFETCH(QByteArray, lineTail);
    QFETCH(QByteArray, family);

    RecordingSound sound;
    NoVolume volume;
    ProgramFixture f(sound, volume);
    QVERIFY(writeBytes(f.dir() + QStringLiteral("/KORV.df"), head, run, fill, tail));

    // The main window's first activation loads the file.
    f.start();
    QCOMPARE(f.takeErrors(), QStringList());
    const qint64 kept = tavrel::TextFile::MaxLineLength + 1;
    const qint64 keptRun = std::min(run, kept - lineHead.size());
    const QByteArray keptTail = lineTail.left(kept - lineHead.size() - keptRun);
    QVERIFY2(lineIs(DefaultTone, lineHead, keptRun, fill, keptTail), describe(DefaultTone).constData());
    QVERIFY(ToneFamily == DefaultTone);
    QCOMPARE(checkedFamilies(), family);
    QCOMPARE(ToneKey, QByteArray()); // no string chosen yet

    // Load again with the A string checked and another family's mark set: a family sets its mark
    // alone and the string's tone; any other text leaves marks and tone alone.
    {
        const QSignalBlocker quiet(Form1->RadioButton5);
        Form1->RadioButton5->setChecked(true);
    }
    const char other = family == "A" ? 'P' : 'A';
    setCheckedFamily(other);
    ToneKey = "before";
    tavrel::dispatch([] { Form1->OpenDefaultFile(Form1); });
    QCOMPARE(f.takeErrors(), QStringList());
    if (family.isEmpty()) {
        QCOMPARE(checkedFamilies(), QByteArray(1, other));
        QCOMPARE(ToneKey, QByteArray("before"));
    } else {
        QCOMPARE(checkedFamilies(), family);
        QCOMPARE(ToneKey, "5th" + family);
    }
    QCOMPARE(QFileInfo(f.dir() + QStringLiteral("/KORV.df")).size(),
             head.size() + run + tail.size()); // never written
}

void TestSettingsWindows::startsWithoutSettingsFile_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("shown");
    QTest::newRow("missing") << Fault::Missing << QStringLiteral("File not found.");
    QTest::newRow("folder named KORV.df") << Fault::Folder << QStringLiteral("File access denied.");
}

// The first activation's load fails: one box, and the activation ends before the volume.
void TestSettingsWindows::startsWithoutSettingsFile()
{
    QFETCH(Fault, fault);
    QFETCH(QString, shown);

    RecordingSound sound;
    CountingVolume volume;
    ProgramFixture f(sound, volume);
    makeFault(f, fault);

    f.start();
    QCOMPARE(f.takeErrors(), QStringList{Title + '|' + shown});
    QCOMPARE(volume.reads, 0);
    QCOMPARE(DefaultTone, QByteArray());
    QCOMPARE(ToneFamily, QByteArray());
    QCOMPARE(checkedFamilies(), QByteArray());
    QVERIFY(Form1->isVisible());
    QCOMPARE(QFileInfo(f.dir() + QStringLiteral("/KORV.df")).isFile(), false); // never created
}

void TestSettingsWindows::failedLoadChangesNothing_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("shown");
    QTest::newRow("missing") << Fault::Missing << QStringLiteral("File not found.");
    QTest::newRow("folder named KORV.df") << Fault::Folder << QStringLiteral("File access denied.");
    QTest::newRow("unreadable") << Fault::Unreadable << QStringLiteral("File access denied.");
}

// After a good start, the file goes bad and the main window is activated again.
void TestSettingsWindows::failedLoadChangesNothing()
{
    QFETCH(Fault, fault);
    QFETCH(QString, shown);

    RecordingSound sound;
    CountingVolume volume;
    ProgramFixture f(sound, volume);
    f.writeSettings("E\r\n");
    f.start();
    QCOMPARE(f.takeErrors(), QStringList());
    QCOMPARE(volume.reads, 1);
    {
        const QSignalBlocker quiet(Form1->RadioButton6);
        Form1->RadioButton6->setChecked(true);
    }
    ToneKey = "6thE";

    makeFault(f, fault);
    {
        std::optional<Unprivileged> unprivileged;
        if (needsUnprivileged(fault) && !unprivileged.emplace().active())
            QSKIP(Unprivileged::skipMessage());
        tavrel::dispatch([] { Form1->BeginProgram(Form1); });
    }
    QCOMPARE(f.takeErrors(), QStringList{Title + '|' + shown});
    QCOMPARE(volume.reads, 1); // the handler ended at the load
    QCOMPARE(DefaultTone, QByteArray("E"));
    QCOMPARE(ToneFamily, QByteArray("E"));
    QCOMPARE(ToneKey, QByteArray("6thE"));
    QCOMPARE(checkedFamilies(), QByteArray("E"));
}

void TestSettingsWindows::saveWritesDefaultTone_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("choice"); // the dialog's radio button clicked, or none
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("several lines, Piano")
        << QByteArray("A\r\nE\r\nthird line\r\n") << QStringLiteral("Piano") << QByteArray("P\r\n");
    QTest::newRow("no line end, Acoustic")
        << QByteArray("Electric") << QStringLiteral("Acoustic") << QByteArray("A\r\n");
    QTest::newRow("empty default tone") << QByteArray() << QString() << QByteArray("\r\n");
    const QByteArray overlong = QByteArray(tavrel::TextFile::MaxLineLength + 1, 'x') + "\r\nE\r\n";
    QTest::newRow("overlong line, no choice: untouched") << overlong << QString() << overlong;
    QTest::newRow("overlong line, Electric") << overlong << QStringLiteral("Electric") << QByteArray("E\r\n");
}

void TestSettingsWindows::saveWritesDefaultTone()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, choice);
    QFETCH(QByteArray, after);

    RecordingSound sound;
    NoVolume volume;
    ProgramFixture f(sound, volume);
    f.writeSettings(before);
    f.start();
    tavrel::dispatch([] { Form1->Prefer(Form1->Preferences); });
    QVERIFY(Form3->isVisible());
    if (!choice.isEmpty())
        Form3->findChild<QRadioButton *>(choice)->click();
    else if (before.isEmpty())
        QVERIFY(DefaultTone.isEmpty()); // the empty file's line

    Form3->OKDefault->click();
    QCOMPARE(f.takeErrors(), QStringList());
    QCOMPARE(f.readSettings(), after);
    QVERIFY(!Form3->isVisible());
    QCOMPARE(entries(f.dir()), QStringList{QStringLiteral("KORV.df")}); // nothing left beside it
}

void TestSettingsWindows::failedSaveKeepsDialogAndFile_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("shown");
    QTest::newRow("missing") << Fault::Missing << QStringLiteral("File not found.");
    QTest::newRow("folder named KORV.df") << Fault::Folder << QStringLiteral("File access denied.");
    QTest::newRow("read-only") << Fault::ReadOnly << QStringLiteral("File access denied.");
}

void TestSettingsWindows::failedSaveKeepsDialogAndFile()
{
    QFETCH(Fault, fault);
    QFETCH(QString, shown);

    RecordingSound sound;
    NoVolume volume;
    ProgramFixture f(sound, volume);
    f.writeSettings("A\r\nsecond line\r\n");
    f.start();
    tavrel::dispatch([] { Form1->Prefer(Form1->Preferences); });
    Form3->Piano->click();
    makeFault(f, fault);
    const QString path = f.dir() + QStringLiteral("/KORV.df");
    const QFileInfo before(path);
    const QStringList entriesBefore = entries(f.dir());

    {
        std::optional<Unprivileged> unprivileged;
        if (needsUnprivileged(fault) && !unprivileged.emplace().active())
            QSKIP(Unprivileged::skipMessage());
        Form3->OKDefault->click();
    }
    QCOMPARE(f.takeErrors(), QStringList{Title + '|' + shown});
    QVERIFY(Form3->isVisible());
    QCOMPARE(entries(f.dir()), entriesBefore);
    const QFileInfo now(path);
    QCOMPARE(now.exists(), before.exists());
    QCOMPARE(now.isDir(), before.isDir());
    if (fault == Fault::ReadOnly)
        QCOMPARE(f.readSettings(), QByteArray("A\r\nsecond line\r\n"));
}

QTEST_MAIN(TestSettingsWindows)
#include "tst_settingswindows.moc"
