/*
 * Drives the Qt event loop on the calling thread so tests can wait for asynchronous socket and
 * server work, with a bounded wait, a bounded drain and a descriptor count for leak checks.
 */
#include "TestLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <dirent.h>

namespace quill::test {

void EnsureApplication()
{
    // The test program's main() makes the application object.
    Q_ASSERT(QCoreApplication::instance());
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    EnsureApplication();
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // Once the time is up, done() is checked one more time, so a condition met during the last
        // round of events still counts.
        if (timer.elapsed() > timeout.count())
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

int OpenDescriptorCount()
{
    int n = 0;
    // The count includes "." and ".." and the descriptor opendir holds, and it is 0 when /proc is
    // missing, so only the difference between two calls means anything.
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

void DrainEvents()
{
    EnsureApplication();
    // This runs a fixed number of rounds and never waits for timers, so work due later is not run
    // here.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents();
}

} // namespace quill::test
