// The share's write locks: which paths a lock holds, which new locks meet
// it, and that each goes with its timeout or its resource.
#include "DavLocks.h"

#include <gtest/gtest.h>

#include <thread>

using namespace quill::web;

namespace {

TEST(DavLocks, ScopeAndConflicts)
{
    DavLocks locks;
    const DavLock folder = locks.Add("/a", true, false, "", 60);
    const DavLock file = locks.Add("/b.txt", false, true, "", 60);
    EXPECT_EQ(folder.token.rfind("urn:uuid:", 0), 0u);
    EXPECT_NE(folder.token, file.token);
    const struct {
        const char* path;
        std::size_t covering;
    } covered[]
        = { { "/a", 1 }, { "/a/x/y", 1 }, { "/ab", 0 }, { "/", 0 }, { "/b.txt", 1 }, { "/b.txt/x", 0 } };
    for (const auto& c : covered)
        EXPECT_EQ(locks.Covering(c.path).size(), c.covering) << c.path;
    const struct {
        const char* path;
        bool infinite, shared, conflicts;
    } asked[] = {
        { "/a/x", false, true, true }, // inside an exclusive tree
        { "/", true, false, true }, // a tree over both
        { "/", false, false, false }, // the root alone
        { "/b.txt", false, true, false }, // shared beside shared
        { "/b.txt", false, false, true }, // exclusive beside shared
        { "/ab", true, false, false },
    };
    for (const auto& c : asked)
        EXPECT_EQ(locks.Conflicts(c.path, c.infinite, c.shared), c.conflicts) << c.path;
    EXPECT_EQ(locks.Below("/").size(), 2u);
    locks.RemoveFrom("/a");
    EXPECT_EQ(locks.Find(folder.token), nullptr);
    EXPECT_NE(locks.Find(file.token), nullptr);
    EXPECT_TRUE(locks.Remove(file.token));
    EXPECT_FALSE(locks.Remove(file.token));
}

TEST(DavLocks, ExpireUnlessRefreshed)
{
    DavLocks locks;
    const std::string kept = locks.Add("/k", false, false, "", 1).token;
    const std::string gone = locks.Add("/g", false, false, "", 1).token;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(locks.Refresh(kept, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_NE(locks.Find(kept), nullptr);
    EXPECT_EQ(locks.Find(gone), nullptr);
    EXPECT_FALSE(locks.Refresh(gone, 5));
    EXPECT_EQ(locks.Count(), 1u);
}

} // namespace
