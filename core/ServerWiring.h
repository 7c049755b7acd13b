// The one place where a front end's server meets the activity log, the
// sharing policy and the front end itself. Each engine event holds a single
// handler, so every event is assigned here exactly once and fans out from
// there, in this order:
//   1. the log writes the event's own line ("< cmd", "> reply", "Data
//      session ... Error #n", connections);
//   2. the policy decides or acts (login, fence, rights, virtual folder) and
//      writes its own lines through the log;
//   3. the front end's observer sees the state the first two left.
// One exception: the observer hears of the start first, so the address a
// front end announces comes before the log's "Server started" line.
#pragma once

#include "ActivityLog.h"
#include "FtpServer.h"
#include "SharingPolicy.h"

#include <functional>

namespace quill {

// What a front end (the window, the command line's printer) wants to hear.
// Every hook is optional.
struct ServerObserver {
    std::function<void(TFtpServer&)> started;
    std::function<void(TFtpServer&)> stopped;
    std::function<void(TFtpServer&, TFtpCtrlSocket&)> clientConnected;
    std::function<void(TFtpServer&, TFtpCtrlSocket&)> clientDisconnected;
};

struct WiringSetup {
    // Security: every visitor is held inside the home folder the policy gives
    // at login (the shared folder), for every name it sends, besides the
    // policy's own fence on folder changes. Front ends set it explicitly;
    // turning it off lets a visitor name any file the process can reach.
    bool confineToSharedFolder = true;
    // Visitors see the shared folder as "/" and no reply shows where it lies
    // on the computer. Front ends turn it on; off, replies show local paths.
    bool visitorRoot = false;
    ServerObserver observer;
};

// Assigns every event the log, the policy and the observer use, replacing
// whatever handlers the server had. The log and the policy are referred to,
// not copied: declare them before the server, so the server and its events
// go first.
void WireServer(TFtpServer& server, const ActivityLog& log, const SharingPolicy& policy, WiringSetup setup);

} // namespace quill
