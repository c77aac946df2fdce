// SPDX-License-Identifier: GPL-3.0-or-later
// The settings file's layer on its own: the error numbers and texts, the load's refusals, and
// the save's promise that a failure never loses the old content (full disk, read-only mount,
// a failure injected at each step), with the permission bits, the owner, the user extended
// attributes and a symbolic link kept, and the file itself kept where replacing it would fail or
// make it another file (hard links, another user's file, a sticky folder, a bind mount).

#include "filesupport.h"

#include "framework/dispatch.h"
#include "platform/textfile.h"
#include "platform/textfileseam.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

using namespace settingstest;
using tavrel::FileError;
using tavrel::TextFile;
using tavrel::testing::FileStep;

Q_DECLARE_METATYPE(FileStep)

namespace {

QByteArray encoded(const QString &path) { return QFile::encodeName(path); }

// Runs a call expected to fail with a file error; its number, or 0 when it did not fail.
template <typename Call>
int fileErrorOf(Call call)
{
    try {
        call();
    } catch (const FileError &e) {
        return e.code();
    }
    return 0;
}

// Fails one step of the file I/O, the first time it comes, while it lives.
class InjectedFault
{
public:
    InjectedFault(FileStep step, int posixErrno)
    {
        tavrel::testing::setFileFaultHook([step, posixErrno, done = false](FileStep s) mutable {
            if (s != step || done)
                return 0;
            done = true;
            return posixErrno;
        });
    }
    ~InjectedFault() { tavrel::testing::setFileFaultHook({}); }
};

struct stat statusOf(const QString &path, bool follow = true)
{
    struct stat st
    {
    };
    if (follow)
        ::stat(encoded(path).constData(), &st);
    else
        ::lstat(encoded(path).constData(), &st);
    return st;
}

const QByteArray OldContent = "A\r\nsecond line\r\n";

} // namespace

class TestTextFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void errorNumbersAndTexts_data();
    void errorNumbersAndTexts();
    void everyErrnoReadsAsItself_data();
    void everyErrnoReadsAsItself();
    void loadRefusals_data();
    void loadRefusals();
    void saveReplacesContent_data();
    void saveReplacesContent();
    void saveWritesThroughSymbolicLink();
    void saveInPlaceKeepsTheFile_data();
    void saveInPlaceKeepsTheFile();
    void saveKeepsUserAttributes_data();
    void saveKeepsUserAttributes();
    void saveThroughBindMountedFile();
    void failedStepKeepsOldContent_data();
    void failedStepKeepsOldContent();
    void saveOnFullDisk();
    void saveOnReadOnlyMount();

private:
    bool m_privateMounts = false;
};

void TestTextFile::initTestCase()
{
    m_privateMounts = keepMountsPrivate();
    if (!m_privateMounts)
        qInfo("no private mount namespace: test mounts are made in the shared one and undone at the end");
}

void TestTextFile::errorNumbersAndTexts_data()
{
    QTest::addColumn<int>("posixErrno");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ENOENT") << ENOENT << 2 << "File not found.";
    QTest::newRow("ENAMETOOLONG") << ENAMETOOLONG << 3 << "Invalid filename.";
    QTest::newRow("EINVAL") << EINVAL << 3 << "Invalid filename.";
    QTest::newRow("ENOTDIR") << ENOTDIR << 3 << "Invalid filename.";
    QTest::newRow("ELOOP") << ELOOP << 3 << "Invalid filename.";
    QTest::newRow("EMFILE") << EMFILE << 4 << "Too many open files.";
    QTest::newRow("ENFILE") << ENFILE << 4 << "Too many open files.";
    QTest::newRow("EACCES") << EACCES << 5 << "File access denied.";
    QTest::newRow("EPERM") << EPERM << 5 << "File access denied.";
    QTest::newRow("EISDIR") << EISDIR << 5 << "File access denied.";
    QTest::newRow("EROFS") << EROFS << 5 << "File access denied.";
    QTest::newRow("ENOSPC") << ENOSPC << 101 << "Disk full.";
    QTest::newRow("EDQUOT") << EDQUOT << 101 << "Disk full.";
    QTest::newRow("EIO is no access error") << EIO << 1117 << "I/O error 1117.";
    QTest::newRow("EFBIG keeps its number") << EFBIG << EFBIG << "I/O error 27.";
    QTest::newRow("ETXTBSY keeps its number") << ETXTBSY << ETXTBSY << "I/O error 26.";
    QTest::newRow("ESRCH is no name error") << ESRCH << 10003 << "I/O error 10003.";
    QTest::newRow("EINTR is no lack of files") << EINTR << 10004 << "I/O error 10004.";
    QTest::newRow("ENETDOWN is no end of file") << ENETDOWN << 10050 << "I/O error 10050.";
    QTest::newRow("ENETUNREACH is no full disk") << ENETUNREACH << 10051 << "I/O error 10051.";
    QTest::newRow("EISCONN is no numeric input") << EISCONN << 10056 << "I/O error 10056.";
    QTest::newRow("100, no errno") << 0 << 100 << "Read beyond end of file.";
    QTest::newRow("106, no errno") << 0 << 106 << "Invalid numeric input.";
}

// Each errno gives its number, the error's text and the box's text with the full stop.
void TestTextFile::errorNumbersAndTexts()
{
    QFETCH(int, posixErrno);
    QFETCH(int, code);
    QFETCH(QString, shown);
    const FileError e = posixErrno ? FileError::fromErrno(posixErrno) : FileError(code);
    QCOMPARE(e.code(), code);
    QCOMPARE(QByteArray(e.what()) + '.', shown.toLatin1());
    QCOMPARE(tavrel::errorDisplayText(e.what()), shown);
}

void TestTextFile::everyErrnoReadsAsItself_data()
{
    QTest::addColumn<int>("posixErrno");
    QTest::addColumn<QString>("shown");
    // The errors that mean what one of the program's texts says; every other errno reads
    // "I/O error n", with its own number unless that number has a text of its own.
    const QHash<int, QString> meaning = {
        {ENOENT, "File not found."},      {ENAMETOOLONG, "Invalid filename."}, {EINVAL, "Invalid filename."},
        {ENOTDIR, "Invalid filename."},   {ELOOP, "Invalid filename."},        {EMFILE, "Too many open files."},
        {ENFILE, "Too many open files."}, {EACCES, "File access denied."},     {EPERM, "File access denied."},
        {EISDIR, "File access denied."},  {EROFS, "File access denied."},      {ENOSPC, "Disk full."},
        {EDQUOT, "Disk full."},
    };
    const QHash<int, int> renumbered = {
        {EIO, 1117}, {ESRCH, 10003}, {EINTR, 10004}, {ENETDOWN, 10050}, {ENETUNREACH, 10051}, {EISCONN, 10056},
    };
    for (int e = 1; e <= 133; ++e) {
        const char *name = ::strerrorname_np(e);
        const QByteArray row = QByteArray(name ? name : "unnamed") + " (" + QByteArray::number(e) + ')';
        QTest::newRow(row.constData())
            << e << meaning.value(e, QStringLiteral("I/O error %1.").arg(renumbered.value(e, e)));
    }
}

// No errno reads as another error: none takes a number that has a text of its own.
void TestTextFile::everyErrnoReadsAsItself()
{
    QFETCH(int, posixErrno);
    QFETCH(QString, shown);
    const FileError e = FileError::fromErrno(posixErrno);
    QCOMPARE(tavrel::errorDisplayText(e.what()), shown);
    if (shown.startsWith(QStringLiteral("I/O error")))
        QVERIFY(!QList<int>({2, 3, 4, 5, 100, 101, 106}).contains(e.code()));
}

void TestTextFile::loadRefusals_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code");
    QTest::newRow("dangling link") << "dangling" << 2;
    QTest::newRow("link loop") << "loop" << 3;
    QTest::newRow("path through a file") << "notdir" << 3;
    QTest::newRow("pipe: refused, never waits") << "fifo" << 5;
    QTest::newRow("read fails") << "readfault" << 1117;
}

// Names that lead to no readable regular file fail at once with a file error.
void TestTextFile::loadRefusals()
{
    QFETCH(QString, kind);
    QFETCH(int, code);
    QTemporaryDir dir;
    QString name = dir.filePath(QStringLiteral("KORV.df"));
    const QByteArray path = encoded(name);
    if (kind == "dangling") {
        QVERIFY(::symlink("nowhere.df", path.constData()) == 0);
    } else if (kind == "loop") {
        QVERIFY(::symlink("KORV.df", path.constData()) == 0);
    } else if (kind == "notdir") {
        QVERIFY(writeBytes(name, "E\r\n"));
        name += QStringLiteral("/KORV.df");
    } else if (kind == "fifo") {
        QVERIFY(::mkfifo(path.constData(), 0644) == 0);
    } else {
        QVERIFY(writeBytes(name, "E\r\n"));
    }
    const InjectedFault fault(FileStep::Read, kind == "readfault" ? EIO : 0);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(fileErrorOf([&] { TextFile(encoded(name)).readFirstLine(); }), code);
    QVERIFY(timer.elapsed() < 5000);
}

void TestTextFile::saveReplacesContent_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("several lines, 0644") << OldContent << 0644 << QByteArray("P");
    QTest::newRow("empty line, 0600") << QByteArray("E") << 0600 << QByteArray();
    QTest::newRow("long file, 0640") << QByteArray(100000, 'x') << 0640 << QByteArray("E");
    QTest::newRow("empty file, set-gid 02664") << QByteArray() << 02664 << QByteArray("A");
}

// The new content exactly, nothing left beside it, permission bits and group kept.
void TestTextFile::saveReplacesContent()
{
    QFETCH(QByteArray, before);
    QFETCH(int, mode);
    QFETCH(QByteArray, line);
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("KORV.df"));
    QVERIFY(writeBytes(name, before));
    const bool root = ::geteuid() == 0;
    if (root)
        QVERIFY(::chown(encoded(name).constData(), 0, 65534) == 0);
    QVERIFY(::chmod(encoded(name).constData(), mode_t(mode)) == 0);

    TextFile(encoded(name)).rewrite(line);
    QCOMPARE(readBytes(name), line + "\r\n");
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("KORV.df")});
    const struct stat st = statusOf(name);
    QCOMPARE(int(st.st_mode & 07777), mode);
    if (root)
        QCOMPARE(st.st_gid, gid_t(65534));
}

// The link stays a link to the same place; its target gets the new content.
void TestTextFile::saveWritesThroughSymbolicLink()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("store")));
    const QString target = dir.filePath(QStringLiteral("store/tone.txt"));
    const QString link = dir.filePath(QStringLiteral("KORV.df"));
    QVERIFY(writeBytes(target, OldContent));
    QVERIFY(::chmod(encoded(target).constData(), 0604) == 0);
    QVERIFY(::symlink("store/tone.txt", encoded(link).constData()) == 0);

    TextFile file(encoded(link));
    file.rewrite("E");
    QVERIFY(S_ISLNK(statusOf(link, false).st_mode));
    QCOMPARE(QFile::symLinkTarget(link), target);
    QCOMPARE(readBytes(target), QByteArray("E\r\n"));
    QCOMPARE(int(statusOf(target).st_mode & 07777), 0604);
    QCOMPARE(entries(dir.path()), (QStringList{QStringLiteral("KORV.df"), QStringLiteral("store")}));
    QCOMPARE(entries(dir.filePath(QStringLiteral("store"))), QStringList{QStringLiteral("tone.txt")});
    QCOMPARE(file.readFirstLine(), QByteArray("E"));
}

void TestTextFile::saveInPlaceKeepsTheFile_data()
{
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<int>("owner");
    QTest::addColumn<int>("group");
    QTest::addColumn<bool>("unprivileged"); // saved as the user 65534, not as root
    QTest::addColumn<bool>("hardLink");
    QTest::newRow("folder takes no new file") << 0555 << 0666 << 0 << 0 << true << false;
    QTest::newRow("sticky world-writable folder, another user's file") << 01777 << 0666 << 0 << 0 << true << false;
    QTest::newRow("0777 folder, root's 0666 file") << 0777 << 0666 << 0 << 0 << true << false;
    QTest::newRow("own file, a group not ours") << 0777 << 0664 << 65534 << 4242 << true << false;
    QTest::newRow("hard link") << 0755 << 0644 << 0 << 0 << false << true;
    QTest::newRow("sticky folder, own file") << 01777 << 0644 << 65534 << 65534 << true << false;
    QTest::newRow("sticky folder, root's own file") << 01777 << 0644 << 0 << 0 << false << false;
    QTest::newRow("another user's file, saved by root") << 0755 << 0640 << 65534 << 65534 << false << false;
}

// A writable file that the temporary-file way would fail to replace, or would replace by another
// file (another owner or group, a hard link split), is saved in place: the same file, with its
// owner, group and permission bits, all its names showing the new content.
void TestTextFile::saveInPlaceKeepsTheFile()
{
    QFETCH(int, folderMode);
    QFETCH(int, fileMode);
    QFETCH(int, owner);
    QFETCH(int, group);
    QFETCH(bool, unprivileged);
    QFETCH(bool, hardLink);
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("KORV.df"));
    const QString other = dir.filePath(QStringLiteral("other.df"));
    QVERIFY(writeBytes(name, OldContent));
    if (::geteuid() == 0)
        QVERIFY(::chown(encoded(name).constData(), uid_t(owner), gid_t(group)) == 0);
    QVERIFY(::chmod(encoded(name).constData(), mode_t(fileMode)) == 0);
    if (hardLink)
        QVERIFY(::link(encoded(name).constData(), encoded(other).constData()) == 0);
    QVERIFY(::chmod(encoded(dir.path()).constData(), mode_t(folderMode)) == 0);
    const struct stat before = statusOf(name);
    {
        std::optional<Unprivileged> saver;
        if (unprivileged && !saver.emplace().active())
            QSKIP(Unprivileged::skipMessage());
        TextFile(encoded(name)).rewrite("P");
    }
    ::chmod(encoded(dir.path()).constData(), 0700);
    QCOMPARE(readBytes(name), QByteArray("P\r\n"));
    const struct stat after = statusOf(name);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
    QCOMPARE(after.st_mode, before.st_mode);
    if (hardLink) {
        QCOMPARE(readBytes(other), QByteArray("P\r\n"));
        QCOMPARE(after.st_nlink, nlink_t(2));
    }
    QCOMPARE(entries(dir.path()).size(), hardLink ? 2 : 1); // no temporary file left
}

void TestTextFile::saveKeepsUserAttributes_data()
{
    QTest::addColumn<int>("copyErrno"); // a failure of the copy of the attributes; 0: none
    QTest::addColumn<int>("code");      // 0: the save succeeds
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("copied to the new file") << 0 << 0 << false;
    QTest::newRow("not copied: written in place") << ENOTSUP << 0 << true;
    QTest::newRow("not copied: refused, in place") << EPERM << 0 << true;
    QTest::newRow("not copied: disk full") << ENOSPC << 101 << false;
    QTest::newRow("not copied: I/O error") << EIO << 1117 << false;
}

// The user extended attributes of the file (a tag, a long binary value) survive a save, on the
// file that has the new line: copied to the new file, or kept with the file written in place.
void TestTextFile::saveKeepsUserAttributes()
{
    QFETCH(int, copyErrno);
    QFETCH(int, code);
    QFETCH(bool, inPlace);
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("KORV.df"));
    const QByteArray path = encoded(name);
    QVERIFY(writeBytes(name, OldContent));
    QByteArray binary(4000, '\0');
    for (qsizetype i = 0; i < binary.size(); ++i)
        binary[i] = char(i * 7);
    const QList<std::pair<QByteArray, QByteArray>> attributes = {{"user.xdg.tags", "tuned"},
                                                                 {"user.checksum", binary}};
    for (const auto &[key, value] : attributes) {
        if (::setxattr(path.constData(), key.constData(), value.constData(), size_t(value.size()), 0) != 0)
            QSKIP(qPrintable(QStringLiteral("no user extended attributes here (%1)")
                                 .arg(QString::fromLocal8Bit(std::strerror(errno)))));
    }
    const ino_t inode = statusOf(name).st_ino;
    {
        const InjectedFault fault(FileStep::CopyAttributes, copyErrno);
        QCOMPARE(fileErrorOf([&] { TextFile(path).rewrite("P"); }), code);
    }
    QCOMPARE(readBytes(name), code ? OldContent : QByteArray("P\r\n"));
    if (inPlace)
        QCOMPARE(statusOf(name).st_ino, inode);
    for (const auto &[key, value] : attributes) {
        QByteArray read(8192, '\0');
        const ssize_t n = ::getxattr(path.constData(), key.constData(), read.data(), size_t(read.size()));
        QVERIFY2(n >= 0, key.constData());
        QCOMPARE(read.left(n), value);
    }
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("KORV.df")});
}

// A file bind-mounted over the name cannot be renamed over: it is written in place, and the
// mounted file gets the new line.
void TestTextFile::saveThroughBindMountedFile()
{
    if (!m_privateMounts)
        QSKIP("no private mount namespace: no bind mount is made in the shared one");
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("KORV.df"));
    const QString source = dir.filePath(QStringLiteral("mounted.df"));
    QVERIFY(writeBytes(name, "E\r\n"));
    QVERIFY(writeBytes(source, OldContent));
    if (::mount(encoded(source).constData(), encoded(name).constData(), nullptr, MS_BIND, nullptr) != 0)
        QSKIP(qPrintable(QStringLiteral("cannot bind-mount a file here (%1)")
                             .arg(QString::fromLocal8Bit(std::strerror(errno)))));
    const auto unmount = qScopeGuard([&] { ::umount2(encoded(name).constData(), MNT_DETACH); });
    TextFile file(encoded(name));
    file.rewrite("P");
    QCOMPARE(file.readFirstLine(), QByteArray("P"));
    QCOMPARE(readBytes(source), QByteArray("P\r\n"));
    QCOMPARE(entries(dir.path()), (QStringList{QStringLiteral("KORV.df"), QStringLiteral("mounted.df")}));
}

void TestTextFile::failedStepKeepsOldContent_data()
{
    QTest::addColumn<FileStep>("step");
    QTest::addColumn<int>("posixErrno");
    QTest::addColumn<int>("code"); // 0: the save succeeds
    QTest::addColumn<bool>("replaced");
    QTest::newRow("write: disk full") << FileStep::Write << ENOSPC << 101 << false;
    QTest::newRow("write: I/O error") << FileStep::Write << EIO << 1117 << false;
    QTest::newRow("fsync: I/O error") << FileStep::Sync << EIO << 1117 << false;
    QTest::newRow("close: quota") << FileStep::Close << EDQUOT << 101 << false;
    QTest::newRow("rename: I/O error") << FileStep::Rename << EIO << 1117 << false;
    QTest::newRow("rename: no space") << FileStep::Rename << ENOSPC << 101 << false;
    QTest::newRow("rename refused: sticky folder, in place") << FileStep::Rename << EPERM << 0 << true;
    QTest::newRow("rename refused: no right, in place") << FileStep::Rename << EACCES << 0 << true;
    QTest::newRow("rename refused: mount point, in place") << FileStep::Rename << EBUSY << 0 << true;
    QTest::newRow("rename refused: other file system, in place") << FileStep::Rename << EXDEV << 0 << true;
    QTest::newRow("owner cannot be kept, in place") << FileStep::Chown << EPERM << 0 << true;
    QTest::newRow("owner: I/O error") << FileStep::Chown << EIO << 1117 << false;
    QTest::newRow("temporary: no space") << FileStep::CreateTemp << ENOSPC << 101 << false;
    QTest::newRow("temporary: no descriptors") << FileStep::CreateTemp << EMFILE << 4 << false;
    QTest::newRow("temporary: folder not writable") << FileStep::CreateTemp << EACCES << 0 << true;
    QTest::newRow("temporary: read-only folder") << FileStep::CreateTemp << EROFS << 0 << true;
    QTest::newRow("folder fsync after the rename: not reported") << FileStep::SyncDir << EIO << 0 << true;
}

// A step of the save fails: the old bytes survive whole (or the new ones are in place), and no
// temporary file is left behind.
void TestTextFile::failedStepKeepsOldContent()
{
    QFETCH(FileStep, step);
    QFETCH(int, posixErrno);
    QFETCH(int, code);
    QFETCH(bool, replaced);
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("KORV.df"));
    QVERIFY(writeBytes(name, OldContent));
    {
        const InjectedFault fault(step, posixErrno);
        QCOMPARE(fileErrorOf([&] { TextFile(encoded(name)).rewrite("P"); }), code);
    }
    QCOMPARE(readBytes(name), replaced ? QByteArray("P\r\n") : OldContent);
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("KORV.df")});
}

// A real full disk: "Disk full", the old bytes kept; once there is room again the save works.
void TestTextFile::saveOnFullDisk()
{
    QTemporaryDir dir;
    TmpfsMount mount(dir.path(), "size=64k,mode=0755");
    if (!mount.mounted())
        QSKIP(mount.skipMessage().constData());
    const QString name = dir.filePath(QStringLiteral("KORV.df"));
    const QString filler = dir.filePath(QStringLiteral("filler"));
    QVERIFY(writeBytes(name, OldContent));
    {
        QFile f(filler);
        QVERIFY(f.open(QIODevice::WriteOnly));
        const QByteArray chunk(4096, 'f');
        while (f.write(chunk) == chunk.size() && f.flush()) {}
    }
    QCOMPARE(fileErrorOf([&] { TextFile(encoded(name)).rewrite("P"); }), 101);
    QCOMPARE(readBytes(name), OldContent);
    QCOMPARE(entries(dir.path()), (QStringList{QStringLiteral("KORV.df"), QStringLiteral("filler")}));

    QVERIFY(QFile::remove(filler));
    TextFile(encoded(name)).rewrite("P");
    QCOMPARE(readBytes(name), QByteArray("P\r\n"));
}

// A read-only mount stops root too: the save fails, the load still works.
void TestTextFile::saveOnReadOnlyMount()
{
    QTemporaryDir dir;
    TmpfsMount mount(dir.path(), "size=64k,mode=0755");
    if (!mount.mounted())
        QSKIP(mount.skipMessage().constData());
    const QString name = dir.filePath(QStringLiteral("KORV.df"));
    QVERIFY(writeBytes(name, OldContent));
    QVERIFY(mount.remountReadOnly());
    TextFile file(encoded(name));
    QCOMPARE(fileErrorOf([&] { file.rewrite("P"); }), 5);
    QCOMPARE(readBytes(name), OldContent);
    QCOMPARE(file.readFirstLine(), QByteArray("A"));
}

QTEST_GUILESS_MAIN(TestTextFile)
#include "tst_textfile.moc"
