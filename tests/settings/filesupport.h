// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Helpers of the settings file tests: files of given bytes (long runs left as holes), folder
// listings, an unprivileged view of file permissions, and small tmpfs mounts.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <unistd.h>

namespace settingstest {

// Writes `head`, then `run` bytes of value `fill`, then `tail`. A run of zero bytes is left as a
// hole (a sparse file), so a 100 MB line costs neither disk nor time; other runs are streamed.
inline bool writeBytes(const QString &path, const QByteArray &head, qint64 run, char fill, const QByteArray &tail)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, head.constData(), size_t(head.size())) == head.size();
    if (fill == 0) {
        ok = ok && ::lseek(fd, run, SEEK_CUR) >= 0;
    } else {
        const QByteArray chunk(qsizetype(std::min<qint64>(run, 1 << 20)), fill);
        for (qint64 left = run; ok && left > 0; left -= chunk.size()) {
            const qsizetype n = qsizetype(std::min<qint64>(left, chunk.size()));
            ok = ::write(fd, chunk.constData(), size_t(n)) == n;
        }
    }
    ok = ok && ::write(fd, tail.constData(), size_t(tail.size())) == tail.size();
    ok = ok && ::ftruncate(fd, qint64(head.size()) + run + tail.size()) == 0; // a hole at the end
    return ::close(fd) == 0 && ok;
}

inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    return writeBytes(path, bytes, 0, 'x', {});
}

// The file's bytes; an empty array when it cannot be read.
inline QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Everything in a folder, hidden entries included: shows a temporary file left behind.
inline QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// True when `line` is `head`, `run` bytes of `fill`, then `tail`.
inline bool lineIs(const QByteArray &line, const QByteArray &head, qint64 run, char fill, const QByteArray &tail)
{
    if (line.size() != head.size() + run + tail.size() || !line.startsWith(head) || !line.endsWith(tail))
        return false;
    const char *p = line.constData() + head.size();
    return std::all_of(p, p + run, [fill](char c) { return c == fill; });
}

// A short description of a possibly huge line, for failure messages.
inline QByteArray describe(const QByteArray &line)
{
    return QByteArray::number(line.size()) + " bytes, starting " + line.left(24).toHex(' ');
}

// While it lives, this thread's file access is checked as for the unprivileged user and group
// 65534 (root ignores permission bits). Linux keeps the file-system ids per thread and gives
// root's rights back when they are restored. A test not run as root needs none of this.
class Unprivileged
{
public:
    static constexpr uid_t Nobody = 65534;

    Unprivileged()
    {
        if (::geteuid() != 0) {
            m_active = true;
            return;
        }
        m_oldGid = gid_t(::setfsgid(Nobody));
        m_oldUid = uid_t(::setfsuid(Nobody));
        m_switched = true;
        // setfsuid reports no error: ask for the id in force (an invalid id changes nothing).
        m_active = uid_t(::setfsuid(uid_t(-1))) == Nobody && gid_t(::setfsgid(gid_t(-1))) == Nobody;
    }
    ~Unprivileged()
    {
        if (m_switched) {
            ::setfsuid(m_oldUid);
            ::setfsgid(m_oldGid);
        }
    }
    Unprivileged(const Unprivileged &) = delete;
    Unprivileged &operator=(const Unprivileged &) = delete;

    bool active() const { return m_active; }
    static const char *skipMessage()
    {
        return "cannot check file permissions: running as root and setfsuid(65534) was refused here";
    }

private:
    bool m_active = false;
    bool m_switched = false;
    uid_t m_oldUid = 0;
    gid_t m_oldGid = 0;
};

// Mounts made by this thread from now on stay inside this process and vanish with it, even
// after a crash. Without the right to do so, mounts are made in the shared namespace and
// undone by TmpfsMount's destructor.
inline bool keepMountsPrivate()
{
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A tmpfs mounted on an existing folder while it lives (mounting needs root).
class TmpfsMount
{
public:
    TmpfsMount(const QString &dir, const QByteArray &options)
        : m_dir(QFile::encodeName(dir))
        , m_options(options)
    {
        m_mounted = ::mount("tmpfs", m_dir.constData(), "tmpfs", MS_NOSUID | MS_NODEV, m_options.constData()) == 0;
        if (!m_mounted)
            m_error = std::strerror(errno);
    }
    ~TmpfsMount()
    {
        if (m_mounted)
            ::umount2(m_dir.constData(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount &) = delete;
    TmpfsMount &operator=(const TmpfsMount &) = delete;

    bool mounted() const { return m_mounted; }
    QByteArray skipMessage() const { return "cannot mount a tmpfs here (" + m_error + ")"; }

    bool remountReadOnly()
    {
        return ::mount("tmpfs", m_dir.constData(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                       m_options.constData())
               == 0;
    }

private:
    QByteArray m_dir;
    QByteArray m_options;
    QByteArray m_error;
    bool m_mounted = false;
};

} // namespace settingstest
