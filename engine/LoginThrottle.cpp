/*
 * Keeps, for each address, the times of its recent failed logins and a lock end. RecordFailure
 * drops times older than the window, appends the new one and locks the address once the count
 * passes the limit. Refused answers from the lock and removes records whose failures have all
 * expired.
 */
#include "LoginThrottle.h"

#include <algorithm>

namespace quill {

bool LoginThrottle::RecordFailure(const std::string& addr, int limit, std::chrono::milliseconds window)
{
    if (limit <= 0 || window.count() <= 0)
        return false;
    const Clock::time_point now = Clock::now();
    AddressRecord& record = addresses_[addr];
    std::erase_if(record.failures, [&](Clock::time_point t) { return now - t >= window; });
    // Bounded: past the limit only the newest failures matter.
    if (static_cast<int>(record.failures.size()) > limit)
        record.failures.erase(record.failures.begin());
    record.failures.push_back(now);
    // With limit 3, the first three failures within the window return false, and the fourth locks
    // the address.
    if (static_cast<int>(record.failures.size()) <= limit)
        return false;
    // A failure while already locked extends the lock but returns false, so OnBlocked fires once
    // per block.
    const bool newly = record.lockedUntil <= now;
    record.lockedUntil = now + window;
    if (newly && OnBlocked)
        OnBlocked(addr);
    return newly;
}

bool LoginThrottle::Refused(const std::string& addr, std::chrono::milliseconds window)
{
    const Clock::time_point now = Clock::now();
    const auto r = addresses_.find(addr);
    if (r == addresses_.end())
        return false;
    if (r->second.lockedUntil > now)
        return true;
    // Forgotten once nothing of it counts any more: the table stays small.
    std::erase_if(r->second.failures, [&](Clock::time_point t) { return now - t >= window; });
    if (r->second.failures.empty())
        addresses_.erase(r);
    return false;
}

} // namespace quill
