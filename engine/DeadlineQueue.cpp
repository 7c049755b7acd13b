#include "DeadlineQueue.h"

#include <QTimer>

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace quill {

struct DeadlineQueue::State {
    struct Key {
        Clock::time_point due;
        std::uint64_t id;
        bool operator<(const Key& other) const { return due != other.due ? due < other.due : id < other.id; }
    };
    std::map<Key, std::function<void()>> queue;
    std::unordered_map<std::uint64_t, Clock::time_point> dueOf;
    std::uint64_t nextId = 1;
    DeadlineQueue* owner = nullptr;

    bool Cancel(std::uint64_t id)
    {
        const auto found = dueOf.find(id);
        if (found == dueOf.end())
            return false;
        queue.erase(Key { found->second, id });
        dueOf.erase(found);
        return true;
    }
};

DeadlineQueue::Handle::Handle(Handle&& other) noexcept
    : state_(std::move(other.state_))
    , id_(std::exchange(other.id_, 0))
{
}

DeadlineQueue::Handle& DeadlineQueue::Handle::operator=(Handle&& other) noexcept
{
    if (this != &other) {
        Cancel();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

bool DeadlineQueue::Handle::Pending() const
{
    const auto state = state_.lock();
    return state && state->dueOf.count(id_) != 0;
}

void DeadlineQueue::Handle::Cancel()
{
    if (const auto state = std::exchange(state_, {}).lock()) {
        if (state->Cancel(id_) && state->owner)
            state->owner->Arm();
    }
    id_ = 0;
}

DeadlineQueue::DeadlineQueue(QObject* owner)
    : QObject(owner)
    , state_(std::make_shared<State>())
    , timer_(std::make_unique<QTimer>())
{
    state_->owner = this;
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_.get(), &QTimer::timeout, this, [this] { RunDue(); });
}

DeadlineQueue::~DeadlineQueue()
{
    // Handles that outlive the queue find nothing to cancel.
    state_->owner = nullptr;
    state_->queue.clear();
    state_->dueOf.clear();
}

DeadlineQueue::Handle DeadlineQueue::At(Clock::time_point due, std::function<void()> action)
{
    const std::uint64_t id = state_->nextId++;
    state_->queue.emplace(State::Key { due, id }, std::move(action));
    state_->dueOf.emplace(id, due);
    Arm();
    return Handle(state_, id);
}

std::size_t DeadlineQueue::Count() const
{
    return state_->queue.size();
}

void DeadlineQueue::Arm()
{
    // The timer is set again only when a deadline comes before the one it
    // is set for: most deadlines are added behind others and cancelled
    // before they are due (a request's, every request), and restarting a
    // timer each time would cost more than the rest of the queue. A timer
    // that fires for a deadline since cancelled finds nothing due and is
    // set for the next one.
    if (state_->queue.empty())
        return;
    const Clock::time_point first = state_->queue.begin()->first.due;
    if (timer_->isActive() && armedFor_ <= first)
        return;
    armedFor_ = first;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
    timer_->start(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

void DeadlineQueue::RunDue()
{
    // Only what is due now: an action that adds a deadline due at once
    // sees it run at the next turn of the loop, not in this one.
    const Clock::time_point now = Clock::now();
    const std::uint64_t last = state_->nextId;
    const std::shared_ptr<State> state = state_; // an action may end the queue's owner
    while (!state->queue.empty()) {
        const auto first = state->queue.begin();
        if (first->first.due > now || first->first.id >= last)
            break;
        std::function<void()> action = std::move(first->second);
        state->dueOf.erase(first->first.id);
        state->queue.erase(first);
        if (action)
            action();
        if (!state->owner)
            return;
    }
    Arm();
}

} // namespace quill
