// SPDX-License-Identifier: GPL-3.0-or-later
#include "launcher.h"

#include <QProcess>

namespace tavrel {

void launchProgram(const QString &path)
{
    // startDetached execs the path directly (no shell) and reaps nothing: the child is
    // re-parented, so no zombie stays behind and nothing waits here.
    QProcess::startDetached(path, {});
}

} // namespace tavrel
