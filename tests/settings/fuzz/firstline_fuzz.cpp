// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz test of the settings file's first-line scanner: any file content, cut into blocks at any
// places, gives the same line as a plain byte-by-byte reading of the rules, and the scanning stops
// exactly when the line has ended.

#include "platform/firstline.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct Line
{
    std::string bytes;
    bool ended = false; // by LF or CR LF; false: by the end of the file
};

// The rules read literally, one byte at a time.
Line referenceFirstLine(const uint8_t *data, std::size_t size)
{
    Line line;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = char(data[i]);
        if (c == '\n') { // LF ends the line
            line.ended = true;
            return line;
        }
        if (c == '\r') {
            if (i + 1 < size && data[i + 1] == '\n') { // CR LF ends it
                line.ended = true;
                return line;
            }
            continue; // a CR not followed by LF is dropped, the last byte of the file too
        }
        line.bytes += c;
    }
    return line; // the end of the file ends it
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Feeds the content in blocks whose sizes come from `nextSize`, each block in its own heap copy
// of exactly its size (so a read past a block's end is caught), stopping once the line ended.
template <typename NextSize>
Line scanInBlocks(const uint8_t *data, std::size_t size, NextSize nextSize)
{
    Line line;
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t n = std::min(size - pos, nextSize());
        const std::unique_ptr<char[]> block(new char[n]);
        std::memcpy(block.get(), data + pos, n);
        const bool ended = tavrel::scanFirstLineBlock(block.get(), n, [&](const char *p, std::size_t k) {
            check(k > 0 && p >= block.get() && p + k <= block.get() + n);
            line.bytes.append(p, k);
        });
        pos += n;
        if (ended) {
            line.ended = true;
            break;
        }
    }
    check(!tavrel::scanFirstLineBlock(nullptr, 0, [](const char *, std::size_t) { std::abort(); }));
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const Line expected = referenceFirstLine(data, size);

    const Line whole = scanInBlocks(data, size, [size] { return size; });
    check(whole.bytes == expected.bytes && whole.ended == expected.ended);

    const Line bytewise = scanInBlocks(data, size, [] { return std::size_t(1); });
    check(bytewise.bytes == expected.bytes && bytewise.ended == expected.ended);

    // Cuts chosen by the content itself, so each input also brings its own block boundaries.
    uint32_t state = 2166136261u;
    for (std::size_t i = 0; i < size; ++i)
        state = (state ^ data[i]) * 16777619u;
    const Line cut = scanInBlocks(data, size, [&state] {
        state = state * 1664525u + 1013904223u;
        return std::size_t(1 + (state >> 24) % 9);
    });
    check(cut.bytes == expected.bytes && cut.ended == expected.ended);
    return 0;
}
