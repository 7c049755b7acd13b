// The visitor guards: who gets in (the connection budget, the per-address
// limits, the count of failed logins), the delayed answer to a wrong
// password, junk before login, and the timeouts that close visitors who
// hold a connection and do nothing with it.
#include "FtpReplies.h"
#include "FtpServer.h"
#include "Limits.h"

#include <QPointer>
#include <QTimer>
#include <QtDebug>

#include <algorithm>

namespace quill {

// --- Junk before login -------------------------------------------------------------

void TFtpServer::NotUnderstood(TFtpCtrlSocket& Client)
{
    // Security: before login, a stream of junk is not a visitor: it goes
    // long before its login time is up.
    if (Client.FtpState == ftpcReady || Client.FtpState == ftpcWaitingAnswer)
        return;
    const auto a = activity_.find(&Client);
    if (a == activity_.end() || ++a->second.junkLines < limits::JunkBeforeLoginMax)
        return;
    a->second.junkLines = 0;
    ReplyToClient(Client, reply::kTooMuchJunk);
    PostRequest(Request::CloseWhenSent, Client);
}

// --- Guesses and crowds from one address -----------------------------------------

void TFtpServer::LoginFailed(TFtpCtrlSocket& Client, TFtpString& Answer)
{
    if (Throttle->RecordFailure(Client.SavedPeerAddr, AddressLoginFailures, LoginFailureWindow))
        qWarning("Too many failed logins from %s; its new connections are refused for a while",
            Client.SavedPeerAddr.c_str());
    const auto a = activity_.find(&Client);
    if (a == activity_.end())
        return;
    Activity& activity = a->second;
    const bool last = MaxLoginFailures > 0 && ++activity.loginFailures >= MaxLoginFailures;
    if (LoginFailureDelay.count() > 0) {
        // Nothing more is read from the visitor until the reply has gone.
        // The web side holds its answers back in a queue like this one.
        if (!activity.held)
            activity.held = std::make_unique<Activity::HeldReply>();
        Activity::HeldReply& held = *activity.held;
        held.active = true;
        held.due = deadlines_.After(LoginFailureDelay, [this, guard = QPointer<TFtpCtrlSocket>(&Client)] {
            if (guard)
                SendDelayedReply(*guard); // may free nothing: the free is posted
        });
        held.text = Answer.str();
        held.closeAfter = last;
        Answer = TFtpString();
        Client.PauseReading(true);
    } else if (last) {
        PostRequest(Request::CloseWhenSent, Client); // after its reply
    }
}

bool TFtpServer::ReplyDelayed(const TFtpCtrlSocket& Client) const
{
    const auto a = activity_.find(&Client);
    return a != activity_.end() && a->second.ReplyHeld();
}

void TFtpServer::SendDelayedReply(TFtpCtrlSocket& Client)
{
    auto a = activity_.find(&Client);
    if (a == activity_.end() || !a->second.ReplyHeld())
        return;
    Activity::HeldReply& held = *a->second.held;
    held.active = false;
    held.due.Cancel();
    // The address may have been blocked meanwhile, by this guess or by one
    // on another of its connections: then this connection goes too.
    if (Throttle->Refused(Client.SavedPeerAddr, LoginFailureWindow)) {
        held.text = reply::kTooManyFailedLogins;
        held.closeAfter = true;
    }
    const std::string text = std::move(held.text);
    const bool close = held.closeAfter;
    if (close)
        a->second.held.reset();
    ReplyToClient(Client, TFtpString(text));
    if (close) {
        PostRequest(Request::CloseWhenSent, Client);
        return;
    }
    Client.PauseReading(false);
    // The lines that came meanwhile, in order, until one is held again.
    QPointer<TFtpCtrlSocket> guard(&Client);
    while (guard && (a = activity_.find(&Client)) != activity_.end() && a->second.held) {
        Activity::HeldReply& waiting = *a->second.held;
        if (waiting.active)
            return;
        if (waiting.lines.empty()) {
            a->second.held.reset();
            return;
        }
        const std::string line = std::move(waiting.lines.front());
        waiting.lines.erase(waiting.lines.begin());
        ProcessCommandLine(Client, line);
    }
}

const char* TFtpServer::Admit(TFtpCtrlSocket& Client)
{
    const std::string& addr = Client.SavedPeerAddr;
    if (Throttle->Refused(addr, LoginFailureWindow))
        return reply::kTooManyFailedLogins;
    if (Budget) {
        const auto a = activity_.find(&Client);
        if (a == activity_.end())
            return reply::kTooManyUsers;
        // Asked to go while it waits for a login: closed, and freed later
        // by the close's own request.
        QPointer<TFtpCtrlSocket> leaving(&Client);
        ConnectionBudget::Refusal why = ConnectionBudget::Refusal::None;
        a->second.place = Budget->Admit(
            addr,
            [leaving] {
                if (leaving)
                    leaving->Close();
            },
            &why);
        if (a->second.place)
            return nullptr;
        return why == ConnectionBudget::Refusal::AddressFull ? reply::kTooManyFromAddress
                                                             : reply::kTooManyUsers;
    }
    if (MaxClients > 0 && ClientCount() > MaxClients)
        return reply::kTooManyUsers;
    if (MaxPerAddress > 0) {
        const auto same = std::count_if(connections_.begin(), connections_.end(),
            [&](const TFtpCtrlSocket* c) { return c->SavedPeerAddr == addr; });
        if (same > MaxPerAddress)
            return reply::kTooManyFromAddress;
    }
    return nullptr;
}

void TFtpServer::KeepPlace(TFtpCtrlSocket& Client)
{
    if (const auto a = activity_.find(&Client); a != activity_.end())
        a->second.place.SetStage(ConnectionBudget::Stage::Working);
}

// --- Timeouts ------------------------------------------------------------------

void TFtpServer::NoteDataMoved(TFtpCtrlSocket& Client)
{
    if (const auto a = activity_.find(&Client); a != activity_.end()) {
        a->second.dataSerial = Client.DataSerial();
        a->second.dataMoved = Clock::now();
    }
}

void TFtpServer::ArmTimeouts()
{
    using std::chrono::milliseconds;
    milliseconds shortest = milliseconds::max();
    for (const milliseconds t : { LoginTimeout, IdleTimeout, PassiveTimeout, StalledDataTimeout })
        if (t.count() > 0)
            shortest = std::min(shortest, t);
    if (shortest == milliseconds::max() || connections_.empty()) {
        if (timeoutTimer_)
            timeoutTimer_->stop();
        return;
    }
    // A check every quarter of the shortest timeout, at most once a second
    // and at least every 10 ms: a visitor goes within that much of its time.
    const milliseconds tick = std::clamp(shortest / 4, milliseconds(10), milliseconds(1000));
    if (!timeoutTimer_) {
        timeoutTimer_ = std::make_unique<QTimer>();
        QObject::connect(timeoutTimer_.get(), &QTimer::timeout, this, [this] { CheckTimeouts(); });
    }
    if (!timeoutTimer_->isActive() || timeoutTimer_->intervalAsDuration() != tick)
        timeoutTimer_->start(tick);
}

void TFtpServer::CheckTimeouts()
{
    const Clock::time_point now = Clock::now();
    // A copy, watched: closing one visitor must not disturb the walk.
    std::vector<QPointer<TFtpCtrlSocket>> visitors(connections_.begin(), connections_.end());
    for (const QPointer<TFtpCtrlSocket>& visitor : visitors) {
        if (!visitor)
            continue;
        const auto a = activity_.find(visitor.data());
        if (a != activity_.end() && !a->second.timedOut)
            CheckTimeouts(*visitor, a->second, now);
    }
    ArmTimeouts();
}

void TFtpServer::CheckTimeouts(TFtpCtrlSocket& Client, Activity& activity, Clock::time_point now)
{
    const auto expired = [&](Clock::time_point since, std::chrono::milliseconds limit) {
        return limit.count() > 0 && now - since >= limit;
    };
    if (activity.ReplyHeld())
        return; // its answer is due first

    // A TLS handshake that does not end (a client that stalls in it, or
    // sends nothing) has as long as a login.
    if (Client.TlsStarted() && !Client.TlsEstablished() && expired(activity.tlsSince, LoginTimeout)) {
        activity.timedOut = true;
        Client.Close();
        return;
    }
    const bool loggedIn = Client.FtpState == ftpcReady || Client.FtpState == ftpcWaitingAnswer;
    if (!loggedIn) {
        // Counted from the connection, not the last command: a visitor
        // cannot hold a connection by sending anything but a right login.
        if (expired(activity.connected, LoginTimeout)) {
            activity.timedOut = true;
            Client.Close();
        }
        return;
    }

    const DataState data = Client.Data().Current();
    // A passive port nobody connected to goes, and with it the passive mode.
    if (data == DataState::PassiveListening) {
        if (!activity.passiveSeen) {
            activity.passiveSeen = true;
            activity.passiveSince = now;
        } else if (expired(activity.passiveSince, PassiveTimeout)) {
            activity.passiveSeen = false;
            try {
                Client.DataSocket().Close();
            } catch (const std::exception&) {
            }
            Client.Data().PassivePortLost();
        }
    } else {
        activity.passiveSeen = false;
    }

    // A transfer whose data connection moves nothing is aborted.
    const bool transferRunning = data == DataState::Transferring || data == DataState::Ending;
    if (transferRunning && Client.DataConnected() && !Client.TransferAborted) {
        if (activity.dataSerial != Client.DataSerial()) {
            activity.dataSerial = Client.DataSerial();
            activity.dataMoved = now;
        } else if (expired(activity.dataMoved, StalledDataTimeout)) {
            activity.dataMoved = now;
            AbortTransfer(Client, "Timeout");
        }
        return; // a visitor waiting for a transfer is not idle
    }
    // An active connection being made ends by itself; a transfer waiting
    // for a passive connection that never comes counts as idle.
    if (data == DataState::Connecting)
        return;

    if (expired(activity.lastCommand, IdleTimeout)) {
        activity.timedOut = true;
        ReplyToClient(Client, reply::kTimeout);
        PostRequest(Request::CloseWhenSent, Client);
    }
}

} // namespace quill
