// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Starting another program.

#include <QString>

namespace tavrel {

// Starts the program at this path, detached, without a shell and without waiting for it.
// A missing program or a failed start is silent.
void launchProgram(const QString &path);

} // namespace tavrel
