// SPDX-License-Identifier: GPL-3.0-or-later
#include "fileerror.h"

#include <cerrno>

namespace tavrel {

QByteArray fileErrorText(int code)
{
    switch (code) {
    case 2:
        return "File not found";
    case 3:
        return "Invalid filename";
    case 4:
        return "Too many open files";
    case 5:
        return "File access denied";
    case 100:
        return "Read beyond end of file";
    case 101:
        return "Disk full";
    case 106:
        return "Invalid numeric input";
    default:
        return "I/O error " + QByteArray::number(code);
    }
}

// The errno values that mean what one of the program's file errors means. Any other errno keeps
// its own number ("I/O error n"), except where that number would read as a different error.
int fileErrorCode(int e)
{
    switch (e) {
    case ENOENT:
        return 2;
    // The name cannot lead to a file: too long, malformed, a path part that is not a folder,
    // or a loop of symbolic links.
    case ENAMETOOLONG:
    case EINVAL:
    case ENOTDIR:
    case ELOOP:
        return 3;
    case EMFILE:
    case ENFILE:
        return 4;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return 5;
    case ENOSPC:
    case EDQUOT:
        return 101;
    // A device I/O error. Its errno (5) would read "File access denied"; it takes the number the
    // program's first platform gives a device I/O error.
    case EIO:
        return 1117;
    // Errors whose own number would read as another error ("Invalid filename", "Too many open
    // files", "Read beyond end of file", "Disk full", "Invalid numeric input"). They take the
    // number the program's first platform gives them: its sockets' numbering, 10000 plus the
    // error's BSD number. An interrupted call is retried where it happens and should never come
    // here.
    case ESRCH:
        return 10003;
    case EINTR:
        return 10004;
    case ENETDOWN:
        return 10050;
    case ENETUNREACH:
        return 10051;
    case EISCONN:
        return 10056;
    // EFBIG (a file size limit, not a full disk) and the rest keep their own number.
    default:
        return e;
    }
}

FileError::FileError(int code)
    : std::runtime_error(fileErrorText(code).toStdString())
    , m_code(code)
{
}

} // namespace tavrel
