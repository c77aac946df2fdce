// SPDX-License-Identifier: GPL-3.0-or-later
// The tuner's 18 tones played through the sound service and recorded from the null sink: each
// plays back sample for sample as its file is, loops without a seam, and sounds at its nominal
// pitch as an independent tool (aubiopitch) measures it. Skipped until the tones are built.

#include "soundrig.h"

#include <QFileInfo>

#include <cmath>

using namespace audiocheck;

namespace {

constexpr float kLsb = 1.0f / 32768; // the tones and the recording are 16-bit

} // namespace

class TestTones : public QObject
{
    Q_OBJECT

private slots:
    void playsTone_data();
    void playsTone();
};

void TestTones::playsTone_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<double>("nominal");
    QTest::addColumn<int>("loops");
    // Strings 6..1: E2 A2 D3 G3 B3 E4, in semitones from A4.
    const int semitones[] = {-29, -24, -19, -14, -10, -5};
    const char *const strings[] = {"6th", "5th", "4th", "3rd", "2nd", "1st"};
    for (const char *family : {"A", "E", "P"}) {
        for (int s = 0; s < 6; ++s) {
            const QByteArray key = QByteArray(strings[s]) + family;
            // One tone is heard over two whole loops and into the third; the others over one.
            QTest::newRow(key.constData()) << key << equalTempered(semitones[s]) << (key == "6thA" ? 2 : 1);
        }
    }
}

// How the recording departs from the file played over and over from `start`.
struct Comparison
{
    size_t mismatches = 0;
    size_t first = 0;     // frames into the tone
    bool dropout = false; // at `first`, silence was inserted and the tone went on where it was
};

Comparison compare(const Signal &rec, size_t start, const Signal &file, size_t frames)
{
    const size_t n = file.samples.size();
    auto same = [&](size_t recIndex, size_t toneIndex) {
        return recIndex < rec.samples.size()
               && std::fabs(rec.samples[recIndex] - file.samples[toneIndex % n]) <= 1.5f * kLsb;
    };
    Comparison c;
    for (size_t i = 0; i < frames; ++i) {
        if (!same(start + i, i) && c.mismatches++ == 0)
            c.first = i;
    }
    if (c.mismatches == 0)
        return c;
    // A starved server or client on a busy machine shows as a stretch of silence after which
    // the tone resumes where it broke off. Look for that, up to 200 ms of it; silence running to
    // the end of the recording counts too (the resumption is not heard, but nothing else is).
    for (size_t gap = 1; gap <= size_t(kRate / 5) && !c.dropout; ++gap) {
        const size_t at = start + c.first + gap;
        if (at >= rec.samples.size()) {
            c.dropout = true;
            break;
        }
        if (rec.samples[at - 1] != 0)
            break;
        bool resumes = true;
        for (size_t t = 0; t < size_t(kRate / 10) && resumes && at + t < rec.samples.size(); ++t)
            resumes = same(at + t, c.first + t);
        c.dropout = resumes;
    }
    return c;
}

void TestTones::playsTone()
{
    QFETCH(QByteArray, key);
    QFETCH(double, nominal);
    QFETCH(int, loops);

    const QStringList dirs = tavrel::PulseSound::defaultToneDirs();
    const QString path = dirs.value(0) + QLatin1Char('/') + QString::fromLatin1(key) + QStringLiteral(".wav");
    if (!QFileInfo::exists(path))
        QSKIP(qPrintable(QStringLiteral("%1 is not built").arg(path)));
    const Signal file = readChannel(path);
    QVERIFY(file.rate == kRate && !file.samples.empty());
    const size_t n = file.samples.size();
    const size_t heard = size_t(loops) * n + kRate / 4; // and a quarter second into the next loop

    // A dropout (see compare()) is the machine's doing, not the service's: such a recording is
    // made again, up to four times in all (on a two-core machine beside three busy processes
    // about half the 8-second recordings had one). Any other difference fails at once.
    constexpr int kAttempts = 4;
    for (int attempt = 1;; ++attempt) {
        SoundRig rig;
        QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
        rig.create(dirs);
        QVERIFY(rig.waitReady());
        QVERIFY(rig.record());
        const qint64 playAt = rig.now();
        rig.sound->play(key);
        QVERIFY(rig.recordUntil(playAt + kRate / 5 + qint64(heard), 30000));
        const Signal rec = rig.finish();

        // Where the loop starts in the recording: the file's first sound lines up with the
        // recording's.
        const long long fileOn = firstAbove(file, kLsb / 2);
        const long long recOn = firstAbove(rec, kLsb / 2, size_t(playAt));
        QVERIFY(fileOn >= 0 && recOn >= fileOn);
        const size_t start = size_t(recOn - fileOn);
        QVERIFY(start + heard <= rec.samples.size());

        // Sample for sample the file, over and over: no gap, no glitch, no seam at the joints.
        const Comparison c = compare(rec, start, file, heard);
        const QString what = QStringLiteral("%1 samples differ from the file, the first %2 s into it")
                                 .arg(c.mismatches)
                                 .arg(double(c.first) / kRate, 0, 'f', 4);
        if (c.dropout && attempt < kAttempts) {
            qWarning("%s: a dropout (%s); recording again", key.constData(), qPrintable(what));
            continue;
        }
        QVERIFY2(c.mismatches == 0, qPrintable(what));

        // And at each joint the waveform steps no further than the tone itself ever does.
        const float ownStep = largestStep(file, 0, n);
        for (int k = 1; k <= loops; ++k) {
            const size_t joint = start + size_t(k) * n;
            const float step = largestStep(rec, joint - kRate / 20, joint + kRate / 20);
            QVERIFY2(step <= ownStep + kLsb,
                     qPrintable(QStringLiteral("joint %1: %2 vs %3").arg(k).arg(step).arg(ownStep)));
        }

        const double pitch = medianPitch(rec, start, start + n);
        const double off = cents(pitch, nominal);
        qDebug("%s: %.4f Hz, %+.4f cent", key.constData(), pitch, off);
        QVERIFY2(std::fabs(off) < 0.1, qPrintable(QStringLiteral("%1 Hz for %2 Hz").arg(pitch).arg(nominal)));
        break;
    }
}

QTEST_GUILESS_MAIN(TestTones)
#include "tst_tones.moc"
