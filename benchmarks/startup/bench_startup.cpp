// Start-up time of the tuner against a bare Qt Widgets window program built the same way.
//
//   build-dir/bin/bench_startup [runs] [--offscreen]      (default 10 runs per program)
//
// Each run forks and executes one of the start-up programs beside this one, in a working
// directory holding KORV.df ("A"), and takes the time from just before the fork to the mark the
// program prints when its main window is shown (for the tuner: when the first BeginProgram has
// run), and to its exit. The programs run under a private headless PulseAudio server, with a
// private session bus; on an X server (the DISPLAY given, else an Xvfb of our own when Xvfb is
// installed) or on Qt's offscreen platform (--offscreen, or no Xvfb). One untimed warm-up run
// of each program comes first; then the programs take turns. Prints figures only.

#include "pulsetestserver.h"
#include "startupmark.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Run {
    bool ok = false;
    double startMs = 0; // fork to mark
    double exitMs = 0;  // fork to the end of the process
    long rssKb = 0;
    long hwmKb = 0;
    QString failure;
    QHash<QByteArray, double> steps; // step name -> ms from the fork
};

// The steps the programs note on the way to the mark, in order (the bare window has no "sound").
const char *const kSteps[] = {"main", "application", "sound", "windows"};

// Runs one program and reads its mark; a program that prints no mark within 30 s is killed.
Run runOnce(const QString &program, const QString &workDir, const QString &errLog)
{
    Run r;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        r.failure = QStringLiteral("pipe failed");
        return r;
    }
    const QByteArray path = QFile::encodeName(program);
    const QByteArray dir = QFile::encodeName(workDir);
    const QByteArray log = QFile::encodeName(errLog);

    const long long t0 = startupmark::monotonicNs();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        const int err = open(log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err >= 0)
            dup2(err, STDERR_FILENO);
        if (chdir(dir.constData()) != 0)
            _exit(126);
        char *const argv[] = {const_cast<char *>(path.constData()), nullptr};
        execv(path.constData(), argv);
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        r.failure = QStringLiteral("fork failed");
        return r;
    }

    std::string text;
    long long markNs = 0;
    const long long deadline = t0 + 30'000'000'000LL;
    for (;;) {
        const long long left = (deadline - startupmark::monotonicNs()) / 1'000'000;
        if (left <= 0) {
            kill(pid, SIGKILL);
            r.failure = QStringLiteral("no mark within 30 s");
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, int(left)) < 0 && errno != EINTR)
            break;
        char buf[512];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const long long tExit = startupmark::monotonicNs();

    long rss = 0, hwm = 0;
    bool marked = false;
    for (const QByteArray &line : QByteArray::fromStdString(text).split('\n')) {
        char name[32];
        long long ns = 0;
        if (std::sscanf(line.constData(), "step %31s %lld", name, &ns) == 2)
            r.steps.insert(QByteArray(name), double(ns - t0) / 1e6);
        else if (std::sscanf(line.constData(), "mark %lld rss %ld hwm %ld", &markNs, &rss, &hwm) == 3)
            marked = true;
    }
    if (marked) {
        r.ok = true;
        r.startMs = double(markNs - t0) / 1e6;
        r.exitMs = double(tExit - t0) / 1e6;
        r.rssKb = rss;
        r.hwmKb = hwm;
    } else if (r.failure.isEmpty()) {
        r.failure = QStringLiteral("no mark (exit status %1)").arg(status);
    }
    return r;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Case {
    const char *label;
    QString program;
    bool server;
    std::vector<Run> runs;
    int failures = 0;
};

// An X server of our own: the first free display from :90 on.
class OwnXvfb
{
public:
    bool start()
    {
        for (int n = 90; n < 140; ++n) {
            if (QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))
                || QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                continue;
            m_display = QStringLiteral(":%1").arg(n);
            m_process.setProgram(QStringLiteral("Xvfb"));
            m_process.setArguments({m_display, QStringLiteral("-screen"), QStringLiteral("0"),
                                    QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
            m_process.setStandardOutputFile(QProcess::nullDevice());
            m_process.setStandardErrorFile(QProcess::nullDevice());
            m_process.start();
            if (!m_process.waitForStarted(5000))
                return false;
            for (int i = 0; i < 500; ++i) {
                if (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                    return true;
                if (m_process.state() == QProcess::NotRunning)
                    break;
                QThread::msleep(10);
            }
            stop();
        }
        return false;
    }
    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(1000);
        }
    }
    ~OwnXvfb() { stop(); }
    QString display() const { return m_display; }

private:
    QProcess m_process;
    QString m_display;
};

// A session bus of our own, so that no program run starts (and leaves behind) one of its own.
class OwnSessionBus
{
public:
    bool start()
    {
        QProcess p;
        p.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--fork"),
                                                 QStringLiteral("--print-address=1"), QStringLiteral("--print-pid=1")});
        if (!p.waitForFinished(5000) || p.exitCode() != 0)
            return false;
        const QList<QByteArray> lines = p.readAllStandardOutput().split('\n');
        if (lines.size() < 2)
            return false;
        m_address = lines[0].trimmed();
        m_pid = pid_t(lines[1].trimmed().toLong());
        return !m_address.isEmpty() && m_pid > 0;
    }
    ~OwnSessionBus()
    {
        if (m_pid > 0)
            kill(m_pid, SIGTERM);
    }
    QByteArray address() const { return m_address; }

private:
    QByteArray m_address;
    pid_t m_pid = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int runs = 10;
    bool offscreen = false;
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--offscreen") == 0)
            offscreen = true;
        else
            runs = std::max(1, atoi(argv[i]));
    }
    const QString binDir = QCoreApplication::applicationDirPath();

    // The display.
    OwnXvfb xvfb;
    QString platform;
    if (!offscreen && !qEnvironmentVariableIsEmpty("DISPLAY")) {
        platform = QStringLiteral("X display %1 (xcb)").arg(qEnvironmentVariable("DISPLAY"));
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else if (!offscreen && !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() && xvfb.start()) {
        platform = QStringLiteral("Xvfb %1 of our own (xcb), no window manager").arg(xvfb.display());
        qputenv("DISPLAY", xvfb.display().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        platform = QStringLiteral("Qt offscreen platform");
        qunsetenv("DISPLAY");
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    OwnSessionBus bus;
    const bool haveBus = bus.start();
    if (haveBus)
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address());

    // The sound server (its environment is inherited by the programs) and the working directory.
    PulseTestServer server;
    if (!server.start()) {
        std::printf("the PulseAudio test server did not start: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    const QByteArray liveServer = qgetenv("PULSE_SERVER");
    const QByteArray noServer = QFile::encodeName(QStringLiteral("unix:") + server.runtimeDir() + QStringLiteral("/no-server"));
    QTemporaryDir work;
    {
        QFile f(work.filePath(QStringLiteral("KORV.df")));
        if (!f.open(QIODevice::WriteOnly) || f.write("A\r\n") != 3)
            return 1;
    }
    const QString errLog = work.filePath(QStringLiteral("stderr.log"));

    std::vector<Case> cases = {
        {"tuner, PulseAudio server up", binDir + QStringLiteral("/bench_startup_tuner"), true, {}, 0},
        {"tuner, no PulseAudio server", binDir + QStringLiteral("/bench_startup_tuner"), false, {}, 0},
        {"bare Qt Widgets window", binDir + QStringLiteral("/bench_startup_bare"), true, {}, 0},
    };

    std::printf("platform: %s; session bus: %s\n", qPrintable(platform),
                haveBus ? "private dbus-daemon" : "none started (dbus-daemon missing?)");
    std::printf("%d timed runs per program after one untimed warm-up, programs taking turns\n\n", runs);

    auto runCase = [&](Case &c, bool keep) {
        qputenv("PULSE_SERVER", c.server ? liveServer : noServer);
        Run r = runOnce(c.program, work.path(), errLog);
        if (!r.ok) {
            ++c.failures;
            std::printf("  %s: run failed: %s\n", c.label, qPrintable(r.failure));
        } else if (keep) {
            c.runs.push_back(r);
        }
    };
    for (Case &c : cases)
        runCase(c, false);
    for (int i = 0; i < runs; ++i)
        for (Case &c : cases)
            runCase(c, true);
    qputenv("PULSE_SERVER", liveServer);

    std::printf("%-30s %25s %10s %19s\n", "", "fork to mark (ms)", "to exit", "at mark (MB)");
    std::printf("%-30s %8s %8s %8s %10s %9s %9s\n", "program", "median", "min", "max", "median", "VmRSS", "VmHWM");
    std::vector<double> medians;
    for (const Case &c : cases) {
        if (c.runs.empty()) {
            std::printf("%-30s no successful run\n", c.label);
            medians.push_back(0);
            continue;
        }
        std::vector<double> start, exit, rss, hwm;
        for (const Run &r : c.runs) {
            start.push_back(r.startMs);
            exit.push_back(r.exitMs);
            rss.push_back(r.rssKb / 1024.0);
            hwm.push_back(r.hwmKb / 1024.0);
        }
        medians.push_back(median(start));
        std::printf("%-30s %8.1f %8.1f %8.1f %10.1f %9.1f %9.1f\n", c.label, median(start),
                    *std::min_element(start.begin(), start.end()), *std::max_element(start.begin(), start.end()),
                    median(exit), median(rss), median(hwm));
    }
    if (medians[2] > 0)
        std::printf("\nratio of medians, tuner / bare window: %.2f with the server up, %.2f with no server\n",
                    medians[0] / medians[2], medians[1] / medians[2]);

    // Where the time goes: the median time from the fork to each step.
    std::printf("\nmedian ms from the fork to: main() entered, QApplication made, PulseAudio connection +\n"
                "sound + volume made, windows made, mark (main window shown, BeginProgram run)\n");
    std::printf("%-30s", "program");
    for (const char *step : kSteps)
        std::printf(" %11s", step);
    std::printf(" %11s\n", "mark");
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        if (c.runs.empty())
            continue;
        std::printf("%-30s", c.label);
        for (const char *step : kSteps) {
            std::vector<double> t;
            for (const Run &r : c.runs)
                if (r.steps.contains(step))
                    t.push_back(r.steps.value(step));
            if (t.empty())
                std::printf(" %11s", "-");
            else
                std::printf(" %11.1f", median(t));
        }
        std::printf(" %11.1f\n", medians[i]);
    }

    // What the programs said on standard error, each line once.
    QFile f(errLog);
    if (f.open(QIODevice::ReadOnly)) {
        QList<QByteArray> seen;
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.isEmpty() && !seen.contains(line))
                seen.append(line);
        if (!seen.isEmpty()) {
            std::printf("\nthe programs wrote to standard error (each line once):\n");
            for (const QByteArray &line : seen.mid(0, 12))
                std::printf("  %s\n", line.constData());
        }
    }
    return 0;
}
