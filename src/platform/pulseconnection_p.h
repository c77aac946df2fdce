// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The inside of PulseConnection, for the classes built on it (PulseSound, PulseVolume). Include
// only from .cpp files: the windows never see libpulse.
//
// Threading. libpulse runs in a pa_threaded_mainloop thread (the "loop thread"). Every libpulse
// call made from another thread must hold the loop lock (PulseLock), and the lock must only be
// held for moments: never across a wait of unknown length, never around file I/O. All libpulse
// callbacks run on the loop thread with the lock already held: never take PulseLock there (it
// would deadlock) and never call wait() there. Where the system allows it, the loop thread runs at
// the lowest real-time priority (SCHED_RR): keep the work done in callbacks short.
//
// Connection life. The connection object owns one pa_context at a time. While there is no
// server, connecting fails and is retried after 100 ms, then 200, 400, ... up to 2 s between
// tries; when an established connection fails (the server died or was killed), the old context
// is dropped and a new one tries again, starting at 100 ms. A frozen (stopped) server keeps a
// context in a connecting or ready state until libpulse gives up on it; nothing here waits
// for it without a time limit.
//
// Server events (pa_context_subscribe) come through the connection too, as a context has one
// subscription callback and one mask for all its users: addEventListener(mask, f) registers
// f(type, index), called on the loop thread with the lock held for each event of the facilities
// in `mask` on the ready context. The connection subscribes each new context to the union of the
// listeners' masks; users ask for what they need again in their state listener's f(ctx, true),
// as events that came before it are not repeated.
//
// Users learn about the connection through state listeners: addStateListener(f) registers
// f(context, ready), called on the loop thread with the lock held, once for each change as seen
// by that listener: f(ctx, true) when a context has become ready (create streams, subscribe, ...
// on ctx), f(ctx, false) when that context stops being ready, before it is released (drop
// everything made on it). A listener registered while the context is already ready gets its
// f(ctx, true) soon after, on the loop thread. Listeners must be removed (under the lock) before
// their owner goes away, and before the connection is destroyed.

#include "pulseconnection.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

namespace tavrel {

struct PulseConnection::Private
{
    explicit Private(PulseConnection *owner);
    ~Private();

    using StateListener = std::function<void(pa_context *context, bool ready)>;

    // Lock held. Returns an id for removeStateListener().
    int addStateListener(StateListener listener);
    // Lock held. After it returns, the listener is never called again.
    void removeStateListener(int id);

    using EventListener = std::function<void(pa_subscription_event_type_t type, uint32_t index)>;
    // Lock held. Returns an id for removeEventListener().
    int addEventListener(pa_subscription_mask_t mask, EventListener listener);
    // Lock held. After it returns, the listener is never called again.
    void removeEventListener(int id);

    // Lock held. The current context if it is ready, else null.
    pa_context *readyContext() const;

    // Lock held; any thread. Runs f once on the loop thread (lock held), soon; calls posted in
    // one order run in that order. The tag (usually the poster's `this`) lets the poster drop its
    // pending calls with cancelPosted(tag), as it must before it goes away. Calls still pending
    // when the connection is destroyed are dropped without running.
    void post(std::function<void()> f, const void *tag = nullptr);
    // Lock held. Drops the pending calls posted with this tag.
    void cancelPosted(const void *tag);

    // Lock held; NOT on the loop thread. Waits for the operation to finish, at most timeoutMs
    // milliseconds (the lock is released while waiting). Returns whether it completed (state
    // DONE); on timeout the operation is cancelled, so its callback will not run afterwards and
    // may safely point at the caller's stack. Takes over the reference: op is unreffed. A null
    // op returns false at once.
    bool wait(pa_operation *op, int timeoutMs);

    // Whether the caller runs on the loop thread.
    bool inLoopThread() const;

    PulseConnection *q;
    pa_threaded_mainloop *mainloop = nullptr;
    pa_mainloop_api *api = nullptr;
    pa_context *context = nullptr; // lock held; may be null or not (yet) ready
    std::atomic<bool> ready{false};

    // --- the connection's own machinery (pulseconnection.cpp) ---
    struct Listener
    {
        int id;
        StateListener f;
        pa_context *deliveredReady; // the context last reported ready to it, or null
    };
    std::vector<Listener> listeners;
    int nextListenerId = 1;
    struct Posted
    {
        const void *tag;
        std::function<void()> f;
    };
    std::vector<Posted> posted;
    struct EventEntry
    {
        int id;
        pa_subscription_mask_t mask;
        EventListener f;
    };
    std::vector<EventEntry> eventListeners;
    int subscribedMask = 0;             // what the ready context is subscribed to
    std::vector<pa_context *> released; // failed contexts, unreffed outside their own callbacks
    pa_defer_event *postEvent = nullptr;
    pa_time_event *retryEvent = nullptr;
    int retryDelayMs = 100;
    bool closing = false;

    void connect();           // loop thread (or before the thread starts)
    void lost(pa_context *c); // loop thread: c failed or was refused
    void releaseContexts();
    void scheduleRetry();      // loop thread
    void deliverState();       // loop thread: brings every listener up to date
    void setReady(bool value); // loop thread
    void subscribe();          // lock held: the ready context follows the listeners' masks
    static void eventCallback(pa_context *c, pa_subscription_event_type_t t, uint32_t index, void *userdata);
    static void contextStateCallback(pa_context *c, void *userdata);
    static void retryCallback(pa_mainloop_api *api, pa_time_event *e, const struct timeval *tv, void *userdata);
    static void postCallback(pa_mainloop_api *api, pa_defer_event *e, void *userdata);
};

// Holds the loop lock for its lifetime. Not on the loop thread.
class PulseLock
{
public:
    explicit PulseLock(PulseConnection::Private &d)
        : m_mainloop(d.mainloop)
    {
        pa_threaded_mainloop_lock(m_mainloop);
    }
    explicit PulseLock(PulseConnection &connection)
        : PulseLock(*connection.d)
    {
    }
    ~PulseLock() { pa_threaded_mainloop_unlock(m_mainloop); }
    PulseLock(const PulseLock &) = delete;
    PulseLock &operator=(const PulseLock &) = delete;

private:
    pa_threaded_mainloop *m_mainloop;
};

// How a user that follows the server registers with the connection: its attach(context) and
// detach(context) as the context becomes ready or stops being ready, and its
// serverEvent(type, index) for the events of the facilities in `mask`. Lock held for both calls.
struct ServerFollower
{
    int stateId = 0;
    int eventId = 0;

    template <typename User>
    void follow(PulseConnection::Private &conn, User *user, pa_subscription_mask_t mask)
    {
        stateId = conn.addStateListener([user](pa_context *c, bool ready) {
            if (ready)
                user->attach(c);
            else
                user->detach(c);
        });
        eventId = conn.addEventListener(mask, [user](pa_subscription_event_type_t t, uint32_t index) {
            user->serverEvent(t, index);
        });
    }
    // After it returns, neither is called again.
    template <typename Conn>
    void unfollow(Conn &conn)
    {
        conn.removeStateListener(stateId);
        conn.removeEventListener(eventId);
    }
};

// A query to the server that is never out twice. Asked for again while one is out, it is asked
// once more when that one has answered, as that answer may be older than what prompted the new
// request. Used on the loop thread (or under the lock).
struct CoalescedQuery
{
    pa_operation *op = nullptr;
    bool again = false;

    // Starts the query (start() returns its operation) unless one is out.
    template <typename Start>
    void request(Start start)
    {
        if (op) {
            again = true;
            return;
        }
        op = start();
    }
    // Its answer has come in full: the operation is released. True when it is to be asked again.
    bool answered()
    {
        if (op) {
            pa_operation_unref(op);
            op = nullptr;
        }
        return std::exchange(again, false);
    }
    // The context is going: nothing is out any more, and nothing is owed.
    void cancel()
    {
        if (op) {
            pa_operation_cancel(op);
            pa_operation_unref(op);
            op = nullptr;
        }
        again = false;
    }
};

} // namespace tavrel
