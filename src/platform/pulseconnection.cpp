// SPDX-License-Identifier: GPL-3.0-or-later
#include "pulseconnection.h"
#include "pulseconnection_p.h"

#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <sys/time.h>

namespace tavrel {

namespace {

constexpr int kFirstRetryMs = 100;
constexpr int kLongestRetryMs = 2000;

const char kApplicationName[] = "Tavrel Guitar Tuner";
const char kApplicationId[] = "org.tavrel.GuitarTuner"; // the menu entry and icon name

// The loop thread keeps the server's buffer filled: on a busy machine a thread of ordinary
// priority can wait 50 ms and more for a processor, and the tone breaks up. Where the system lets
// this process (root, or a user with a real-time limit such as the "audio" group's), the thread
// runs at the lowest real-time priority, below the server's own threads; elsewhere it stays as it
// is. Its work per wake-up is a few microseconds. Programs started later do not inherit it.
void raiseLoopThreadPriority()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    pthread_setschedparam(pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &param);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// PulseConnection

PulseConnection::PulseConnection(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this))
{
}

PulseConnection::~PulseConnection() = default;

bool PulseConnection::isReady() const { return d->ready.load(); }

// ---------------------------------------------------------------------------------------------
// PulseConnection::Private

PulseConnection::Private::Private(PulseConnection *owner)
    : q(owner)
{
    mainloop = pa_threaded_mainloop_new();
    if (!mainloop)
        return; // out of memory: the connection stays down, everything else still works
    api = pa_threaded_mainloop_get_api(mainloop);
    pa_threaded_mainloop_set_name(mainloop, "tavrel-pulse");
    postEvent = api->defer_new(api, &Private::postCallback, this);
    api->defer_enable(postEvent, 0);
    post([] { raiseLoopThreadPriority(); });
    // The loop thread has not started yet: no lock needed.
    connect();
    if (pa_threaded_mainloop_start(mainloop) < 0) {
        // No thread: nothing will ever run. Leave the connection down for good.
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
    }
}

PulseConnection::Private::~Private()
{
    if (!mainloop)
        return;
    {
        pa_threaded_mainloop_lock(mainloop);
        closing = true;
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context); // closes the socket: a sounding stream ends here
        }
        ready = false;
        pa_threaded_mainloop_unlock(mainloop);
    }
    pa_threaded_mainloop_stop(mainloop); // joins the loop thread
    posted.clear();
    listeners.clear();
    if (retryEvent)
        api->time_free(retryEvent);
    if (postEvent)
        api->defer_free(postEvent);
    if (context)
        pa_context_unref(context);
    releaseContexts();
    pa_threaded_mainloop_free(mainloop);
}

int PulseConnection::Private::addStateListener(StateListener listener)
{
    const int id = nextListenerId++;
    listeners.push_back({id, std::move(listener), nullptr});
    if (readyContext())
        post([this] { deliverState(); });
    return id;
}

void PulseConnection::Private::removeStateListener(int id)
{
    std::erase_if(listeners, [id](const Listener &l) { return l.id == id; });
}

int PulseConnection::Private::addEventListener(pa_subscription_mask_t mask, EventListener listener)
{
    const int id = nextListenerId++;
    eventListeners.push_back({id, mask, std::move(listener)});
    subscribe();
    return id;
}

void PulseConnection::Private::removeEventListener(int id)
{
    std::erase_if(eventListeners, [id](const EventEntry &e) { return e.id == id; });
}

void PulseConnection::Private::subscribe()
{
    pa_context *c = readyContext();
    if (!c)
        return;
    int mask = 0;
    for (const EventEntry &e : eventListeners)
        mask |= e.mask;
    // Only ever widened while a context lives: events nobody asks for any more are dropped here.
    if ((mask | subscribedMask) == subscribedMask)
        return;
    subscribedMask |= mask;
    pa_context_set_subscribe_callback(c, &Private::eventCallback, this);
    if (pa_operation *op = pa_context_subscribe(c, pa_subscription_mask_t(subscribedMask), nullptr, nullptr))
        pa_operation_unref(op);
}

void PulseConnection::Private::eventCallback(pa_context *c, pa_subscription_event_type_t t, uint32_t index,
                                             void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    if (c != d->context)
        return;
    const int bit = 1 << (t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK);
    // A listener may add or remove listeners: look each one up again by id.
    std::vector<int> ids;
    for (const EventEntry &e : d->eventListeners)
        if (e.mask & bit)
            ids.push_back(e.id);
    for (int id : ids) {
        auto it = std::find_if(d->eventListeners.begin(), d->eventListeners.end(),
                               [id](const EventEntry &e) { return e.id == id; });
        if (it == d->eventListeners.end())
            continue;
        EventListener f = it->f;
        f(t, index);
    }
}

pa_context *PulseConnection::Private::readyContext() const
{
    return context && pa_context_get_state(context) == PA_CONTEXT_READY ? context : nullptr;
}

void PulseConnection::Private::post(std::function<void()> f, const void *tag)
{
    if (!mainloop || closing)
        return;
    posted.push_back({tag, std::move(f)});
    api->defer_enable(postEvent, 1); // wakes the loop
}

void PulseConnection::Private::cancelPosted(const void *tag)
{
    std::erase_if(posted, [tag](const Posted &p) { return p.tag == tag; });
}

bool PulseConnection::Private::inLoopThread() const
{
    return mainloop && pa_threaded_mainloop_in_thread(mainloop);
}

namespace {

struct WaitState
{
    pa_threaded_mainloop *mainloop;
    bool expired = false;
};

void waitTimeout(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata)
{
    auto *state = static_cast<WaitState *>(userdata);
    state->expired = true;
    pa_threaded_mainloop_signal(state->mainloop, 0);
}

void operationStateChanged(pa_operation *, void *userdata)
{
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(userdata), 0);
}

} // namespace

bool PulseConnection::Private::wait(pa_operation *op, int timeoutMs)
{
    if (!op)
        return false;
    if (inLoopThread()) { // would deadlock: refuse rather than hang
        pa_operation_cancel(op);
        pa_operation_unref(op);
        return false;
    }
    WaitState state{mainloop};
    pa_operation_set_state_callback(op, &operationStateChanged, mainloop);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    struct timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, pa_usec_t(std::max(timeoutMs, 0)) * PA_USEC_PER_MSEC);
    pa_time_event *timer = api->time_new(api, &tv, &waitTimeout, &state);

    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !state.expired
           && std::chrono::steady_clock::now() < deadline) {
        pa_threaded_mainloop_wait(mainloop);
    }
    api->time_free(timer);

    const pa_operation_state_t result = pa_operation_get_state(op);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    if (result == PA_OPERATION_RUNNING)
        pa_operation_cancel(op);
    pa_operation_unref(op);
    return result == PA_OPERATION_DONE;
}

void PulseConnection::Private::connect()
{
    if (closing)
        return;
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kApplicationName);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, kApplicationId);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, kApplicationId);
    pa_context *c = pa_context_new_with_proplist(api, kApplicationName, props);
    pa_proplist_free(props);
    if (!c) {
        scheduleRetry();
        return;
    }
    context = c;
    pa_context_set_state_callback(c, &Private::contextStateCallback, this);
    // No autospawn: starting a server is the session's business; we retry on our own timer.
    if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        lost(c); // a no-op if the state callback already handled the failure
}

void PulseConnection::Private::lost(pa_context *c)
{
    if (c != context)
        return;
    pa_context_set_state_callback(c, nullptr, nullptr);
    setReady(false);
    deliverState(); // listeners drop what they made on c while it is still valid
    context = nullptr;
    released.push_back(c);
    post([this] { releaseContexts(); });
    scheduleRetry();
}

void PulseConnection::Private::releaseContexts()
{
    for (pa_context *c : released) {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
    released.clear();
}

void PulseConnection::Private::scheduleRetry()
{
    if (closing || retryEvent)
        return;
    struct timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, pa_usec_t(retryDelayMs) * PA_USEC_PER_MSEC);
    retryEvent = api->time_new(api, &tv, &Private::retryCallback, this);
    retryDelayMs = std::min(retryDelayMs * 2, kLongestRetryMs);
}

void PulseConnection::Private::retryCallback(pa_mainloop_api *api, pa_time_event *e, const struct timeval *,
                                             void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    api->time_free(e);
    d->retryEvent = nullptr;
    if (!d->context)
        d->connect();
}

void PulseConnection::Private::contextStateCallback(pa_context *c, void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    if (c != d->context)
        return;
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
        d->retryDelayMs = kFirstRetryMs;
        d->subscribedMask = 0;
        d->subscribe();
        d->setReady(true);
        d->deliverState();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        d->lost(c);
        break;
    default:
        break;
    }
}

void PulseConnection::Private::postCallback(pa_mainloop_api *api, pa_defer_event *e, void *userdata)
{
    auto *d = static_cast<Private *>(userdata);
    api->defer_enable(e, 0);
    // Calls may post or cancel further calls: take them one at a time.
    while (!d->posted.empty()) {
        Posted p = std::move(d->posted.front());
        d->posted.erase(d->posted.begin());
        p.f();
    }
}

void PulseConnection::Private::deliverState()
{
    pa_context *target = readyContext();
    // A listener may add or remove listeners: look each one up again by id.
    std::vector<int> ids;
    ids.reserve(listeners.size());
    for (const Listener &l : listeners)
        ids.push_back(l.id);
    for (int id : ids) {
        auto find = [&] {
            return std::find_if(listeners.begin(), listeners.end(),
                                [id](const Listener &l) { return l.id == id; });
        };
        auto it = find();
        if (it == listeners.end() || it->deliveredReady == target)
            continue;
        if (pa_context *old = it->deliveredReady) {
            it->deliveredReady = nullptr;
            StateListener f = it->f;
            f(old, false);
            it = find();
            if (it == listeners.end())
                continue;
        }
        if (target) {
            it->deliveredReady = target;
            StateListener f = it->f;
            f(target, true);
        }
    }
}

void PulseConnection::Private::setReady(bool value)
{
    if (ready.exchange(value) == value)
        return;
    PulseConnection *owner = q;
    QMetaObject::invokeMethod(
        owner, [owner, value] { emit owner->readyChanged(value); }, Qt::QueuedConnection);
}

} // namespace tavrel
