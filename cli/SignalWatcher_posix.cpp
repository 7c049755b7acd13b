// POSIX signals through a self-pipe.
#include "SignalWatcher.h"

#include "UniqueFd.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace quill::cli {

namespace {
UniqueFd pipeRead, pipeWrite;
// The write end as the signal handler sees it: a plain value it may read
// at any moment, -1 while no watcher is set up.
volatile std::sig_atomic_t signalFd = -1;

void OnSignal(int signal)
{
    const unsigned char byte = static_cast<unsigned char>(signal);
    if (signalFd >= 0) [[maybe_unused]]
        ssize_t n = ::write(signalFd, &byte, 1);
}
} // namespace

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent)
    , onSignal_(std::move(onSignal))
{
    int fds[2] = { -1, -1 };
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    pipeRead.reset(fds[0]);
    pipeWrite.reset(fds[1]);
    signalFd = fds[1];
    notifier_ = std::make_unique<QSocketNotifier>(pipeRead.get(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        if (::read(static_cast<int>(pipeRead.get()), &byte, 1) == 1 && onSignal_)
            onSignal_(byte);
    });
    struct sigaction action { };
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

SignalWatcher::~SignalWatcher()
{
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    signalFd = -1;
    notifier_.reset();
    pipeRead.reset();
    pipeWrite.reset();
}

} // namespace quill::cli
