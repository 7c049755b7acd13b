// The event loop a server thread runs on. Qt's own loop wakes itself (a write
// and a read on an event descriptor, and one more turn) each time a socket
// watch is added or removed and each time a request is posted, and it hands
// the system the whole list of watched sockets on every turn. A busy server
// adds and removes watches several times per transfer and holds thousands of
// idle connections, so it pays for both. This loop keeps the watch list in the
// kernel, so a turn costs what is ready rather than what is watched, and it
// wakes itself only for another thread.
//
// Everything OS-specific about it lives in one file (EventDispatcher_epoll.cpp
// here); a build without one returns nothing and keeps Qt's loop.
#pragma once

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QtGlobal>

#include <memory>

namespace quill {

// A new event loop for the thread that installs it (for the main thread:
// QCoreApplication::setEventDispatcher before the application object is
// made), or nullptr where this system has none.
std::unique_ptr<QAbstractEventDispatcher> MakeServerEventDispatcher();

// Which loop a program runs on. Each program has its default
// (quillshare-server: this one; the desktop console: Qt's, always; the engine
// tests: Qt's); the environment variable QUILL_EVENT_LOOP overrides it with
// one of two words, for every program that honours it:
//   QUILL_EVENT_LOOP=server   this loop
//   QUILL_EVENT_LOOP=qt       Qt's own loop
// Any other value, or none, keeps the program's default.
enum class EventLoopChoice { Qt, Server };

inline EventLoopChoice ChosenEventLoop(EventLoopChoice byDefault)
{
    const QByteArray word = qgetenv("QUILL_EVENT_LOOP");
    if (word == "server")
        return EventLoopChoice::Server;
    if (word == "qt")
        return EventLoopChoice::Qt;
    return byDefault;
}

} // namespace quill
