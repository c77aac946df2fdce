// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up of the tuner against a bare Qt Widgets window program built the same way: whole
// processes, as a new user's machine sees them.
//
//   build-dir/bin/bench_startup [pairs] [--only xvfb|offscreen|wm]      (default 40 pairs)
//
// Three measurements, each on a display of its own:
//   xvfb       an Xvfb of our own started with -noreset, no window manager: the time from just
//              before the fork to the end of the process (the programs quit from the first turn
//              of their message loop, right after the first activation), and the process's peak
//              resident memory (wait4's ru_maxrss);
//   offscreen  Qt's offscreen platform: the same time;
//   wm         an Xvfb of our own (-noreset) with openbox: the time from the fork to the first
//              map of a top-level window on the screen (the frame openbox puts around the main
//              window), seen by this program through its own X connection; the programs stay up
//              (TAVREL_STARTUP_STAY=1) until this program ends them.
// -noreset matters: without it, each client that connects just after the last one left waits for
// the server's reset, which adds the same tens of milliseconds to both programs and dilutes the
// ratio.
//
// The programs take turns, tuner then bare window; a few untimed pairs warm up the caches, then
// each pair gives a ratio tuner / bare, and the figure is the median of those ratios (the
// medians of each program are printed beside it). On a busy machine the processes' CPU time
// (user + system), printed below each start-to-quit figure, is the steadier guide. The programs
// run under a private headless PulseAudio server and a private session bus, in a working
// directory holding KORV.df ("A"). Prints figures only.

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
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

struct Run
{
    bool ok = false;
    double markMs = 0; // fork to the program's mark (its main window shown, first activation run)
    double exitMs = 0; // fork to the end of the process
    double mapMs = 0;  // fork to the first map of a top-level window (wm only)
    long maxRssKb = 0; // the process's peak resident memory
    double cpuMs = 0;  // the process's user + system time
    QString failure;
    QHash<QByteArray, double> steps; // step name -> ms from the fork
};

// The steps the programs note on the way to the mark, in order (the bare window has no "sound").
const char *const kSteps[] = {"main", "application", "sound", "windows"};

// A watch on the top-level windows of an X display: MapNotify events of the root's children.
class MapWatch
{
public:
    bool open(const QByteArray &display)
    {
        m_c = xcb_connect(display.constData(), nullptr);
        if (xcb_connection_has_error(m_c))
            return false;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_c, m_root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_c);
        return true;
    }
    ~MapWatch()
    {
        if (m_c)
            xcb_disconnect(m_c);
    }
    int fd() const { return xcb_get_file_descriptor(m_c); }
    // Reads what has come; true when a top-level window was mapped.
    bool mapped()
    {
        bool seen = false;
        while (xcb_generic_event_t *e = xcb_poll_for_event(m_c)) {
            if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY
                && reinterpret_cast<xcb_map_notify_event_t *>(e)->event == m_root)
                seen = true;
            std::free(e);
        }
        return seen;
    }
    // Waits until the display has been quiet for a while, dropping what comes.
    void settle()
    {
        for (int i = 0; i < 50; ++i) {
            pollfd p{fd(), POLLIN, 0};
            if (poll(&p, 1, 20) <= 0 && xcb_poll_for_queued_event(m_c) == nullptr)
                return;
            mapped();
        }
    }
    // Whether a window manager announces itself on the root window.
    bool managed()
    {
        const char name[] = "_NET_SUPPORTING_WM_CHECK";
        xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 1, sizeof name - 1, name),
                                                              nullptr);
        if (!atom)
            return false;
        const bool known = atom->atom != XCB_ATOM_NONE;
        xcb_get_property_reply_t *prop = known
                                             ? xcb_get_property_reply(m_c,
                                                                      xcb_get_property(m_c, 0, m_root, atom->atom,
                                                                                       XCB_ATOM_WINDOW, 0, 1),
                                                                      nullptr)
                                             : nullptr;
        const bool set = prop && xcb_get_property_value_length(prop) == 4;
        std::free(prop);
        std::free(atom);
        return set;
    }

private:
    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_root = 0;
};

// Runs one program. Without a watch: reads its mark and waits for it to end by itself. With a
// watch: ends it (SIGTERM) once a top-level window has been mapped. A program that does not get
// there within 30 s is killed.
Run runOnce(const QString &program, const QString &workDir, const QString &errLog, MapWatch *watch)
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
    long long mapNs = 0;
    bool outOpen = true;
    const long long deadline = t0 + 30'000'000'000LL;
    while (outOpen || (watch && !mapNs)) {
        const long long left = (deadline - startupmark::monotonicNs()) / 1'000'000;
        if (left <= 0) {
            kill(pid, SIGKILL);
            r.failure = QStringLiteral("nothing within 30 s");
            break;
        }
        pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {watch ? watch->fd() : -1, POLLIN, 0}};
        if (poll(p, 2, int(left)) < 0 && errno != EINTR)
            break;
        if (watch && !mapNs && watch->mapped()) {
            mapNs = startupmark::monotonicNs();
            kill(pid, SIGTERM);
        }
        if (outOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[512];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                outOpen = false;
            else
                text.append(buf, size_t(n));
        }
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const long long tExit = startupmark::monotonicNs();

    long long markNs = 0;
    long rss = 0, hwm = 0;
    for (const QByteArray &line : QByteArray::fromStdString(text).split('\n')) {
        char name[32];
        long long ns = 0;
        if (std::sscanf(line.constData(), "step %31s %lld", name, &ns) == 2)
            r.steps.insert(QByteArray(name), double(ns - t0) / 1e6);
        else
            std::sscanf(line.constData(), "mark %lld rss %ld hwm %ld", &markNs, &rss, &hwm);
    }
    if (watch ? mapNs > 0 : markNs > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        r.ok = true;
        r.markMs = markNs ? double(markNs - t0) / 1e6 : 0;
        r.mapMs = mapNs ? double(mapNs - t0) / 1e6 : 0;
        r.exitMs = double(tExit - t0) / 1e6;
        r.maxRssKb = usage.ru_maxrss;
        r.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
                  + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    } else if (r.failure.isEmpty()) {
        r.failure = QStringLiteral("no %1 (wait status %2)").arg(watch ? "map" : "mark").arg(status);
    }
    return r;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A server process of our own (Xvfb, openbox), ended with the benchmark.
class OwnProcess
{
public:
    bool start(const QString &program, const QStringList &arguments, const QByteArray &display = {})
    {
        if (!display.isEmpty()) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
            m_process.setProcessEnvironment(env);
        }
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(program, arguments);
        return m_process.waitForStarted(5000);
    }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    void stop()
    {
        if (running()) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(1000);
        }
    }
    ~OwnProcess() { stop(); }

private:
    QProcess m_process;
};

// An X server of our own, started with -noreset: the first free display from :90 on.
class OwnXvfb
{
public:
    bool start()
    {
        for (int n = 90; n < 140; ++n) {
            if (QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))
                || QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                continue;
            m_display = ":" + QByteArray::number(n);
            if (!m_server.start(QStringLiteral("Xvfb"),
                                {QString::fromLatin1(m_display), QStringLiteral("-noreset"),
                                 QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                                 QStringLiteral("-nolisten"), QStringLiteral("tcp")}))
                return false;
            for (int i = 0; i < 500; ++i) {
                if (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                    return true;
                if (!m_server.running())
                    break;
                QThread::msleep(10);
            }
            m_server.stop();
        }
        return false;
    }
    QByteArray display() const { return m_display; }

private:
    OwnProcess m_server;
    QByteArray m_display;
};

// A session bus of our own, so that no program run starts (and leaves behind) one of its own.
class OwnSessionBus
{
public:
    bool start()
    {
        QProcess p;
        p.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--fork"), QStringLiteral("--print-address=1"),
                 QStringLiteral("--print-pid=1")});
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

struct Pairs
{
    std::vector<Run> tuner, bare;
    std::vector<double> ratios; // tuner / bare, pair by pair
    std::vector<double> cpuRatios;
    int failures = 0;
};

// Runs the two programs in turns: warm-up pairs untimed, then the timed pairs.
Pairs runPairs(const QString &tuner, const QString &bare, int pairs, int warmUp, const QString &workDir,
               const QString &errLog, MapWatch *watch)
{
    Pairs result;
    for (int i = 0; i < warmUp + pairs; ++i) {
        Run runs[2];
        const QString programs[2] = {tuner, bare};
        bool ok = true;
        for (int k = 0; k < 2; ++k) {
            if (watch)
                watch->settle();
            runs[k] = runOnce(programs[k], workDir, errLog, watch);
            if (!runs[k].ok) {
                ok = false;
                ++result.failures;
                std::printf("  %s: run failed: %s\n", k ? "bare window" : "tuner", qPrintable(runs[k].failure));
            }
        }
        if (!ok || i < warmUp)
            continue;
        result.tuner.push_back(runs[0]);
        result.bare.push_back(runs[1]);
        result.ratios.push_back(watch ? runs[0].mapMs / runs[1].mapMs : runs[0].exitMs / runs[1].exitMs);
        if (!watch && runs[1].cpuMs > 0)
            result.cpuRatios.push_back(runs[0].cpuMs / runs[1].cpuMs);
    }
    return result;
}

template <class F>
std::vector<double> each(const std::vector<Run> &runs, F f)
{
    std::vector<double> v;
    for (const Run &r : runs)
        v.push_back(f(r));
    return v;
}

void reportTimes(const char *what, const Pairs &p, bool map)
{
    if (p.ratios.empty()) {
        std::printf("%-34s no successful pair\n", what);
        return;
    }
    auto time = [map](const Run &r) { return map ? r.mapMs : r.exitMs; };
    const std::vector<double> t = each(p.tuner, time), b = each(p.bare, time);
    std::printf("%-34s %8.1f %8.1f %8.3f   (ratio min %.2f max %.2f, %zu pairs)\n", what, median(t), median(b),
                median(p.ratios), *std::min_element(p.ratios.begin(), p.ratios.end()),
                *std::max_element(p.ratios.begin(), p.ratios.end()), p.ratios.size());
    if (!p.cpuRatios.empty()) {
        auto cpu = [](const Run &r) { return r.cpuMs; };
        std::printf("%-34s %8.1f %8.1f %8.3f\n", "  CPU time of the process", median(each(p.tuner, cpu)),
                    median(each(p.bare, cpu)), median(p.cpuRatios));
    }
}

void reportSteps(const Pairs &p)
{
    if (p.tuner.empty())
        return;
    std::printf("\nwhere the time goes on Xvfb: median ms from the fork to main() entered, QApplication made,\n"
                "PulseAudio connection + sound + volume made, windows made, mark (main window shown,\n"
                "BeginProgram run), end of the process\n");
    std::printf("%-14s", "program");
    for (const char *step : kSteps)
        std::printf(" %11s", step);
    std::printf(" %11s %11s\n", "mark", "exit");
    const std::pair<const char *, const std::vector<Run> *> rows[] = {{"tuner", &p.tuner},
                                                                      {"bare window", &p.bare}};
    for (const auto &[label, runs] : rows) {
        std::printf("%-14s", label);
        for (const char *step : kSteps) {
            std::vector<double> t;
            for (const Run &r : *runs)
                if (r.steps.contains(step))
                    t.push_back(r.steps.value(step));
            if (t.empty())
                std::printf(" %11s", "-");
            else
                std::printf(" %11.1f", median(t));
        }
        std::printf(" %11.1f %11.1f\n", median(each(*runs, [](const Run &r) { return r.markMs; })),
                    median(each(*runs, [](const Run &r) { return r.exitMs; })));
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int pairs = 40;
    QByteArray only;
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else if (qstrcmp(argv[i], "--offscreen") == 0)
            only = "offscreen";
        else
            pairs = std::max(1, atoi(argv[i]));
    }
    const int warmUp = 3;
    const QString binDir = QCoreApplication::applicationDirPath();
    const QString tuner = binDir + QStringLiteral("/bench_startup_tuner");
    const QString bare = binDir + QStringLiteral("/bench_startup_bare");
    const bool haveXvfb = !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty();
    const bool haveOpenbox = !QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty();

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
    QTemporaryDir work;
    {
        QFile f(work.filePath(QStringLiteral("KORV.df")));
        if (!f.open(QIODevice::WriteOnly) || f.write("A\r\n") != 3)
            return 1;
    }
    const QString errLog = work.filePath(QStringLiteral("stderr.log"));

    std::printf("session bus: %s; %d timed pairs (tuner, bare window) after %d untimed, per measurement\n\n",
                haveBus ? "private dbus-daemon" : "none started (dbus-daemon missing?)", pairs, warmUp);
    std::printf("%-34s %8s %8s %8s\n", "median ms", "tuner", "bare", "ratio");

    Pairs onXvfb;
    if (only.isEmpty() || only == "xvfb") {
        OwnXvfb xvfb;
        if (haveXvfb && xvfb.start()) {
            qputenv("DISPLAY", xvfb.display());
            qputenv("QT_QPA_PLATFORM", "xcb");
            onXvfb = runPairs(tuner, bare, pairs, warmUp, work.path(), errLog, nullptr);
            reportTimes("Xvfb -noreset, start to quit", onXvfb, false);
        } else {
            std::printf("%-34s Xvfb did not start\n", "Xvfb -noreset, start to quit");
        }
    }
    if (only.isEmpty() || only == "offscreen") {
        qunsetenv("DISPLAY");
        qputenv("QT_QPA_PLATFORM", "offscreen");
        reportTimes("offscreen, start to quit", runPairs(tuner, bare, pairs, warmUp, work.path(), errLog, nullptr),
                    false);
    }
    if (only.isEmpty() || only == "wm") {
        OwnXvfb xvfb;
        OwnProcess openbox;
        MapWatch watch;
        bool ready = haveXvfb && haveOpenbox && xvfb.start() && watch.open(xvfb.display())
                     && openbox.start(QStringLiteral("openbox"), {}, xvfb.display());
        for (int i = 0; ready && i < 500 && !watch.managed(); ++i)
            QThread::msleep(10);
        if (ready && watch.managed()) {
            qputenv("DISPLAY", xvfb.display());
            qputenv("QT_QPA_PLATFORM", "xcb");
            qputenv("TAVREL_STARTUP_STAY", "1");
            reportTimes("Xvfb -noreset + openbox, first map",
                        runPairs(tuner, bare, pairs, warmUp, work.path(), errLog, &watch), true);
        } else {
            std::printf("%-34s Xvfb with openbox did not start\n", "Xvfb -noreset + openbox, first map");
        }
    }

    if (!onXvfb.ratios.empty()) {
        const std::vector<double> t = each(onXvfb.tuner, [](const Run &r) { return r.maxRssKb / 1024.0; });
        const std::vector<double> b = each(onXvfb.bare, [](const Run &r) { return r.maxRssKb / 1024.0; });
        std::printf(
            "\npeak resident memory on Xvfb (MiB, median): tuner %.1f, bare window %.1f, difference %+.1f\n",
            median(t), median(b), median(t) - median(b));
        reportSteps(onXvfb);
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
