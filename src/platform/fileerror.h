// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's file error: an error number and the text looked up for it.

#include <QByteArray>
#include <stdexcept>

namespace tavrel {

// The text for a file error number: 2 "File not found", 3 "Invalid filename",
// 4 "Too many open files", 5 "File access denied", 100 "Read beyond end of file",
// 101 "Disk full", 106 "Invalid numeric input", any other n "I/O error n".
QByteArray fileErrorText(int code);

// The file error number for a system errno value (the one table: fileerror.cpp).
int fileErrorCode(int posixErrno);

class FileError : public std::runtime_error
{
public:
    explicit FileError(int code);
    static FileError fromErrno(int posixErrno) { return FileError(fileErrorCode(posixErrno)); }
    int code() const { return m_code; }

private:
    int m_code;
};

} // namespace tavrel
