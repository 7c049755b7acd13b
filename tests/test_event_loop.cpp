// What the engine expects of the event loop it runs on: timers, socket
// notifications and posted requests, with handlers that change the very
// watches being served. The suite runs on Qt's loop and again on the server's
// own loop (QUILL_EVENT_LOOP=server), so both are held to the same behaviour.
#include "TestLoop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace quill::test;

namespace {

// A connected pair of UNIX stream sockets, closed when the test ends.
struct LocalPair {
    int fd[2] = { -1, -1 };
    LocalPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0); }
    ~LocalPair() { CloseBoth(); }
    void CloseBoth()
    {
        for (int& f : fd)
            if (f >= 0)
                ::close(std::exchange(f, -1));
    }
    void Write(int end, const char* text) { ASSERT_GT(::write(fd[end], text, strlen(text)), 0); }
};

// Runs a nested loop until it is told to quit, or gives up after `limit`
// (a broken loop fails the test instead of hanging it). True when quit in time.
bool RunLoopUntilQuit(QEventLoop& loop, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    bool gaveUp = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        gaveUp = true;
        loop.quit();
    });
    guard.start(limit);
    loop.exec();
    return !gaveUp;
}

} // namespace

TEST(EventLoop, TimersFireInDeadlineOrderAndRepeatUntilKilledInTheirOwnHandler)
{
    EnsureApplication();
    std::vector<std::string> fired;
    QTimer late, early;
    late.setSingleShot(true);
    early.setSingleShot(true);
    QObject::connect(&late, &QTimer::timeout, [&] { fired.push_back("late"); });
    QObject::connect(&early, &QTimer::timeout, [&] { fired.push_back("early"); });
    late.start(40);
    early.start(5);

    int ticks = 0;
    QTimer repeating;
    QObject::connect(&repeating, &QTimer::timeout, [&] {
        if (++ticks == 3)
            repeating.stop();
    });
    repeating.start(1);

    ASSERT_TRUE(WaitUntil([&] { return fired.size() == 2 && ticks >= 3; }));
    WaitUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(fired, (std::vector<std::string> { "early", "late" }));
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(repeating.isActive());
    EXPECT_EQ(late.remainingTime(), -1);

    QTimer pending;
    pending.setTimerType(Qt::PreciseTimer);
    pending.start(60'000);
    EXPECT_GT(pending.remainingTime(), 50'000);
    EXPECT_LE(pending.remainingTime(), 60'000);
}

TEST(EventLoop, ZeroIntervalTimerLetsSocketsAndPostedRequestsThrough)
{
    EnsureApplication();
    LocalPair pair;
    int idle = 0;
    QTimer busy;
    QObject::connect(&busy, &QTimer::timeout, [&] { ++idle; });
    busy.start(0);

    bool readable = false, posted = false;
    QSocketNotifier reader(pair.fd[0], QSocketNotifier::Read);
    QObject::connect(&reader, &QSocketNotifier::activated, [&] {
        readable = true;
        reader.setEnabled(false);
    });
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { posted = true; }, Qt::QueuedConnection);
    pair.Write(1, "x");
    EXPECT_TRUE(WaitUntil([&] { return readable && posted; }));
    EXPECT_GT(idle, 0);
}

TEST(EventLoop, NotifierDisabledOrDeletedInItsOwnActivationIsNotCalledAgain)
{
    EnsureApplication();
    LocalPair pair;
    pair.Write(1, "data that stays unread");

    int disabledCalls = 0;
    QSocketNotifier disabled(pair.fd[0], QSocketNotifier::Read);
    QObject::connect(&disabled, &QSocketNotifier::activated, [&] {
        ++disabledCalls;
        disabled.setEnabled(false);
    });

    // A read and a write notifier on one socket, both ready in the same turn;
    // whichever runs first deletes both.
    int deletingCalls = 0;
    auto reader = std::make_unique<QSocketNotifier>(pair.fd[1], QSocketNotifier::Read);
    auto writer = std::make_unique<QSocketNotifier>(pair.fd[1], QSocketNotifier::Write);
    auto dropBoth = [&] {
        ++deletingCalls;
        reader.reset();
        writer.reset();
    };
    QObject::connect(reader.get(), &QSocketNotifier::activated, dropBoth);
    QObject::connect(writer.get(), &QSocketNotifier::activated, dropBoth);
    pair.Write(0, "y");

    ASSERT_TRUE(WaitUntil([&] { return disabledCalls > 0 && deletingCalls > 0; }));
    DrainEvents();
    WaitUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(disabledCalls, 1);
    EXPECT_EQ(deletingCalls, 1);
}

TEST(EventLoop, ReadinessOfAClosedSocketNeverReachesTheNextSocketWithItsNumber)
{
    EnsureApplication();
    // Two sockets ready in the same turn. The first handler to run closes
    // both and opens new sockets, which take the same numbers; the readiness
    // already collected for the old ones must not be handed to the new.
    auto first = std::make_unique<LocalPair>();
    auto second = std::make_unique<LocalPair>();
    std::vector<std::unique_ptr<QSocketNotifier>> oldNotifiers;
    std::vector<std::unique_ptr<QSocketNotifier>> newNotifiers;
    std::vector<std::unique_ptr<LocalPair>> replacements;
    int oldCalls = 0, newCalls = 0;

    auto replaceAll = [&] {
        ++oldCalls;
        oldNotifiers.clear();
        first.reset();
        second.reset();
        for (int i = 0; i < 2; ++i) {
            replacements.push_back(std::make_unique<LocalPair>());
            for (int end = 0; end < 2; ++end) {
                auto n
                    = std::make_unique<QSocketNotifier>(replacements.back()->fd[end], QSocketNotifier::Read);
                QObject::connect(n.get(), &QSocketNotifier::activated, [&] { ++newCalls; });
                newNotifiers.push_back(std::move(n));
            }
        }
    };
    for (LocalPair* p : { first.get(), second.get() }) {
        auto n = std::make_unique<QSocketNotifier>(p->fd[0], QSocketNotifier::Read);
        QObject::connect(n.get(), &QSocketNotifier::activated, replaceAll);
        oldNotifiers.push_back(std::move(n));
        p->Write(1, "ready");
    }

    ASSERT_TRUE(WaitUntil([&] { return oldCalls > 0; }));
    WaitUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(oldCalls, 1);
    EXPECT_EQ(newCalls, 0) << "a new socket with nothing to read was reported readable";
}

TEST(EventLoop, HangUpReachesTheReaderWithEndOfStream)
{
    EnsureApplication();
    LocalPair pair;
    long lastRead = -1;
    QSocketNotifier reader(pair.fd[0], QSocketNotifier::Read);
    QObject::connect(&reader, &QSocketNotifier::activated, [&] {
        char buf[16];
        lastRead = ::read(pair.fd[0], buf, sizeof buf);
        if (lastRead == 0)
            reader.setEnabled(false);
    });
    ::close(std::exchange(pair.fd[1], -1));
    EXPECT_TRUE(WaitUntil([&] { return lastRead == 0; }));
}

TEST(EventLoop, PostsFromAnotherThreadWakeAWaitingLoop)
{
    EnsureApplication();
    // The loop has nothing to do but wait; only the other thread's posts can
    // end the wait, several times over.
    QEventLoop loop;
    int received = 0;
    std::thread other([&] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [&] {
                    if (++received == 3)
                        loop.quit();
                },
                Qt::QueuedConnection);
        }
    });
    const bool quitInTime = RunLoopUntilQuit(loop);
    other.join();
    EXPECT_TRUE(quitInTime);
    EXPECT_EQ(received, 3);
}

TEST(EventLoop, RequestPostedWhileAboutToWaitIsServedWithoutAnotherEvent)
{
    EnsureApplication();
    // What runs just before the wait (the server flushes its log there) may
    // post; the loop must not then sleep on it.
    QEventLoop loop;
    bool posted = false, served = false;
    auto* dispatcher = QAbstractEventDispatcher::instance();
    auto connection = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [&] {
        if (posted)
            return;
        posted = true;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&] {
                served = true;
                loop.quit();
            },
            Qt::QueuedConnection);
    });
    const bool quitInTime = RunLoopUntilQuit(loop);
    QObject::disconnect(connection);
    EXPECT_TRUE(quitInTime);
    EXPECT_TRUE(served);
}
