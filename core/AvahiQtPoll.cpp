/*
 * Runs the Avahi library's AvahiPoll hooks on Qt objects. Each watch owns a read and a write
 * QSocketNotifier on its descriptor, and each timeout owns a single-shot precise QTimer. The
 * constructor fills the hook table with the free functions below and stores the AvahiQtPoll in its
 * userdata. Notifier and timer signals call back into the library. Freeing a watch or timeout
 * passes its Qt objects to Retire, which switches them off, disconnects them and leaves their
 * deletion to a zero-length sweep timer, so a callback may free its own watch while the signal
 * that called it is still running.
 */
#include "AvahiQtPoll.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <climits>

// The library declares these two types and leaves them to the main loop.
struct AvahiWatch {
    // The owner whose Retire receives this watch's notifiers when the library frees it.
    quill::AvahiQtPoll* poll = nullptr;
    AvahiWatchEvent events = static_cast<AvahiWatchEvent>(0);
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    int fd = -1;
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;
    // What is reported from inside the callback by avahi_watch_get_events.
    AvahiWatchEvent happened = static_cast<AvahiWatchEvent>(0);
};

struct AvahiTimeout {
    quill::AvahiQtPoll* poll = nullptr;
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    std::unique_ptr<QTimer> timer;
};

namespace quill {

namespace {

AvahiQtPoll* PollOf(const AvahiPoll* api)
{
    return static_cast<AvahiQtPoll*>(api->userdata);
}

void Fire(AvahiWatch* w, AvahiWatchEvent event)
{
    // Set before the call, so WatchGetEvents made from inside the callback reports this event.
    w->happened = event;
    // The callback may free the watch: nothing touches it afterwards.
    w->callback(w, w->fd, event, w->userdata);
}

void ApplyEvents(AvahiWatch* w)
{
    // Qt has no separate notifier for hang-up or error, so any of IN, HUP or ERR turns the read
    // notifier on.
    w->read->setEnabled(w->events & (AVAHI_WATCH_IN | AVAHI_WATCH_HUP | AVAHI_WATCH_ERR));
    w->write->setEnabled(w->events & AVAHI_WATCH_OUT);
}

AvahiWatch* WatchNew(
    const AvahiPoll* api, int fd, AvahiWatchEvent events, AvahiWatchCallback callback, void* userdata)
{
    // Allocated here and deleted only by WatchFree; the library holds the pointer in between.
    auto* w = new AvahiWatch;
    w->poll = PollOf(api);
    w->fd = fd;
    w->events = events;
    w->callback = callback;
    w->userdata = userdata;
    w->read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    w->write = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    // A hang-up or an error reads as readable; the library finds out which
    // when it reads.
    QObject::connect(
        w->read.get(), &QSocketNotifier::activated, w->read.get(), [w] { Fire(w, AVAHI_WATCH_IN); });
    // Each notifier is its own connection context, so the connection ends with it; Retire also
    // disconnects it before that.
    QObject::connect(
        w->write.get(), &QSocketNotifier::activated, w->write.get(), [w] { Fire(w, AVAHI_WATCH_OUT); });
    ApplyEvents(w);
    return w;
}

void WatchUpdate(AvahiWatch* w, AvahiWatchEvent events)
{
    w->events = events;
    ApplyEvents(w);
}

AvahiWatchEvent WatchGetEvents(AvahiWatch* w)
{
    return w->happened;
}

void WatchFree(AvahiWatch* w)
{
    // The notifiers are retired rather than destroyed, because this may run inside their own
    // activated signal; the struct itself is deleted at once.
    w->poll->Retire(std::move(w->read));
    w->poll->Retire(std::move(w->write));
    delete w;
}

// Milliseconds from now until the wall-clock time `tv` (the library's
// timeouts are absolute gettimeofday() times), none when it is past.
int MillisecondsUntil(const struct timeval& tv)
{
    struct timeval now { };
    gettimeofday(&now, nullptr);
    // Microseconds round up, so the timer does not fire early: a deadline at 2.000500 s with now
    // at 1.000900 s gives 1000 + (500 - 900 + 999) / 1000 = 1000 ms. A deadline already past
    // clamps to 0 and fires on the loop's next turn.
    const long long ms = (static_cast<long long>(tv.tv_sec) - now.tv_sec) * 1000
        + (static_cast<long long>(tv.tv_usec) - now.tv_usec + 999) / 1000;
    return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

void TimeoutUpdate(AvahiTimeout* t, const struct timeval* tv)
{
    if (!tv) {
        // A null time means the library wants the timeout disarmed without freeing it.
        t->timer->stop();
        return;
    }
    // start() restarts a running timer, so an update replaces the earlier deadline instead of
    // adding a second one.
    t->timer->start(MillisecondsUntil(*tv));
}

AvahiTimeout* TimeoutNew(
    const AvahiPoll* api, const struct timeval* tv, AvahiTimeoutCallback callback, void* userdata)
{
    auto* t = new AvahiTimeout;
    t->poll = PollOf(api);
    t->callback = callback;
    t->userdata = userdata;
    t->timer = std::make_unique<QTimer>();
    // Single-shot because the library re-arms a timeout itself through TimeoutUpdate.
    t->timer->setSingleShot(true);
    t->timer->setTimerType(Qt::PreciseTimer);
    // The callback may free the timeout: nothing touches it afterwards.
    QObject::connect(t->timer.get(), &QTimer::timeout, t->timer.get(), [t] { t->callback(t, t->userdata); });
    TimeoutUpdate(t, tv);
    return t;
}

void TimeoutFree(AvahiTimeout* t)
{
    // Deferred for the same reason as a watch's notifiers: this may run inside the timer's own
    // timeout signal.
    t->poll->Retire(std::move(t->timer));
    delete t;
}

} // namespace

AvahiQtPoll::AvahiQtPoll()
{
    // PollOf recovers this object from the userdata inside every hook.
    api_.userdata = this;
    api_.watch_new = WatchNew;
    api_.watch_update = WatchUpdate;
    api_.watch_get_events = WatchGetEvents;
    api_.watch_free = WatchFree;
    api_.timeout_new = TimeoutNew;
    api_.timeout_update = TimeoutUpdate;
    api_.timeout_free = TimeoutFree;
    sweep_.setSingleShot(true);
    // Runs on a later turn of the loop, after the signal that led to the free has returned, and
    // deletes every object retired so far.
    QObject::connect(&sweep_, &QTimer::timeout, [this] { retired_.clear(); });
}

AvahiQtPoll::~AvahiQtPoll() = default;

void AvahiQtPoll::Retire(std::unique_ptr<QObject> object)
{
    // Switching off first stops a retired notifier or timer from firing again before the sweep
    // deletes it.
    if (auto* notifier = qobject_cast<QSocketNotifier*>(object.get()))
        notifier->setEnabled(false);
    if (auto* timer = qobject_cast<QTimer*>(object.get()))
        timer->stop();
    // Dropping every connection means no lambda that captured the freed watch or timeout can still
    // run.
    QObject::disconnect(object.get(), nullptr, nullptr, nullptr);
    retired_.push_back(std::move(object));
    // Restarting the zero-length timer lets all retirements in one turn share a single sweep.
    sweep_.start(0);
}

} // namespace quill
