// Things to do at given times, with one timer armed for the nearest: the
// deadlines of thousands of connections cost one timer, not one each.
// Both front ends hold a failed login's reply back with one of these, and
// the web side keeps its request-head deadlines in one.
#pragma once

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class QTimer;

namespace quill {

class DeadlineQueue : public QObject {
public:
    using Clock = std::chrono::steady_clock;

private:
    struct State;

public:
    // One deadline: cancelled when destroyed or reset before it is due,
    // spent once its action has run. Outlives its queue harmlessly.
    class Handle {
    public:
        Handle() = default;
        ~Handle() { Cancel(); }
        Handle(Handle&& other) noexcept;
        Handle& operator=(Handle&& other) noexcept;
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;

        // Whether the action is still to run.
        bool Pending() const;
        void Cancel();

    private:
        friend class DeadlineQueue;
        Handle(std::weak_ptr<State> state, std::uint64_t id)
            : state_(std::move(state))
            , id_(id)
        {
        }
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    explicit DeadlineQueue(QObject* owner = nullptr);
    ~DeadlineQueue() override;

    // Runs `action` from the event loop once `due` has come (never inside
    // this call, even when it is due already). Deadlines due at once run in
    // the order of their times, then of their adding.
    [[nodiscard]] Handle At(Clock::time_point due, std::function<void()> action);
    [[nodiscard]] Handle After(std::chrono::milliseconds delay, std::function<void()> action)
    {
        return At(Clock::now() + delay, std::move(action));
    }
    std::size_t Count() const;

private:
    void Arm();
    void RunDue();

    std::shared_ptr<State> state_;
    std::unique_ptr<QTimer> timer_;
    Clock::time_point armedFor_ {}; // the deadline the running timer is set for
};

} // namespace quill
