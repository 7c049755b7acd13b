// The connections one share holds at a time, every protocol together (FTP
// control connections and web connections): a total, a number per address,
// and the order in which connections give way when a newcomer finds the
// budget full.
//
// Security: a visitor who does not know the password must never be able to
// keep out one who does. Connections that have not logged in (FTP) or have
// not finished a request head (web), and web connections idling between
// requests, hold their place only until a newcomer needs it: the oldest of
// them is asked to go and its place passes on. Only logged-in sessions and
// requests under way keep their places, so a budget full of silent or
// trickling sockets still lets the next visitor in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace quill {

class ConnectionBudget : public std::enable_shared_from_this<ConnectionBudget> {
public:
    // What a connection is doing, in the order in which connections give way.
    enum class Stage {
        Waiting, // not logged in, or no request head yet: gives way first
        Idle, // between requests (web keep-alive): gives way next
        Working, // a logged-in session or a request under way: keeps its place
    };
    // Why a newcomer got no place.
    enum class Refusal { None, Full, AddressFull };

    // A connection's place; given back when destroyed, released, or when the
    // budget asks the connection to go. Movable, not copyable.
    class Place {
    public:
        Place() = default;
        ~Place() { Release(); }
        Place(Place&& other) noexcept;
        Place& operator=(Place&& other) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        explicit operator bool() const { return budget_ != nullptr; }
        // Moves the connection to `stage`; the order within a stage is by
        // when it entered it. Does nothing once the place is given back.
        void SetStage(Stage stage);
        void Release();

    private:
        friend class ConnectionBudget;
        Place(std::shared_ptr<ConnectionBudget> budget, std::uint64_t id)
            : budget_(std::move(budget))
            , id_(id)
        {
        }
        std::shared_ptr<ConnectionBudget> budget_;
        std::uint64_t id_ = 0;
    };

    // Made only as a shared object: places refer back to it.
    static std::shared_ptr<ConnectionBudget> Make()
    {
        return std::shared_ptr<ConnectionBudget>(new ConnectionBudget);
    }

    // Connections at a time, every protocol together (0: no limit), and from
    // one address (0: no limit). A change applies to the next newcomer.
    int MaxTotal = 0;
    int MaxPerAddress = 0;

    // A place for a new connection from `addr`, in the Waiting stage. When
    // the total is reached, the oldest Waiting connection, else the oldest
    // Idle one, gives way: its `leave` is called here and now and must start
    // closing that connection (not free it: this runs inside another
    // connection's notification). No place when nothing can give way, or
    // when `addr` holds its number already; `refusal` tells which.
    Place Admit(const std::string& addr, std::function<void()> leave, Refusal* refusal = nullptr);

    int Count() const { return static_cast<int>(entries_.size()); }
    int CountFrom(const std::string& addr) const;
    int CountIn(Stage stage) const;

private:
    ConnectionBudget() = default;

    struct Entry {
        std::string addr;
        Stage stage = Stage::Waiting;
        std::uint64_t order = 0; // when it entered its stage
        std::function<void()> leave;
    };
    // The entries of the stages that give way, oldest first.
    std::map<std::uint64_t, std::uint64_t>* Queue(Stage stage);
    void Enqueue(std::uint64_t id, Entry& entry);
    void Dequeue(const Entry& entry);
    void SetStage(std::uint64_t id, Stage stage);
    void Release(std::uint64_t id);
    // Asks the oldest connection that gives way to go; false when none does.
    bool MakeRoom();

    std::unordered_map<std::uint64_t, Entry> entries_;
    std::map<std::uint64_t, std::uint64_t> waiting_; // order -> id
    std::map<std::uint64_t, std::uint64_t> idle_;
    std::unordered_map<std::string, int> perAddress_;
    std::uint64_t nextId_ = 1;
    std::uint64_t nextOrder_ = 1;
};

} // namespace quill
