// SPDX-License-Identifier: GPL-3.0-or-later
#include "pulsecapture.h"

#include "frameclock_p.h"
#include "monotonic.h"
#include "pulseconnection.h"
#include "pulseconnection_p.h"

#include <QMetaObject>
#include <QMutex>

#include <pulse/rtclock.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

namespace tavrel {

namespace {

// Fragments of about 20 ms: the analysis takes its samples 30 times a second, and each fragment
// wakes this thread and the server's; smaller ones would only wake them more often.
constexpr pa_usec_t kFragmentUsec = 20 * PA_USEC_PER_MSEC;
// The rates the analysis is made for: a source at either is taken as it is; the server resamples
// any other (a 96 kHz audio interface, a 16 kHz headset) to the higher one. The analysis looks
// at nothing above a few kHz, and its windows are sized in samples: at 192 kHz they would be too
// short to hold one period of the low strings.
constexpr int kAnalysisRates[] = {48000, 44100};

int captureRate(int sourceRate)
{
    for (int rate : kAnalysisRates) {
        if (sourceRate == rate)
            return rate;
    }
    return kAnalysisRates[0];
}
// The watchdog looks at the input this often while listening is wanted.
constexpr pa_usec_t kWatchUsec = 100 * PA_USEC_PER_MSEC;
// A stream that failed on a working connection is opened again after this long; after this many
// failures in a row the status says that it cannot be opened (the tries go on).
constexpr pa_usec_t kReopenUsec = 500 * PA_USEC_PER_MSEC;
constexpr int kFailuresShown = 2;
// The record stream's timing is asked for again this often while data flows: the source's clock
// and ours drift apart (up to some hundred ppm).
constexpr pa_usec_t kTimingUsec = 200 * PA_USEC_PER_MSEC;

struct SourceEntry
{
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    int rate = 0;
    bool monitor = false;
};

} // namespace

// Everything here runs with the loop lock held: on the loop thread (callbacks, listeners, posted
// calls) or on the caller's thread inside a PulseLock. `published` and `sourceList` are also
// read under their own mutex by status() and sources().
struct PulseCapture::Private
{
    Private(PulseCapture *owner, PulseConnection::Private &c)
        : q(owner)
        , conn(c)
    {
    }

    PulseCapture *q;
    PulseConnection::Private &conn;
    ServerFollower follower;
    CaptureReceiver *receiver = nullptr;

    // What the owner asked for.
    bool wanted = false;
    std::string chosen; // empty: the default source

    // The server as last known.
    pa_context *context = nullptr;
    bool hadServer = false; // a connection was up since listening was asked for
    bool serverKnown = false;
    std::string defaultSource;
    bool listKnown = false;
    std::vector<SourceEntry> sourceEntries;
    std::vector<SourceEntry> building; // the list being received
    CoalescedQuery serverQuery;
    CoalescedQuery listQuery;

    // The stream.
    pa_stream *stream = nullptr;
    bool streamReady = false;
    std::string streamSource;
    uint32_t streamSourceIndex = PA_INVALID_INDEX;
    int streamRate = 0;      // what the stream delivers
    int sourceRate = 0;      // the source's own rate, for the status
    bool continuous = false; // the next block follows the previous one
    bool suspended = false;
    bool stalled = false;
    bool flowed = false;        // data came since the stream opened or its source resumed
    bool lostSource = false;    // the source we listened to went away
    int failures = 0;           // streams that failed in a row
    pa_usec_t reopenAt = 0;     // no new stream before this time (after a failure)
    pa_usec_t lastData = 0;     // when data last came, or when the wait for the first began
    pa_usec_t waitingSince = 0; // when the present wait for the server began
    int connectingTicks = 0;    // watchdog ticks with a connection attempt that hangs
    // When the stream's frames were captured: frame `anchorFrame` (counted from the stream's
    // first, as `received` counts them) at monotonic time `anchorNs`, from the server's timing.
    uint64_t received = 0; // frames received from this stream, holes included
    FrameClock clock;      // the frame being captured, from the latest timing replies
    bool anchored = false;
    double anchorFrame = 0;
    std::int64_t anchorNs = 0;
    bool timingAsked = false;
    pa_usec_t timingAskedAt = 0;

    pa_time_event *watchdog = nullptr;

    // The owner's requests, handed over without the loop lock: on a busy loop thread (opening a
    // connection reads the client configuration) taking it could keep the caller waiting. Lock
    // order: requestMutex, then publishMutex.
    std::mutex requestMutex;
    bool requestPending = false;
    bool requestWanted = false;
    bool requestStart = false; // start() was called since the last request was taken
    std::string requestSource;
    int wakeFd = -1;
    pa_io_event *wakeEvent = nullptr;
    void request(bool wanted, const std::string &source); // any thread but the loop's
    void takeRequest();                                   // loop thread

    // Published.
    mutable QMutex publishMutex;
    CaptureStatus published;
    QList<InputSource> sourceList;

    void attach(pa_context *c);
    void detach(pa_context *c);
    void serverEvent(pa_subscription_event_type_t t, uint32_t index);
    void requestServerInfo();
    void requestSourceList();
    void publishSources();

    void evaluate(); // loop thread: brings the stream and the status up to date
    void publish(CaptureStatus::State state, CaptureStatus::Reason reason, const std::string &source, int rate);
    void waiting(const std::string &source);
    const SourceEntry *find(const std::string &name) const;
    void createStream(const SourceEntry &source);
    void dropStream();
    void startWatchdog();
    void stopWatchdog();
    void read();
    void askTiming();
    static void timingCallback(pa_stream *s, int success, void *userdata);

    static void serverInfoCallback(pa_context *c, const pa_server_info *info, void *userdata);
    static void sourceInfoCallback(pa_context *c, const pa_source_info *info, int eol, void *userdata);
    static void streamStateCallback(pa_stream *s, void *userdata);
    // A stream dropped before the server answered its opening: closed when the answer comes.
    static void closeWhenOpened(pa_stream *s, void *);
    static void streamReadCallback(pa_stream *s, size_t bytes, void *userdata);
    static void streamOverflowCallback(pa_stream *s, void *userdata);
    static void streamSuspendedCallback(pa_stream *s, void *userdata);
    static void watchdogCallback(pa_mainloop_api *api, pa_time_event *e, const struct timeval *tv, void *userdata);
    static void wakeCallback(pa_mainloop_api *api, pa_io_event *e, int fd, pa_io_event_flags_t events,
                             void *userdata);
};

// ---------------------------------------------------------------------------------------------
// The server: sources and the default

void PulseCapture::Private::attach(pa_context *c)
{
    context = c;
    hadServer = true;
    serverKnown = listKnown = false;
    waitingSince = pa_rtclock_now();
    requestServerInfo();
    requestSourceList();
    evaluate();
}

void PulseCapture::Private::detach(pa_context *c)
{
    if (c != context)
        return;
    dropStream();
    serverQuery.cancel();
    listQuery.cancel();
    context = nullptr;
    serverKnown = listKnown = false;
    defaultSource.clear();
    sourceEntries.clear();
    building.clear();
    failures = 0;
    reopenAt = 0;
    publishSources();
    evaluate();
}

void PulseCapture::Private::serverEvent(pa_subscription_event_type_t t, uint32_t index)
{
    if (!context)
        return;
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        requestServerInfo();
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
        if (type == PA_SUBSCRIPTION_EVENT_REMOVE && stream && index == streamSourceIndex)
            lostSource = true;
        requestSourceList();
    }
}

void PulseCapture::Private::requestServerInfo()
{
    if (context)
        serverQuery.request(
            [this] { return pa_context_get_server_info(context, &Private::serverInfoCallback, this); });
}

void PulseCapture::Private::requestSourceList()
{
    if (!context)
        return;
    listQuery.request([this] {
        building.clear();
        return pa_context_get_source_info_list(context, &Private::sourceInfoCallback, this);
    });
}

void PulseCapture::Private::serverInfoCallback(pa_context *, const pa_server_info *info, void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    const bool again = d->serverQuery.answered();
    if (!info) {
        // No answer in libpulse's time (a frozen server): ask again, to be answered on resuming.
        d->requestServerInfo();
        return;
    }
    const std::string name = info->default_source_name ? info->default_source_name : "";
    const bool changed = !d->serverKnown || name != d->defaultSource;
    d->defaultSource = name;
    d->serverKnown = true;
    if (again)
        d->requestServerInfo();
    if (changed) {
        d->publishSources();
        d->evaluate();
    }
}

void PulseCapture::Private::sourceInfoCallback(pa_context *c, const pa_source_info *info, int eol, void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    if (eol == 0) {
        if (info) {
            SourceEntry e;
            e.index = info->index;
            e.name = info->name ? info->name : "";
            e.description = info->description ? info->description : e.name;
            e.rate = int(info->sample_spec.rate);
            e.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
            d->building.push_back(std::move(e));
        }
        return;
    }
    bool again = d->listQuery.answered();
    if (eol < 0 && pa_context_errno(c) == PA_ERR_TIMEOUT) {
        again = true; // a frozen server: ask again, to be answered on resuming
    } else {
        d->sourceEntries = std::move(d->building);
        d->listKnown = true;
    }
    d->building.clear();
    if (again)
        d->requestSourceList();
    d->publishSources();
    d->evaluate();
}

void PulseCapture::Private::publishSources()
{
    QList<InputSource> list;
    for (const SourceEntry &e : sourceEntries) {
        InputSource s;
        s.name = QString::fromStdString(e.name);
        s.description = QString::fromStdString(e.description);
        s.isDefault = serverKnown && e.name == defaultSource;
        s.isMonitor = e.monitor;
        s.rate = e.rate;
        list.append(s);
    }
    {
        QMutexLocker locker(&publishMutex);
        if (list == sourceList)
            return;
        sourceList = list;
    }
    PulseCapture *owner = q;
    QMetaObject::invokeMethod(
        owner, [owner] { emit owner->sourcesChanged(); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------
// The stream and the status

const SourceEntry *PulseCapture::Private::find(const std::string &name) const
{
    if (name.empty())
        return nullptr;
    auto it = std::find_if(sourceEntries.begin(), sourceEntries.end(),
                           [&](const SourceEntry &e) { return e.name == name; });
    return it == sourceEntries.end() ? nullptr : &*it;
}

void PulseCapture::Private::publish(CaptureStatus::State state, CaptureStatus::Reason reason,
                                    const std::string &source, int rate)
{
    CaptureStatus s;
    s.state = state;
    s.reason = reason;
    s.source = QString::fromStdString(source);
    s.rate = rate;
    {
        // A request not taken up yet has published what it means; this would be older.
        std::unique_lock requestLock(requestMutex, std::defer_lock);
        if (conn.inLoopThread()) {
            requestLock.lock();
            if (requestPending)
                return;
        }
        QMutexLocker locker(&publishMutex);
        if (s == published)
            return;
        published = s;
    }
    PulseCapture *owner = q;
    QMetaObject::invokeMethod(
        owner, [owner, s] { emit owner->statusChanged(s); }, Qt::QueuedConnection);
}

// Waiting for the server: "starting" for a while, then "not answering".
void PulseCapture::Private::waiting(const std::string &source)
{
    if (pa_rtclock_now() - waitingSince > pa_usec_t(kOpenMs) * PA_USEC_PER_MSEC)
        publish(CaptureStatus::State::NoInput, CaptureStatus::Reason::ServerNotAnswering, source, 0);
    else
        publish(CaptureStatus::State::Starting, CaptureStatus::Reason::None, source, 0);
}

void PulseCapture::Private::evaluate()
{
    using State = CaptureStatus::State;
    using Reason = CaptureStatus::Reason;
    if (!wanted) {
        dropStream();
        stopWatchdog();
        publish(State::Off, Reason::None, std::string(), 0);
        return;
    }
    startWatchdog();
    if (!context) {
        // A connection attempt that hangs is a server that does not answer; otherwise there is
        // none (the connection retries by itself).
        if (connectingTicks * kWatchUsec > pa_usec_t(kOpenMs) * PA_USEC_PER_MSEC)
            publish(State::NoInput, Reason::ServerNotAnswering, chosen, 0);
        else
            publish(State::NoInput, hadServer ? Reason::ServerStopped : Reason::NoServer, chosen, 0);
        return;
    }
    if (!serverKnown || !listKnown) {
        waiting(chosen);
        return;
    }
    const std::string target = chosen.empty() ? defaultSource : chosen;
    const SourceEntry *source = find(target);
    if (!source) {
        dropStream();
        Reason reason = chosen.empty() ? Reason::NoSource : Reason::SourceMissing;
        if (lostSource)
            reason = Reason::SourceRemoved;
        publish(State::NoInput, reason, target, 0);
        return;
    }
    if (stream && streamSource != target)
        dropStream(); // another default, or another source chosen
    if (!stream) {
        if (pa_rtclock_now() < reopenAt) {
            if (failures >= kFailuresShown)
                publish(State::NoInput, Reason::OpenFailed, target, 0);
            return; // the watchdog tries again
        }
        createStream(*source);
        if (!stream) {
            publish(State::NoInput, Reason::OpenFailed, target, 0);
            return;
        }
    }
    if (!streamReady) {
        waiting(target);
        return;
    }
    if (suspended)
        publish(State::NoInput, Reason::SourceSuspended, target, sourceRate);
    else if (stalled)
        publish(State::NoInput, Reason::ServerNotAnswering, target, sourceRate);
    else if (!flowed)
        publish(State::Starting, Reason::None, target, sourceRate); // the source is waking up
    else
        publish(State::Listening, Reason::None, target, sourceRate);
}

void PulseCapture::Private::createStream(const SourceEntry &source)
{
    const int rate = captureRate(source.rate);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, uint32_t(rate), 1};
    pa_channel_map map;
    pa_channel_map_init_mono(&map);
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    stream = pa_stream_new_with_proplist(context, "Listening", &spec, &map, props);
    pa_proplist_free(props);
    if (!stream)
        return;
    streamSource = source.name;
    streamSourceIndex = source.index;
    streamRate = rate;
    sourceRate = source.rate > 0 ? source.rate : rate;
    streamReady = false;
    suspended = stalled = flowed = false;
    continuous = false;
    received = 0;
    clock.reset(rate);
    anchored = false;
    timingAsked = false;
    waitingSince = pa_rtclock_now();
    pa_stream_set_state_callback(stream, &Private::streamStateCallback, this);
    pa_stream_set_read_callback(stream, &Private::streamReadCallback, this);
    pa_stream_set_overflow_callback(stream, &Private::streamOverflowCallback, this);
    pa_stream_set_suspended_callback(stream, &Private::streamSuspendedCallback, this);
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(pa_usec_to_bytes(kFragmentUsec, &spec));
    // Not moved by the server: a source chosen by name is that source or none, and the default
    // is followed here, where the status can tell about it.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, source.name.c_str(), &attr, flags) < 0)
        dropStream();
}

void PulseCapture::Private::dropStream()
{
    if (!stream)
        return;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
        // The server has not answered the opening yet, and libpulse refuses to disconnect until
        // it has: left alone, the input would stay open on the server for as long as the
        // connection lasts. It is closed as soon as the answer comes (closeWhenOpened keeps the
        // reference until then).
        pa_stream_set_state_callback(stream, &Private::closeWhenOpened, nullptr);
    } else {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    stream = nullptr;
    streamReady = false;
    streamSource.clear();
    streamSourceIndex = PA_INVALID_INDEX;
    streamRate = 0;
    sourceRate = 0;
    suspended = stalled = flowed = false;
    anchored = false;
    timingAsked = false;
}

void PulseCapture::Private::closeWhenOpened(pa_stream *s, void *)
{
    switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_unref(s);
        break;
    default:
        break;
    }
}

void PulseCapture::Private::streamStateCallback(pa_stream *s, void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    if (s != d->stream)
        return;
    switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
        d->streamReady = true;
        d->failures = 0;
        d->lostSource = false;
        d->suspended = pa_stream_is_suspended(s) == 1;
        d->flowed = false;
        d->lastData = pa_rtclock_now();
        d->evaluate();
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        // Its source went away (the server does not move this stream), or the server refused
        // or ended it: look at the sources again and open another in a moment.
        if (d->streamReady)
            d->lostSource = true;
        else
            ++d->failures;
        d->dropStream();
        d->reopenAt = pa_rtclock_now() + kReopenUsec;
        d->requestSourceList();
        d->evaluate();
        break;
    default:
        break;
    }
}

void PulseCapture::Private::streamReadCallback(pa_stream *s, size_t, void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    if (s == d->stream)
        d->read();
}

void PulseCapture::Private::read()
{
    bool got = false;
    for (;;) {
        const void *data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            break;
        got = true;
        const size_t frames = bytes / sizeof(float);
        if (!data) {
            continuous = false; // a hole in the stream
        } else if (receiver) {
            std::int64_t at = kTimeUnknown;
            if (anchored)
                at = anchorNs + std::llround((double(received) - anchorFrame) * 1e9 / double(streamRate));
            receiver->captured(static_cast<const float *>(data), frames, streamRate, continuous, at);
            continuous = true;
        }
        received += frames;
        pa_stream_drop(stream);
    }
    if (!got)
        return;
    lastData = pa_rtclock_now();
    if (!timingAsked
        && (!anchored || clock.replies() < FrameClock::kFewReplies || lastData - timingAskedAt >= kTimingUsec))
        askTiming();
    if (stalled || !flowed) {
        stalled = false;
        flowed = true;
        evaluate();
    }
}

void PulseCapture::Private::askTiming()
{
    if (pa_operation *op = pa_stream_update_timing_info(stream, &Private::timingCallback, this)) {
        pa_operation_unref(op);
        timingAsked = true;
        timingAskedAt = pa_rtclock_now();
    }
}

// The frame being captured when the server measured: the last one the server has queued for us
// (its write index), plus what the source holds that is not queued yet (its latency), less, for
// the monitor of an output, that output's latency (the monitor hands frames on when the sink
// takes them, before they are played). The server's timestamp is of the wall clock, taken over
// to the monotonic one at once.
void PulseCapture::Private::timingCallback(pa_stream *s, int success, void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    if (s != d->stream)
        return;
    d->timingAsked = false;
    const pa_timing_info *timing = success ? pa_stream_get_timing_info(s) : nullptr;
    if (!timing || timing->write_index_corrupt || !timing->playing)
        return;
    struct timeval now;
    pa_gettimeofday(&now);
    const std::int64_t monoNow = monotonicNs();
    const auto ageUsec = std::int64_t(pa_timeval_load(&now)) - std::int64_t(pa_timeval_load(&timing->timestamp));
    if (!d->anchored)
        d->clock.reset(double(d->streamRate)); // frames lost, or the source suspended, since
    const double beyondQueue = (double(timing->source_usec) - double(timing->sink_usec)) / double(PA_USEC_PER_SEC);
    d->clock.add(monoNow - ageUsec * 1000,
                 double(timing->write_index) / double(sizeof(float)) + beyondQueue * double(d->streamRate));
    d->anchorNs = d->clock.ns();
    d->anchorFrame = d->clock.frame();
    d->anchored = true;
}

void PulseCapture::Private::streamOverflowCallback(pa_stream *s, void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    if (s == d->stream) {
        d->continuous = false;
        d->anchored = false; // frames were lost: when the next ones were captured is asked afresh
    }
}

void PulseCapture::Private::streamSuspendedCallback(pa_stream *s, void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    if (s != d->stream)
        return;
    d->suspended = pa_stream_is_suspended(s) == 1;
    d->continuous = false;
    d->anchored = false;
    // A source that resumes takes its time to deliver again, as one opened from idle does.
    d->flowed = false;
    d->stalled = false;
    d->lastData = pa_rtclock_now();
    d->evaluate();
}

void PulseCapture::Private::startWatchdog()
{
    if (watchdog)
        return;
    connectingTicks = 0;
    struct timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, kWatchUsec);
    watchdog = conn.api->time_new(conn.api, &tv, &Private::watchdogCallback, this);
}

void PulseCapture::Private::stopWatchdog()
{
    if (!watchdog)
        return;
    conn.api->time_free(watchdog);
    watchdog = nullptr;
}

void PulseCapture::Private::watchdogCallback(pa_mainloop_api *api, pa_time_event *e, const struct timeval *,
                                             void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    const pa_usec_t now = pa_rtclock_now();
    // A connection attempt still under way after the previous tick.
    if (!d->context && d->conn.context && pa_context_get_state(d->conn.context) != PA_CONTEXT_READY)
        ++d->connectingTicks;
    else
        d->connectingTicks = 0;
    // Once data has flowed, a short silence of the stream is a stall; before the first data a
    // source waking from idle may take a second or more, and only a longer wait counts.
    const int patienceMs = d->flowed ? kStallMs : kFirstDataMs;
    if (d->streamReady && !d->suspended && !d->stalled
        && now - d->lastData > pa_usec_t(patienceMs) * PA_USEC_PER_MSEC) {
        d->stalled = true;
        d->continuous = false;
    }
    // Reschedule first: evaluate() may stop the watchdog.
    struct timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, kWatchUsec);
    api->time_restart(e, &tv);
    d->evaluate();
}

void PulseCapture::Private::request(bool want, const std::string &source)
{
    std::lock_guard lock(requestMutex);
    requestPending = true;
    requestWanted = want;
    requestStart = requestStart || want;
    requestSource = source;
    {
        CaptureStatus s;
        s.state = want ? CaptureStatus::State::Starting : CaptureStatus::State::Off;
        s.source = QString::fromStdString(want ? source : std::string());
        QMutexLocker locker(&publishMutex);
        if (!(s == published)) {
            published = s;
            PulseCapture *owner = q;
            QMetaObject::invokeMethod(
                owner, [owner, s] { emit owner->statusChanged(s); }, Qt::QueuedConnection);
        }
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
}

void PulseCapture::Private::wakeCallback(pa_mainloop_api *, pa_io_event *, int fd, pa_io_event_flags_t,
                                         void *userdata)
{
    uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
    static_cast<Private *>(userdata)->takeRequest();
}

void PulseCapture::Private::takeRequest()
{
    {
        std::lock_guard lock(requestMutex);
        if (!requestPending)
            return;
        requestPending = false;
        if (requestWanted && requestStart) {
            // Listening (afresh, or another source): what went before counts no more.
            hadServer = context != nullptr;
            lostSource = false;
            failures = 0;
            reopenAt = 0;
            waitingSince = pa_rtclock_now();
        }
        wanted = requestWanted;
        chosen = requestSource;
        requestStart = false;
    }
    evaluate();
}

// ---------------------------------------------------------------------------------------------

PulseCapture::PulseCapture(PulseConnection &connection, QObject *parent)
    : AudioCapture(parent)
    , d(std::make_unique<Private>(this, *connection.d))
{
    qRegisterMetaType<tavrel::CaptureStatus>();
    d->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!d->conn.mainloop || d->wakeFd < 0)
        return;
    PulseLock lock(d->conn);
    Private *p = d.get();
    d->wakeEvent = d->conn.api->io_new(d->conn.api, d->wakeFd, PA_IO_EVENT_INPUT, &Private::wakeCallback, p);
    d->follower.follow(d->conn, p,
                       pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER));
}

PulseCapture::~PulseCapture()
{
    if (d->conn.mainloop && d->wakeFd >= 0)
        closeInput();
    if (d->wakeFd >= 0)
        ::close(d->wakeFd);
}

void PulseCapture::closeInput()
{
    PulseLock lock(d->conn);
    if (d->wakeEvent)
        d->conn.api->io_free(d->wakeEvent);
    d->wakeEvent = nullptr;
    d->follower.unfollow(d->conn);
    d->conn.cancelPosted(d.get());
    d->receiver = nullptr;
    d->wanted = false;
    if (d->context)
        d->detach(d->context);
    d->dropStream();
    d->stopWatchdog();
}

void PulseCapture::setReceiver(CaptureReceiver *receiver)
{
    if (!d->conn.mainloop) {
        d->receiver = receiver;
        return;
    }
    PulseLock lock(d->conn);
    d->receiver = receiver;
}

void PulseCapture::start(const QString &sourceName)
{
    const std::string name = sourceName.toStdString();
    if (!d->wakeEvent) { // no mainloop: there will never be a server
        d->publish(CaptureStatus::State::NoInput, CaptureStatus::Reason::NoServer, name, 0);
        return;
    }
    d->request(true, name);
}

void PulseCapture::stop()
{
    if (!d->wakeEvent) {
        d->publish(CaptureStatus::State::Off, CaptureStatus::Reason::None, std::string(), 0);
        return;
    }
    d->request(false, std::string());
}

CaptureStatus PulseCapture::status() const
{
    QMutexLocker locker(&d->publishMutex);
    return d->published;
}

QList<InputSource> PulseCapture::sources() const
{
    QMutexLocker locker(&d->publishMutex);
    return d->sourceList;
}

} // namespace tavrel
