// SPDX-License-Identifier: GPL-3.0-or-later
// The sound service in a tuning: a tone key sounds its string at the tuning's frequency, made by
// the synthesiser (even where a recording of the user's own stands for the tone), and back in
// standard tuning at 440 Hz the file plays again, sample for sample. Recorded from the null sink
// of a private server; the pitch measured by aubiopitch.

#include "soundrig.h"

#include <QTemporaryDir>

#include <cmath>

using namespace audiocheck;

namespace {

constexpr float kLsb = 1.0f / 32768;
constexpr double kOwnToneHz = 440.0; // the user's own "5thA": a sine far from any 5th string

} // namespace

class TestTuning : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void soundsInTuning_data();
    void soundsInTuning();
    void standardPlaysTheFile();

private:
    QTemporaryDir m_dir;
};

void TestTuning::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(writeSine(m_dir.filePath(QStringLiteral("5thA.wav")), kOwnToneHz, kRate));
}

void TestTuning::soundsInTuning_data()
{
    QTest::addColumn<QString>("tuning");
    QTest::addColumn<double>("a4");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<double>("expected");

    QTest::newRow("drop D, 6th") << "drop-d" << 440.0 << QByteArray("6thA") << 73.41619;
    QTest::newRow("A4 = 432, 5th over the user's own tone") << "standard" << 432.0 << QByteArray("5thA") << 108.0;
    QTest::newRow("half step down at 443.5, 1st piano")
        << "half-step-down" << 443.5 << QByteArray("1stP") << 313.60186;
}

void TestTuning::soundsInTuning()
{
    QFETCH(QString, tuning);
    QFETCH(double, a4);
    QFETCH(QByteArray, key);
    QFETCH(double, expected);
    const tavrel::tuning::Tuning *chosen = tavrel::tuning::Tuning::byId(tuning.toStdString());
    QVERIFY(chosen);

    SoundRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.create({m_dir.path()});
    QVERIFY(rig.waitReady());
    QVERIFY(rig.record());
    rig.sound->setTuning(*chosen, a4, tavrel::tuning::parseToneKey(key.toStdString())->family);
    const qint64 playAt = rig.now();
    rig.sound->play(key);
    // Made on another thread: it sounds once it is ready (a second or two on a busy machine).
    QVERIFY(rig.recordUntil(playAt + 8 * kRate, 30000));
    const Signal rec = rig.finish();
    const long long on = firstAbove(rec, 0.001f, size_t(playAt));
    QVERIFY(on >= 0 && size_t(on) + kRate * 11 / 10 <= rec.samples.size());
    qDebug("sounding %.3f s after the request", double(on - playAt) / kRate);
    const double pitch = medianPitch(rec, size_t(on) + kRate / 10, size_t(on) + kRate / 10 + kRate);
    qDebug("%s in %s at %.1f: %.4f Hz, %+.4f cent", key.constData(), qPrintable(tuning), a4, pitch,
           cents(pitch, expected));
    QVERIFY2(std::fabs(cents(pitch, expected)) < 0.1,
             qPrintable(QStringLiteral("%1 Hz for %2 Hz").arg(pitch, 0, 'f', 4).arg(expected, 0, 'f', 4)));
}

// Standard tuning at concert pitch after another: the user's own recording, as it is.
void TestTuning::standardPlaysTheFile()
{
    const Signal file = readChannel(m_dir.filePath(QStringLiteral("5thA.wav")));
    QVERIFY(!file.isNull());
    SoundRig rig;
    QVERIFY2(rig.server.start(), qPrintable(rig.server.errorString()));
    rig.create({m_dir.path()});
    QVERIFY(rig.waitReady());
    rig.sound->setTuning(*tavrel::tuning::Tuning::byId("drop-d"), 440.0, tavrel::tuning::Family::Acoustic);
    rig.sound->setTuning(tavrel::tuning::Tuning::standard(), 440.0, tavrel::tuning::Family::Acoustic);
    QVERIFY(rig.record());
    const qint64 playAt = rig.now();
    rig.sound->play("5thA");
    QVERIFY(rig.recordUntil(playAt + 2 * kRate));
    const Signal rec = rig.finish();
    const long long on = firstAbove(rec, kLsb / 2, size_t(playAt));
    const long long fileOn = firstAbove(file, kLsb / 2);
    QVERIFY(on >= 0 && fileOn >= 0 && on >= fileOn);
    const size_t start = size_t(on - fileOn);
    const size_t n = file.samples.size();
    QVERIFY(start + n + kRate / 4 <= rec.samples.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < n + kRate / 4; ++i)
        mismatches += std::fabs(rec.samples[start + i] - file.samples[i % n]) > 1.5f * kLsb;
    QCOMPARE(mismatches, size_t(0));
}

QTEST_GUILESS_MAIN(TestTuning)
#include "tst_tuning.moc"
