// SPDX-License-Identifier: GPL-3.0-or-later
// The listening engine in a tuning: the string a note belongs to and the target's frequency come
// from the tuning and A4 set; the note and cents stay those of equal temperament from A4. The
// strings are handed to the engine as a capture would, faster than real time.

#include "listensignals.h"

#include "listening/listeningengine.h"
#include "platform/audiocapture.h"
#include "tuning/tuning.h"

#include <QTest>

#include <cmath>

namespace {

// An input whose samples the test hands over itself.
class FedCapture : public tavrel::AudioCapture
{
public:
    tavrel::CaptureReceiver *receiver = nullptr;
    void setReceiver(tavrel::CaptureReceiver *r) override { receiver = r; }
    void start(const QString &) override {}
    void stop() override {}
    tavrel::CaptureStatus status() const override { return {tavrel::CaptureStatus::State::Listening}; }
    QList<tavrel::InputSource> sources() const override { return {}; }
};

} // namespace

class TestListeningTuning : public QObject
{
    Q_OBJECT
private slots:
    void stringsOfTheTuning_data();
    void stringsOfTheTuning();
};

void TestListeningTuning::stringsOfTheTuning_data()
{
    QTest::addColumn<QString>("tuning");
    QTest::addColumn<double>("a4");
    QTest::addColumn<int>("playedString"); // the synthesiser's string model that plays
    QTest::addColumn<double>("frequency");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("string"); // the string the reading names; 0: none
    QTest::addColumn<QString>("note");
    QTest::addColumn<double>("cents"); // chromatic, from A4
    QTest::addColumn<bool>("onTarget");

    QTest::newRow("D2 in drop D is the 6th, in tune")
        << "drop-d" << 440.0 << 6 << 73.41619 << QByteArray("6thA") << 6 << "D" << 0.0 << true;
    QTest::newRow("D2 in standard is no string, far from E2")
        << "standard" << 440.0 << 6 << 73.41619 << QByteArray("6thA") << 0 << "D" << 0.0 << false;
    QTest::newRow("108 Hz at A4 = 432 is the 5th, in tune")
        << "standard" << 432.0 << 5 << 108.0 << QByteArray("5thE") << 5 << "A" << 0.0 << true;
    QTest::newRow("108 Hz at 440 is a flat A2")
        << "standard" << 440.0 << 5 << 108.0 << QByteArray() << 5 << "A" << -31.77 << false;
    QTest::newRow("F#3 in open D is the 3rd")
        << "open-d" << 440.0 << 3 << 184.99721 << QByteArray("3rdA") << 3 << "F#" << 0.0 << true;
}

void TestListeningTuning::stringsOfTheTuning()
{
    QFETCH(QString, tuning);
    QFETCH(double, a4);
    QFETCH(int, playedString);
    QFETCH(double, frequency);
    QFETCH(QByteArray, target);
    QFETCH(int, string);
    QFETCH(QString, note);
    QFETCH(double, cents);
    QFETCH(bool, onTarget);

    FedCapture capture;
    tavrel::ListeningEngine engine(capture);
    QList<tavrel::Reading> readings;
    connect(&engine, &tavrel::ListeningEngine::reading, this, [&](const tavrel::Reading &r) { readings << r; });
    engine.setTuning(*tavrel::tuning::Tuning::byId(tuning.toStdString()), a4);
    engine.setTarget(target);
    engine.start();
    QVERIFY(capture.receiver);

    const std::vector<float> x = listen::pluck({playedString, tavrel::tuning::Family::Acoustic}, frequency, 2.0);
    constexpr size_t kBlock = listen::kRate / 50;
    for (size_t at = 0; at < x.size(); at += kBlock) {
        capture.receiver->captured(x.data() + at, std::min(kBlock, x.size() - at), listen::kRate, at > 0,
                                   tavrel::kTimeUnknown);
        QTest::qWait(8);
    }
    QTest::qWait(100);
    engine.stop();

    // The readings of the last second, once the pluck has settled.
    int heard = 0;
    for (const tavrel::Reading &r : readings) {
        if (!r.heard || r.inputSeconds < 1.0)
            continue;
        ++heard;
        QCOMPARE(r.note, note);
        QCOMPARE(r.string, string);
        QVERIFY2(std::abs(r.cents - cents) < 0.5, qPrintable(QString::number(r.cents)));
        QCOMPARE(r.onTarget, onTarget);
        if (onTarget)
            QVERIFY2(std::abs(r.targetCents) < 0.5, qPrintable(QString::number(r.targetCents)));
    }
    QVERIFY2(heard >= 3, qPrintable(QStringLiteral("%1 readings heard of %2").arg(heard).arg(readings.size())));
}

QTEST_GUILESS_MAIN(TestListeningTuning)
#include "tst_listening_tuning.moc"
