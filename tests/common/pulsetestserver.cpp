// SPDX-License-Identifier: GPL-3.0-or-later
#include "pulsetestserver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace {

// Runs a private PulseAudio daemon, with pactl and parec as child processes beside it. The
// constructor writes the daemon's start script and changes this process's environment, which the
// children inherit, so the tools reach this server without being given an address. start() learns
// the detached daemon's pid from its pid file; stop(), kill(), freeze() and resume() signal that
// pid, and zero means there is none to signal.
const char kNullSink[] = "module-null-sink sink_name=nullsink rate=48000 channels=2";

} // namespace

PulseTestServer::PulseTestServer(Sink sink)
    : m_dir(QDir::tempPath() + QStringLiteral("/pa.XXXXXX"))
{
    m_sinkModule = QLatin1String(kNullSink);
    if (sink == Sink::NoRewinds)
        m_sinkModule += QStringLiteral(" norewinds=1");
    QDir(m_dir.path()).mkpath(QStringLiteral("config"));
    QFile pa(m_dir.path() + QStringLiteral("/test.pa"));
    if (pa.open(QIODevice::WriteOnly)) {
        pa.write("load-module module-native-protocol-unix\n");
        pa.write("load-module " + m_sinkModule.toLatin1() + "\n");
        pa.write("set-default-sink nullsink\n"
                 "set-default-source nullsink.monitor\n");
    }
    setEnvironment();
}

PulseTestServer::~PulseTestServer()
{
    // The recorder ends before the server, so that parec still has its connection while it closes
    // the file.
    stopRecording();
    stop();
    restoreEnvironment();
}

QString PulseTestServer::socketPath() const { return m_dir.path() + QStringLiteral("/pulse/native"); }

QString PulseTestServer::logPath() const { return m_dir.path() + QStringLiteral("/pulse.log"); }

void PulseTestServer::setEnvironment()
{
    const QList<QPair<QByteArray, QByteArray>> values = {
        {"XDG_RUNTIME_DIR", QFile::encodeName(m_dir.path())},
        {"XDG_CONFIG_HOME", QFile::encodeName(m_dir.path() + QStringLiteral("/config"))},
        {"PULSE_SERVER", QFile::encodeName(serverAddress())},
    };
    for (const auto &[name, value] : values) {
        // wasSet keeps an unset variable apart from an empty one, so restoreEnvironment() can
        // unset it instead of leaving it empty.
        m_saved.append({name, qEnvironmentVariableIsSet(name.constData()), qgetenv(name.constData())});
        qputenv(name.constData(), value);
    }
}

void PulseTestServer::restoreEnvironment()
{
    for (const SavedVariable &v : m_saved) {
        if (v.wasSet)
            qputenv(v.name.constData(), v.value);
        else
            qunsetenv(v.name.constData());
    }
    m_saved.clear();
}

bool PulseTestServer::start(int timeoutMs)
{
    if (m_pid > 0)
        return true;
    // A server killed earlier leaves its socket and pid file behind; its pid may even still look
    // alive (an unreaped zombie), which would make the new server refuse to start.
    QFile::remove(socketPath());
    QFile::remove(m_dir.path() + QStringLiteral("/pulse/pid"));

    QProcess process;
    process.setProgram(QStringLiteral("pulseaudio"));
    process.setArguments({QStringLiteral("-D"), QStringLiteral("-n"), QStringLiteral("-F"),
                          m_dir.path() + QStringLiteral("/test.pa"), QStringLiteral("--exit-idle-time=-1"),
                          QStringLiteral("--log-target=file:") + logPath()});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    // With -D the process started here hands over to a daemon and exits, so its end is the signal
    // to go on. A timeout, a crash and a non-zero exit code all count as failure.
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(1000);
        }
        m_error = QStringLiteral("pulseaudio did not start (%1)").arg(process.errorString());
        return false;
    }
    QFile pidFile(m_dir.path() + QStringLiteral("/pulse/pid"));
    // This wait has its own full timeoutMs: with the default 10000, the two waits together can
    // take about 20 seconds.
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (pidFile.open(QIODevice::ReadOnly)) {
            m_pid = pid_t(pidFile.readAll().trimmed().toLong());
            pidFile.close();
            // An empty pid file converts to 0, so the loop reads it again until it holds a pid and
            // the socket exists too.
            if (m_pid > 0 && QFileInfo::exists(socketPath())) {
                m_frozen = false;
                return true;
            }
        }
        QThread::msleep(10);
    }
    m_error = QStringLiteral("pulseaudio started but left no pid file or socket");
    return false;
}

void PulseTestServer::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    // A stopped process keeps SIGTERM pending; it has to be continued before it can act on it.
    if (m_frozen)
        ::kill(m_pid, SIGCONT);
    m_frozen = false;
    // kill(pid, 0) keeps succeeding for a while (an unreaped zombie): the socket going away
    // is what tells the server has ended.
    QDeadlineTimer deadline(5000);
    while (QFileInfo::exists(socketPath()) && !deadline.hasExpired())
        QThread::msleep(10);
    // After five seconds the server is killed outright. It cannot remove its own socket then, so
    // that is done here.
    if (QFileInfo::exists(socketPath())) {
        ::kill(m_pid, SIGKILL);
        QFile::remove(socketPath());
    }
    m_pid = 0;
}

void PulseTestServer::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    // Forgetting the pid lets start() launch a new server, which first clears the socket left
    // behind.
    m_pid = 0;
    m_frozen = false;
}

void PulseTestServer::freeze()
{
    // The flag changes only when the signal was delivered; stop() relies on it to know whether
    // SIGCONT is needed.
    if (m_pid > 0 && ::kill(m_pid, SIGSTOP) == 0)
        m_frozen = true;
}

void PulseTestServer::resume()
{
    if (m_pid > 0 && ::kill(m_pid, SIGCONT) == 0)
        m_frozen = false;
}

QString PulseTestServer::pactl(const QStringList &arguments, int timeoutMs) const
{
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return QString();
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QString();
    // Success with no output is an empty string, never a null one.
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    // unloadModule() tells success from failure by isNull() alone, and a command that succeeds
    // silently must pass that test.
    return out.isNull() ? QStringLiteral("") : out;
}

int PulseTestServer::loadModule(const QString &name, const QStringList &arguments) const
{
    const QString out = pactl(QStringList{QStringLiteral("load-module"), name} + arguments);
    bool ok = false;
    // pactl prints the new module's index, so "17\n" becomes 17. The null string of a failed call
    // does not convert and gives -1.
    const int index = out.trimmed().toInt(&ok);
    return ok ? index : -1;
}

bool PulseTestServer::unloadModule(int index) const
{
    // A negative index is refused before pactl runs, so the -1 of a failed loadModule() can be
    // passed in.
    return index >= 0 && !pactl({QStringLiteral("unload-module"), QString::number(index)}).isNull();
}

int PulseTestServer::loadNullSink(const QString &name, int rate) const
{
    return loadModule(QStringLiteral("module-null-sink"),
                      {QStringLiteral("sink_name=") + name, QStringLiteral("rate=%1").arg(rate),
                       QStringLiteral("channels=2"), QStringLiteral("norewinds=1")});
}

bool PulseTestServer::startRecording(const QString &wavPath, int latencyMs)
{
    stopRecording();
    // A file left from an earlier recording would satisfy the size check below before parec had
    // written anything.
    QFile::remove(wavPath);
    m_recordingPath = wavPath;
    m_parec = new QProcess;
    m_parec->setStandardInputFile(QProcess::nullDevice());
    m_parec->setStandardOutputFile(QProcess::nullDevice());
    m_parec->setStandardErrorFile(m_dir.path() + QStringLiteral("/parec.log"));
    m_parec->start(QStringLiteral("parec"),
                   {QStringLiteral("--latency-msec=%1").arg(latencyMs), QStringLiteral("-d"),
                    sinkName() + QStringLiteral(".monitor"), QStringLiteral("--rate=48000"),
                    QStringLiteral("--channels=2"), QStringLiteral("--format=s16le"),
                    QStringLiteral("--file-format=wav"), wavPath});
    if (!m_parec->waitForStarted(5000)) {
        delete m_parec;
        m_parec = nullptr;
        return false;
    }
    // Wait until parec is connected and writing: the file exists and grows past its header.
    const QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired() && m_parec->state() == QProcess::Running) {
        // The WAV header takes 44 bytes, so a larger file already holds sample data.
        if (QFileInfo(wavPath).size() > 44)
            return true;
        QThread::msleep(2);
    }
    // No data after five seconds still counts as started if parec is running. False means that it
    // ended early; m_parec then stays set until stopRecording() deletes it.
    return m_parec->state() == QProcess::Running;
}

void PulseTestServer::stopRecording()
{
    if (!m_parec)
        return;
    if (m_parec->state() != QProcess::NotRunning) {
        // parec ends on SIGINT/SIGTERM and closes the file properly (header sizes filled in).
        // A frozen server must not keep it from flushing its last data.
        m_parec->terminate();
        if (!m_parec->waitForFinished(5000)) {
            m_parec->kill();
            m_parec->waitForFinished(1000);
        }
    }
    delete m_parec;
    m_parec = nullptr;
}

qint64 PulseTestServer::recordedFrames() const
{
    constexpr qint64 kHeaderBytes = 44, kFrameBytes = 4; // 16-bit stereo WAV
    const qint64 size = m_recordingPath.isEmpty() ? 0 : QFileInfo(m_recordingPath).size();
    // A file of 192044 bytes gives (192044 - 44) / 4 = 48000 frames, one second at 48 kHz. A
    // missing or still empty file would come out negative and is raised to 0.
    return std::max<qint64>(0, (size - kHeaderBytes) / kFrameBytes);
}
