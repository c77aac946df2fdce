// SPDX-License-Identifier: GPL-3.0-or-later
#include "commandline.h"

#include "identity.h"

#include <cerrno>
#include <cstring>

namespace tavrel {

namespace {

const char kHelp[] = "Usage: tavrel-guitar-tuner [--help | --version]\n"
                     "Plays a reference tone for each string of a guitar in standard tuning (E A D G B E),\n"
                     "in an acoustic guitar, electric guitar or piano timbre, for tuning by ear.\n"
                     "\n"
                     "The default timbre is kept in the file KORV.df in the current directory.\n"
                     "Other arguments are ignored.\n"
                     "\n"
                     "  --help     show this help and exit\n"
                     "  --version  show the version and exit\n";

// Follows the program name and version, which the format string in answerInfoOption() puts on a
// line of their own.
const char kVersionTail[] = "Copyright (C) 2026 The Tavrel Guitar Tuner developers\n"
                            "License GPLv3+: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.\n"
                            "This is free software: you are free to change and redistribute it.\n"
                            "There is NO WARRANTY, to the extent permitted by law.\n";

} // namespace

// Returns -1 when no option asks for an answer, so main() goes on to start the program; 0 or 1
// becomes the exit status.
int answerInfoOption(int argc, const char *const argv[], std::FILE *out, std::FILE *err)
{
    bool help = false;
    bool version = false;
    // The first match ends the scan: "--version --help" prints the version. Unknown arguments are
    // passed over.
    for (int i = 1; i < argc && argv[i] && !help && !version; ++i) {
        // After a bare "--" nothing counts as an option, so "-- --help" returns -1.
        if (std::strcmp(argv[i], "--") == 0)
            break;
        help = std::strcmp(argv[i], "--help") == 0;
        version = std::strcmp(argv[i], "--version") == 0;
    }
    if (!help && !version)
        return -1;

    // Cleared so that a stale value is not reported as the reason for a failed write.
    errno = 0;
    if (help)
        std::fputs(kHelp, out);
    else
        std::fprintf(out, "%s %s\n%s", kProgramName, TAVREL_VERSION, kVersionTail);
    // Buffered output may fail only when flushed; ferror() also catches an earlier failed write.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        // Saved first, since fprintf() may change errno.
        const int error = errno;
        std::fprintf(err, "%s: cannot write to standard output: %s\n", kProgramName,
                     error ? std::strerror(error) : "write error");
        return 1;
    }
    return 0;
}

} // namespace tavrel
