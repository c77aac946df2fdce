// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The first line of the settings file, scanned block by block. Plain C++ with no Qt, so the
// fuzz test builds it alone.
//
// The rules, byte for byte: LF ends the line and is not part of it; CR directly followed by LF
// ends it and neither is part of it; a CR not followed by LF is dropped and the line goes on; the
// end of the file ends the line; every other byte belongs to the line unchanged.
//
// So every CR is dropped, whatever follows it, and the line ends at the first LF. Nothing needs
// to be carried from one block to the next: a CR at the end of a block is dropped, and an LF at
// the start of the next ends the line, exactly as when they are in one block.

#include <cstddef>
#include <cstring>

namespace tavrel {

// Scans the next block of the file. Hands the line's bytes found in this block, in order and in
// runs, to `append(const char *data, std::size_t size)`, and returns true when the line ends in
// this block (no later block is needed).
template <typename Append>
bool scanFirstLineBlock(const char *data, std::size_t size, Append &&append)
{
    if (size == 0)
        return false;
    const char *lf = static_cast<const char *>(std::memchr(data, '\n', size));
    const char *lineEnd = lf ? lf : data + size;
    for (const char *p = data; p < lineEnd;) {
        const char *cr = static_cast<const char *>(std::memchr(p, '\r', std::size_t(lineEnd - p)));
        const char *runEnd = cr ? cr : lineEnd;
        if (runEnd > p)
            append(p, std::size_t(runEnd - p));
        p = cr ? cr + 1 : lineEnd;
    }
    return lf != nullptr;
}

} // namespace tavrel
