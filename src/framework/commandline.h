// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The two command-line options the program answers without starting: --help and --version.

#include <cstdio>

namespace tavrel {

// Looks through the arguments (up to a "--") for --help or --version; the first one found prints
// its text to `out`. Every other argument is ignored. Returns the exit status when the program
// should end at once (0, or 1 with a message on `err` when the text could not be written), and -1
// when it should start. Needs no display: call it before the application object exists.
int answerInfoOption(int argc, const char *const argv[], std::FILE *out = stdout, std::FILE *err = stderr);

} // namespace tavrel
