// SPDX-License-Identifier: GPL-3.0-or-later
#include "tuningchoicestore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::TuningChoiceStore {

namespace {

// Loads and saves the chosen tuning and A4 as text in an INI file through QSettings. Reading
// starts from a default TuningChoice and replaces a field only when its stored value passes the
// checks, so a bad entry does not spoil the other one. Writing makes the folder, stores both
// values and turns a failure into a message.
constexpr char NameKey[] = "tuning/name";
constexpr char A4Key[] = "tuning/a4";

// Whether the file is a regular one of at most MaxFileSize bytes that we may read. Opening never
// waits (O_NONBLOCK): a pipe is refused at once.
bool readableSmallFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st
    {
    };
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MaxFileSize;
    ::close(fd);
    return ok;
}

} // namespace

QString defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/tavrel-guitar-tuner/tuning.conf");
}

TuningChoice read(const QString &path)
{
    TuningChoice choice;
    if (!readableSmallFile(path))
        return choice;
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError)
        return choice;
    const QVariant name = settings.value(QLatin1String(NameKey));
    // An unquoted comma in an INI value makes QSettings return a list, which this type check turns
    // away. An unknown id gives null and keeps the default, so the pointer stays non-null.
    if (name.typeId() == QMetaType::QString)
        if (const tuning::Tuning *t = tuning::Tuning::byId(name.toString().toStdString()))
            choice.tuning = t;
    bool number = false;
    const QVariant a4Value = settings.value(QLatin1String(A4Key));
    const double a4 = a4Value.typeId() == QMetaType::QString ? a4Value.toString().toDouble(&number) : 0.0;
    if (number && tuning::isOfferedA4(a4))
        choice.a4 = std::round(a4 * 10.0) / 10.0; // on the step exactly
    return choice;
}

QString write(const TuningChoice &choice, const QString &path)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QStringLiteral("cannot make the folder %1").arg(QFileInfo(path).absolutePath());
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(QLatin1String(NameKey), QString::fromStdString(choice.tuning->id));
    // One decimal matches the 0.1 Hz steps: 440 is stored as 440.0 and 442.3 as 442.3.
    settings.setValue(QLatin1String(A4Key), QString::number(choice.a4, 'f', 1));
    // Writes now rather than in the destructor, so the status read next covers the write itself.
    settings.sync();
    switch (settings.status()) {
    case QSettings::NoError:
        return {};
    case QSettings::AccessError:
        return QStringLiteral("access denied");
    case QSettings::FormatError:
        return QStringLiteral("not a settings file");
    }
    return QStringLiteral("not written");
}

} // namespace tavrel::TuningChoiceStore
