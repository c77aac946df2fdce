// SPDX-License-Identifier: GPL-3.0-or-later
#include "pulsevolume.h"

#include "pulseconnection_p.h"

#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

namespace tavrel {

namespace {

// The cache word: bit 32 tells that a value is known, the low 32 bits hold it, and bit 33 that
// the sink is muted (set only with bit 32).
constexpr quint64 kKnown = quint64(1) << 32;
constexpr quint64 kMuted = quint64(1) << 33;

// How long the first value is awaited after the construction (awaitFirstValue) before it is
// given up for; it ends early as soon as the value is there or the server has no sink.
constexpr auto kFirstValueWait = std::chrono::milliseconds(500);

} // namespace

quint32 PulseVolume::toServer(quint16 level)
{
    // round(level * 65536 / 65535), in integers.
    return quint32((quint64(level) * 2 * PA_VOLUME_NORM + 65535) / (2 * 65535));
}

quint16 PulseVolume::fromServer(quint32 volume)
{
    // min(65535, round(volume * 65535 / 65536)); volumes above 100 % read as full level.
    const quint64 level = (quint64(volume) * 2 * 65535 + PA_VOLUME_NORM) / (2 * quint64(PA_VOLUME_NORM));
    return quint16(std::min<quint64>(level, 65535));
}

double PulseVolume::linearGain(quint32 value)
{
    return (pa_sw_volume_to_linear(toServer(leftLevel(value)))
            + pa_sw_volume_to_linear(toServer(rightLevel(value))))
           / 2;
}

// Everything below runs with the loop lock held: on the loop thread (callbacks, listeners) or on
// the caller's thread inside a PulseLock (write, constructor, destructor). Only `cache` is read
// without the lock.
struct PulseVolume::Private
{
    explicit Private(PulseConnection::Private &c)
        : conn(c)
    {
    }

    PulseConnection::Private &conn;
    ServerFollower follower;
    std::atomic<quint64> cache{0};

    pa_context *context = nullptr; // the ready context we follow, or null

    // The default sink as last known.
    std::string sinkName;  // empty: no default sink (or not known yet)
    bool haveSink = false; // map and volume below belong to sinkName
    uint32_t sinkIndex = PA_INVALID_INDEX;
    pa_channel_map map{};
    pa_cvolume volume{}; // the sink's volume, our own writes included
    bool muted = false;  // the sink's mute flag
    bool mono = false;
    unsigned leftChannel = 0;
    unsigned rightChannel = 0;
    bool noSink = false; // the server answered and has no default sink

    // The first value: told once to the owner (firstKnown posts to its thread); `settled` is the
    // owner's thread's own.
    std::function<void()> firstKnown;
    bool firstTold = false;
    bool settled = false;
    void tellFirst()
    {
        if (!firstTold && firstKnown) {
            firstTold = true;
            firstKnown();
        }
    }

    // A new value for the owner: valueMoved posts tellChanged() to its thread, once until that
    // has run (`tellQueued`); `lastTold` is the owner's thread's own.
    std::function<void()> valueMoved;
    std::atomic<bool> tellQueued{false};
    std::optional<quint32> lastTold;
    bool lastMutedTold = false;
    void tellMoved()
    {
        if (valueMoved && !tellQueued.exchange(true))
            valueMoved();
    }

    // Queries in flight: at most one of each kind; an event arriving meanwhile asks again after.
    CoalescedQuery serverQuery;
    pa_operation *sinkOp = nullptr;
    bool sinkAgain = false;
    quint64 sinkOpSerial = 0; // writeSerial when sinkOp was sent

    // Writes: at most one on its way; the latest later value waits in `pending`.
    pa_operation *writeOp = nullptr;
    std::optional<quint32> unconfirmed; // the value writeOp carries
    std::optional<quint32> pending;
    quint64 writeSerial = 0; // counts the writes sent

    void attach(pa_context *c);
    void detach(pa_context *c);
    void forgetSink();
    void requestServerInfo();
    void requestSinkInfo();
    void flush();
    void publish();
    void takeMuted(bool now);
    void setLevels(pa_cvolume &v, quint32 value) const;
    quint32 valueOf(const pa_cvolume &v) const;
    void takeSink(const pa_sink_info &info);

    void serverEvent(pa_subscription_event_type_t t, uint32_t index);
    static void serverInfoCallback(pa_context *c, const pa_server_info *info, void *userdata);
    static void sinkInfoCallback(pa_context *c, const pa_sink_info *info, int eol, void *userdata);
    static void writeCallback(pa_context *c, int success, void *userdata);
};

void PulseVolume::Private::attach(pa_context *c)
{
    context = c;
    noSink = false;
    requestServerInfo();
}

void PulseVolume::Private::detach(pa_context *c)
{
    if (c != context)
        return;
    serverQuery.cancel();
    for (pa_operation **op : {&sinkOp, &writeOp}) {
        if (*op) {
            pa_operation_cancel(*op);
            pa_operation_unref(*op);
            *op = nullptr;
        }
    }
    // A write the server never confirmed goes to the next server, unless a later one waits.
    if (!pending)
        pending = unconfirmed;
    unconfirmed.reset();
    sinkAgain = false;
    context = nullptr;
    noSink = false;
    forgetSink();
}

void PulseVolume::Private::forgetSink()
{
    sinkName.clear();
    haveSink = false;
    sinkIndex = PA_INVALID_INDEX;
    muted = false;
    cache.store(0);
}

void PulseVolume::Private::requestServerInfo()
{
    if (context)
        serverQuery.request(
            [this] { return pa_context_get_server_info(context, &Private::serverInfoCallback, this); });
}

void PulseVolume::Private::requestSinkInfo()
{
    if (!context || sinkName.empty())
        return;
    if (sinkOp) {
        sinkAgain = true;
        return;
    }
    sinkOpSerial = writeSerial;
    sinkOp = pa_context_get_sink_info_by_name(context, sinkName.c_str(), &Private::sinkInfoCallback, this);
}

void PulseVolume::Private::setLevels(pa_cvolume &v, quint32 value) const
{
    const quint16 left = leftLevel(value);
    const quint16 right = rightLevel(value);
    if (mono) {
        v.values[leftChannel] = toServer(quint16((quint32(left) + right + 1) / 2));
        return;
    }
    v.values[leftChannel] = toServer(left);
    v.values[rightChannel] = toServer(right);
}

quint32 PulseVolume::Private::valueOf(const pa_cvolume &v) const
{
    if (mono) {
        const quint16 level = fromServer(v.values[leftChannel]);
        return volumeValue(level, level);
    }
    return volumeValue(fromServer(v.values[leftChannel]), fromServer(v.values[rightChannel]));
}

void PulseVolume::Private::publish()
{
    cache.store(haveSink ? kKnown | valueOf(volume) | (muted ? kMuted : 0) : 0);
    if (haveSink) {
        tellFirst();
        tellMoved();
    }
}

// The sink's mute flag as the server tells it; the volume shown stays as it is (our own writes
// on their way included).
void PulseVolume::Private::takeMuted(bool now)
{
    if (now == muted)
        return;
    muted = now;
    const quint64 word = cache.load();
    if (!(word & kKnown))
        return;
    cache.store(muted ? word | kMuted : word & ~kMuted);
    tellMoved();
}

// Sends the waiting write when the sink is known and no other write is on its way.
void PulseVolume::Private::flush()
{
    if (!context || !haveSink || writeOp || !pending)
        return;
    const quint32 value = *pending;
    pending.reset();
    setLevels(volume, value);
    publish();
    ++writeSerial;
    writeOp = pa_context_set_sink_volume_by_name(context, sinkName.c_str(), &volume, &Private::writeCallback,
                                                 this);
    if (writeOp)
        unconfirmed = value;
    else
        pending = value; // the context refused it: it is going down, the next one gets it
}

void PulseVolume::Private::takeSink(const pa_sink_info &info)
{
    if (info.index != sinkIndex || !haveSink) {
        // A sink we have not seen: read its channel map, once.
        map = info.channel_map;
        sinkIndex = info.index;
        int left = -1;
        int right = -1;
        for (unsigned i = 0; i < map.channels; ++i) {
            if (map.map[i] == PA_CHANNEL_POSITION_FRONT_LEFT && left < 0)
                left = int(i);
            else if (map.map[i] == PA_CHANNEL_POSITION_FRONT_RIGHT && right < 0)
                right = int(i);
        }
        if (left < 0 && right < 0) {
            // No front pair named (mono, or an unusual map): the first two channels stand for it.
            left = 0;
            right = map.channels > 1 ? 1 : 0;
        }
        // Only one side named: that channel stands for both.
        leftChannel = unsigned(left >= 0 ? left : right);
        rightChannel = unsigned(right >= 0 ? right : left);
        mono = leftChannel == rightChannel;
        volume = info.volume;
        muted = info.mute != 0;
        haveSink = true;
        publish();
        flush();
        return;
    }
    // The flag is no part of our writes: the answer's is the newest.
    takeMuted(info.mute != 0);
    // Our own writes sent after this query, or still waiting, are newer than its answer.
    if (sinkOpSerial != writeSerial || pending)
        return;
    if (info.volume.channels == volume.channels)
        volume = info.volume;
    publish();
}

void PulseVolume::Private::serverEvent(pa_subscription_event_type_t t, uint32_t index)
{
    Private *d = this;
    if (!d->context)
        return;
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        d->requestServerInfo(); // the default sink may have changed
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
        if (type == PA_SUBSCRIPTION_EVENT_CHANGE) {
            if (index == d->sinkIndex || d->sinkIndex == PA_INVALID_INDEX)
                d->requestSinkInfo();
        } else {
            d->requestServerInfo(); // a sink came or went: the default may be another now
        }
    }
}

void PulseVolume::Private::serverInfoCallback(pa_context *, const pa_server_info *info, void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    const bool again = d->serverQuery.answered();
    if (!info) {
        // No answer in libpulse's time (a frozen server): ask again, to be answered on resuming.
        d->requestServerInfo();
        return;
    }
    const char *name = info->default_sink_name ? info->default_sink_name : "";
    if (!*name) {
        d->forgetSink();
        d->noSink = true;
        d->tellFirst();
    } else if (d->sinkName != name) {
        // Another default sink: keep showing the old value until the new one's is known.
        d->sinkName = name;
        d->haveSink = false;
        d->sinkIndex = PA_INVALID_INDEX;
        d->noSink = false;
        d->requestSinkInfo();
    } else if (!d->haveSink) {
        d->requestSinkInfo();
    }
    if (again)
        d->requestServerInfo();
}

void PulseVolume::Private::sinkInfoCallback(pa_context *c, const pa_sink_info *info, int eol, void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    if (eol == 0) {
        if (info && d->sinkName == info->name)
            d->takeSink(*info);
        return;
    }
    if (d->sinkOp) {
        pa_operation_unref(d->sinkOp);
        d->sinkOp = nullptr;
    }
    if (eol < 0) {
        if (pa_context_errno(c) == PA_ERR_TIMEOUT)
            d->sinkAgain = true; // a frozen server: ask again, to be answered on resuming
        else
            d->forgetSink(); // it went away; the server's events tell which one follows it
    }
    if (d->sinkAgain) {
        d->sinkAgain = false;
        d->requestSinkInfo();
    }
}

void PulseVolume::Private::writeCallback(pa_context *, int success, void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    if (d->writeOp) {
        pa_operation_unref(d->writeOp);
        d->writeOp = nullptr;
    }
    d->unconfirmed.reset();
    if (!success)
        d->requestSinkInfo(); // show what the sink really has
    d->flush();
}

// ---------------------------------------------------------------------------------------------

PulseVolume::PulseVolume(PulseConnection &connection, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>(*connection.d))
{
    if (!d->conn.mainloop) {
        d->settled = true;
        return;
    }
    PulseLock lock(d->conn);
    Private *p = d.get();
    d->firstKnown = [this] {
        QMetaObject::invokeMethod(this, &PulseVolume::settleFirstValue, Qt::QueuedConnection);
    };
    d->valueMoved = [this] { QMetaObject::invokeMethod(this, &PulseVolume::tellChanged, Qt::QueuedConnection); };
    d->follower.follow(d->conn, p,
                       pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER));
    // No server (refused at once) settles it now; a healthy server's answer comes in a few
    // milliseconds, a frozen one's is given up for at the time limit.
    const bool failed = !d->conn.context || pa_context_get_state(d->conn.context) == PA_CONTEXT_FAILED
                        || pa_context_get_state(d->conn.context) == PA_CONTEXT_TERMINATED;
    if (failed || d->cache.load() & kKnown || d->noSink)
        d->settled = true;
    else
        QTimer::singleShot(kFirstValueWait, this, &PulseVolume::settleFirstValue);
}

void PulseVolume::settleFirstValue()
{
    if (d->settled)
        return;
    d->settled = true;
    emit firstValueSettled();
}

void PulseVolume::tellChanged()
{
    d->tellQueued.store(false);
    const quint64 word = d->cache.load();
    if (!(word & kKnown))
        return;
    const quint32 now = quint32(word);
    const bool muted = word & kMuted;
    const bool mutedMoved = muted != d->lastMutedTold;
    const bool valueMoved = now != d->lastTold;
    d->lastMutedTold = muted;
    d->lastTold = now;
    if (mutedMoved && muted)
        emit mutedChanged(true);
    if (valueMoved)
        emit changed(now);
    if (mutedMoved && !muted)
        emit mutedChanged(false);
}

bool PulseVolume::awaitFirstValue(QObject *context, std::function<void()> arrived)
{
    if (d->settled)
        return false;
    connect(this, &PulseVolume::firstValueSettled, context, std::move(arrived), Qt::SingleShotConnection);
    return true;
}

PulseVolume::~PulseVolume()
{
    if (!d->conn.mainloop)
        return;
    PulseLock lock(d->conn);
    d->follower.unfollow(d->conn);
    if (d->context)
        d->detach(d->context);
}

std::optional<quint32> PulseVolume::read()
{
    const quint64 word = d->cache.load();
    if (!(word & kKnown))
        return std::nullopt;
    return quint32(word);
}

bool PulseVolume::isMuted() const { return d->cache.load() & kMuted; }

void PulseVolume::write(quint32 value)
{
    if (!d->conn.mainloop)
        return;
    {
        PulseLock lock(d->conn);
        d->pending = value;
        if (d->haveSink) {
            pa_cvolume shown = d->volume;
            d->setLevels(shown, value);
            d->cache.store(kKnown | d->valueOf(shown) | (d->muted ? kMuted : 0));
        }
        d->flush();
    }
    tellChanged(); // our own write is told at once
}

} // namespace tavrel
