// SPDX-License-Identifier: GPL-3.0-or-later
// --help and --version: the texts, the arguments that are ignored, a failed write, and the built
// program answering them with no display at all.

#include "framework/commandline.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Checks the information options at two levels. answer() calls answerInfoOption() in this process
// with files in place of the standard streams and returns its status and both texts as one value,
// which options() and writeError() compare. program() starts the built executable in a stripped
// environment and looks at its exit code and streams. The data functions supply the rows, and each
// row runs its test once.
struct Answer
{
    int status;
    std::string out;
    std::string err;
};

// Writing leaves the position at the end, so without the rewind nothing would be read; C also
// requires such a step between writing and reading one stream.
std::string readAll(std::FILE *f)
{
    std::string text;
    std::rewind(f);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    return text;
}

// Runs the option check with args behind a program name. With outPath the text goes to a file
// opened for writing only, so out stays empty and just status and err tell the result.
Answer answer(const QStringList &args, const char *outPath = nullptr)
{
    // Owns the characters argv points to, so it must be filled before the pointers are taken and
    // outlive the call.
    std::vector<QByteArray> bytes{QByteArray("tavrel-guitar-tuner")};
    for (const QString &a : args)
        bytes.push_back(a.toUtf8());
    std::vector<const char *> argv;
    for (const QByteArray &b : bytes)
        argv.push_back(b.constData());
    // argv ends in a null pointer that the count leaves out: for --help alone the vector holds
    // three entries and the count passed is 2.
    argv.push_back(nullptr);

    std::FILE *out = outPath ? std::fopen(outPath, "w") : std::tmpfile();
    std::FILE *err = std::tmpfile();
    Answer a;
    a.status = tavrel::answerInfoOption(int(argv.size()) - 1, argv.data(), out, err);
    a.out = outPath ? std::string() : readAll(out);
    a.err = readAll(err);
    std::fclose(out);
    std::fclose(err);
    return a;
}

const std::string kVersionLine = std::string("tavrel-guitar-tuner ") + TAVREL_VERSION + "\n";

} // namespace

class CommandLineTest : public QObject
{
    Q_OBJECT

private slots:
    void options_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("answer"); // "help", "version" or "" (the program starts)
        QTest::newRow("none") << QStringList{} << "";
        QTest::newRow("help") << QStringList{"--help"} << "help";
        QTest::newRow("version") << QStringList{"--version"} << "version";
        QTest::newRow("other arguments around") << QStringList{"-x", "file", "--version", "more"} << "version";
        QTest::newRow("first one wins") << QStringList{"--version", "--help"} << "version";
        // Near misses: only the exact spelling counts, so a short form, a longer word or an
        // attached value lets the program start.
        QTest::newRow("only other arguments") << QStringList{"-h", "-v", "--versions", "--help=x", "help"} << "";
        QTest::newRow("after --") << QStringList{"--", "--help"} << "";
        QTest::newRow("empty argument") << QStringList{""} << "";
    }

    void options()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, answer);
        // The :: is needed because the fetched column named answer hides the function.
        const Answer a = ::answer(args);
        QCOMPARE(a.err, std::string());
        if (answer.isEmpty()) {
            QCOMPARE(a.status, -1);
            QCOMPARE(a.out, std::string());
        } else if (answer == "help") {
            QCOMPARE(a.status, 0);
            // rfind from position 0 can match only at the start, so this tests a prefix.
            QVERIFY(a.out.rfind("Usage: tavrel-guitar-tuner [--help | --version]\n", 0) == 0);
            QVERIFY(a.out.find("KORV.df") != std::string::npos);
            QVERIFY(a.out.find("--version  show the version and exit\n") != std::string::npos);
        } else {
            QCOMPARE(a.status, 0);
            QVERIFY2(a.out.rfind(kVersionLine, 0) == 0, a.out.c_str());
            QVERIFY(a.out.find("GPL version 3 or later") != std::string::npos);
        }
    }

    // A full disk or a closed pipe: a clear message and a failure status, never a silent success.
    void writeError()
    {
        // /dev/full opens normally but refuses data with "no space left". Buffered text may meet
        // that error only at a flush, so the failure must be noticed before answerInfoOption()
        // returns.
        const Answer a = answer({"--help"}, "/dev/full");
        QCOMPARE(a.status, 1);
        QCOMPARE(a.err,
                 std::string("tavrel-guitar-tuner: cannot write to standard output: No space left on device\n"));
    }

    // The built program answers before it touches Qt's platform: no display, no window, no
    // sound server, nothing on standard error.
    void program_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("firstLine");
        QTest::newRow("--help") << "--help"
                                << "Usage: tavrel-guitar-tuner [--help | --version]";
        QTest::newRow("--version") << "--version" << QString::fromStdString(kVersionLine).trimmed();
    }

    void program()
    {
        QFETCH(QString, option);
        QFETCH(QString, firstLine);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name :
             {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"})
            env.remove(QString::fromLatin1(name));
        env.insert("QT_QPA_PLATFORM", "xcb"); // would fail at once without a display
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(TAVREL_PROGRAM), {option});
        QVERIFY(p.waitForFinished(10000));
        // Checked before the exit code, which means nothing after a crash.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.readAllStandardError(), QByteArray());
        QCOMPARE(p.exitCode(), 0);
        const QByteArray out = p.readAllStandardOutput();
        QCOMPARE(out.left(out.indexOf('\n')), firstLine.toUtf8());

        // Standard output on a full disk: status 1 and the reason.
        QProcess full;
        full.setProcessEnvironment(env);
        full.setStandardOutputFile(QStringLiteral("/dev/full"));
        full.start(QStringLiteral(TAVREL_PROGRAM), {option});
        QVERIFY(full.waitForFinished(10000));
        QCOMPARE(full.exitCode(), 1);
        QVERIFY(full.readAllStandardError().contains("cannot write to standard output"));
    }
};

// Makes no GUI application object, so the tests themselves need no display either.
QTEST_GUILESS_MAIN(CommandLineTest)
#include "tst_commandline.moc"
