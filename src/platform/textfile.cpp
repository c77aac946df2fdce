// SPDX-License-Identifier: GPL-3.0-or-later
#include "textfile.h"

#include "firstline.h"
#include "textfileseam.h"

#include <QList>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

namespace tavrel {

namespace {

testing::FileFaultHook g_faultHook;

using testing::FileStep;

// True, with errno set, when a test makes this step fail.
bool injected(FileStep step)
{
    if (!g_faultHook)
        return false;
    if (const int e = g_faultHook(step)) {
        errno = e;
        return true;
    }
    return false;
}

[[noreturn]] void fail(int posixErrno) { throw FileError::fromErrno(posixErrno); }
[[noreturn]] void failWithErrno() { fail(errno); }

// Runs a system call again as long as a signal interrupts it: an interrupted call is no failure.
template <typename Call>
auto retryInterrupted(Call call)
{
    decltype(call()) r;
    do
        r = call();
    while (r < 0 && errno == EINTR);
    return r;
}

// A file descriptor closed when it goes out of scope (failures of that close are of no use).
class Fd
{
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Opens without ever waiting: O_NONBLOCK keeps a pipe with no writer from blocking the caller
// (such a file is refused right after; on a regular file the flag changes nothing).
int openFile(const char *name, int flags, FileStep step)
{
    if (injected(step))
        return -1;
    return retryInterrupted([&] { return ::open(name, flags | O_NONBLOCK | O_CLOEXEC); });
}

struct stat statusOf(int fd)
{
    struct stat st
    {
    };
    if (retryInterrupted([&] { return ::fstat(fd, &st); }) != 0)
        failWithErrno();
    return st;
}

// The settings file is a regular file; a folder cannot be read as one, and a pipe or a device
// could block the caller or never end.
void requireRegularFile(const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        fail(EISDIR);
    if (!S_ISREG(st.st_mode))
        fail(EACCES);
}

ssize_t readSome(int fd, char *buffer, std::size_t size)
{
    if (injected(FileStep::Read))
        return -1;
    return retryInterrupted([&] { return ::read(fd, buffer, size); });
}

void writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    std::size_t left = std::size_t(bytes.size());
    while (left > 0) {
        if (injected(FileStep::Write))
            failWithErrno();
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failWithErrno();
        }
        if (n == 0)
            fail(ENOSPC);
        p += n;
        left -= std::size_t(n);
    }
}

void sync(int fd, FileStep step)
{
    if (injected(step))
        failWithErrno();
    if (retryInterrupted([fd] { return ::fsync(fd); }) != 0)
        failWithErrno();
}

// Closes a file that was written: a late write error may show up only here.
void closeWritten(Fd &fd)
{
    const bool fault = injected(FileStep::Close);
    const int faultErrno = errno;
    const int r = ::close(fd.release());
    if (fault)
        fail(faultErrno);
    if (r != 0 && errno != EINTR) // after EINTR the descriptor is closed all the same
        failWithErrno();
}

// The path the name finally leads to, through any symbolic links.
QByteArray finalTarget(const char *name)
{
    char *resolved = ::realpath(name, nullptr);
    if (!resolved)
        failWithErrno();
    QByteArray path(resolved);
    std::free(resolved);
    return path;
}

QByteArray lastComponent(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? path : path.mid(slash + 1);
}

// A temporary file that is removed again unless it was renamed into place.
class TemporaryName
{
public:
    explicit TemporaryName(QByteArray path)
        : m_path(std::move(path))
    {
    }
    TemporaryName(const TemporaryName &) = delete;
    TemporaryName &operator=(const TemporaryName &) = delete;
    ~TemporaryName()
    {
        if (!m_path.isEmpty())
            ::unlink(m_path.constData());
    }
    void keep() { m_path.clear(); }

private:
    QByteArray m_path;
};

// Where the folder takes no new file, the content can still be rewritten in place.
bool folderRefusesNewFile(int e) { return e == EACCES || e == EPERM || e == EROFS || e == ENAMETOOLONG; }

// A new file that cannot be given the old one's owner or group would change them.
bool ownerCannotBeKept(int e) { return e == EPERM || e == EINVAL; }

// A rename refused where the name itself may still be written: a sticky folder and another
// user's file (EPERM), no right to replace it (EACCES), a mount point such as a bind-mounted
// file (EBUSY), another file system (EXDEV).
bool renameRefused(int e) { return e == EPERM || e == EACCES || e == EBUSY || e == EXDEV; }

// The user the kernel checks file access against and gives new files to: the file-system user
// id, which is the effective one unless it was set apart. An id that cannot be set leaves it as it
// is and returns it.
uid_t fileSystemUid() { return uid_t(::setfsuid(uid_t(-1))); }

// A sticky folder lets its files be replaced by their owner (and by root) only: the temporary
// file's rename would work for some callers and not for others, and replace the file for those
// it works for. It is written in place there.
bool isStickyFolder(const QByteArray &folder)
{
    struct stat st
    {
    };
    return retryInterrupted([&] { return ::stat(folder.constData(), &st); }) == 0 && (st.st_mode & S_ISVTX);
}

// Reads a list or a value of a file's extended attribute through `call(buffer, size)`, which
// answers as flistxattr/fgetxattr do; asks the size first and again when it grew in between.
template <typename Call>
bool readAttributeBytes(QByteArray &into, Call call)
{
    for (;;) {
        const ssize_t size = call(nullptr, 0);
        if (size < 0)
            return false;
        into.resize(qsizetype(size));
        const ssize_t n = call(into.data(), std::size_t(size));
        if (n >= 0) {
            into.resize(qsizetype(n));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
}

// Gives the temporary file the user extended attributes of the file it replaces (tags, a
// desktop's notes, a checksum), which a new file would otherwise lose. False, with errno set,
// when one of them cannot be read or given.
bool copyUserAttributes(int from, int to)
{
    if (injected(FileStep::CopyAttributes))
        return false;
    QByteArray names;
    if (!readAttributeBytes(names, [from](char *b, std::size_t n) { return ::flistxattr(from, b, n); }))
        return errno == ENOTSUP; // a file system without them: nothing to keep
    QByteArray value;
    for (const QByteArray &name : names.split('\0')) {
        if (!name.startsWith("user."))
            continue;
        const char *key = name.constData();
        if (!readAttributeBytes(value,
                                [from, key](char *b, std::size_t n) { return ::fgetxattr(from, key, b, n); })) {
            if (errno == ENODATA)
                continue; // removed since the list was read
            return false;
        }
        if (::fsetxattr(to, key, value.constData(), std::size_t(value.size()), 0) != 0)
            return false;
    }
    return true;
}

// A failure that writing in place would not escape: the disk is full, or broken.
bool failsInPlaceToo(int e) { return e == ENOSPC || e == EDQUOT || e == EIO; }

void writeInPlace(Fd &fd, const QByteArray &bytes)
{
    if (injected(FileStep::Truncate) || retryInterrupted([&] { return ::ftruncate(fd.get(), 0); }) != 0)
        failWithErrno();
    writeAll(fd.get(), bytes);
    sync(fd.get(), FileStep::Sync);
    closeWritten(fd);
}

// Makes the rename itself durable. It comes after the rename: the new line is in place
// whatever happens here, so a folder that cannot be opened or synced is left to the system and
// reported as nothing.
void syncFolder(const QByteArray &folder)
{
    const Fd fd(retryInterrupted([&] { return ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd || injected(FileStep::SyncDir))
        return;
    retryInterrupted([&] { return ::fsync(fd.get()); });
}

} // namespace

void testing::setFileFaultHook(FileFaultHook hook) { g_faultHook = std::move(hook); }

TextFile::TextFile(QByteArray name)
    : m_name(std::move(name))
{
}

QByteArray TextFile::readFirstLine() const
{
    Fd fd(openFile(m_name.constData(), O_RDONLY, FileStep::OpenRead));
    if (!fd)
        failWithErrno();
    const struct stat st = statusOf(fd.get());
    requireRegularFile(st);

    // A line longer than MaxLineLength is no family letter, however it goes on: one byte more
    // than that tells it apart, and reading ends there.
    constexpr qsizetype Kept = MaxLineLength + 1;
    QByteArray line;
    const auto append = [&line](const char *data, std::size_t size) {
        line.append(data, std::min(qsizetype(size), Kept - line.size()));
    };
    const std::unique_ptr<char[]> block(new char[ReadBlockSize]);
    while (line.size() < Kept) {
        const ssize_t n = readSome(fd.get(), block.get(), std::size_t(ReadBlockSize));
        if (n < 0)
            failWithErrno();
        if (n == 0)
            break; // the end of the file ends the line
        if (scanFirstLineBlock(block.get(), std::size_t(n), append))
            break;
    }
    return line; // closing a file that was only read reports nothing of use
}

void TextFile::rewrite(const QByteArray &line) const
{
    const char *name = m_name.constData();

    // The file must exist: open it for reading, only to check.
    struct stat st;
    {
        const Fd in(openFile(name, O_RDONLY, FileStep::OpenRead));
        if (!in)
            failWithErrno();
        st = statusOf(in.get());
        requireRegularFile(st);
    }
    // It must be writable. Opening it for writing without emptying it tells, for root as well
    // (a read-only mount), and is the way to write in place if it comes to that.
    Fd out(openFile(name, O_WRONLY, FileStep::OpenWrite));
    if (!out)
        failWithErrno();

    if (line.size() > MaxLineLength)
        return; // the load's cut line: writing it back would write part of it
    const QByteArray bytes = line + "\r\n";

    // Replacing the file would leave its other names with the old content, and a new file made
    // for another user's (by root) would be root's until it is given away.
    if (st.st_nlink > 1 || st.st_uid != fileSystemUid()) {
        writeInPlace(out, bytes);
        return;
    }

    // The new content goes into a fresh file beside the name's final target and replaces the
    // target in one rename: a symbolic link stays a link, and a failure at any moment leaves
    // the old content whole.
    const QByteArray target = finalTarget(name);
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash > 0 ? target.left(slash) : QByteArray("/");
    if (isStickyFolder(folder)) {
        writeInPlace(out, bytes);
        return;
    }
    const QByteArray tempPattern = folder + "/." + lastComponent(m_name) + ".XXXXXX";
    QByteArray tempPath;
    Fd temp(injected(FileStep::CreateTemp) ? -1 : retryInterrupted([&] {
        tempPath = tempPattern;
        return ::mkostemp(tempPath.data(), O_CLOEXEC);
    }));
    if (!temp) {
        const int e = errno;
        if (!folderRefusesNewFile(e))
            fail(e); // out of space or files: writing in place could lose the old content
        writeInPlace(out, bytes);
        return;
    }
    TemporaryName tempName(tempPath);
    // Owner first: changing it may clear the set-id bits that the mode then restores.
    if (injected(FileStep::Chown)
        || retryInterrupted([&] { return ::fchown(temp.get(), st.st_uid, st.st_gid); }) != 0) {
        const int e = errno;
        if (!ownerCannotBeKept(e))
            fail(e);
        writeInPlace(out, bytes); // another user's file, or a group that is not ours
        return;
    }
    if (retryInterrupted([&] { return ::fchmod(temp.get(), st.st_mode & 07777); }) != 0)
        failWithErrno();
    if (!copyUserAttributes(out.get(), temp.get())) {
        const int e = errno;
        if (failsInPlaceToo(e))
            fail(e);
        writeInPlace(out, bytes);
        return;
    }
    writeAll(temp.get(), bytes);
    sync(temp.get(), FileStep::Sync);
    closeWritten(temp);
    if (injected(FileStep::Rename)
        || retryInterrupted([&] { return ::rename(tempPath.constData(), target.constData()); }) != 0) {
        const int e = errno;
        if (!renameRefused(e))
            fail(e);
        writeInPlace(out, bytes);
        return;
    }
    tempName.keep();
    syncFolder(folder);
}

} // namespace tavrel
