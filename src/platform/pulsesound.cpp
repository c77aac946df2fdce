#include "pulsesound.h"

#include "pulseconnection.h"
#include "pulseconnection_p.h"
#include "tonefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tavrel {

namespace {

// The stream: 32-bit float stereo at the tones' own rate.
constexpr int kRate = kToneRate;
constexpr int kChannels = 2;
constexpr size_t kFrameBytes = sizeof(float) * kChannels;
// The whole latency asked of the server (it keeps about 3/4 in the stream's buffer, the rest in
// the sink). A new tone follows a play request after what is queued has played out, so this
// should be short; but at 30 ms the tone broke up on a busy two-core machine (a gap in nearly
// every 8-second run beside three busy processes), at 60 ms in about one run in eight, and
// longer buffers did no better there.
constexpr pa_usec_t kTargetLatencyUsec = 60 * PA_USEC_PER_MSEC;
// The cross-fade from the sounding tone to the next one.
constexpr int kFadeFrames = kRate * 5 / 1000;
// A stream that failed on a working connection is made again after this long.
constexpr int kStreamRetryMs = 500;

} // namespace

// ---------------------------------------------------------------------------------------------

struct PulseSound::Private
{
    explicit Private(PulseConnection &connection, QStringList dirs);
    ~Private();

    PulseConnection::Private &conn;
    const QStringList toneDirs;

    // Tones decoded so far (GUI thread and the decoding thread).
    QMutex cacheMutex;
    QHash<QByteArray, TonePtr> cache;
    QSet<QByteArray> decoding;      // names being decoded, cacheMutex
    QThreadPool decoder;

    // --- everything below: loop lock ---
    int listenerId = 0;
    pa_stream *stream = nullptr;
    bool streamReady = false;
    pa_time_event *streamRetry = nullptr;

    // The latest request: a tone, or silence. While `waitingFor` is set, the latest request is
    // a tone still being decoded; the sound goes on as it was until it is ready.
    TonePtr wanted;
    QByteArray waitingFor;

    // What is being written: the tone and where in it, and the previous tone fading out.
    bool sounding = false;
    TonePtr current;
    size_t position = 0;
    TonePtr fading;
    size_t fadingPosition = 0;
    int fadeLeft = 0;
    bool unheard = false;         // nothing of `current` written yet
    std::vector<float> fadeCurve; // kFadeFrames gains of the fading tone, 1 -> 0

    void request(TonePtr tone);     // lock held: carry out the latest request
    void startDecoding(const QByteArray &name);
    void decoded(const QByteArray &name, TonePtr tone);

    void createStream(pa_context *context);  // loop thread
    void dropStream();
    void write(size_t bytes);                // loop thread
    void pump();                             // loop thread
    void render(float *out, size_t frames);

    static void streamState(pa_stream *s, void *userdata);
    static void streamWrite(pa_stream *s, size_t bytes, void *userdata);
    static void streamRetryTimer(pa_mainloop_api *api, pa_time_event *e, const struct timeval *, void *userdata);
};

PulseSound::Private::Private(PulseConnection &connection, QStringList dirs)
    : conn(*connection.d), toneDirs(std::move(dirs))
{
    decoder.setMaxThreadCount(1);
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
    decoder.waitForDone(); // a decode in flight takes the loop lock when it ends
    if (!conn.mainloop)
        return;
    PulseLock lock(conn);
    conn.removeStateListener(listenerId);
    conn.cancelPosted(this);
    dropStream();
}

void PulseSound::Private::request(TonePtr tone)
{
    wanted = std::move(tone);
    if (!stream || !streamReady)
        return; // carried out when the stream is ready
    if (!wanted) {
        if (sounding) {
            // Drop what the server has queued: silence within its own latency.
            if (pa_operation *op = pa_stream_flush(stream, nullptr, nullptr))
                pa_operation_unref(op);
            sounding = false;
            current.reset();
            fading.reset();
            fadeLeft = 0;
        }
        return;
    }
    if (!sounding) {
        sounding = true;
        current = wanted;
        position = 0;
        unheard = true;
        fading.reset();
        fadeLeft = 0;
        if (conn.inLoopThread())
            pump();
        else
            conn.post([this] { pump(); }, this);
        return;
    }
    // Replace: the sounding tone fades out over a few milliseconds while the new one starts,
    // in what is written next (after what the server already has queued). A tone replaced
    // before any of it was written is skipped: what fades is what was last heard.
    if (!unheard) {
        fading = current;
        fadingPosition = position;
        fadeLeft = kFadeFrames;
    }
    current = wanted;
    position = 0;
    unheard = true;
}

void PulseSound::Private::startDecoding(const QByteArray &name)
{
    {
        QMutexLocker locker(&cacheMutex);
        if (decoding.contains(name))
            return;
        decoding.insert(name);
    }
    decoder.start([this, name] { decoded(name, loadTone(toneDirs, name)); });
}

void PulseSound::Private::decoded(const QByteArray &name, TonePtr tone)
{
    {
        QMutexLocker locker(&cacheMutex);
        decoding.remove(name);
        if (tone)
            cache.insert(name, tone);
    }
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
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(pa_usec_to_bytes(kTargetLatencyUsec, &spec));
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    const auto flags = PA_STREAM_ADJUST_LATENCY;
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
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }
    streamReady = false;
    sounding = false;
    current.reset();
    fading.reset();
    fadeLeft = 0;
    // `wanted` stays: the latest request is carried out on the next stream.
}

void PulseSound::Private::streamState(pa_stream *s, void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    if (s != d->stream)
        return;
    switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
        d->streamReady = true;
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
    while (bytes >= kFrameBytes) {
        void *buffer = nullptr;
        const size_t asked = bytes - bytes % kFrameBytes;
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
        if (pa_stream_write(stream, buffer, chunk, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return;
        bytes -= chunk;
    }
}

void PulseSound::Private::render(float *out, size_t frames)
{
    const Tone &tone = *current;
    unheard = false;
    for (size_t i = 0; i < frames; ++i) {
        float left, right;
        tone.frame(position, left, right);
        if (++position == tone.frames)
            position = 0;
        if (fadeLeft > 0) {
            const float g = fadeCurve[size_t(kFadeFrames - fadeLeft)];
            float oldLeft, oldRight;
            fading->frame(fadingPosition, oldLeft, oldRight);
            if (++fadingPosition == fading->frames)
                fadingPosition = 0;
            left = g * oldLeft + (1.0f - g) * left;
            right = g * oldRight + (1.0f - g) * right;
            if (--fadeLeft == 0)
                fading.reset();
        }
        out[2 * i] = left;
        out[2 * i + 1] = right;
    }
}

// ---------------------------------------------------------------------------------------------

PulseSound::PulseSound(PulseConnection &connection, QStringList toneDirs)
    : d(std::make_unique<Private>(connection, std::move(toneDirs)))
{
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
    if (isToneName(name)) {
        QMutexLocker locker(&d->cacheMutex);
        tone = d->cache.value(name);
        known = bool(tone);
    }
    if (!d->conn.mainloop)
        return;
    {
        PulseLock lock(d->conn);
        if (known || !isToneName(name)) {
            d->waitingFor.clear();
            d->request(std::move(tone));
            return;
        }
        d->waitingFor = name;
    }
    d->startDecoding(name);
}

void PulseSound::stop()
{
    if (!d->conn.mainloop)
        return;
    PulseLock lock(d->conn);
    d->waitingFor.clear();
    d->request(nullptr);
}

} // namespace tavrel
