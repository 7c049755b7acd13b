// The server's event loop on Linux: epoll for sockets, an eventfd for wake-ups
// from other threads, and a deadline-ordered set for timers.
//
// One turn (processEvents) goes like Qt's own UNIX loop, so code written for
// either behaves the same: posted events first, then, unless something is
// already waiting, one wait for the earliest of a ready socket, a wake-up or a
// timer; then socket notifications; then the timers that are due.
#include "EventDispatcher.h"
#include "UniqueFd.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quill {

namespace {

using Clock = std::chrono::steady_clock;

// Socket events are delivered in batches of at most this many per turn; the
// rest stay ready in the kernel for the next turn.
constexpr int MaxEventsPerTurn = 256;

// The tag of the wake-up descriptor in epoll's data; socket tags are
// descriptor | generation << 32 and never reach this value.
constexpr std::uint64_t WakeUpTag = ~std::uint64_t(0);

class EpollEventDispatcher final : public QAbstractEventDispatcher {
public:
    EpollEventDispatcher();
    ~EpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

private:
    // What is watched on one descriptor: a notifier per kind, and what the
    // kernel has been told. The generation changes each time the descriptor
    // starts being watched, so events queued for an earlier socket that had
    // the same number are recognised and dropped.
    struct Watch {
        QSocketNotifier* notifiers[3] = { nullptr, nullptr, nullptr }; // read, write, exception
        std::uint32_t generation = 0;
        std::uint32_t kernelEvents = 0; // the mask epoll holds, 0 when not added
        bool queued = false; // in changed_, waiting to be told to the kernel
        bool alwaysReady = false; // a descriptor epoll refuses (a regular file)

        bool Empty() const { return !notifiers[0] && !notifiers[1] && !notifiers[2]; }
        std::uint32_t WantedEvents() const
        {
            return (notifiers[0] ? std::uint32_t(EPOLLIN) : 0) | (notifiers[1] ? std::uint32_t(EPOLLOUT) : 0)
                | (notifiers[2] ? std::uint32_t(EPOLLPRI) : 0);
        }
    };

    struct Timer {
        qint64 interval = 0; // milliseconds
        Qt::TimerType type = Qt::CoarseTimer;
        QObject* object = nullptr;
        Clock::time_point deadline;
        bool inTimerEvent = false;
    };

    static int KindIndex(QSocketNotifier::Type type);
    Watch* FindWatch(int fd);
    void TellKernel(int fd, Watch& watch);
    void SyncKernel();
    int ActivateSockets(const epoll_event* events, int count);
    int ActivateAlwaysReady();
    int Deliver(int fd, std::uint32_t generation, std::uint32_t events);
    int ActivateTimers();
    int WaitMilliseconds(bool canWait) const;
    bool WaitForWakeUpOnly(int timeoutMs);
    void DrainWakeUps();
    void Schedule(int timerId, Timer& timer, Clock::time_point deadline);

    int Epoll() const { return static_cast<int>(epoll_.get()); }
    int WakeFd() const { return static_cast<int>(wakeFd_.get()); }

    UniqueFd epoll_;
    UniqueFd wakeFd_;
    std::atomic<bool> wakeUpPending_ { false };
    std::atomic<bool> interrupted_ { false };

    std::vector<Watch> watches_; // by descriptor number
    std::vector<int> changed_; // descriptors whose wanted events differ from the kernel's
    std::vector<int> alwaysReady_;
    std::uint32_t nextGeneration_ = 1;

    std::map<int, Timer> timers_;
    std::set<std::pair<Clock::time_point, int>> timerQueue_;
};

EpollEventDispatcher::EpollEventDispatcher()
{
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_ || !wakeFd_)
        qFatal("event loop: cannot create epoll or eventfd descriptor (errno %d)", errno);
    epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u64 = WakeUpTag;
    if (::epoll_ctl(Epoll(), EPOLL_CTL_ADD, WakeFd(), &ev) != 0)
        qFatal("event loop: cannot watch the wake-up descriptor (errno %d)", errno);
}

EpollEventDispatcher::~EpollEventDispatcher() = default;

// ---- one turn --------------------------------------------------------------

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    interrupted_.store(false);
    emit awake();

    // A wake-up that arrives from here on is for events this turn may not see.
    wakeUpPending_.exchange(false, std::memory_order_acq_rel);
    QCoreApplication::sendPostedEvents();

    const bool includeTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool includeSockets = !(flags & QEventLoop::ExcludeSocketNotifiers);
    bool canWait = (flags & QEventLoop::WaitForMoreEvents) && !interrupted_.load()
        && !wakeUpPending_.load(std::memory_order_acquire);
    if (canWait)
        emit aboutToBlock();
    if (interrupted_.load())
        return false;
    // Whatever ran in aboutToBlock may have posted something.
    canWait = canWait && !wakeUpPending_.load(std::memory_order_acquire);

    int timeoutMs = includeTimers ? WaitMilliseconds(canWait) : (canWait ? -1 : 0);
    int activated = 0;
    if (!includeSockets) {
        if (WaitForWakeUpOnly(timeoutMs))
            DrainWakeUps();
    } else {
        SyncKernel();
        if (!alwaysReady_.empty())
            timeoutMs = 0;
        epoll_event events[MaxEventsPerTurn];
        const int count = ::epoll_wait(Epoll(), events, MaxEventsPerTurn, timeoutMs);
        if (count < 0 && errno != EINTR)
            qWarning("event loop: epoll_wait failed (errno %d)", errno);
        if (count > 0)
            activated += ActivateSockets(events, count);
        activated += ActivateAlwaysReady();
    }
    if (includeTimers)
        activated += ActivateTimers();
    return activated > 0;
}

void EpollEventDispatcher::wakeUp()
{
    // The loop's own thread is never blocked while it posts, and the turn
    // checks the flag before it waits, so only other threads need the
    // descriptor; and one write is enough until the loop has run a turn.
    if (wakeUpPending_.exchange(true, std::memory_order_acq_rel))
        return;
    if (QThread::currentThread() == thread())
        return;
    const std::uint64_t one = 1;
    while (::write(WakeFd(), &one, sizeof one) < 0 && errno == EINTR) { }
}

void EpollEventDispatcher::interrupt()
{
    interrupted_.store(true);
    wakeUp();
}

void EpollEventDispatcher::DrainWakeUps()
{
    std::uint64_t count = 0;
    while (::read(WakeFd(), &count, sizeof count) < 0 && errno == EINTR) { }
}

bool EpollEventDispatcher::WaitForWakeUpOnly(int timeoutMs)
{
    pollfd pfd { WakeFd(), POLLIN, 0 };
    return ::poll(&pfd, 1, timeoutMs) > 0;
}

int EpollEventDispatcher::WaitMilliseconds(bool canWait) const
{
    if (!canWait)
        return 0;
    if (timerQueue_.empty())
        return -1;
    const auto left = timerQueue_.begin()->first - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // Rounded up, so the wait never ends before the timer is due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return int(std::min<long long>(ms, 24LL * 3600 * 1000));
}

// ---- sockets ---------------------------------------------------------------

int EpollEventDispatcher::KindIndex(QSocketNotifier::Type type)
{
    switch (type) {
    case QSocketNotifier::Read:
        return 0;
    case QSocketNotifier::Write:
        return 1;
    case QSocketNotifier::Exception:
        return 2;
    }
    return 0;
}

EpollEventDispatcher::Watch* EpollEventDispatcher::FindWatch(int fd)
{
    if (fd < 0 || std::size_t(fd) >= watches_.size())
        return nullptr;
    return &watches_[std::size_t(fd)];
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    if (fd < 0)
        return;
    if (std::size_t(fd) >= watches_.size())
        watches_.resize(std::max<std::size_t>(std::size_t(fd) + 1, watches_.size() * 2));
    Watch& watch = watches_[std::size_t(fd)];
    if (watch.Empty())
        watch.generation = nextGeneration_++;
    QSocketNotifier*& slot = watch.notifiers[KindIndex(notifier->type())];
    if (slot && slot != notifier)
        qWarning("event loop: a second notifier of one kind for descriptor %d", fd);
    slot = notifier;
    TellKernel(fd, watch);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    Watch* watch = FindWatch(int(notifier->socket()));
    if (!watch)
        return;
    QSocketNotifier*& slot = watch->notifiers[KindIndex(notifier->type())];
    if (slot != notifier)
        return;
    slot = nullptr;
    TellKernel(int(notifier->socket()), *watch);
}

// A change of kinds on a descriptor that stays watched waits for the next
// wait, so a watch dropped and taken up again within a turn (a send that
// completes at once) costs no system call. A descriptor no longer watched at
// all leaves epoll at once, while it is surely still open: it is usually
// closed next, and epoll cannot be told about a closed descriptor.
void EpollEventDispatcher::TellKernel(int fd, Watch& watch)
{
    if (watch.Empty()) {
        if (watch.alwaysReady) {
            watch.alwaysReady = false;
            alwaysReady_.erase(std::remove(alwaysReady_.begin(), alwaysReady_.end(), fd), alwaysReady_.end());
        }
        if (watch.kernelEvents != 0) {
            ::epoll_ctl(Epoll(), EPOLL_CTL_DEL, fd, nullptr); // a closed descriptor has left already
            watch.kernelEvents = 0;
        }
        return;
    }
    if (!watch.queued && watch.WantedEvents() != watch.kernelEvents) {
        watch.queued = true;
        changed_.push_back(fd);
    }
}

void EpollEventDispatcher::SyncKernel()
{
    for (const int fd : changed_) {
        Watch& watch = watches_[std::size_t(fd)];
        watch.queued = false;
        const std::uint32_t wanted = watch.Empty() ? 0 : watch.WantedEvents();
        if (wanted == watch.kernelEvents || watch.alwaysReady)
            continue;
        epoll_event ev {};
        ev.events = wanted;
        ev.data.u64 = std::uint64_t(std::uint32_t(fd)) | std::uint64_t(watch.generation) << 32;
        int op = watch.kernelEvents ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        int rc = ::epoll_ctl(Epoll(), op, fd, &ev);
        // The kernel may know the number from an earlier socket (closed, so
        // gone) or hold it already; either way the other operation is right.
        if (rc != 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
            rc = ::epoll_ctl(Epoll(), op = EPOLL_CTL_ADD, fd, &ev);
        else if (rc != 0 && op == EPOLL_CTL_ADD && errno == EEXIST)
            rc = ::epoll_ctl(Epoll(), op = EPOLL_CTL_MOD, fd, &ev);
        if (rc == 0) {
            watch.kernelEvents = wanted;
        } else if (errno == EPERM) {
            // Files are always ready to read and write, as poll() reports them.
            watch.alwaysReady = true;
            alwaysReady_.push_back(fd);
        } else {
            qWarning("event loop: cannot watch descriptor %d (errno %d)", fd, errno);
        }
    }
    changed_.clear();
}

int EpollEventDispatcher::ActivateSockets(const epoll_event* events, int count)
{
    int activated = 0;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == WakeUpTag) {
            DrainWakeUps();
            continue;
        }
        const int fd = int(std::uint32_t(events[i].data.u64));
        const auto generation = std::uint32_t(events[i].data.u64 >> 32);
        activated += Deliver(fd, generation, events[i].events);
    }
    return activated;
}

int EpollEventDispatcher::ActivateAlwaysReady()
{
    int activated = 0;
    const std::vector<int> ready = alwaysReady_; // handlers may change the list
    for (const int fd : ready) {
        const Watch* watch = FindWatch(fd);
        if (watch && watch->alwaysReady)
            activated += Deliver(fd, watch->generation, EPOLLIN | EPOLLOUT);
    }
    return activated;
}

// Sends the socket-activation event to each notifier the events concern.
// Each notifier is looked up afresh: an earlier one's handler may have
// disabled or deleted it, or closed the socket.
int EpollEventDispatcher::Deliver(int fd, std::uint32_t generation, std::uint32_t events)
{
    // Hang-up and error wake readers and writers alike: a read or a write is
    // what reports them, and a level-triggered hang-up nobody reads would
    // otherwise end every wait at once.
    const std::uint32_t kinds[3]
        = { EPOLLIN | EPOLLHUP | EPOLLERR, EPOLLOUT | EPOLLHUP | EPOLLERR, EPOLLPRI };
    int activated = 0;
    for (int kind = 0; kind < 3; ++kind) {
        if (!(events & kinds[kind]))
            continue;
        Watch* watch = FindWatch(fd);
        if (!watch || watch->generation != generation || !watch->notifiers[kind])
            continue;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(watch->notifiers[kind], &event);
        ++activated;
    }
    return activated;
}

// ---- timers ----------------------------------------------------------------

void EpollEventDispatcher::Schedule(int timerId, Timer& timer, Clock::time_point deadline)
{
    timerQueue_.erase({ timer.deadline, timerId });
    timer.deadline = deadline;
    timerQueue_.insert({ deadline, timerId });
}

void EpollEventDispatcher::registerTimer(
    int timerId, qint64 interval, Qt::TimerType timerType, QObject* object)
{
    unregisterTimer(timerId);
    Timer& timer = timers_[timerId];
    timer.interval = std::max<qint64>(interval, 0);
    timer.type = timerType;
    timer.object = object;
    timer.deadline = Clock::now() + std::chrono::milliseconds(timer.interval);
    timerQueue_.insert({ timer.deadline, timerId });
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto it = timers_.find(timerId);
    if (it == timers_.end())
        return false;
    timerQueue_.erase({ it->second.deadline, timerId });
    timers_.erase(it);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object)
{
    bool any = false;
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second.object == object) {
            timerQueue_.erase({ it->second.deadline, it->first });
            it = timers_.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> list;
    for (const auto& [id, timer] : timers_)
        if (timer.object == object)
            list.append(TimerInfo(id, int(timer.interval), timer.type));
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const auto it = timers_.find(timerId);
    if (it == timers_.end())
        return -1;
    const auto left = it->second.deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Fires each timer that was due when the pass began, once: a handler that
// takes long, or a zero interval, cannot keep the loop in here. A timer whose
// handler is still running (it ran a nested loop) is not fired again.
int EpollEventDispatcher::ActivateTimers()
{
    if (timerQueue_.empty())
        return 0;
    const auto now = Clock::now();
    std::vector<int> due;
    for (auto it = timerQueue_.begin(); it != timerQueue_.end() && it->first <= now; ++it)
        due.push_back(it->second);

    int activated = 0;
    for (const int id : due) {
        auto it = timers_.find(id);
        if (it == timers_.end() || it->second.inTimerEvent || it->second.deadline > now)
            continue;
        Timer& timer = it->second;
        // The next deadline keeps the rhythm, unless the loop fell behind.
        auto next = timer.deadline + std::chrono::milliseconds(timer.interval);
        if (next <= now)
            next = now + std::chrono::milliseconds(timer.interval);
        Schedule(id, timer, next);

        timer.inTimerEvent = true;
        QObject* object = timer.object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++activated;
        // The handler may have killed the timer, and even started another
        // under the same number, which was never in a handler.
        it = timers_.find(id);
        if (it != timers_.end())
            it->second.inTimerEvent = false;
    }
    return activated;
}

} // namespace

std::unique_ptr<QAbstractEventDispatcher> MakeServerEventDispatcher()
{
    return std::make_unique<EpollEventDispatcher>();
}

} // namespace quill
