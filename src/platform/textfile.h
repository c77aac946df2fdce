#pragma once
// A text-file object bound to a file name, opened and closed within each call. The name is
// resolved against the process's working directory at every access; the file is never created.
// Failures raise FileError.

#include "fileerror.h"

#include <QByteArray>

namespace tavrel {

class TextFile
{
public:
    explicit TextFile(QByteArray name);

    const QByteArray &name() const { return m_name; }

    // Opens the existing file for reading, reads its first line, closes it.
    // Line rules: LF ends the line; CR directly followed by LF ends it; a lone CR is dropped;
    // the end of the file ends it. Everything else is taken byte for byte, whatever its length.
    QByteArray readFirstLine() const;

    // Replaces the whole content of the existing file by `line` followed by CR LF.
    // The file must exist and be writable; the old content survives any failure.
    void rewrite(const QByteArray &line) const;

private:
    QByteArray m_name;
};

} // namespace tavrel
