// SPDX-License-Identifier: GPL-3.0-or-later
// The pitch analysis module as the program meets it: loaded at run time from beside the program,
// bringing aubio and FFTW only then, and refused with a clear reason when it is missing, is not
// the module, comes from another build, or is a file the system's loader would hang or crash on
// (a pipe, a truncated file), or when the program cannot tell where it lies. This test links
// neither library itself.

#include "analysermodule.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <numbers>

namespace {

// Whether a library whose file name holds `name` is mapped into this process.
bool mapped(const QByteArray &name)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(name);
}

QString pathOfLibm()
{
    Dl_info info{};
    double (*cosine)(double) = std::cos;
    return dladdr(reinterpret_cast<void *>(cosine), &info) && info.dli_fname
               ? QString::fromLocal8Bit(info.dli_fname)
               : QString();
}

} // namespace

class TestPitchModule : public QObject
{
    Q_OBJECT

private slots:
    void analysesOnceLoaded();
    void refused_data();
    void refused();
    void programPathUnknown();
};

void TestPitchModule::analysesOnceLoaded()
{
    const std::string path = tavrel::pitch::defaultAnalyserModulePath();
    QVERIFY2(QFile::exists(QString::fromStdString(path)), path.c_str());
    QVERIFY(!mapped("libaubio"));
    QVERIFY(!mapped("libfftw3"));

    std::string error;
    std::unique_ptr<tavrel::pitch::Analyser> analyser = tavrel::pitch::makeAnalyser(path, 48000, error);
    QVERIFY2(analyser, error.c_str());
    QVERIFY(mapped("libaubio"));
    QVERIFY(mapped("libfftw3"));

    // An A string's fundamental, with a second partial, for two seconds.
    const double f = 110.0;
    std::vector<float> x(2 * 48000);
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = double(i) / 48000;
        x[i] = float(0.3 * std::sin(2 * std::numbers::pi * f * t) + 0.15 * std::sin(4 * std::numbers::pi * f * t));
    }
    analyser->push(x.data(), x.size());
    const tavrel::pitch::Analysis a = analyser->current();
    QVERIFY(a.heard);
    QVERIFY2(std::abs(1200 * std::log2(a.frequency / f)) < 0.1, qPrintable(QString::number(a.frequency, 'f', 4)));

    // Another analyser (another rate) from the module already loaded.
    std::unique_ptr<tavrel::pitch::Analyser> second = tavrel::pitch::makeAnalyser(path, 44100, error);
    QVERIFY(second);
    second->push(x.data(), x.size()); // 110 Hz played at 48 kHz heard at 44.1: 101.06 Hz
    QVERIFY(second->current().heard);
    QVERIFY(std::abs(second->current().frequency - f * 44100 / 48000) < 0.01);

    // A program of another build is turned away by the module itself.
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    QVERIFY(module);
    auto *make = reinterpret_cast<tavrel::pitch::AnalyserMaker *>(
        dlsym(module, tavrel::pitch::kAnalyserMakerName));
    QVERIFY(make);
    QVERIFY(make(tavrel::pitch::kAnalyserInterfaceVersion + 1, 48000) == nullptr);
    dlclose(module);
}

void TestPitchModule::refused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << "missing"
                             << "No such file";
    QTest::newRow("not a shared object") << "text"
                                         << "";
    QTest::newRow("another library") << "libm"
                                     << "is not the pitch analysis module";
    QTest::newRow("pipe: refused, never waits") << "fifo"
                                                << "not a regular file";
    QTest::newRow("folder") << "folder"
                            << "not a regular file";
    QTest::newRow("empty file") << "empty"
                                << "too short";
    QTest::newRow("ELF header alone") << "header"
                                      << "truncated";
    QTest::newRow("cut after its first page") << "page"
                                              << "truncated";
    QTest::newRow("cut inside its code") << "code"
                                         << "truncated";
    QTest::newRow("relative path, even to the module") << "relative"
                                                       << "is not an absolute path";
}

void TestPitchModule::refused()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("tavrel-pitch.so"));
    if (kind == QLatin1String("text")) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a library\n");
    } else if (kind == QLatin1String("libm")) {
        path = pathOfLibm();
        QVERIFY(!path.isEmpty());
    } else if (kind == QLatin1String("fifo")) {
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0644) == 0);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("tavrel-pitch.so")));
    } else if (kind == QLatin1String("relative")) {
        // A sound module in the working directory: a relative name is refused all the same.
        QVERIFY(QFile::copy(QString::fromStdString(tavrel::pitch::defaultAnalyserModulePath()), path));
        QVERIFY(QDir::setCurrent(dir.path()));
        path = QStringLiteral("tavrel-pitch.so");
    } else if (kind != QLatin1String("missing")) {
        // The real module, cut short as a broken download or a full disk leaves it: the loader
        // would map its segments past the end of the file and fault on them.
        QFile module(QString::fromStdString(tavrel::pitch::defaultAnalyserModulePath()));
        QVERIFY(module.open(QIODevice::ReadOnly));
        const QByteArray whole = module.readAll();
        const qsizetype keep = kind == QLatin1String("empty")    ? 0
                               : kind == QLatin1String("header") ? 64
                               : kind == QLatin1String("page")   ? 4096
                                                                 : 3 * 4096;
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(whole.left(keep)), keep);
    }
    const auto back = qScopeGuard([] { QDir::setCurrent(QCoreApplication::applicationDirPath()); });
    std::string error;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!tavrel::pitch::makeAnalyser(path.toStdString(), 48000, error));
    QVERIFY(timer.elapsed() < 5000);
    const QString said = QString::fromStdString(error);
    QVERIFY2(said.contains(path), qPrintable(said)); // the reason names the file
    QVERIFY2(said.contains(reason), qPrintable(said));
}

// Where /proc/self/exe cannot be read (no /proc), the program does not know its own folder: the
// module is not looked for relative to the working directory (the folder of KORV.df, where
// anyone may have put a file), even when one lies there. Run in a child with a mount namespace
// of its own whose /proc is an empty tmpfs.
void TestPitchModule::programPathUnknown()
{
    const QString real = QString::fromStdString(tavrel::pitch::defaultAnalyserModulePath());
    QVERIFY(real.startsWith(QLatin1Char('/')));
    QTemporaryDir dir;
    // The old relative path: "./../<lib folder>/tavrel-pitch.so" from the working directory.
    const QString base = QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).absolutePath();
    const QString relative = QDir(base).relativeFilePath(real);
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("work")));
    QVERIFY(QDir(dir.path()).mkpath(QFileInfo(relative).path()));
    QVERIFY(QFile::copy(real, dir.filePath(relative)));
    const QByteArray work = QFile::encodeName(dir.filePath(QStringLiteral("work")));

    int pipeFds[2];
    QVERIFY(::pipe(pipeFds) == 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        const auto say = [&](const std::string &text) {
            [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], text.data(), text.size());
            ::_exit(0);
        };
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") != 0 || ::chdir(work.constData()) != 0)
            say("skip");
        const std::string path = tavrel::pitch::defaultAnalyserModulePath();
        std::string error;
        const bool made = bool(tavrel::pitch::makeAnalyser(path, 48000, error));
        say((made ? "loaded|" : "refused|") + path + "|" + error);
    }
    ::close(pipeFds[1]);
    QByteArray answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (answer == "skip")
        QSKIP("no mount namespace of its own for the child (needs root)");
    const QList<QByteArray> parts = answer.split('|');
    QCOMPARE(parts.size(), 3);
    QCOMPARE(parts[0], QByteArray("refused"));
    QCOMPARE(parts[1], QByteArray()); // no path at all
    QVERIFY2(parts[2].contains("/proc/self/exe"), parts[2].constData());
}

QTEST_GUILESS_MAIN(TestPitchModule)
#include "tst_pitch_module.moc"
