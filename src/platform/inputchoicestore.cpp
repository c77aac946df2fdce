// SPDX-License-Identifier: GPL-3.0-or-later
#include "inputchoicestore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QStandardPaths>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tavrel {

namespace {

constexpr char Section[] = "[input]";
constexpr char Key[] = "source";

QString reasonOf(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

// The bytes of the file, or nothing when it is not a regular file of at most MaxFileSize bytes.
// Opening never waits (O_NONBLOCK): a pipe with no writer is refused right after.
std::optional<QByteArray> smallFileBytes(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<QByteArray> bytes;
    struct stat st
    {
    };
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= InputChoiceStore::MaxFileSize) {
        QByteArray data(InputChoiceStore::MaxFileSize + 1, Qt::Uninitialized);
        qsizetype got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, data.data() + got, size_t(data.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n == 0)
                    bytes = data.left(got);
                break;
            }
            got += n;
            if (got > InputChoiceStore::MaxFileSize)
                break; // it grew since: too big all the same
        }
    }
    ::close(fd);
    return bytes;
}

// A value as QSettings writes a plain string: backslash escapes, parts in double quotes (where
// commas, semicolons and outer spaces are kept), "@@" for a leading "@". Values of other types
// ("@Variant(...)", "@ByteArray(...)", lists separated by commas) are no source name: nothing.
std::optional<QString> unescapedValue(const QByteArray &raw)
{
    QString out;
    QByteArray run; // UTF-8 bytes not yet decoded
    const auto flush = [&] {
        out += QString::fromUtf8(run);
        run.clear();
    };
    bool quoted = false;
    qsizetype keptUpTo = 0; // outer spaces after the last quoted part are dropped
    const QByteArray value = raw.trimmed();
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') {
            quoted = !quoted;
            flush();
            keptUpTo = out.size();
            continue;
        }
        if (!quoted && c == ',')
            return std::nullopt; // a list
        if (!quoted && c == ';')
            break; // a comment
        if (c != '\\') {
            run += c;
            if (quoted || c != ' ')
                keptUpTo = -1;
            continue;
        }
        if (++i >= value.size())
            return std::nullopt;
        switch (value[i]) {
        case 'n':
            run += '\n';
            break;
        case 'r':
            run += '\r';
            break;
        case 't':
            run += '\t';
            break;
        case 'a':
            run += '\a';
            break;
        case 'b':
            run += '\b';
            break;
        case 'f':
            run += '\f';
            break;
        case 'v':
            run += '\v';
            break;
        case '"':
        case '\\':
        case '\'':
        case '?':
        case ';':
        case ',':
            run += value[i];
            break;
        case 'x': {
            char16_t code = 0;
            int digits = 0;
            while (digits < 4 && i + 1 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1]))) {
                code = char16_t(code * 16 + QByteArray(1, value[++i]).toUShort(nullptr, 16));
                ++digits;
            }
            if (digits == 0)
                return std::nullopt;
            flush();
            out += QChar(code);
            break;
        }
        default:
            return std::nullopt;
        }
        keptUpTo = -1;
    }
    if (quoted)
        return std::nullopt;
    flush();
    if (keptUpTo >= 0)
        out.truncate(keptUpTo); // nothing but spaces after the last quotes
    else if (!value.contains('"'))
        out = out.trimmed();
    if (out.startsWith(QLatin1String("@@")))
        out.remove(0, 1);
    else if (out.startsWith(u'@'))
        return std::nullopt;
    return out;
}

bool needsQuotes(const QString &s)
{
    if (s.isEmpty())
        return false;
    if (s.front().isSpace() || s.back().isSpace())
        return true;
    for (const QChar c : s)
        if (c == u',' || c == u';' || c == u'=' || c == u'"' || c == u'\\' || c == u'\n' || c == u'\r'
            || c == u'\t')
            return true;
    return false;
}

QByteArray escapedValue(const QString &source)
{
    QByteArray text = source.toUtf8();
    if (text.startsWith('@'))
        text.prepend('@');
    if (!needsQuotes(source))
        return text;
    QByteArray out("\"");
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    return out + '"';
}

} // namespace

// The store's file accesses, done one after the other in the order asked, on a thread that
// lives while there are some.
struct InputChoiceStore::Shared : std::enable_shared_from_this<Shared>
{
    std::mutex mutex; // guards the queue, and the owner while a result is posted to it
    std::deque<std::function<void()>> tasks;
    bool working = false;
    InputChoiceStore *owner = nullptr;
    std::atomic<quint64> lastSave{0};

    void post(std::function<void()> task)
    {
        const std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
        if (working)
            return;
        working = true;
        std::thread([self = shared_from_this()] {
            for (;;) {
                std::function<void()> next;
                {
                    const std::lock_guard lock(self->mutex);
                    if (self->tasks.empty()) {
                        self->working = false;
                        return;
                    }
                    next = std::move(self->tasks.front());
                    self->tasks.pop_front();
                }
                next();
            }
        }).detach();
    }

    // Runs `deliver(owner)` on the owner's thread, unless the owner is gone.
    template <typename Deliver>
    void toOwner(Deliver deliver)
    {
        const std::lock_guard lock(mutex);
        if (InputChoiceStore *o = owner)
            QMetaObject::invokeMethod(
                o, [o, deliver] { deliver(o); }, Qt::QueuedConnection);
    }
};

InputChoiceStore::InputChoiceStore(QString path, QObject *parent)
    : QObject(parent)
    , m_path(std::move(path))
    , m_shared(std::make_shared<Shared>())
{
    m_shared->owner = this;
}

InputChoiceStore::~InputChoiceStore()
{
    // A file access under way finishes on its own thread; what it finds is dropped, and what was
    // not begun is not done. Results already posted go with this object.
    const std::lock_guard lock(m_shared->mutex);
    m_shared->owner = nullptr;
    m_shared->tasks.clear();
}

QString InputChoiceStore::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/tavrel-guitar-tuner/listen.conf");
}

void InputChoiceStore::load()
{
    m_shared->post([shared = m_shared.get(), path = m_path] {
        const QString source = readChoice(path);
        shared->toOwner([source](InputChoiceStore *o) { emit o->loaded(source); });
    });
}

void InputChoiceStore::save(const QString &source)
{
    const quint64 number = ++m_shared->lastSave;
    m_shared->post([shared = m_shared.get(), path = m_path, source, number] {
        if (number != shared->lastSave)
            return; // a later choice is to be written
        const QString why = writeChoice(path, source);
        if (!why.isEmpty())
            shared->toOwner([why](InputChoiceStore *o) { emit o->saveFailed(why); });
    });
}

QString InputChoiceStore::readChoice(const QString &path)
{
    const std::optional<QByteArray> bytes = smallFileBytes(path);
    if (!bytes)
        return {};
    bool inSection = false;
    std::optional<QString> found;
    for (const QByteArray &rawLine : bytes->split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.startsWith('[')) {
            inSection = line == Section;
            continue;
        }
        const qsizetype eq = line.indexOf('=');
        if (!inSection || eq < 0 || line.left(eq).trimmed() != Key)
            continue;
        found = unescapedValue(line.mid(eq + 1)); // the last one counts, as in QSettings
    }
    if (!found || found->size() > MaxSourceLength)
        return {};
    return *found;
}

QString InputChoiceStore::writeChoice(const QString &path, const QString &source)
{
    const QString folder = QFileInfo(path).path();
    if (!QDir().mkpath(folder)) {
        // Tell why as the system would: try to make the last missing level ourselves.
        const int e = ::mkdir(QFile::encodeName(folder).constData(), 0755) == 0 ? 0 : errno;
        return reasonOf(e ? e : EACCES);
    }
    const QByteArray content = QByteArray(Section) + '\n' + Key + '=' + escapedValue(source) + '\n';
    QByteArray temp = QFile::encodeName(folder) + "/.listen.conf.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return reasonOf(errno);
    int e = 0;
    const char *p = content.constData();
    for (size_t left = size_t(content.size()); left > 0 && !e;) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            e = n < 0 ? errno : ENOSPC;
        else {
            p += n;
            left -= size_t(n);
        }
    }
    if (!e && ::fchmod(fd, 0644) != 0)
        e = errno;
    if (!e && ::fsync(fd) != 0)
        e = errno;
    if (::close(fd) != 0 && !e && errno != EINTR)
        e = errno;
    if (!e && ::rename(temp.constData(), QFile::encodeName(path).constData()) != 0)
        e = errno;
    if (e) {
        ::unlink(temp.constData());
        return reasonOf(e);
    }
    return {};
}

} // namespace tavrel
