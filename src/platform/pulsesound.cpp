// SPDX-License-Identifier: GPL-3.0-or-later
#include "pulsesound.h"

#include "frameclock_p.h"
#include "pulseconnection.h"
#include "pulseconnection_p.h"
#include "tonefile.h"

#include "synth/tonesynth.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <numbers>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrel {

namespace {

// The stream: 32-bit float stereo at the tones' own rate.
constexpr int kRate = kToneRate;
constexpr int kChannels = 2;
constexpr size_t kFrameBytes = sizeof(float) * kChannels;
// The stream's buffer. A replacement rewrites what is queued (see replace()), so the queue's
// length no longer delays a new tone, and a long one keeps the tone whole on a busy machine and
// wakes this process seldom: the server asks for kRefillUsec at a time and holds about twice
// that. The sink's own share is kept short (a stop is heard after it, and a replacement on a sink
// that cannot rewind): with PA_STREAM_ADJUST_LATENCY the server gives the sink
// (tlength - 2 minreq) / 2.
constexpr pa_usec_t kRefillUsec = 200 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kSinkLatencyUsec = 15 * PA_USEC_PER_MSEC;
// The cross-fade from the sounding tone to the next one.
constexpr int kFadeFrames = kRate * 5 / 1000;
// A replacement is written this far ahead of where the server reads (or, on a sink that
// rewinds, of what is being heard): the time the write takes to reach the server's sink thread.
// The time the request takes to the server is about 0.2 ms (a busy two-core machine included),
// and a rewinding null sink rewound all that was asked of it with 5 ms.
constexpr pa_usec_t kRewriteMarginUsec = 5 * PA_USEC_PER_MSEC;
// A stream that failed on a working connection is made again after this long.
constexpr int kStreamRetryMs = 500;
// The stream's timing is asked for again this soon when the server tells that the stream does not
// play yet (it starts once its first fill is in), and while few replies are in.
constexpr pa_usec_t kTimingRetryUsec = 20 * PA_USEC_PER_MSEC;
// A timing is told when it differs from what the last one told foretells by more than this many
// frames (0.1 ms): the server's and our clocks drift apart by up to some hundred ppm.
constexpr double kTimingSlackFrames = 5.0;

// Threads that synthesise tones for tunings other than standard at concert pitch, and how many
// synthesised tones are kept (about 0.7 MB each: three tunings of a family).
constexpr int kSynthThreads = 2;
constexpr int kKeptSynthesised = 18;

// A tone to synthesise: the string of a family at a frequency, kept under its own name.
struct SynthJob
{
    QByteArray name; // never a tone file's name: it starts with "."
    tuning::ToneId id;
    double frequency = 0;
};

SynthJob synthJob(tuning::ToneId id, double frequency)
{
    return {"." + QByteArray::fromStdString(tuning::toneKey(id)) + "@" + QByteArray::number(frequency, 'f', 6), id,
            frequency};
}

// What sounds while a tone asked for is being decoded.
TonePtr silentTone()
{
    static const TonePtr silence = [] {
        auto tone = std::make_shared<Tone>();
        tone->pcm.assign(1, 0);
        tone->frames = 1;
        return tone;
    }();
    return silence;
}

} // namespace

// ---------------------------------------------------------------------------------------------

struct PulseSound::Private
{
    Private(PulseSound *owner, PulseConnection &connection, QStringList dirs);
    ~Private();

    PulseSound *const q;
    PulseConnection::Private &conn;
    const QStringList toneDirs;

    // What the decoding threads share with the service. Each tone is decoded on a thread of its
    // own, so a slow file holds up no other tone; the threads are never waited for: when the
    // service goes away they are told to give up (they stop within a block of the file) and find
    // no owner to report to, and the process may end while one is still winding down.
    struct ToneCache
    {
        CancelFlag cancelled{false};
        QMutex mutex;
        QHash<QByteArray, TonePtr> tones; // decoded so far
        QSet<QByteArray> decoding;        // names being decoded or synthesised, or waiting for it
        Private *owner = nullptr;
        // The tuning the tone keys sound in; other than standard at concert pitch, they are
        // synthesised, by a few threads taking the jobs in order.
        tuning::Tuning chosen = tuning::Tuning::standard();
        double chosenA4 = tuning::kConcertA4;
        std::deque<SynthJob> jobs;
        int synthThreads = 0;
        std::deque<QByteArray> synthesised; // the names of the synthesised tones kept, oldest first

        // The job that makes the tone a name stands for in the present tuning; none for a name
        // that is no tone key, or in standard tuning at concert pitch (the tone files). Mutex held.
        std::optional<SynthJob> jobFor(const QByteArray &name) const
        {
            if (tuning::isConcertStandard(chosen, chosenA4))
                return std::nullopt;
            const std::optional<tuning::ToneId> id = tuning::parseToneKey(
                std::string_view(name.constData(), size_t(name.size())));
            if (!id)
                return std::nullopt;
            return synthJob(*id, chosen.frequency(id->string, chosenA4));
        }
    };
    const std::shared_ptr<ToneCache> cache = std::make_shared<ToneCache>();

    // --- everything below: loop lock ---
    int listenerId = 0;
    pa_stream *stream = nullptr;
    bool streamReady = false;
    pa_time_event *streamRetry = nullptr;

    // The latest request: a tone, or silence. While `waitingFor` is set, the latest request is
    // a tone still being decoded: it is silent until the tone is ready (what sounded before is
    // not the string asked for, and must not pass for it).
    TonePtr wanted;
    QByteArray wantedName; // the name `wanted` was asked for by; empty after a stop
    QByteArray waitingFor;

    // What was told last of what sounds, and of when it is heard (read from any thread under
    // their own mutex).
    mutable QMutex publishedMutex;
    Sounding published;
    PlaybackTiming publishedTiming;
    bool closing = false; // nothing is told any more

    // What is written, as a timeline in frames written to this stream: `current` from its first
    // frame at `segmentStart` on, looped; over the first kFadeFrames of it `previous` (from
    // `previousPosition`) fades out, if there was a tone before. A replacement rewrites the
    // queued part of the timeline from near the point being heard.
    bool sounding = false;
    TonePtr current;
    uint64_t written = 0;
    uint64_t segmentStart = 0;
    TonePtr previous;
    size_t previousPosition = 0;
    bool replacing = false;   // a replacement waits for the server's timing
    bool sinkRewinds = false; // the sink can rewind what it has taken from the stream
    pa_operation *sinkQuery = nullptr;
    std::vector<float> fadeCurve;         // kFadeFrames gains of the fading tone, 1 -> 0
    int timingQueries = 0;                // timing updates asked for and not answered yet
    FrameClock clock{kRate};              // the frame heard, from the latest timing replies
    pa_time_event *timingRetry = nullptr; // asks again while the stream does not play yet

    void request(TonePtr tone); // lock held: carry out the latest request
    void publish();             // lock held: tell what sounds now, on the owner's thread
    void startDecoding(const QByteArray &name);
    // Queues the jobs whose tones are neither kept nor on their way (`urgent`: ahead of the
    // others) and starts threads for them. Mutex held.
    static void queueSynthesis(const std::shared_ptr<ToneCache> &cache, const std::vector<SynthJob> &jobs,
                               bool urgent);
    static void synthesise(std::shared_ptr<ToneCache> cache);
    void decoded(const QByteArray &name, TonePtr tone);

    void createStream(pa_context *context); // loop thread
    void dropStream();
    void write(size_t bytes); // loop thread
    void writeFrames(uint64_t frames, uint64_t rewound);
    void pump(); // loop thread
    void render(float *out, size_t frames);
    void replace(const pa_timing_info *timing);
    void learnSink();
    void dropSinkQuery();
    void cork(bool on);
    void askTiming();
    void learnTiming(const pa_timing_info *timing);
    void forgetTiming();
    void publishTiming(const PlaybackTiming &timing);

    static void streamState(pa_stream *s, void *userdata);
    static void streamWrite(pa_stream *s, size_t bytes, void *userdata);
    static void streamMoved(pa_stream *s, void *userdata);
    static void streamUnderflow(pa_stream *s, void *userdata);
    static void timingUpdated(pa_stream *s, int success, void *userdata);
    static void streamRetryTimer(pa_mainloop_api *api, pa_time_event *e, const struct timeval *, void *userdata);
    static void timingRetryTimer(pa_mainloop_api *api, pa_time_event *e, const struct timeval *, void *userdata);
};

PulseSound::Private::Private(PulseSound *owner, PulseConnection &connection, QStringList dirs)
    : q(owner)
    , conn(*connection.d)
    , toneDirs(std::move(dirs))
{
    cache->owner = this;
    fadeCurve.resize(kFadeFrames);
    for (int i = 0; i < kFadeFrames; ++i)
        fadeCurve[size_t(i)] = float(0.5 * (1.0 + std::cos(std::numbers::pi * (i + 0.5) / kFadeFrames)));
    if (!conn.mainloop)
        return;
    PulseLock lock(conn);
    listenerId = conn.addStateListener([this](pa_context *context, bool ready) {
        if (ready)
            createStream(context);
        else
            dropStream();
    });
}

PulseSound::Private::~Private()
{
    cache->cancelled = true;
    {
        QMutexLocker locker(&cache->mutex); // a decode reporting back finishes first
        cache->owner = nullptr;
    }
    if (!conn.mainloop)
        return;
    PulseLock lock(conn);
    closing = true;
    conn.removeStateListener(listenerId);
    conn.cancelPosted(this);
    dropStream();
}

void PulseSound::Private::request(TonePtr tone)
{
    wanted = std::move(tone);
    if (!stream || !streamReady)
        return; // carried out when the stream is ready
    if (!wanted && !sounding) {
        if (wantedName != published.key)
            publish(); // asked for, not sounding yet
        return;
    }
    if (!wanted) {
        if (sounding) {
            // Drop what the server has queued: silence within its own latency. Then the stream
            // is corked: a silent stream that runs keeps the sink (and the sound card) awake with
            // its short period, so the device never suspends.
            if (pa_operation *op = pa_stream_flush(stream, nullptr, nullptr))
                pa_operation_unref(op);
            cork(true);
            sounding = false;
            replacing = false;
            current.reset();
            previous.reset();
            publish();
            forgetTiming();
        }
        return;
    }
    if (!sounding) {
        sounding = true;
        current = wanted;
        segmentStart = written;
        previous.reset();
        publish();
        cork(false); // plays as soon as the first fill (the prebuffer) is written
        if (conn.inLoopThread())
            pump();
        else
            conn.post([this] { pump(); }, this);
        return;
    }
    // Replace: once the server has told where it reads, the queued sound is rewritten from just
    // ahead of what is being heard (see replace()).
    if (replacing)
        return; // the pending replacement takes the latest request
    pa_operation *op = pa_stream_update_timing_info(stream, &Private::timingUpdated, this);
    if (op) {
        pa_operation_unref(op);
        ++timingQueries;
        replacing = true;
    } else {
        replace(nullptr);
    }
}

// Answers both the replacements' questions and the regular ones of askTiming().
void PulseSound::Private::timingUpdated(pa_stream *s, int success, void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    if (s != d->stream)
        return;
    if (d->timingQueries > 0)
        --d->timingQueries;
    const pa_timing_info *timing = success ? pa_stream_get_timing_info(s) : nullptr;
    d->learnTiming(timing);
    if (!d->replacing)
        return;
    d->replacing = false;
    if (d->sounding && d->wanted)
        d->replace(timing);
}

void PulseSound::Private::askTiming()
{
    if (!stream || !streamReady || !sounding || timingQueries > 0)
        return;
    if (pa_operation *op = pa_stream_update_timing_info(stream, &Private::timingUpdated, this)) {
        pa_operation_unref(op);
        ++timingQueries;
    }
}

// The frame heard when the server measured: what was written, less what the server still holds
// for the stream (written, not yet taken by the sink: libpulse counts our writes since the
// question in), less the sink's latency (what it has taken and not yet played). The server's
// timestamp is of the wall clock, taken over to the monotonic one at once.
void PulseSound::Private::learnTiming(const pa_timing_info *timing)
{
    if (!sounding || !timing || timing->write_index_corrupt || timing->read_index_corrupt)
        return;
    if (!timing->playing) {
        // Not started yet (or starved): its frames are heard from some moment not known yet.
        forgetTiming();
        if (!timingRetry) {
            struct timeval tv;
            pa_gettimeofday(&tv);
            pa_timeval_add(&tv, kTimingRetryUsec);
            timingRetry = conn.api->time_new(conn.api, &tv, &Private::timingRetryTimer, this);
        }
        return;
    }
    struct timeval now;
    pa_gettimeofday(&now);
    const std::int64_t monoNow = monotonicNs();
    const auto ageUsec = std::int64_t(pa_timeval_load(&now)) - std::int64_t(pa_timeval_load(&timing->timestamp));
    clock.add(monoNow - ageUsec * 1000,
              double(written) - double(timing->write_index - timing->read_index) / double(kFrameBytes)
                  - double(timing->sink_usec) * (double(kRate) / double(PA_USEC_PER_SEC)));
    if (clock.replies() < FrameClock::kFewReplies && !timingRetry) {
        struct timeval tv;
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, kTimingRetryUsec);
        timingRetry = conn.api->time_new(conn.api, &tv, &Private::timingRetryTimer, this);
    }
    PlaybackTiming told;
    told.known = true;
    told.atNs = clock.ns();
    told.frame = clock.frame();
    PlaybackTiming last;
    {
        QMutexLocker locker(&publishedMutex);
        last = publishedTiming;
    }
    if (!last.known || std::abs(last.frameAt(told.atNs) - told.frame) > kTimingSlackFrames)
        publishTiming(told);
}

void PulseSound::Private::forgetTiming()
{
    clock.reset(kRate);
    if (timingRetry) {
        conn.api->time_free(timingRetry);
        timingRetry = nullptr;
    }
    bool known;
    {
        QMutexLocker locker(&publishedMutex);
        known = publishedTiming.known;
    }
    if (known)
        publishTiming(PlaybackTiming{});
}

void PulseSound::Private::publishTiming(const PlaybackTiming &timing)
{
    {
        QMutexLocker locker(&publishedMutex);
        publishedTiming = timing;
    }
    if (closing)
        return;
    PulseSound *owner = q;
    QMetaObject::invokeMethod(
        owner, [owner, timing] { emit owner->timingChanged(timing); }, Qt::QueuedConnection);
}

void PulseSound::Private::timingRetryTimer(pa_mainloop_api *api, pa_time_event *e, const struct timeval *,
                                           void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    api->time_free(e);
    d->timingRetry = nullptr;
    d->askTiming();
}

void PulseSound::Private::replace(const pa_timing_info *timing)
{
    // Where the new tone starts: just ahead of the frame being heard on a sink that can rewind
    // (the server rewinds the sink over the rewritten part), just ahead of what the sink has not
    // yet taken from the stream on one that cannot. Without timing, after everything queued.
    uint64_t at = written;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, kChannels};
    if (timing && !timing->write_index_corrupt && !timing->read_index_corrupt) {
        int64_t target = timing->read_index;
        if (timing->playing) {
            struct timeval now;
            pa_gettimeofday(&now);
            if (pa_timeval_cmp(&now, &timing->timestamp) > 0)
                target += int64_t(pa_usec_to_bytes(pa_timeval_diff(&now, &timing->timestamp), &spec));
        }
        if (sinkRewinds)
            target -= int64_t(pa_usec_to_bytes(timing->sink_usec, &spec));
        else
            target += int64_t(pa_usec_to_bytes(timing->configured_sink_usec, &spec));
        target += int64_t(pa_usec_to_bytes(kRewriteMarginUsec, &spec));
        const int64_t queued = (timing->write_index - target) / int64_t(kFrameBytes);
        if (queued > 0)
            at = uint64_t(queued) >= written ? 0 : written - uint64_t(queued);
    }
    // Not into the previous switch: a tone not heard yet is skipped (what fades out is what was
    // heard before it); a cross-fade already under way runs to its end first.
    if (at <= segmentStart) {
        at = segmentStart;
    } else {
        if (previous && at < segmentStart + kFadeFrames) {
            if (segmentStart + kFadeFrames > written)
                writeFrames(segmentStart + kFadeFrames - written, 0);
            at = segmentStart + kFadeFrames;
        }
        previousPosition = size_t((at - segmentStart) % current->frames);
        previous = current;
    }
    current = wanted;
    segmentStart = at;
    const uint64_t rewritten = written - at;
    written = at;
    writeFrames(rewritten, rewritten);
    publish();
}

void PulseSound::Private::publish()
{
    Sounding now;
    now.key = wantedName;
    now.tone = sounding && current != silentTone() ? current : nullptr;
    now.startFrame = segmentStart;
    {
        QMutexLocker locker(&publishedMutex);
        now.starts = published.starts + 1;
        published = now;
    }
    if (closing)
        return;
    PulseSound *owner = q;
    QMetaObject::invokeMethod(
        owner, [owner, now] { emit owner->soundingChanged(now); }, Qt::QueuedConnection);
}

void PulseSound::Private::startDecoding(const QByteArray &name)
{
    {
        QMutexLocker locker(&cache->mutex);
        if (cache->decoding.contains(name))
            return;
        cache->decoding.insert(name);
    }
    auto work = [shared = cache, dirs = toneDirs, name] {
        TonePtr tone = loadTone(dirs, name, &shared->cancelled);
        QMutexLocker locker(&shared->mutex);
        shared->decoding.remove(name);
        if (shared->cancelled || !shared->owner)
            return;
        if (tone)
            shared->tones.insert(name, tone);
        shared->owner->decoded(name, std::move(tone));
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error &) {
        // no thread to be had: the name finds nothing this time
        QMutexLocker locker(&cache->mutex);
        cache->decoding.remove(name);
    }
}

void PulseSound::Private::decoded(const QByteArray &name, TonePtr tone)
{
    // On the decoding thread, with the cache's mutex held (the service cannot go away meanwhile).
    if (!conn.mainloop)
        return;
    PulseLock lock(conn);
    if (waitingFor != name)
        return; // another request came since
    waitingFor.clear();
    request(std::move(tone)); // nothing found: silence
}

void PulseSound::Private::createStream(pa_context *context)
{
    if (stream)
        dropStream();
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, kChannels};
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
    stream = pa_stream_new_with_proplist(context, "Reference tone", &spec, nullptr, props);
    pa_proplist_free(props);
    if (!stream)
        return;
    pa_stream_set_state_callback(stream, &Private::streamState, this);
    pa_stream_set_write_callback(stream, &Private::streamWrite, this);
    pa_stream_set_moved_callback(stream, &Private::streamMoved, this);
    pa_stream_set_underflow_callback(stream, &Private::streamUnderflow, this);
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(pa_usec_to_bytes(2 * (kRefillUsec + kSinkLatencyUsec), &spec));
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(pa_usec_to_bytes(kRefillUsec, &spec));
    attr.fragsize = uint32_t(-1);
    // Corked until there is something to play: see cork().
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_playback(stream, nullptr, &attr, flags, nullptr, nullptr) < 0)
        dropStream();
}

void PulseSound::Private::dropStream()
{
    if (streamRetry) {
        conn.api->time_free(streamRetry);
        streamRetry = nullptr;
    }
    if (stream) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }
    dropSinkQuery();
    forgetTiming();
    timingQueries = 0;
    streamReady = false;
    const bool wasSounding = sounding;
    sounding = false;
    replacing = false;
    sinkRewinds = false;
    current.reset();
    previous.reset();
    if (wasSounding)
        publish(); // silent until the next stream plays

    // `wanted` stays: the latest request is carried out on the next stream.
}

// A silent stream is corked (paused): the server then counts it as idle, the sink can suspend
// (module-suspend-on-idle, PipeWire's node suspension) and nothing wakes up for it. Uncorking
// costs nothing measurable on the way to sound: the stream starts once its prebuffer is written,
// as after a flush, and that write follows at once.
void PulseSound::Private::cork(bool on)
{
    if (!stream || !streamReady || bool(pa_stream_is_corked(stream)) == on)
        return;
    if (pa_operation *op = pa_stream_cork(stream, on ? 1 : 0, nullptr, nullptr))
        pa_operation_unref(op);
}

void PulseSound::Private::streamState(pa_stream *s, void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    if (s != d->stream)
        return;
    switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
        d->streamReady = true;
        d->learnSink();
        if (d->wanted)
            d->request(d->wanted);
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: {
        // The stream ended on a working connection (killed from a mixer, its sink gone): make
        // another one in a moment. A failed connection drops the stream through the listener.
        pa_context *context = pa_stream_get_context(s);
        d->dropStream();
        if (context && pa_context_get_state(context) == PA_CONTEXT_READY && !d->streamRetry) {
            struct timeval tv;
            pa_gettimeofday(&tv);
            pa_timeval_add(&tv, pa_usec_t(kStreamRetryMs) * PA_USEC_PER_MSEC);
            d->streamRetry = d->conn.api->time_new(d->conn.api, &tv, &Private::streamRetryTimer, d);
        }
        break;
    }
    default:
        break;
    }
}

void PulseSound::Private::streamMoved(pa_stream *s, void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    if (s != d->stream)
        return;
    d->learnSink();
    d->forgetTiming(); // another sink, another latency
    d->askTiming();
}

// The sink found nothing to play: the timeline stood still meanwhile, so what was known of when
// its frames are heard holds no more.
void PulseSound::Private::streamUnderflow(pa_stream *s, void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    if (s != d->stream)
        return;
    d->forgetTiming();
    d->askTiming();
}

namespace {

// Whether a module argument line ("sink_name=x norewinds=1 ...") sets `key` to a false or
// true value; `fallback` when it does not name it.
bool moduleFlag(const char *argument, const QByteArray &key, bool fallback)
{
    const QList<QByteArray> words = QByteArray(argument ? argument : "").simplified().split(' ');
    for (const QByteArray &word : words) {
        if (!word.startsWith(key + '='))
            continue;
        const QByteArray value = word.mid(key.size() + 1).toLower().replace('"', "").replace('\'', "");
        if (value == "1" || value == "yes" || value == "true" || value == "on")
            return true;
        if (value == "0" || value == "no" || value == "false" || value == "off")
            return false;
    }
    return fallback;
}

} // namespace

// Whether the stream's sink can rewind is read from the module that made it: a null sink
// rewinds unless loaded with norewinds, an ALSA sink with timer-based scheduling (the default)
// does. Any other sink (Bluetooth, network, a PipeWire server's) is taken as one that cannot:
// the replacement then goes just beyond what the sink has already taken.
void PulseSound::Private::dropSinkQuery()
{
    if (!sinkQuery)
        return;
    if (pa_operation_get_state(sinkQuery) == PA_OPERATION_RUNNING)
        pa_operation_cancel(sinkQuery);
    pa_operation_unref(sinkQuery);
    sinkQuery = nullptr;
}

void PulseSound::Private::learnSink()
{
    sinkRewinds = false;
    dropSinkQuery();
    pa_context *context = pa_stream_get_context(stream);
    const uint32_t sink = pa_stream_get_device_index(stream);
    if (!context || sink == PA_INVALID_INDEX)
        return;
    auto onSink = [](pa_context *c, const pa_sink_info *info, int eol, void *userdata) {
        auto *d = static_cast<Private *>(userdata);
        if (eol || !info || !d->stream || info->index != pa_stream_get_device_index(d->stream))
            return;
        const QByteArray driver(info->driver ? info->driver : "");
        if ((!driver.contains("module-null-sink") && !driver.contains("module-alsa"))
            || info->owner_module == PA_INVALID_INDEX)
            return;
        auto onModule = [](pa_context *, const pa_module_info *module, int eol, void *userdata) {
            auto *d = static_cast<Private *>(userdata);
            if (eol || !module || !d->stream)
                return;
            const QByteArray name(module->name ? module->name : "");
            if (name.contains("null-sink"))
                d->sinkRewinds = !moduleFlag(module->argument, "norewinds", false);
            else if (name.contains("alsa"))
                d->sinkRewinds = moduleFlag(module->argument, "tsched", true);
        };
        // Runs inside the sink query's callback: the module query takes its place.
        pa_operation *next = pa_context_get_module_info(c, info->owner_module, onModule, d);
        if (d->sinkQuery)
            pa_operation_unref(d->sinkQuery);
        d->sinkQuery = next;
    };
    sinkQuery = pa_context_get_sink_info_by_index(context, sink, onSink, this);
}

void PulseSound::Private::streamRetryTimer(pa_mainloop_api *api, pa_time_event *e, const struct timeval *,
                                           void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    api->time_free(e);
    d->streamRetry = nullptr;
    if (pa_context *context = d->conn.readyContext())
        d->createStream(context);
}

void PulseSound::Private::streamWrite(pa_stream *s, size_t bytes, void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    if (s == d->stream)
        d->write(bytes);
}

void PulseSound::Private::pump()
{
    if (stream && streamReady && sounding) {
        const size_t writable = pa_stream_writable_size(stream);
        if (writable != size_t(-1) && writable > 0)
            write(writable);
    }
}

void PulseSound::Private::write(size_t bytes)
{
    if (!sounding || !current || !streamReady)
        return;
    writeFrames(bytes / kFrameBytes, 0);
    askTiming(); // at each refill: the server's clock and ours drift apart
}

// Writes the timeline's next `frames` frames, the first `rewound` of them over what was written
// before (relative to the write index: the frames' place in the timeline is exact).
void PulseSound::Private::writeFrames(uint64_t frames, uint64_t rewound)
{
    int64_t seek = -int64_t(rewound * kFrameBytes);
    while (frames > 0) {
        void *buffer = nullptr;
        const size_t asked = size_t(frames) * kFrameBytes;
        size_t chunk = asked;
        if (pa_stream_begin_write(stream, &buffer, &chunk) < 0 || !buffer)
            return;
        chunk = std::min(chunk, asked);
        chunk -= chunk % kFrameBytes;
        if (chunk == 0) {
            pa_stream_cancel_write(stream);
            return;
        }
        render(static_cast<float *>(buffer), chunk / kFrameBytes);
        if (pa_stream_write(stream, buffer, chunk, nullptr, seek, PA_SEEK_RELATIVE) < 0)
            return;
        seek = 0;
        frames -= chunk / kFrameBytes;
    }
}

void PulseSound::Private::render(float *out, size_t frames)
{
    const Tone &tone = *current;
    uint64_t offset = written - segmentStart; // frames into the current tone's segment
    size_t position = size_t(offset % tone.frames);
    for (size_t i = 0; i < frames; ++i, ++offset) {
        float left, right;
        tone.frame(position, left, right);
        if (++position == tone.frames)
            position = 0;
        if (previous && offset < uint64_t(kFadeFrames)) {
            const float g = fadeCurve[size_t(offset)];
            float oldLeft, oldRight;
            previous->frame(size_t((previousPosition + offset) % previous->frames), oldLeft, oldRight);
            left = g * oldLeft + (1.0f - g) * left;
            right = g * oldRight + (1.0f - g) * right;
        }
        out[2 * i] = left;
        out[2 * i + 1] = right;
    }
    written += frames;
}

// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------

PulseSound::PulseSound(PulseConnection &connection, QStringList toneDirs)
    : d(std::make_unique<Private>(this, connection, std::move(toneDirs)))
{
    qRegisterMetaType<tavrel::Sounding>();
    qRegisterMetaType<tavrel::PlaybackTiming>();
}

PulseSound::~PulseSound() = default;

QStringList PulseSound::defaultToneDirs()
{
    QString exeDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                  : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    return {QDir::cleanPath(exeDir + QStringLiteral("/../") + QStringLiteral(TAVREL_DATA_SUBDIR))};
}

void PulseSound::play(const QByteArray &name)
{
    TonePtr tone;
    bool known = false;
    std::optional<SynthJob> job;
    QByteArray key = name; // the name the tone is kept under
    if (isToneName(name)) {
        QMutexLocker locker(&d->cache->mutex);
        job = d->cache->jobFor(name);
        if (job)
            key = job->name;
        tone = d->cache->tones.value(key);
        known = bool(tone);
    }
    if (!d->conn.mainloop)
        return;
    {
        PulseLock lock(d->conn);
        d->wantedName = name;
        if (known || !isToneName(name)) {
            d->waitingFor.clear();
            d->request(std::move(tone));
        } else {
            // Not decoded (or synthesised) yet: what sounds fades out at once (it is not the tone
            // asked for), and the tone fades in when it is ready.
            d->waitingFor = key;
            d->request(d->sounding ? silentTone() : nullptr);
        }
    }
    if (!job) {
        if (!known && isToneName(name))
            d->startDecoding(name);
        return;
    }
    // This string first, then the rest of its family, so that the next string sounds at once.
    std::vector<SynthJob> family;
    QMutexLocker locker(&d->cache->mutex);
    if (!known)
        Private::queueSynthesis(d->cache, {*job}, true);
    for (int string : tuning::kStrings)
        if (auto other = d->cache->jobFor(QByteArray::fromStdString(tuning::toneKey({string, job->id.family}))))
            family.push_back(*other);
    Private::queueSynthesis(d->cache, family, false);
}

void PulseSound::setTuning(const tuning::Tuning &chosen, double a4, tuning::Family family)
{
    QMutexLocker locker(&d->cache->mutex);
    d->cache->chosen = chosen;
    d->cache->chosenA4 = a4;
    // What was queued for another tuning is not wanted any more.
    for (const SynthJob &job : d->cache->jobs)
        d->cache->decoding.remove(job.name);
    d->cache->jobs.clear();
    std::vector<SynthJob> six;
    for (int string : tuning::kStrings)
        if (auto job = d->cache->jobFor(QByteArray::fromStdString(tuning::toneKey({string, family}))))
            six.push_back(*job);
    Private::queueSynthesis(d->cache, six, false);
}

void PulseSound::Private::queueSynthesis(const std::shared_ptr<ToneCache> &cache,
                                         const std::vector<SynthJob> &jobs, bool urgent)
{
    for (const SynthJob &job : jobs) {
        if (cache->tones.contains(job.name))
            continue;
        const auto queued = std::find_if(cache->jobs.begin(), cache->jobs.end(),
                                         [&](const SynthJob &j) { return j.name == job.name; });
        if (queued != cache->jobs.end()) {
            if (urgent) { // ahead of the others
                const SynthJob moved = *queued;
                cache->jobs.erase(queued);
                cache->jobs.push_front(moved);
            }
            continue;
        }
        if (cache->decoding.contains(job.name))
            continue; // being synthesised
        cache->decoding.insert(job.name);
        if (urgent)
            cache->jobs.push_front(job);
        else
            cache->jobs.push_back(job);
    }
    while (cache->synthThreads < kSynthThreads && cache->synthThreads < qsizetype(cache->jobs.size())) {
        try {
            std::thread(&Private::synthesise, cache).detach();
            ++cache->synthThreads;
        } catch (const std::system_error &) {
            break; // no thread to be had: those running take the jobs
        }
    }
    if (cache->synthThreads == 0) { // none at all: the tones asked for find nothing this time
        for (const SynthJob &job : cache->jobs)
            cache->decoding.remove(job.name);
        cache->jobs.clear();
    }
}

// A synthesis thread: takes the jobs in order until there are none; like the decoding threads it
// is never waited for, and gives up between two tones once the service has gone.
void PulseSound::Private::synthesise(std::shared_ptr<ToneCache> cache)
{
    pthread_setname_np(pthread_self(), "tavrel-synth");
    QMutexLocker locker(&cache->mutex);
    while (!cache->cancelled && !cache->jobs.empty()) {
        const SynthJob job = cache->jobs.front();
        cache->jobs.pop_front();
        locker.unlock();
        TonePtr tone;
        try {
            synth::RenderedTone rendered = synth::makeTone(job.id, job.frequency);
            auto made = std::make_shared<Tone>();
            made->frames = rendered.samples.size();
            made->samples = std::move(rendered.samples);
            made->channels = 1;
            tone = std::move(made);
        } catch (const std::exception &) {
            // no tone: the name finds nothing this time
        }
        locker.relock();
        cache->decoding.remove(job.name);
        if (cache->cancelled || !cache->owner)
            break;
        if (tone) {
            cache->tones.insert(job.name, tone);
            cache->synthesised.push_back(job.name);
            while (cache->synthesised.size() > size_t(kKeptSynthesised)) {
                cache->tones.remove(cache->synthesised.front());
                cache->synthesised.pop_front();
            }
        }
        cache->owner->decoded(job.name, std::move(tone));
    }
    --cache->synthThreads;
}

void PulseSound::stop()
{
    if (!d->conn.mainloop)
        return;
    PulseLock lock(d->conn);
    d->waitingFor.clear();
    d->wantedName.clear();
    d->request(nullptr);
}

Sounding PulseSound::sounding() const
{
    QMutexLocker locker(&d->publishedMutex);
    return d->published;
}

PlaybackTiming PulseSound::playbackTiming() const
{
    QMutexLocker locker(&d->publishedMutex);
    return d->publishedTiming;
}

} // namespace tavrel
