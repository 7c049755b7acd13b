// Write locks of the share's web side, in memory: exclusive and shared,
// on one resource or on a folder and everything below it, each with a
// timeout after which it is gone. Paths are visitor paths without a
// trailing "/" ("/" for the shared folder itself).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quill::web {

struct DavLock {
    std::string token; // "urn:uuid:..."
    std::string root; // the path locked
    bool infinite = false; // and everything below it
    bool shared = false;
    std::string owner; // the owner element as the client sent it, or empty
    int64_t timeoutSeconds = 0;
    std::chrono::steady_clock::time_point expires;
};

class DavLocks {
public:
    using Clock = std::chrono::steady_clock;

    // Locks that hold `path`: on it, or on a folder above it with depth infinity.
    std::vector<DavLock> Covering(const std::string& path);
    // Locks on a path strictly below `path`.
    std::vector<DavLock> Below(const std::string& path);
    // A live lock by its token, or nullptr.
    const DavLock* Find(const std::string& token);
    // Whether a new lock on `path` would meet one it may not share with.
    bool Conflicts(const std::string& path, bool infinite, bool shared);
    const DavLock& Add(std::string root, bool infinite, bool shared, std::string owner, int64_t seconds);
    // A new timeout for a lock; false when it is gone.
    bool Refresh(const std::string& token, int64_t seconds);
    bool Remove(const std::string& token);
    // Every lock on `path` or below it (the resource went).
    void RemoveFrom(const std::string& path);
    std::size_t Count();

    // Whether `path` is `folder` or lies below it.
    static bool Within(const std::string& path, const std::string& folder);

private:
    void Purge();
    std::vector<DavLock> locks_;
};

} // namespace quill::web
