// The Avahi client library's main-loop hooks (AvahiPoll) on this thread's Qt
// event loop: a watched descriptor is a pair of QSocketNotifiers, a timeout a
// single-shot QTimer. The library then runs on the loop that serves the
// visitors, with no thread of its own.
//
// The library frees a watch or a timeout from inside that watch's or
// timeout's own callback; the notifier or timer is then switched off at once
// and deleted on a later turn of the loop, never while its signal runs.
#pragma once

#include <avahi-common/watch.h>

#include <QTimer>

#include <memory>
#include <vector>

class QObject;

namespace quill {

class AvahiQtPoll {
public:
    AvahiQtPoll();
    ~AvahiQtPoll();
    AvahiQtPoll(const AvahiQtPoll&) = delete;
    AvahiQtPoll& operator=(const AvahiQtPoll&) = delete;

    // What the library is handed; valid as long as this object is (every
    // client made with it must be freed first).
    const AvahiPoll* Api() const { return &api_; }

    // Switches a notifier or timer off now and deletes it on the loop's next
    // turn (or with this object): it may be the one whose signal is running.
    void Retire(std::unique_ptr<QObject> object);

private:
    AvahiPoll api_ {};
    std::vector<std::unique_ptr<QObject>> retired_;
    QTimer sweep_;
};

} // namespace quill
