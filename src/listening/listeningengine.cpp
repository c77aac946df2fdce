// SPDX-License-Identifier: GPL-3.0-or-later
#include "listeningengine.h"

#include "pitch/analysermodule.h"
#include "platform/monotonic.h"
#include "platform/tonefile.h"
#include "tuning/tonekey.h"
#include "tuning/tuning.h"

#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrel {

namespace {

using Clock = std::chrono::steady_clock;

// Readings at most this often: 30 a second less a margin, so that no second holds 31 of them
// even as the owner's thread takes them a little early or late.
constexpr auto kReadingInterval = std::chrono::microseconds(1000000 / ListeningEngine::kMaxReadingsPerSecond
                                                            + 700);
// Input the analysis may fall behind by before the oldest is dropped (a starved machine).
constexpr double kLongestBacklogSeconds = 2.0;
// How near a reference's upper partial a string's fundamental is too near to be read (cents).
constexpr double kSharedPartialCents = 35.0;

// Where the input broke off or changed rate, inside the samples waiting for the analysis.
struct Break
{
    size_t offset;
    int rate;
};

// When the sample at `offset` of the samples waiting for the analysis was captured (monotonic ns).
struct Stamp
{
    size_t offset;
    std::int64_t ns;
};

// The output's volume changed to `gain` (linear, 1: full level) at monotonic time `ns`.
struct GainChange
{
    std::int64_t ns;
    double gain;
};

} // namespace

// The analysis thread and what it shares with the capture's thread and the owner's thread.
struct ListeningEngine::Worker final : public CaptureReceiver
{
    explicit Worker(ListeningEngine *owner, QStringList dirs)
        : q(owner)
        , toneDirs(std::move(dirs))
    {
        thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "tavrel-listen");
            run();
        });
    }

    // Waits for the analysis thread (it never waits for a file), not for a tone being decoded:
    // that decode is told to give up and ends on its own within a block of the file.
    ~Worker() override
    {
        {
            std::lock_guard lock(mutex);
            quit = true;
        }
        wake.notify_one();
        thread.join();
        for (auto &[key, load] : loads)
            load->cancelled = true;
    }

    // A reference tone decoded for the engine, on a thread of its own that nobody waits for: it
    // holds this (shared) and the engine only looks at it once `done` is set.
    struct ToneLoad
    {
        CancelFlag cancelled{false};
        std::atomic<bool> done{false};
        TonePtr tone; // written before `done`; null: no file, an unreadable one, or cancelled
    };

    ListeningEngine *q;
    const QStringList toneDirs;
    std::thread thread;

    // --- shared, under `mutex` ---
    std::mutex mutex;
    std::condition_variable wake;
    bool quit = false;
    bool accepting = false;      // listening: samples are wanted
    std::vector<float> incoming; // samples not analysed yet
    std::vector<Break> breaks;   // where `incoming` does not follow on
    std::vector<Stamp> stamps;   // when samples of `incoming` were captured, as far as known
    uint64_t generation = 0;     // counts the starts and stops
    bool targetPending = false;
    std::optional<std::string> analyserModulePending;
    QByteArray targetKey;
    std::optional<std::pair<tuning::Tuning, double>> tuningPending;
    tuning::Tuning requestedTuning = tuning::Tuning::standard(); // the latest setTuning()
    double requestedA4 = tuning::kConcertA4;
    // What the sound service told it sounds, once the engine follows it.
    bool following = false;
    bool soundingPending = false;
    QByteArray soundingKey;
    TonePtr soundingTone;
    uint64_t soundingStarts = 0;
    uint64_t soundingStartFrame = 0;
    PlaybackTiming playbackTiming;       // when the sound service's frames are heard
    std::vector<GainChange> gainChanges; // the output volume's changes not taken up yet
    bool fresh = false;                  // listening (re)started: the input clock starts at 0
    bool waitingForInput = false;        // the analysis thread sleeps until samples come

    // --- the capture thread's own ---
    std::vector<float> held;
    std::vector<Break> heldBreaks;
    std::vector<Stamp> heldStamps;
    int heldRate = 0;
    uint64_t heldGeneration = 0;

    // --- the latest reading for the owner's thread ---
    std::mutex readingMutex;
    std::optional<Reading> latest;
    std::atomic<bool> delivering{false};

    // --- the analysis thread's own ---
    std::unique_ptr<pitch::Analyser> analyser;
    std::string analyserModule = pitch::defaultAnalyserModulePath(); // fixed before the first start
    bool analyserMissing = false; // the module could not be loaded (the owner knows)
    int rate = 0;
    int targetString = 0;
    tuning::Tuning chosen = tuning::Tuning::standard();
    double a4 = tuning::kConcertA4;
    QByteArray targetKeyApplied;  // the tone name of the target
    bool referenceReady = false;  // the target's loop is known (or known to be missing)
    std::vector<float> reference; // the target's loop, mono
    bool follows = false;         // the loop is the one the sound service plays, as it tells
    QByteArray followedKey;       // what it told last
    TonePtr followedTone;
    TonePtr referenceTone; // the tone `reference` was taken from
    uint64_t followedStarts = 0;
    uint64_t followedStartFrame = 0;    // where the followed loop starts in the playback timeline
    PlaybackTiming timing;              // when the playback timeline's frames are heard
    std::int64_t pushed = 0;            // samples pushed into the analysis since its last reset
    std::int64_t stampIndex = -1;       // the latest input sample whose capture time is known...
    std::int64_t stampNs = 0;           // ...and that time; -1: none since the last reset
    std::deque<GainChange> gainWaiting; // changes of the output's volume not told to the analysis
    std::optional<double> gainTold;     // the output's gain told last
    // For the owner's thread: the loop the analysis knows, and the loop start it was told last.
    std::atomic<size_t> loopFrames{0};
    std::atomic<uint64_t> startsTaken{0};
    // Each tone decoded once and kept, as the sound service does with what it plays: the engine
    // then knows a tone as soon as it sounds again.
    std::map<QByteArray, std::shared_ptr<ToneLoad>> loads;
    double inputSeconds = 0;
    size_t sinceReading = 0; // samples analysed since the last reading
    Clock::time_point lastReading{};

    // On the capture's thread, which also keeps the program's tone flowing and runs at real-time
    // priority where allowed: it never waits for the analysis thread. Samples are held here and
    // handed over whenever the shared buffer is free (nearly always).
    void captured(const float *samples, size_t count, int sampleRate, bool continuous,
                  std::int64_t capturedNs) override
    {
        if (!continuous || sampleRate != heldRate) {
            heldBreaks.push_back({held.size(), sampleRate});
            heldRate = sampleRate;
        }
        if (capturedNs != kTimeUnknown)
            heldStamps.push_back({held.size(), capturedNs});
        held.insert(held.end(), samples, samples + count);
        trim(held, heldBreaks, heldStamps, sampleRate);
        bool wakeNeeded = false;
        {
            std::unique_lock lock(mutex, std::try_to_lock);
            if (!lock.owns_lock())
                return; // handed over with the next block
            if (!accepting || heldGeneration != generation) {
                // Held from before the present listening: dropped; what follows starts afresh.
                held.clear();
                heldBreaks.clear();
                heldStamps.clear();
                heldRate = 0;
                heldGeneration = generation;
                return;
            }
            for (const Break &b : heldBreaks)
                breaks.push_back({incoming.size() + b.offset, b.rate});
            for (const Stamp &t : heldStamps)
                stamps.push_back({incoming.size() + t.offset, t.ns});
            incoming.insert(incoming.end(), held.begin(), held.end());
            trim(incoming, breaks, stamps, sampleRate);
            wakeNeeded = waitingForInput;
        }
        held.clear();
        heldBreaks.clear();
        heldStamps.clear();
        if (wakeNeeded)
            wake.notify_one();
    }

    // Keeps the newest kLongestBacklogSeconds of `x`: what is left starts afresh.
    static void trim(std::vector<float> &x, std::vector<Break> &marks, std::vector<Stamp> &times, int sampleRate)
    {
        const size_t longest = size_t(kLongestBacklogSeconds * sampleRate);
        if (x.size() <= longest)
            return;
        const size_t drop = x.size() - longest;
        x.erase(x.begin(), x.begin() + std::ptrdiff_t(drop));
        std::erase_if(marks, [drop](const Break &b) { return b.offset < drop; });
        for (Break &b : marks)
            b.offset -= drop;
        std::erase_if(times, [drop](const Stamp &t) { return t.offset < drop; });
        for (Stamp &t : times)
            t.offset -= drop;
        if (marks.empty() || marks.front().offset != 0)
            marks.insert(marks.begin(), {0, sampleRate});
    }

    void setAccepting(bool on)
    {
        std::lock_guard lock(mutex);
        accepting = on;
        ++generation;
        fresh = true;
        incoming.clear();
        breaks.clear();
        stamps.clear();
    }

    // Taken up at the next wake-up: at every reading while listening (1/30 s), at the latest
    // within a second otherwise. Not woken here: the caller is the GUI thread, which the
    // woken thread could displace on a busy machine.
    void setTarget(const QByteArray &key)
    {
        std::lock_guard lock(mutex);
        targetKey = key;
        targetPending = true;
    }

    // What the sound service sounds now: its target, its loop, and how often a loop started.
    void setSounding(const QByteArray &key, TonePtr tone, uint64_t starts, uint64_t startFrame)
    {
        std::lock_guard lock(mutex);
        following = true;
        if (key != targetKey) {
            targetKey = key;
            targetPending = true;
        }
        soundingKey = key;
        soundingTone = std::move(tone);
        soundingStarts = starts;
        soundingStartFrame = startFrame;
        soundingPending = true;
    }

    void setPlaybackTiming(const PlaybackTiming &told)
    {
        std::lock_guard lock(mutex);
        playbackTiming = told;
    }

    void setOutputGain(double gain, std::int64_t ns)
    {
        std::lock_guard lock(mutex);
        // Only a listener's hand makes these: a handful a second at most, even while dragging.
        if (gainChanges.size() >= 64)
            gainChanges.erase(gainChanges.begin());
        gainChanges.push_back({ns, gain});
    }

    void setTuning(const tuning::Tuning &tuning, double pitchStandard)
    {
        std::lock_guard lock(mutex);
        if (tuning.notes == requestedTuning.notes && pitchStandard == requestedA4)
            return; // nothing new: the reference and what was learnt of it stay
        requestedTuning = tuning;
        requestedA4 = pitchStandard;
        tuningPending.emplace(tuning, pitchStandard);
        targetPending = true; // the target is taken afresh in the new tuning
        if (following) {
            // The loop told so far is of the former tuning: none until the sound service tells
            // the next one.
            soundingTone.reset();
            soundingPending = true;
        }
    }

    // The tone files are standard tuning at concert pitch; any other reference is synthesised.
    bool playsToneFiles() const { return tuning::isConcertStandard(chosen, a4); }
    double targetFrequency() const { return chosen.frequency(targetString, a4); }

    void run()
    {
        std::vector<float> block;
        std::vector<Break> blockBreaks;
        std::vector<Stamp> blockStamps;
        bool inputFlowing = false; // the last wake-up found samples
        std::unique_lock lock(mutex);
        for (;;) {
            // While the input flows, the thread wakes once for each reading and analyses what came
            // since the last (the capture's fragments come three times as often: fewer wake-ups,
            // and the analysis runs on warm caches). Once none came, it sleeps until the capture
            // wakes it with the next.
            waitingForInput = !inputFlowing && incoming.empty();
            const auto due = waitingForInput ? Clock::now() + std::chrono::seconds(1)
                                             : lastReading + kReadingInterval;
            wake.wait_until(lock, due,
                            [&] { return quit || targetPending || (waitingForInput && !incoming.empty()); });
            waitingForInput = false;
            if (quit)
                return;
            inputFlowing = !incoming.empty();
            if (fresh) {
                fresh = false;
                inputSeconds = 0;
                sinceReading = 0;
            }
            std::optional<QByteArray> newTarget;
            if (targetPending) {
                newTarget = targetKey;
                targetPending = false;
            }
            follows = following;
            bool newSounding = false;
            if (soundingPending) {
                soundingPending = false;
                newSounding = true;
                followedKey = soundingKey;
                followedTone = std::move(soundingTone);
                followedStarts = soundingStarts;
                followedStartFrame = soundingStartFrame;
                soundingTone.reset();
            }
            timing = playbackTiming;
            gainWaiting.insert(gainWaiting.end(), gainChanges.begin(), gainChanges.end());
            gainChanges.clear();
            while (gainWaiting.size() > 64) // long unheard: only the latest counts
                gainWaiting.pop_front();

            if (tuningPending) {
                chosen = tuningPending->first;
                a4 = tuningPending->second;
                tuningPending.reset();
            }
            if (analyserModulePending) {
                analyserModule = std::move(*analyserModulePending);
                analyserModulePending.reset();
            }
            block.swap(incoming);
            blockBreaks.swap(breaks);
            blockStamps.swap(stamps);
            incoming.clear();
            breaks.clear();
            stamps.clear();
            lock.unlock();

            if (newTarget)
                applyTarget(*newTarget);
            else if (newSounding)
                followSounding();
            if (newTarget || newSounding) {
                loopFrames.store(reference.size(), std::memory_order_relaxed);
                startsTaken.store(followedStarts, std::memory_order_release);
                tellLoopTiming(); // what was told before the loop was set is void
            }
            if (targetString && !referenceReady && !follows)
                takeReference();
            analyse(block, blockBreaks, blockStamps);
            block.clear();
            blockBreaks.clear();
            blockStamps.clear();
            if (sinceReading > 0 && Clock::now() >= lastReading + kReadingInterval)
                emitReading();

            lock.lock();
        }
    }

    void analyse(const std::vector<float> &samples, const std::vector<Break> &marks,
                 const std::vector<Stamp> &times)
    {
        size_t from = 0;
        size_t next = 0;
        size_t nextTime = 0;
        while (from < samples.size()) {
            if (next < marks.size() && marks[next].offset <= from) {
                restart(marks[next].rate);
                ++next;
                continue;
            }
            const size_t to = next < marks.size() ? std::min(samples.size(), marks[next].offset) : samples.size();
            if (analyser && to > from) {
                // The loop's place is told before the samples it places.
                for (; nextTime < times.size() && times[nextTime].offset < to; ++nextTime) {
                    stampIndex = pushed + std::int64_t(times[nextTime].offset - from);
                    stampNs = times[nextTime].ns;
                    tellLoopTiming();
                    tellOutputGain(stampIndex, stampNs);
                }
                analyser->push(samples.data() + from, to - from);
                pushed += std::int64_t(to - from);
                inputSeconds += double(to - from) / rate;
                sinceReading += to - from;
            }
            from = to;
        }
        // Input without capture times: what changed is told from the next block on (without an
        // analysis, only kept for the next one).
        if ((times.empty() || !analyser) && !samples.empty())
            tellOutputGain(pushed, std::numeric_limits<std::int64_t>::max());
    }

    // Tells the analysis the output's volume changes made by the time input sample `index` was
    // captured (at monotonic `ns`): from that sample on, the first of a block captured after the
    // change (the sound takes the output's latency more to reach the input; the analysis allows
    // for not knowing the moment exactly).
    void tellOutputGain(std::int64_t index, std::int64_t ns)
    {
        while (!gainWaiting.empty() && gainWaiting.front().ns <= ns) {
            const double gain = gainWaiting.front().gain;
            gainWaiting.pop_front();
            if (gain == gainTold)
                continue;
            gainTold = gain;
            if (analyser)
                analyser->setOutputGain(index, gain);
        }
    }

    // Tells the analysis which sample of the loop the output played when the latest input sample
    // of known capture time was taken: from the playback timeline's timing, the frame heard then,
    // less where the loop starts in it (the timeline runs at the loop's rate). Only for the loop
    // the sound service plays, once both timings are known.
    void tellLoopTiming()
    {
        if (!analyser || stampIndex < 0 || !follows || !referenceTone || referenceTone != followedTone
            || !timing.known || rate <= 0)
            return;
        // Carried on to the next sample to push, where it is older (told again for a new loop).
        const std::int64_t index0 = std::max(stampIndex, pushed);
        const std::int64_t ns = stampNs + std::int64_t(std::llround(double(index0 - stampIndex) * 1e9 / rate));
        std::int64_t index = index0;
        double position = timing.frameAt(ns) - double(followedStartFrame);
        if (position < 0) {
            // Taken before the loop's first sample was heard (a start told while the input before
            // it was still on its way): told for the first input sample taken once it was.
            const double perInput = double(kToneRate) / double(rate);
            const auto ahead = std::int64_t(std::ceil(-position / perInput));
            index += ahead;
            position += double(ahead) * perInput;
        }
        analyser->setLoopTiming(index, position);
    }

    // The input broke off or changed: the analysis starts afresh (at the new rate).
    void restart(int newRate)
    {
        pushed = 0;
        stampIndex = -1;
        if (!analyser || newRate != rate) {
            rate = newRate;
            // The first time, this loads the analysis module and its libraries (tens of ms).
            std::string error;
            analyser = pitch::makeAnalyser(analyserModule, double(rate), error);
            if (!analyser != analyserMissing) { // told when it fails, and when it works again
                analyserMissing = !analyser;
                ListeningEngine *owner = q;
                QMetaObject::invokeMethod(
                    owner,
                    [owner, why = QString::fromStdString(analyser ? std::string() : error)] {
                        owner->setAnalysisError(why);
                    },
                    Qt::QueuedConnection);
            }
            configure();
        } else {
            analyser->reset();
        }
        // The analysis made anew or reset knows no volume: the one the output has now.
        if (analyser && gainTold)
            analyser->setOutputGain(0, *gainTold);
    }

    void configure()
    {
        if (!analyser)
            return;
        if (!targetString) {
            analyser->clearReference();
            analyser->setTarget(0);
            return;
        }
        const double f = targetFrequency();
        analyser->setTarget(f);
        // Until the loop is known, the frequency alone (meanwhile the sound service, decoding the
        // same file, sounds nothing new either).
        analyser->setReference(f, referenceReady ? reference : std::vector<float>(), double(kToneRate));
    }

    // The target changes at once, to the new string's frequency; its loop follows when decoded.
    // Readings never mix one target with another's loop.
    void applyTarget(const QByteArray &key)
    {
        targetString = stringOfToneKey(key);
        targetKeyApplied = targetString ? key : QByteArray();
        referenceReady = false;
        reference.clear();
        reference.shrink_to_fit();
        referenceTone.reset();
        if (targetString && follows) {
            takeLoop(followedKey == key ? followedTone : nullptr);
            return;
        }
        if (targetString && !playsToneFiles()) {
            referenceReady = true; // synthesised: the frequency alone
            configure();
            return;
        }
        if (targetString && !loads.count(key))
            loads.emplace(key, startLoad(key));
        if (!targetString || !takeReference())
            configure();
    }

    // The sound service told of a loop start (a new loop, the same one started over, or a stop):
    // the canceller looks for the loop afresh, from its new start.
    void followSounding()
    {
        if (targetString && followedKey == targetKeyApplied)
            takeLoop(followedTone);
    }

    // The loop the sound service plays as the target's reference; null: the frequency alone.
    void takeLoop(const TonePtr &tone)
    {
        if (tone != referenceTone)
            reference.clear();
        if (tone && tone != referenceTone) {
            reference.resize(tone->frames);
            for (size_t i = 0; i < tone->frames; ++i) {
                float left, right;
                tone->frame(i, left, right);
                reference[i] = 0.5f * (left + right);
            }
        }
        referenceTone = tone;
        referenceReady = true;
        configure();
    }

    // The target's loop, once its decode has ended; true when it was taken (and set).
    bool takeReference()
    {
        const auto it = loads.find(targetKeyApplied);
        if (it == loads.end() || !it->second->done.load(std::memory_order_acquire))
            return false;
        if (const TonePtr tone = it->second->tone) {
            reference.resize(tone->frames);
            for (size_t i = 0; i < tone->frames; ++i) {
                float left, right;
                tone->frame(i, left, right);
                reference[i] = 0.5f * (left + right);
            }
        } else {
            loads.erase(it); // nothing to keep: looked for afresh next time
        }
        referenceReady = true; // none found: the frequency alone
        configure();
        return true;
    }

    // The tone the sound service plays: the same file, decoded the same way, on a thread of its
    // own (milliseconds for our tones, seconds for a long recording at a high rate).
    std::shared_ptr<ToneLoad> startLoad(const QByteArray &key)
    {
        auto load = std::make_shared<ToneLoad>();
        try {
            std::thread([load, dirs = toneDirs, key] {
                pthread_setname_np(pthread_self(), "tavrel-tone");
                load->tone = loadTone(dirs, key, &load->cancelled);
                load->done.store(true, std::memory_order_release);
            }).detach();
        } catch (const std::system_error &) {
            load->done = true; // no thread to be had: the frequency alone this time
        }
        return load;
    }

    // A string whose fundamental lies on one of the reference's upper partials (an octave or more
    // above the sounding reference, within a third of a semitone) cannot be told from what is left
    // of the reference there: what remains after cancelling pulls its reading by a cent or more.
    // No reading is shown then, rather than a wrong one.
    bool onReferencePartial(double frequency) const
    {
        if (!targetString)
            return false;
        const double reference = targetFrequency();
        const double k = std::round(frequency / reference);
        return k >= 2 && std::abs(tuning::centsBetween(frequency, k * reference)) < kSharedPartialCents;
    }

    static QString withheldText(pitch::Analysis::Withheld why)
    {
        switch (why) {
        case pitch::Analysis::Withheld::None:
            break;
        case pitch::Analysis::Withheld::ReferenceTooLoud:
            return QStringLiteral("The reference is too loud for the microphone: turn it down, or use headphones");
        case pitch::Analysis::Withheld::FindingReference:
            return QStringLiteral("Listening to the reference first: the reading follows in a moment");
        case pitch::Analysis::Withheld::Distorted:
            return QStringLiteral("The sound is distorted: tune with the effects off");
        }
        return QString();
    }

    void emitReading()
    {
        const pitch::Analysis a = analyser ? analyser->current() : pitch::Analysis{};
        Reading r;
        r.levelDb = a.levelDb;
        r.inputSeconds = inputSeconds;
        r.targetString = targetString;
        r.withheld = withheldText(a.withheld);
        if (a.heard && a.frequency > 0 && !onReferencePartial(a.frequency)) {
            const tuning::Note n = tuning::nearestNote(a.frequency, a4);
            r.heard = true;
            r.frequency = a.frequency;
            r.note = QString::fromStdString(n.name);
            r.octave = n.octave;
            r.cents = n.cents;
            r.string = chosen.stringOf(n.midi);
            r.confidence = a.confidence;
            if (targetString) {
                r.targetCents = tuning::centsBetween(a.frequency, targetFrequency());
                // Beats are heard between two sounds a few cents apart: against another string, or
                // the same note an octave off, there is nothing to tune by them.
                r.onTarget = std::abs(r.targetCents) < Reading::kTargetZoneCents;
                r.hasBeat = r.onTarget && a.hasBeat;
                r.beatHz = r.hasBeat ? a.beatHz : 0.0;
            }
            // Against a cosine of the note measured against, started with the input.
            const double against = r.onTarget ? targetFrequency() : tuning::frequency(n.midi, a4);
            const double turns = against * a.phaseSeconds;
            r.phase = std::remainder(a.phase - 2.0 * std::numbers::pi * (turns - std::floor(turns)),
                                     2.0 * std::numbers::pi);
        }
        sinceReading = 0;
        lastReading = Clock::now();
        {
            std::lock_guard lock(readingMutex);
            latest = r;
        }
        // One delivery at a time: a busy owner gets the newest reading, never a backlog.
        if (!delivering.exchange(true)) {
            ListeningEngine *owner = q;
            QMetaObject::invokeMethod(
                owner, [owner] { owner->deliver(); }, Qt::QueuedConnection);
        }
    }
};

// ---------------------------------------------------------------------------------------------

ListeningEngine::ListeningEngine(AudioCapture &capture, QStringList toneDirs, QObject *parent)
    : QObject(parent)
    , m_capture(capture)
    , m_worker(std::make_unique<Worker>(this, std::move(toneDirs)))
{
    qRegisterMetaType<tavrel::Reading>();
    qRegisterMetaType<tavrel::CaptureStatus>();
    m_capture.setReceiver(m_worker.get());
    connect(&m_capture, &AudioCapture::statusChanged, this, &ListeningEngine::statusChanged);
    connect(&m_capture, &AudioCapture::sourcesChanged, this, &ListeningEngine::sourcesChanged);
}

ListeningEngine::~ListeningEngine()
{
    m_capture.stop();
    m_capture.setReceiver(nullptr);
    m_worker.reset();
}

void ListeningEngine::start(const QString &sourceName)
{
    m_listening = true;
    m_worker->setAccepting(true);
    m_capture.start(sourceName);
}

void ListeningEngine::stop()
{
    m_listening = false;
    m_capture.stop();
    m_worker->setAccepting(false);
    std::lock_guard lock(m_worker->readingMutex);
    m_worker->latest.reset();
}

bool ListeningEngine::isListening() const { return m_listening; }

void ListeningEngine::setTarget(const QByteArray &toneKey)
{
    const QByteArray key = stringOfToneKey(toneKey) ? toneKey : QByteArray();
    if (key == m_target)
        return;
    m_target = key;
    m_worker->setTarget(key);
}

QByteArray ListeningEngine::target() const { return m_target; }

void ListeningEngine::follow(PulseSound &sound)
{
    connect(&sound, &PulseSound::soundingChanged, this, &ListeningEngine::setSounding, Qt::UniqueConnection);
    connect(&sound, &PulseSound::timingChanged, this, &ListeningEngine::setPlaybackTiming, Qt::UniqueConnection);
    setSounding(sound.sounding());
    setPlaybackTiming(sound.playbackTiming());
}

void ListeningEngine::follow(PulseVolume &volume)
{
    connect(&volume, &PulseVolume::changed, this, &ListeningEngine::setOutputVolume, Qt::UniqueConnection);
    connect(&volume, &PulseVolume::mutedChanged, this, &ListeningEngine::setOutputMuted, Qt::UniqueConnection);
    m_outputVolume = volume.read();
    m_outputMuted = volume.isMuted();
    tellOutput();
}

void ListeningEngine::setOutputVolume(quint32 value)
{
    m_outputVolume = value;
    if (!m_outputMuted)
        tellOutput();
}

// Muted, nothing played reaches the input; unmuted, the volume known last does again.
void ListeningEngine::setOutputMuted(bool muted)
{
    if (muted == m_outputMuted)
        return;
    m_outputMuted = muted;
    tellOutput();
}

void ListeningEngine::tellOutput()
{
    if (m_outputMuted)
        setOutputGain(0);
    else if (m_outputVolume)
        setOutputGain(PulseVolume::linearGain(*m_outputVolume));
}

void ListeningEngine::setSounding(const Sounding &sounding)
{
    m_target = stringOfToneKey(sounding.key) ? sounding.key : QByteArray();
    m_worker->setSounding(m_target, m_target.isEmpty() ? nullptr : sounding.tone, sounding.starts,
                          sounding.startFrame);
}

void ListeningEngine::setPlaybackTiming(const PlaybackTiming &timing) { m_worker->setPlaybackTiming(timing); }

void ListeningEngine::setOutputGain(double gain)
{
    if (std::isfinite(gain) && gain >= 0)
        m_worker->setOutputGain(gain, monotonicNs());
}

size_t ListeningEngine::referenceFrames() const { return m_worker->loopFrames.load(std::memory_order_relaxed); }

uint64_t ListeningEngine::referenceStarts() const { return m_worker->startsTaken.load(std::memory_order_acquire); }

void ListeningEngine::setTuning(const tuning::Tuning &tuning, double a4) { m_worker->setTuning(tuning, a4); }

CaptureStatus ListeningEngine::status() const { return m_capture.status(); }

QString ListeningEngine::analysisError() const { return m_analysisError; }

void ListeningEngine::setAnalyserModule(const QString &path)
{
    std::lock_guard lock(m_worker->mutex);
    m_worker->analyserModulePending = path.toStdString();
}

void ListeningEngine::setAnalysisError(const QString &why)
{
    m_analysisError = why;
    emit statusChanged(status());
}

QList<InputSource> ListeningEngine::sources() const { return m_capture.sources(); }

int ListeningEngine::stringOfToneKey(const QByteArray &toneKey)
{
    const std::optional<tuning::ToneId> tone = tuning::parseToneKey(
        std::string_view(toneKey.constData(), size_t(toneKey.size())));
    return tone ? tone->string : 0;
}

void ListeningEngine::deliver()
{
    std::optional<Reading> r;
    {
        std::lock_guard lock(m_worker->readingMutex);
        r.swap(m_worker->latest);
        m_worker->delivering = false;
    }
    if (r && m_listening)
        emit reading(*r);
}

} // namespace tavrel
