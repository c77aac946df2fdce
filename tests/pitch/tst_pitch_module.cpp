// SPDX-License-Identifier: GPL-3.0-or-later
// The pitch analysis module as the program meets it: loaded at run time from beside the program,
// bringing aubio and FFTW only then, and refused with a clear reason when it is missing, is not
// the module, or comes from another build. This test links neither library itself.

#include "analysermodule.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <dlfcn.h>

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
    }
    std::string error;
    QVERIFY(!tavrel::pitch::makeAnalyser(path.toStdString(), 48000, error));
    const QString said = QString::fromStdString(error);
    QVERIFY2(said.contains(path), qPrintable(said)); // the reason names the file
    QVERIFY2(said.contains(reason), qPrintable(said));
}

QTEST_GUILESS_MAIN(TestPitchModule)
#include "tst_pitch_module.moc"
