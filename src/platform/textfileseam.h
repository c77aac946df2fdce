// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// For tests of the file layer only: makes a step of TextFile's file I/O fail as the system would,
// to show what a failure at that moment leaves behind. The windows never include this.

#include <functional>

namespace tavrel::testing {

enum class FileStep {
    OpenRead,       // opening the file for reading (load, and the save's existence check)
    Read,           // a read of the load
    OpenWrite,      // the save's check that the file may be written
    CreateTemp,     // creating the save's temporary file
    Chown,          // giving the temporary file the settings file's owner and group
    CopyAttributes, // giving the temporary file the settings file's user extended attributes
    Write,          // a write of the new content (temporary file, or in place)
    Sync,           // fsync of the new content
    Close,          // closing the written file
    Rename,         // renaming the temporary file over the settings file
    SyncDir,        // fsync of the folder after the rename
    Truncate,       // emptying the file when writing in place
};

// Called before each step: 0 lets the step run, any other value fails it with that errno.
// An empty function (the default) injects nothing.
using FileFaultHook = std::function<int(FileStep)>;
void setFileFaultHook(FileFaultHook hook);

} // namespace tavrel::testing
