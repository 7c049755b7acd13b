// Guesses at the password, counted per address across every front end: a
// failed FTP PASS and a failed web login from one address add up. An address
// with more than `limit` failures within `window` is refused for that long.
// The delay of each failed reply stays with the front end that answers it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quill {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // Records one failed login from `addr`; true when that blocked the
    // address (not when it was blocked already). Zero `limit` or `window`
    // counts nothing.
    bool RecordFailure(const std::string& addr, int limit, std::chrono::milliseconds window);
    // Whether `addr` is refused now; forgets an address once nothing of it counts.
    bool Refused(const std::string& addr, std::chrono::milliseconds window);

    // Told once each time an address becomes blocked.
    std::function<void(const std::string& addr)> OnBlocked;

private:
    struct AddressRecord {
        std::vector<Clock::time_point> failures;
        Clock::time_point lockedUntil {};
    };
    std::unordered_map<std::string, AddressRecord> addresses_;
};

} // namespace quill
