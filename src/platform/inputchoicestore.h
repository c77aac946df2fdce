// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The Listen window's one remembered setting, the input source chosen, in a small file of its
// own: <config folder>/tavrel-guitar-tuner/listen.conf, in the INI form QSettings writes
// ("[input]" then "source=<name>"). The file is read and written on a thread of the store's, never
// on the caller's: a folder on a network that hangs holds up nothing but that thread.
//
// Only a regular file of at most MaxFileSize bytes is read, and a source name of at most
// MaxSourceLength characters is taken; anything else (a pipe, a folder, a huge file, a value that
// is not a plain string) reads as no choice, the default input.

#include <QObject>
#include <QString>

#include <memory>

namespace tavrel {

class InputChoiceStore : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 MaxFileSize = 64 * 1024;
    static constexpr qsizetype MaxSourceLength = 1024;

    // Keeps the choice in `path`; by default listen.conf in the user's configuration folder.
    explicit InputChoiceStore(QString path = defaultPath(), QObject *parent = nullptr);
    ~InputChoiceStore() override;

    static QString defaultPath();
    const QString &path() const { return m_path; }

    // Reads the choice: loaded() follows with it (empty: the default input). A read asked for
    // after a save sees what that save wrote.
    void load();
    // Writes the choice; saveFailed() follows when it cannot be kept, with the system's reason.
    // Of saves asked for in a row, only the last is written.
    void save(const QString &source);

    // The same, done at once on the calling thread (the store's thread, and tests).
    static QString readChoice(const QString &path);
    // Empty when the choice was written, else why not.
    static QString writeChoice(const QString &path, const QString &source);

signals:
    void loaded(const QString &source);
    void saveFailed(const QString &why);

private:
    struct Shared;
    QString m_path;
    std::shared_ptr<Shared> m_shared;
};

} // namespace tavrel
