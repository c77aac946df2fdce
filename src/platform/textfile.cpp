#include "textfile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tavrel {

TextFile::TextFile(QByteArray name)
    : m_name(std::move(name))
{
}

QByteArray TextFile::readFirstLine() const
{
    const int fd = ::open(m_name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw FileError::fromErrno(errno);
    QByteArray line;
    char buf[4096];
    bool pendingCr = false;
    bool done = false;
    while (!done) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            throw FileError::fromErrno(e);
        }
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == '\n') {
                done = true;
                break;
            }
            pendingCr = false;
            if (c == '\r') {
                pendingCr = true;
                continue;
            }
            line.append(c);
        }
    }
    (void)pendingCr;
    if (::close(fd) != 0)
        throw FileError::fromErrno(errno);
    return line;
}

void TextFile::rewrite(const QByteArray &line) const
{
    int fd = ::open(m_name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw FileError::fromErrno(errno);
    ::close(fd);
    fd = ::open(m_name.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        throw FileError::fromErrno(errno);
    const QByteArray bytes = line + "\r\n";
    if (::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size()) {
        const int e = errno;
        ::close(fd);
        throw FileError::fromErrno(e);
    }
    if (::close(fd) != 0)
        throw FileError::fromErrno(errno);
}

} // namespace tavrel
