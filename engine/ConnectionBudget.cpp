/*
 * Admit checks the per-address count, asks the oldest queued connection to leave until the total
 * fits, then hands back a Place tied to a fresh id. Waiting and Idle entries sit in queues ordered
 * by age. A Place reports stage changes and its own release through the private SetStage and
 * Release.
 */
#include "ConnectionBudget.h"

#include <utility>

namespace quill {

// The source is left with no budget and id 0, so its destructor gives nothing back.
ConnectionBudget::Place::Place(Place&& other) noexcept
    : budget_(std::move(other.budget_))
    , id_(std::exchange(other.id_, 0))
{
}

ConnectionBudget::Place& ConnectionBudget::Place::operator=(Place&& other) noexcept
{
    // Without the self-check, Release would give back the very place this object is meant to keep.
    if (this != &other) {
        Release();
        budget_ = std::move(other.budget_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void ConnectionBudget::Place::SetStage(Stage stage)
{
    if (budget_)
        budget_->SetStage(id_, stage);
}

void ConnectionBudget::Place::Release()
{
    // Moving the budget out first makes any later call, or the destructor after it, do nothing.
    if (auto budget = std::move(budget_))
        budget->Release(std::exchange(id_, 0));
}

ConnectionBudget::Place ConnectionBudget::Admit(
    const std::string& addr, std::function<void()> leave, Refusal* refusal)
{
    auto refuse = [&](Refusal why) {
        if (refusal)
            *refusal = why;
        return Place();
    };
    // The address is checked before any room is made, so a refused newcomer costs no one a place.
    if (MaxPerAddress > 0 && CountFrom(addr) >= MaxPerAddress)
        return refuse(Refusal::AddressFull);
    // One at a time: a connection that gives way may, in its leave, end
    // up giving back its place at once or later; either way it counts no more.
    while (MaxTotal > 0 && Count() >= MaxTotal) {
        // Each call removes one entry, so a lowered MaxTotal is caught up too: with a limit of 2
        // and 3 held, two connections give way.
        if (!MakeRoom())
            return refuse(Refusal::Full);
    }
    const std::uint64_t id = nextId_++;
    Entry& entry = entries_[id];
    entry.addr = addr;
    entry.leave = std::move(leave);
    Enqueue(id, entry);
    ++perAddress_[addr];
    if (refusal)
        *refusal = Refusal::None;
    return Place(shared_from_this(), id);
}

int ConnectionBudget::CountFrom(const std::string& addr) const
{
    const auto found = perAddress_.find(addr);
    return found == perAddress_.end() ? 0 : found->second;
}

int ConnectionBudget::CountIn(Stage stage) const
{
    int n = 0;
    for (const auto& [id, entry] : entries_)
        n += entry.stage == stage;
    return n;
}

// Working has no queue, so Enqueue and Dequeue skip it and MakeRoom never picks a working
// connection.
std::map<std::uint64_t, std::uint64_t>* ConnectionBudget::Queue(Stage stage)
{
    switch (stage) {
    case Stage::Waiting:
        return &waiting_;
    case Stage::Idle:
        return &idle_;
    case Stage::Working:
        break;
    }
    return nullptr;
}

void ConnectionBudget::Enqueue(std::uint64_t id, Entry& entry)
{
    // One counter serves both queues, so keys never repeat and begin() is the oldest entry of its
    // stage.
    entry.order = nextOrder_++;
    if (auto* queue = Queue(entry.stage))
        queue->emplace(entry.order, id);
}

void ConnectionBudget::Dequeue(const Entry& entry)
{
    if (auto* queue = Queue(entry.stage))
        queue->erase(entry.order);
}

void ConnectionBudget::SetStage(std::uint64_t id, Stage stage)
{
    const auto found = entries_.find(id);
    // Re-entering the same stage returns early, so the connection keeps its age in the queue.
    if (found == entries_.end() || found->second.stage == stage)
        return;
    Dequeue(found->second);
    found->second.stage = stage;
    Enqueue(id, found->second);
}

void ConnectionBudget::Release(std::uint64_t id)
{
    const auto found = entries_.find(id);
    if (found == entries_.end())
        return;
    Dequeue(found->second);
    // A count that reaches zero is erased, so only addresses with live places stay in the map.
    if (const auto count = perAddress_.find(found->second.addr);
        count != perAddress_.end() && --count->second <= 0)
        perAddress_.erase(count);
    entries_.erase(found);
}

bool ConnectionBudget::MakeRoom()
{
    std::map<std::uint64_t, std::uint64_t>* queue = !waiting_.empty() ? &waiting_ : &idle_;
    if (queue->empty())
        return false;
    const std::uint64_t id = queue->begin()->second;
    // The place is given back before the connection hears of it, so that
    // whatever its leave does, it is counted no more.
    std::function<void()> leave = std::move(entries_.at(id).leave);
    // The leave is taken out first because Release erases the entry that holds it.
    Release(id);
    if (leave)
        leave();
    return true;
}

} // namespace quill
