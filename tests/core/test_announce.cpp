// The announcement on the local network, without a daemon: the Avahi main
// loop hooks on Qt's loop, the name and where it goes, and the one line a
// share without a daemon gets. With a daemon: tests/e2e/test_dnssd.py.
#include "AvahiQtPoll.h"
#include "ServiceAnnouncer.h"
#include "TestLoop.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

using namespace quill;
using namespace quill::test;

// AnnouncedName prefixes the host and cuts it to at most 63 bytes without splitting a UTF-8
// character. Worked numbers: 14 + 49 h = 63 bytes; 14 + 47 h + two-byte é = 63, which fits; one
// more h would put é at bytes 63–64, so é and everything after it are dropped.
TEST(AnnouncedName, NamesTheHostWithinSixtyThreeBytes)
{
    const std::string longHost(70, 'h');
    // "Quillshare on " is 14 bytes; "é" is two.
    const std::string accented = std::string(47, 'h') + "\xC3\xA9" + "xyz";
    const struct {
        std::string host;
        std::string name;
    } cases[] = {
        { "vm", "Quillshare on vm" }, { longHost, "Quillshare on " + std::string(49, 'h') },
        { accented, "Quillshare on " + std::string(47, 'h') + "\xC3\xA9" }, // é ends at byte 63
        { "h" + accented, "Quillshare on " + std::string(48, 'h') }, // é would end at byte 64
        { std::string(48, 'h') + "x\xC3\xA9",
            "Quillshare on " + std::string(48, 'h') + "x" }, // not half of é
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(AnnouncedName(c.host), c.name);
        EXPECT_LE(AnnouncedName(c.host).size(), 63u);
    }
}

TEST(AnnounceScope, TheInterfaceAndFamilyListenedOn)
{
    // The loopback index is looked up at run time rather than fixed, since it can differ between
    // hosts.
    const AvahiIfIndex lo = static_cast<AvahiIfIndex>(if_nametoindex("lo"));
    ASSERT_GT(lo, 0);
    const struct {
        const char* address;
        AnnounceScope scope;
    } cases[] = {
        { "0.0.0.0", { AVAHI_IF_UNSPEC, AVAHI_PROTO_INET } }, // IPv4 only: never an IPv6 address
        { "::", { AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC } }, { "", { AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC } },
        { "127.0.0.1", { lo, AVAHI_PROTO_INET } },
        { "192.0.2.77", { AVAHI_IF_UNSPEC, AVAHI_PROTO_INET } }, // no interface holds it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const AnnounceScope got = AnnounceScopeOf(c.address);
        EXPECT_EQ(got.interfaceIndex, c.scope.interfaceIndex);
        EXPECT_EQ(got.protocol, c.scope.protocol);
    }
}

namespace {

// The socketpair gives a connected pair: fds_[0] is writable at once, and becomes readable when a
// byte is written to fds_[1].
class AvahiQtPollTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EnsureApplication();
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    }
    void TearDown() override
    {
        // Queued events are handled before the descriptors are closed.
        DrainEvents();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    struct Seen {
        std::vector<AvahiWatchEvent> events;
        // Holds what watch_get_events returned inside the callback; events holds what the callback
        // was passed.
        std::vector<AvahiWatchEvent> reported; // avahi_watch_get_events inside the callback
        const AvahiPoll* api = nullptr;
        bool freeInside = false;
        int timeouts = 0;
    };
    static void OnWatch(AvahiWatch* w, int, AvahiWatchEvent event, void* userdata)
    {
        auto* seen = static_cast<Seen*>(userdata);
        seen->events.push_back(event);
        seen->reported.push_back(seen->api->watch_get_events(w));
        // With freeInside set, each callback frees its own watch or timeout, to check that a freed
        // object is never called again.
        if (seen->freeInside)
            seen->api->watch_free(w);
    }
    static void OnTimeout(AvahiTimeout* t, void* userdata)
    {
        auto* seen = static_cast<Seen*>(userdata);
        ++seen->timeouts;
        if (seen->freeInside)
            seen->api->timeout_free(t);
    }
    // Now plus ms as a timeval, with microsecond overflow carried into seconds. Worked example:
    // usec 950000 + 150 ms gives 1100000, which becomes sec + 1 and usec 100000.
    static timeval In(int ms)
    {
        timeval tv {};
        gettimeofday(&tv, nullptr);
        tv.tv_usec += ms * 1000;
        tv.tv_sec += tv.tv_usec / 1000000;
        tv.tv_usec %= 1000000;
        return tv;
    }

    // Declared before api, so poll is built before Api() is called on it.
    AvahiQtPoll poll;
    const AvahiPoll* api = poll.Api();
    int fds_[2] = { -1, -1 };
};

} // namespace

TEST_F(AvahiQtPollTest, AWatchReportsWhatItWasAskedFor)
{
    Seen seen;
    seen.api = api;
    // Writable at once, but only reading is asked for: nothing until a byte comes.
    AvahiWatch* w = api->watch_new(api, fds_[0], AVAHI_WATCH_IN, OnWatch, &seen);
    DrainEvents();
    EXPECT_TRUE(seen.events.empty());
    ASSERT_EQ(::write(fds_[1], "x", 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return !seen.events.empty(); }));
    EXPECT_EQ(seen.events.front(), AVAHI_WATCH_IN);
    EXPECT_EQ(seen.reported.front(), AVAHI_WATCH_IN);
    // Now writing only.
    char byte = 0;
    ASSERT_EQ(::read(fds_[0], &byte, 1), 1);
    seen.events.clear();
    api->watch_update(w, AVAHI_WATCH_OUT);
    ASSERT_TRUE(WaitUntil([&] { return !seen.events.empty(); }));
    EXPECT_EQ(seen.events.front(), AVAHI_WATCH_OUT);
    // Nothing asked for: nothing heard.
    api->watch_update(w, static_cast<AvahiWatchEvent>(0));
    DrainEvents();
    seen.events.clear();
    ASSERT_EQ(::write(fds_[1], "x", 1), 1);
    DrainEvents();
    EXPECT_TRUE(seen.events.empty());
    api->watch_free(w);
}

TEST_F(AvahiQtPollTest, FreedInsideItsOwnCallbackAndNeverCalledAgain)
{
    Seen seen;
    seen.api = api;
    seen.freeInside = true;
    api->watch_new(
        api, fds_[0], static_cast<AvahiWatchEvent>(AVAHI_WATCH_IN | AVAHI_WATCH_OUT), OnWatch, &seen);
    // Both events are ready together, yet only one callback may run, because the first frees the
    // watch.
    ASSERT_EQ(::write(fds_[1], "x", 1), 1); // readable and writable in the same turn
    // A null time creates the timeout unarmed; it is freed by hand at the end.
    AvahiTimeout* idle = api->timeout_new(api, nullptr, OnTimeout, &seen); // never armed
    const timeval now = In(0);
    api->timeout_new(api, &now, OnTimeout, &seen);
    ASSERT_TRUE(WaitUntil([&] { return !seen.events.empty() && seen.timeouts > 0; }));
    // Repeated draining gives any stray callback a chance to show up.
    for (int i = 0; i < 20; ++i)
        DrainEvents();
    EXPECT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.timeouts, 1);
    seen.freeInside = false;
    api->timeout_free(idle);
}

TEST_F(AvahiQtPollTest, ATimeoutFiresAtItsTimeAndMovesWhenUpdated)
{
    Seen seen;
    seen.api = api;
    QElapsedTimer clock;
    clock.start();
    timeval at = In(150);
    AvahiTimeout* t = api->timeout_new(api, &at, OnTimeout, &seen);
    ASSERT_TRUE(WaitUntil([&] { return seen.timeouts == 1; }));
    // Checks the timeout did not fire early, with a few milliseconds of slack.
    EXPECT_GE(clock.elapsed(), 145);
    // Off, then armed for later, then moved sooner.
    api->timeout_update(t, nullptr);
    at = In(60000);
    // Arming for a minute and then moving it to 50 ms proves that an update replaces the earlier
    // time.
    api->timeout_update(t, &at);
    at = In(50);
    api->timeout_update(t, &at);
    ASSERT_TRUE(WaitUntil([&] { return seen.timeouts == 2; }, std::chrono::seconds(2)));
    // Disarmed, so no third call happens.
    api->timeout_update(t, nullptr);
    DrainEvents();
    EXPECT_EQ(seen.timeouts, 2);
    api->timeout_free(t);
}

TEST(Announcer, WithoutADaemonOneLinePerStart)
{
    EnsureApplication();
    const QByteArray before = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Points the system bus at a path that does not exist, so the daemon cannot be reached.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quill-no-bus");
    std::vector<std::string> lines;
    {
        ServiceAnnouncer announcer([&](const std::string& line) { lines.push_back(line); });
        const std::vector<ServiceAnnouncer::Service> ftp { { "_ftp._tcp", 2121, { "path=/" } } };
        announcer.Announce("Quillshare on vm", ftp);
        std::vector<ServiceAnnouncer::Service> more = ftp;
        more.push_back({ "_http._tcp", 8080, { "path=/" } });
        announcer.Announce("Quillshare on vm", more);
        DrainEvents();
        // While waiting for the daemon, the second Announce adds no line.
        EXPECT_EQ(announcer.CurrentState(), ServiceAnnouncer::State::Waiting);
        EXPECT_EQ(lines,
            std::vector<std::string> {
                "Not announced on the local network (DNS-SD): the Avahi daemon is not running." });
        announcer.Withdraw();
        // Withdraw returns the state to Off, so the next Announce writes the line again.
        EXPECT_EQ(announcer.CurrentState(), ServiceAnnouncer::State::Off);
        announcer.Announce("Quillshare on vm", ftp);
        EXPECT_EQ(lines.size(), 2u);
    }
    // isNull tells an unset variable apart from one set to an empty value.
    if (before.isNull())
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    else
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", before);
}
