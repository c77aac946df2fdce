// SPDX-License-Identifier: GPL-3.0-or-later
// The accuracy table, in real time through a private PulseAudio server: every string of every
// family plucked at 0, +-0.3, +-2, +-15 and +-45 cents, clean and with white noise at 20 dB SNR,
// each read within its margin once settled (the median of the settled readings, and four in five
// of them one by one), with the right note and string; the same on a 44.1 kHz source.
//
// Each family is one file of plucks played back to back into a "guitar" sink of its own, all at
// once, each heard by an engine of its own: the whole table takes about two minutes. A pluck is
// judged by the readings from kSettle after it began to kMargin before the next one.

#include "listenrig.h"
#include "listensignals.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <thread>

using tavrel::tuning::Family;
using tavrel::tuning::ToneId;

namespace {

constexpr double kLeadIn = 0.5;         // silence before the first pluck, s
constexpr double kPluck = 1.0;          // each pluck, s
constexpr double kSettle = 0.35;        // judged from here...
constexpr double kMargin = 0.05;        // ...to this long before the next pluck
constexpr double kCleanTolerance = 0.1; // cent
constexpr double kNoisyTolerance = 0.5; // cent
constexpr double kDetunes[] = {0, 0.3, -0.3, 2, -2, 15, -15, 45, -45};
constexpr const char *kNotes[] = {"", "E", "B", "G", "D", "A", "E"};
constexpr int kOctaves[] = {0, 4, 3, 3, 3, 2, 2};

struct Case
{
    ToneId id;
    double cents = 0;
    bool noisy = false;
    double start = 0; // in the file, s
};

struct Result
{
    QString label;
    bool noisy = false;
    int judged = 0; // readings in the window
    int heard = 0;
    int wrongNote = 0;      // heard with another note, octave or string
    int within = 0;         // readings within the tolerance
    double lastOutside = 0; // s after the pluck began: the last reading outside the tolerance
    double medianError = 0; // cent
    double worstError = 0;  // cent, the largest single reading's
};

QString familyName(Family f)
{
    return f == Family::Acoustic   ? QStringLiteral("Acoustic")
           : f == Family::Electric ? QStringLiteral("Electric")
                                   : QStringLiteral("Piano");
}

QString labelOf(const Case &c, int rate)
{
    return QStringLiteral("%1 string %2 %3%4 cents%5%6")
        .arg(familyName(c.id.family))
        .arg(c.id.string)
        .arg(c.cents > 0 ? "+" : "")
        .arg(c.cents)
        .arg(c.noisy ? QStringLiteral(", 20 dB SNR") : QString())
        .arg(rate != 48000 ? QStringLiteral(", %1 Hz").arg(rate) : QString());
}

// The plucks of one family, clean and (if asked) noisy, after a lead-in of silence.
listen::Sequence sequenceFor(Family family, bool withNoise, std::vector<Case> &cases)
{
    listen::Sequence s;
    s.append(std::vector<float>(size_t(kLeadIn * listen::kRate), 0.0f));
    uint32_t seed = 1;
    for (bool noisy : {false, true}) {
        if (noisy && !withNoise)
            break;
        for (int string = 6; string >= 1; --string) {
            for (double cents : kDetunes) {
                const ToneId id{string, family};
                std::vector<float> x = listen::pluck(id, listen::detuned(string, cents), kPluck, 0.3);
                if (noisy)
                    listen::addNoise(x, size_t(kSettle * listen::kRate),
                                     size_t((kPluck - kMargin) * listen::kRate), 20.0, seed++);
                cases.push_back({id, cents, noisy, s.append(x)});
            }
        }
    }
    return s;
}

// The onset of the first pluck on the engine's input clock: the first reading loud enough,
// less the reading interval it may have come late by.
double firstOnset(const QList<tavrel::Reading> &readings)
{
    for (const auto &r : readings) {
        if (r.levelDb > -50)
            return r.inputSeconds - 0.5 / tavrel::ListeningEngine::kMaxReadingsPerSecond;
    }
    return -1;
}

std::vector<Result> judge(const Mic &mic, const std::vector<Case> &cases, int rate)
{
    std::vector<Result> results;
    const double onset = firstOnset(mic.readings);
    for (const Case &c : cases) {
        Result res;
        res.label = labelOf(c, rate);
        res.noisy = c.noisy;
        const double from = onset + c.start - kLeadIn + kSettle;
        const double to = onset + c.start - kLeadIn + kPluck - kMargin;
        std::vector<double> errors;
        for (const auto &r : mic.readings) {
            if (r.inputSeconds < from || r.inputSeconds > to)
                continue;
            ++res.judged;
            if (!r.heard)
                continue;
            ++res.heard;
            if (r.note != QLatin1String(kNotes[c.id.string]) || r.octave != kOctaves[c.id.string]
                || r.string != c.id.string) {
                ++res.wrongNote;
                continue;
            }
            const double error = r.cents - c.cents;
            errors.push_back(error);
            if (std::abs(error) <= (c.noisy ? kNoisyTolerance : kCleanTolerance))
                ++res.within;
            else
                res.lastOutside = r.inputSeconds - (onset + c.start - kLeadIn);
            if (std::abs(error) > std::abs(res.worstError))
                res.worstError = error;
        }
        res.medianError = listen::median(errors);
        results.push_back(res);
    }
    return results;
}

} // namespace

class TestListeningAccuracy : public QObject
{
    Q_OBJECT

private slots:
    void table();
};

void TestListeningAccuracy::table()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    struct Run
    {
        QString sink;
        int rate;
        Family family;
        bool noise;
        std::vector<Case> cases;
        QString path;
        Mic *mic = nullptr;
    };
    std::vector<Run> runs = {
        {QStringLiteral("guitarA"), 48000, Family::Acoustic, true, {}, {}},
        {QStringLiteral("guitarE"), 48000, Family::Electric, true, {}, {}},
        {QStringLiteral("guitarP"), 48000, Family::Piano, true, {}, {}},
        {QStringLiteral("guitar44"), 44100, Family::Acoustic, false, {}, {}},
    };
    // Rendering the plucks takes a while: one thread per file.
    std::vector<listen::Sequence> sequences(runs.size());
    {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < runs.size(); ++i)
            threads.emplace_back(
                [&, i] { sequences[i] = sequenceFor(runs[i].family, runs[i].noise, runs[i].cases); });
        for (std::thread &t : threads)
            t.join();
    }
    double longest = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        runs[i].path = dir.filePath(runs[i].sink + QStringLiteral(".wav"));
        QVERIFY(sequences[i].write(runs[i].path));
        longest = std::max(longest, sequences[i].seconds());
    }

    ListenRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.connect();
    for (Run &run : runs) {
        run.mic = &rig.addMic(run.sink, run.rate);
        QVERIFY(run.mic->module >= 0);
        run.mic->engine->start(run.mic->source());
    }
    for (Run &run : runs) {
        QVERIFY(run.mic->waitFor(tavrel::CaptureStatus::State::Listening));
        QCOMPARE(run.mic->status().rate, run.rate);
    }
    QTest::qWait(200);
    std::vector<std::unique_ptr<QProcess>> players;
    for (Run &run : runs) {
        run.mic->readings.clear();
        players.push_back(rig.play(run.sink, run.path));
    }
    QVERIFY(ListenRig::waitPlayed(players, int(longest * 1000) + 20000));
    QTest::qWait(300);

    std::vector<Result> all;
    for (Run &run : runs) {
        QVERIFY2(firstOnset(run.mic->readings) >= 0, qPrintable(run.sink + QStringLiteral(": nothing heard")));
        const auto results = judge(*run.mic, run.cases, run.rate);
        all.insert(all.end(), results.begin(), results.end());
    }

    // The table, worst first within clean and noisy.
    for (bool noisy : {false, true}) {
        std::vector<const Result *> rows;
        for (const Result &r : all)
            if (r.noisy == noisy)
                rows.push_back(&r);
        std::sort(rows.begin(), rows.end(), [](const Result *a, const Result *b) {
            return std::abs(a->medianError) > std::abs(b->medianError);
        });
        qInfo("%s: %zu plucks; the five farthest (median of the settled readings, worst single reading):",
              noisy ? "20 dB SNR" : "clean", rows.size());
        for (size_t i = 0; i < std::min<size_t>(5, rows.size()); ++i)
            qInfo("  %-48s median %+.3f cent, worst %+.3f cent, heard %d/%d, within %d, wrong note %d",
                  qPrintable(rows[i]->label), rows[i]->medianError, rows[i]->worstError, rows[i]->heard,
                  rows[i]->judged, rows[i]->within, rows[i]->wrongNote);
        const auto worstSingle = *std::max_element(rows.begin(), rows.end(), [](const Result *a, const Result *b) {
            return std::abs(a->worstError) < std::abs(b->worstError);
        });
        const auto leastWithin = *std::min_element(rows.begin(), rows.end(), [](const Result *a, const Result *b) {
            return a->within * b->judged < b->within * a->judged;
        });
        qInfo("  the farthest single reading: %s, %+.3f cent; the fewest readings within %.1f cent: %s, %d of %d",
              qPrintable(worstSingle->label), worstSingle->worstError, noisy ? kNoisyTolerance : kCleanTolerance,
              qPrintable(leastWithin->label), leastWithin->within, leastWithin->judged);
    }

    QStringList failures;
    for (const Result &r : all) {
        const double tolerance = r.noisy ? kNoisyTolerance : kCleanTolerance;
        QString why;
        if (r.judged < 10)
            why = QStringLiteral("only %1 readings").arg(r.judged);
        else if (r.heard < r.judged * 9 / 10)
            why = QStringLiteral("heard in %1 of %2 readings").arg(r.heard).arg(r.judged);
        else if (r.wrongNote > 0)
            why = QStringLiteral("%1 readings of another note").arg(r.wrongNote);
        else if (std::abs(r.medianError) > tolerance)
            why = QStringLiteral("off by %1 cent").arg(r.medianError, 0, 'f', 3);
        else if (r.within < r.judged * 4 / 5)
            why = QStringLiteral("only %1 of %2 readings within %3 cent (the last outside %4 s after the pluck)")
                      .arg(r.within)
                      .arg(r.judged)
                      .arg(tolerance)
                      .arg(r.lastOutside, 0, 'f', 2);
        if (!why.isEmpty())
            failures << r.label + QStringLiteral(": ") + why;
    }
    if (!failures.isEmpty())
        QFAIL(qPrintable(QStringLiteral("%1 of %2 plucks failed:\n  ").arg(failures.size()).arg(all.size())
                         + failures.join(QStringLiteral("\n  "))));
}

QTEST_GUILESS_MAIN(TestListeningAccuracy)
#include "tst_listening_accuracy.moc"
