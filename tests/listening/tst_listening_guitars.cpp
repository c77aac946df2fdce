// SPDX-License-Identifier: GPL-3.0-or-later
// Real instruments in real time through a private PulseAudio server: sampled guitars rendered
// with fluidsynth (see tests/pitch/guitarcases.h), the strings that fooled the analysis (a clean
// electric guitar's low E and D2 with their weak fundamentals, a steel-string A2 with its strong
// 3rd partial, nylon strings whose attack hides the octave, a 7-string's low B), each played plain
// and 12 cents sharp (by resampling) into a "guitar" sink whose monitor the engine hears. Each
// note: its first reading within 250 ms of the pluck (D2 and B1 too), every reading on the
// note and string played, the detune read within 0.1 cent over the last second of the held note
// (the sample's own tuning is unknown, its pitch glides: the plain readings at the same moments of
// the note are the reference), nothing once it has died away.

#include "guitarcases.h"
#include "listenrig.h"
#include "listensignals.h"

#include <QTemporaryDir>

#include <cmath>

using namespace tavrel::guitarcases;

namespace {

constexpr double kLead = 0.3;       // s of silence before each note
constexpr double kHeld = 2.5;       // s the key is held
constexpr double kSegment = 4.3;    // s each note takes in the file
constexpr double kQuiet = 4.0;      // s into a segment: the note has died away
constexpr double kDetune = 12;      // cents
constexpr double kFirstMs = 250;    // first reading after the pluck, at most
constexpr double kJudged = 1.0;     // s: the end of the held note, its pitch judged
constexpr double kTolerance = 0.1;  // cent

struct Case
{
    const char *instrument;
    int midi;
    const char *note;
    int octave;
    int string; // 0: not an open string of the standard tuning
};

constexpr Case kCases[] = {
    {"clean", 40, "E", 2, 6}, {"clean", 38, "D", 2, 0}, {"steel", 45, "A", 2, 5},
    {"nylon", 59, "B", 3, 2}, {"nylon", 50, "D", 3, 4}, {"steel", 35, "B", 1, 0},
};

struct Point
{
    double t; // s after the pluck
    bool heard;
    double frequency;
};

struct Played
{
    const Case *c;
    bool sharp;
    double exactCents;
    double start; // s in the file
};

// The onset of the first note on the engine's input clock: the first reading loud enough, less
// the reading interval it may have come late by.
double firstOnset(const QList<tavrel::Reading> &readings)
{
    for (const auto &r : readings)
        if (r.levelDb > -50)
            return r.inputSeconds - 0.5 / tavrel::ListeningEngine::kMaxReadingsPerSecond;
    return -1;
}

} // namespace

class TestListeningGuitars : public QObject
{
    Q_OBJECT

private slots:
    void sampledStrings();
};

void TestListeningGuitars::sampledStrings()
{
    listen::Sequence sequence;
    std::vector<Played> played;
    for (const Case &c : kCases) {
        const Instrument *ins = instrument(QString::fromLatin1(c.instrument));
        QVERIFY(ins);
        const std::vector<float> plain = renderNote(*ins, c.midi, kLead, kHeld, kSegment);
        QVERIFY2(!plain.empty(), qPrintable(renderError()));
        double exact = 0;
        const std::vector<float> sharp = detune(plain, kDetune, &exact);
        played.push_back({&c, false, 0, sequence.append(plain)});
        played.push_back({&c, true, exact, sequence.append(sharp)});
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("guitars.wav"));
    QVERIFY(sequence.write(path));

    ListenRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.connect();
    Mic &mic = rig.addMic(QStringLiteral("guitar"));
    QVERIFY(mic.module >= 0);
    mic.engine->start(mic.source());
    QVERIFY(mic.waitFor(tavrel::CaptureStatus::State::Listening));
    QTest::qWait(200);
    mic.readings.clear();
    std::vector<std::unique_ptr<QProcess>> players;
    players.push_back(rig.play(mic.sink, path));
    QVERIFY(ListenRig::waitPlayed(players, int(sequence.seconds() * 1000) + 20000));
    QTest::qWait(300);

    const double onset = firstOnset(mic.readings);
    QVERIFY2(onset >= 0, "nothing heard");
    QStringList failures;
    std::vector<Point> plainPoints; // the plain note's readings
    for (const Played &p : played) {
        const double pluck = onset + p.start; // the first note's pluck is the onset
        const double end = pluck + kHeld * std::exp2(-p.exactCents / 1200);
        const QString label = QStringLiteral("%1 %2%3%4")
                                  .arg(QLatin1String(p.c->instrument), QLatin1String(p.c->note))
                                  .arg(p.c->octave)
                                  .arg(p.sharp ? QStringLiteral(" +12 c") : QString());
        double first = -1;
        int wrong = 0, after = 0, judged = 0;
        std::vector<Point> points;
        for (const auto &r : mic.readings) {
            const double t = r.inputSeconds - pluck;
            if (t < 0 || t >= kSegment - kLead)
                continue;
            points.push_back({t, r.heard, r.frequency});
            if (t >= kQuiet - kLead) {
                after += r.heard;
                continue;
            }
            if (!r.heard)
                continue;
            if (first < 0)
                first = t;
            if (r.note != QLatin1String(p.c->note) || r.octave != p.c->octave || r.string != p.c->string)
                ++wrong;
            if (r.inputSeconds >= end - kJudged && r.inputSeconds < end)
                ++judged;
        }
        QString why;
        if (first < 0)
            why = QStringLiteral("never heard");
        else if (first * 1000 > kFirstMs)
            why = QStringLiteral("first heard %1 ms after the pluck").arg(first * 1000, 0, 'f', 0);
        else if (wrong > 0)
            why = QStringLiteral("%1 readings of another note").arg(wrong);
        else if (after > 0)
            why = QStringLiteral("%1 readings after the note died away").arg(after);
        else if (judged < 20)
            why = QStringLiteral("%1 readings at the end of the held note").arg(judged);
        // The detuned note runs faster by its ratio: compared with the plain one at the same
        // moments of the note, reading by reading, over the last second it is held.
        if (!p.sharp) {
            plainPoints = points;
        } else if (why.isEmpty()) {
            const double held = kHeld * std::exp2(-p.exactCents / 1200);
            const Relative rel = relative(points, plainPoints, p.exactCents, held - 1.0, held);
            if (rel.compared < 20 || !(std::abs(rel.median) <= kTolerance))
                why = QStringLiteral("the detune read %1 cent off (%2 readings compared)")
                          .arg(rel.median, 0, 'f', 3)
                          .arg(rel.compared);
        }
        qInfo("%-22s first %4.0f ms, %d wrong, %d after, %d judged", qPrintable(label), first * 1000, wrong, after,
              judged);
        if (!why.isEmpty())
            failures << label + QStringLiteral(": ") + why;
    }
    if (!failures.isEmpty())
        QFAIL(qPrintable(failures.join(QStringLiteral("\n  "))));
}

QTEST_GUILESS_MAIN(TestListeningGuitars)
#include "tst_listening_guitars.moc"
