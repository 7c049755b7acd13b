/*
 * Keeps the web side's locks in one vector and answers each query by a linear scan over it. Every
 * query, and also Add and Refresh, calls Purge first, so expired locks disappear at the next call
 * rather than on a timer. Remove and RemoveFrom erase without purging. Within is the single path
 * test that Covering, Below, Conflicts and RemoveFrom share.
 */
#include "DavLocks.h"

#include <QUuid>

#include <algorithm>

namespace quill::web {

bool DavLocks::Within(const std::string& path, const std::string& folder)
{
    if (folder == "/")
        return true;
    // A prefix match alone is not enough: Within("/ab", "/a") fails because the character after
    // the prefix is 'b', not '/', while Within("/a/b", "/a") holds.
    return path == folder
        || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0
            && path[folder.size()] == '/');
}

void DavLocks::Purge()
{
    const auto now = Clock::now();
    // Expiry is inclusive: a lock whose expiry equals now is already gone.
    std::erase_if(locks_, [&](const DavLock& l) { return l.expires <= now; });
}

std::vector<DavLock> DavLocks::Covering(const std::string& path)
{
    Purge();
    std::vector<DavLock> out;
    for (const DavLock& l : locks_) {
        if (l.root == path || (l.infinite && Within(path, l.root)))
            out.push_back(l);
    }
    return out;
}

std::vector<DavLock> DavLocks::Below(const std::string& path)
{
    Purge();
    std::vector<DavLock> out;
    for (const DavLock& l : locks_) {
        if (l.root != path && Within(l.root, path))
            out.push_back(l);
    }
    return out;
}

const DavLock* DavLocks::Find(const std::string& token)
{
    Purge();
    const auto found
        = std::find_if(locks_.begin(), locks_.end(), [&](const DavLock& l) { return l.token == token; });
    // The pointer points into the vector, so it stays valid only until the next call that adds or
    // erases a lock, Purge included.
    return found == locks_.end() ? nullptr : &*found;
}

bool DavLocks::Conflicts(const std::string& path, bool infinite, bool shared)
{
    Purge();
    for (const DavLock& l : locks_) {
        const bool meets
            = l.root == path || (l.infinite && Within(path, l.root)) || (infinite && Within(l.root, path));
        // Two locks may meet only when both are shared; an exclusive lock on either side is a
        // conflict.
        if (meets && !(shared && l.shared))
            return true;
    }
    return false;
}

const DavLock& DavLocks::Add(std::string root, bool infinite, bool shared, std::string owner, int64_t seconds)
{
    Purge();
    DavLock lock;
    lock.token = "urn:uuid:" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    lock.root = std::move(root);
    lock.infinite = infinite;
    lock.shared = shared;
    lock.owner = std::move(owner);
    lock.timeoutSeconds = seconds;
    lock.expires = Clock::now() + std::chrono::seconds(seconds);
    locks_.push_back(std::move(lock));
    return locks_.back();
}

bool DavLocks::Refresh(const std::string& token, int64_t seconds)
{
    Purge();
    for (DavLock& l : locks_) {
        if (l.token == token) {
            l.timeoutSeconds = seconds;
            // The new expiry counts from now, not from the old expiry.
            l.expires = Clock::now() + std::chrono::seconds(seconds);
            return true;
        }
    }
    return false;
}

bool DavLocks::Remove(const std::string& token)
{
    return std::erase_if(locks_, [&](const DavLock& l) { return l.token == token; }) > 0;
}

void DavLocks::RemoveFrom(const std::string& path)
{
    std::erase_if(locks_, [&](const DavLock& l) { return Within(l.root, path); });
}

std::size_t DavLocks::Count()
{
    Purge();
    return locks_.size();
}

} // namespace quill::web
