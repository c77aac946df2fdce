// SPDX-License-Identifier: GPL-3.0-or-later
#include "audiocapture.h"

namespace tavrel {

// Maps the stored reason to a fixed English sentence; `state` is not consulted, so a status that
// is Off but still carries a reason yields text too.
QString CaptureStatus::reasonText() const
{
    switch (reason) {
    case Reason::None:
        return QString();
    case Reason::NoServer:
        return QStringLiteral("No sound server is running.");
    case Reason::ServerStopped:
        return QStringLiteral("The sound server has stopped.");
    case Reason::ServerNotAnswering:
        return QStringLiteral("The sound server does not answer.");
    case Reason::NoSource:
        return QStringLiteral("There is no input device.");
    case Reason::SourceMissing:
        // The one text that depends on `source`: with "mic1" it reads: The input device "mic1" is
        // not there.
        return QStringLiteral("The input device \"%1\" is not there.").arg(source);
    case Reason::SourceRemoved:
        return QStringLiteral("The input device was removed.");
    case Reason::SourceSuspended:
        return QStringLiteral("The input device is suspended.");
    case Reason::OpenFailed:
        return QStringLiteral("The input device could not be opened.");
    }
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // when a new Reason lacks its text.
    return QString();
}

} // namespace tavrel
