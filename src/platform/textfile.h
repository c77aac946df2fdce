// SPDX-License-Identifier: GPL-3.0-or-later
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

    // The size of the blocks the load reads.
    static constexpr qsizetype ReadBlockSize = 64 * 1024;

    // The longest first line the load keeps whole. A longer line can never be a family letter:
    // the load keeps only its first MaxLineLength + 1 bytes, so a huge file costs no memory,
    // and a save of such a cut line leaves the file as it is.
    static constexpr qsizetype MaxLineLength = 64 * 1024;

    // Opens the existing file for reading, reads its first line, closes it.
    // Line rules: LF ends the line; CR directly followed by LF ends it; a lone CR is dropped;
    // the end of the file ends it. Everything else is taken byte for byte, up to
    // MaxLineLength + 1 bytes (see above); reading stops there.
    // Only a regular file (or a symbolic link to one) is read: a folder, a pipe or a device
    // fails with "File access denied".
    QByteArray readFirstLine() const;

    // Replaces the whole content of the existing file by `line` followed by CR LF.
    // The file must exist, be readable and be writable. The new content is written to a
    // temporary file beside the file (beside its final target when the name is a symbolic
    // link), synced and renamed over it, so the old content survives any failure; the
    // permission bits, the owner, the group and the user extended attributes are kept.
    // Where that way would fail or would make the name another file, the content is rewritten
    // in place instead: the folder takes no new file (no permission, read-only) or is sticky,
    // the file has other names (hard links), it belongs to another user (root saving it too),
    // its group or its extended attributes cannot be given to a new file, or the rename is
    // refused (a mount point, another file system).
    // A line longer than MaxLineLength is one the load cut short: the file is left untouched
    // (after the same checks), since writing it back would write part of it.
    void rewrite(const QByteArray &line) const;

private:
    QByteArray m_name;
};

} // namespace tavrel
