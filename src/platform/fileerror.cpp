#include "fileerror.h"

#include <cerrno>

namespace tavrel {

QByteArray fileErrorText(int code)
{
    switch (code) {
    case 2: return "File not found";
    case 3: return "Invalid filename";
    case 4: return "Too many open files";
    case 5: return "File access denied";
    case 100: return "Read beyond end of file";
    case 101: return "Disk full";
    case 106: return "Invalid numeric input";
    default: return "I/O error " + QByteArray::number(code);
    }
}

int fileErrorCode(int e)
{
    switch (e) {
    case ENOENT: case ENOTDIR: return 2;
    case ENAMETOOLONG: case EINVAL: return 3;
    case EMFILE: case ENFILE: return 4;
    case EACCES: case EPERM: case EISDIR: case EROFS: return 5;
    case ENOSPC: case EDQUOT: return 101;
    default: return e;
    }
}

FileError::FileError(int code)
    : std::runtime_error(fileErrorText(code).toStdString())
    , m_code(code)
{
}

} // namespace tavrel
