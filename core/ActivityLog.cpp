/*
 * Turns server events into log lines handed to a sink, writing each FTP command together with its
 * reply and folding runs of repetitive pairs into one summary line. A command waits in pending_
 * until its reply comes. ReplySent then decides, through the Run kept in runs_ under the socket's
 * pointer, whether the pair is written or only counted, and EndRun later writes that count. Write
 * and ClientDisconnected first flush a waiting command, so lines come out in the order the events
 * happened.
 */
#include "ActivityLog.h"

#include "ShownText.h"

#include <algorithm>
#include <functional>

namespace quill {

std::string LogSafeText(std::string_view text, std::size_t limit)
{
    std::string out;
    out.reserve(std::min(text.size(), limit) + 16);
    // The cut marker is added when AppendShownText reports taking less than the whole text; the
    // reserve leaves room for it.
    if (AppendShownText(out, text, limit) < text.size())
        out += kLogCutMarker;
    return out;
}

ActivityLog::ActivityLog(Sink sink, bool maskPasswords)
    : sink_(std::move(sink))
    , maskPasswords_(maskPasswords)
{
}

void ActivityLog::Tls(TFtpCtrlSocket& client, const std::string& text) const
{
    Write("! TLS " + client.GetPeerAddr() + " " + LogSafeText(text));
}

void ActivityLog::Write(const std::string& line) const
{
    FlushPending();
    Emit(line);
}

void ActivityLog::Emit(const std::string& line) const
{
    if (sink_)
        sink_(line);
}

void ActivityLog::ClientConnected(TFtpCtrlSocket& client) const
{
    Write("! " + client.GetPeerAddr() + " connected");
}

void ActivityLog::ClientDisconnected(TFtpCtrlSocket& client) const
{
    FlushPending();
    EndRun(client);
    // Runs are keyed by the socket's pointer; erasing this one keeps a later socket at the same
    // address from inheriting its counts.
    runs_.erase(&client);
    Write("! " + client.GetPeerAddr() + " disconnected");
}

namespace {

// Tells one command and reply pair from another (never 0, which stands for none).
std::size_t PairDigest(std::string_view command, std::string_view reply)
{
    const std::hash<std::string_view> hash;
    const std::size_t digest = hash(command) * 1000003u ^ hash(reply);
    // Run::pair 0 means no previous pair (FlushPending resets it to 0), so a digest of 0 becomes 1
    // and can never match that reset value.
    return digest != 0 ? digest : 1;
}

std::string Capitals(std::string_view text)
{
    // Only the first 16 characters are kept and only ASCII letters change, which is enough to
    // compare a keyword such as "noop" with "NOOP".
    std::string out(text.substr(0, 16));
    for (char& c : out)
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
}

// The reply's code ("500"), or nothing for a line that has none.
std::string_view ReplyCode(std::string_view answer)
{
    // For "550 No such file" this gives "550". For "ok" or "5x0" it gives nothing, and such a
    // reply never counts as a refusal.
    if (answer.size() < 3
        || !std::all_of(answer.begin(), answer.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    return answer.substr(0, 3);
}

} // namespace

void ActivityLog::CommandReceived(
    TFtpCtrlSocket& client, const TFtpString& keyword, const TFtpString& params) const
{
    // A command still waiting here never got its reply; it is written now, before this one takes
    // its place.
    FlushPending();
    // Security: the headless server keeps passwords out of its output.
    const std::string& shown = maskPasswords_ && keyword == "PASS" ? std::string("***") : params.str();
    // The logged-in flag comes from the FTP state when the command arrives, so a PASS pair is
    // judged by the state before its reply.
    pending_ = Pending { &client, client.GetPeerAddr(),
        "< " + client.GetPeerAddr() + " " + LogSafeText(keyword.str() + " " + shown), Capitals(keyword.str()),
        client.FtpState == ftpcReady || client.FtpState == ftpcWaitingAnswer };
}

void ActivityLog::ReplySent(TFtpCtrlSocket& client, const TFtpString& answer) const
{
    const std::string line = "> " + client.GetPeerAddr() + " " + LogSafeText(answer.str());
    if (!pending_ || pending_->client != &client) {
        // A reply of its own (a transfer's end): ends a run, written.
        FlushPending();
        EndRun(client);
        Emit(line);
        return;
    }
    const Pending command = std::move(*pending_);
    pending_.reset();
    const std::string_view code = ReplyCode(answer.str());
    const bool refusal = !code.empty() && (code[0] == '4' || code[0] == '5');
    Run& run = runs_[&client];
    const std::size_t pair = PairDigest(command.line, line);
    const bool same = pair == run.pair;
    // Chatter: a refusal, a NOOP, the pair before once more, or before
    // login the same command as before with another argument.
    const bool chatter = refusal || command.keyword == "NOOP" || same
        || (!command.loggedIn && command.keyword == run.keyword);
    const std::size_t bytes = command.line.size() + line.size() + 2;
    // Before login a connection writes this much at most, whatever it sends.
    const bool overBudget = !command.loggedIn && run.beforeLogin + bytes > kLogBeforeLoginMax;
    // A pair that is neither chatter nor over budget ends the run: held lines are summed up first,
    // then seen restarts, so the ++ below makes it 1 and this pair is written.
    if (!chatter && !overBudget) {
        EndRun(client);
        run.seen = 0;
    }
    run.pair = pair;
    run.keyword = command.keyword;
    // Take the same refused command sent again and again. Its first kLogRepeatsShown pairs are
    // written, and each later one only raises held. identical stays true while every held pair
    // equals the one before, so when the run ends it reads "last line repeated N times"; otherwise
    // it reads "N similar lines not shown".
    if (++run.seen > kLogRepeatsShown || overBudget) {
        run.identical = run.identical && same;
        ++run.held;
        return;
    }
    // Only written pairs count against the before-login budget; held pairs add nothing.
    if (!command.loggedIn)
        run.beforeLogin += bytes;
    Emit(command.line);
    Emit(line);
}

void ActivityLog::FlushPending() const
{
    if (!pending_)
        return;
    const Pending command = std::move(*pending_);
    pending_.reset();
    // A command whose reply has not come (delayed, or never sent) is no
    // chatter: written as it is, it ends its connection's run.
    if (const auto run = runs_.find(command.client); run != runs_.end()) {
        // Clearing seen, pair and keyword makes the next pair on this connection start a fresh run
        // instead of counting as a repeat.
        EndRun(*command.client);
        run->second.seen = 0;
        run->second.pair = 0;
        run->second.keyword.clear();
    }
    Emit(command.line);
}

void ActivityLog::EndRun(const TFtpCtrlSocket& client) const
{
    const auto r = runs_.find(&client);
    // There is nothing to report when the connection has no run or no held lines.
    if (r == runs_.end() || r->second.held == 0)
        return;
    const int held = r->second.held;
    const bool identical = r->second.identical;
    r->second.held = 0;
    r->second.identical = true;
    Emit("! " + client.SavedPeerAddr
        + (identical ? " last line repeated " + std::to_string(held) + " times"
                     : " " + std::to_string(held) + " similar lines not shown"));
}

void ActivityLog::UserAuthenticated(TFtpCtrlSocket& client, const std::string& userName) const
{
    Write("! " + client.GetPeerAddr() + " User '" + LogSafeText(userName) + "' is authenticated");
}

void ActivityLog::WebRequest(const std::string& addr, std::string_view method, std::string_view target) const
{
    Write("< " + addr + " " + LogSafeText(method, 16) + " " + LogSafeText(target));
}

void ActivityLog::WebReply(const std::string& addr, int status, std::string_view reason) const
{
    Write("> " + addr + " " + std::to_string(status) + " " + std::string(reason));
}

void ActivityLog::WebPathRefused(const std::string& addr, std::string_view why) const
{
    Write("! " + addr + " path refused (" + LogSafeText(why) + ")");
}

void ActivityLog::WebStored(const std::string& addr, std::string_view visitorPath) const
{
    Write("! " + addr + " stored " + LogSafeText(visitorPath));
}

void ActivityLog::WebUploadCut(const std::string& addr) const
{
    Write("! " + addr + " upload cut short; nothing kept");
}

void ActivityLog::WebZipSent(const std::string& addr, std::string_view visitorPath, uint64_t files) const
{
    Write("! " + addr + " zip of " + LogSafeText(visitorPath) + " sent, " + std::to_string(files) + " files");
}

void ActivityLog::WebZipCut(const std::string& addr, std::string_view visitorPath, std::string_view why) const
{
    Write("! " + addr + " zip of " + LogSafeText(visitorPath) + " cut: " + LogSafeText(why));
}

void ActivityLog::AddressBlocked(const std::string& addr, std::chrono::milliseconds window) const
{
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(window).count();
    // The duration is cut to whole seconds, so 90000 ms reads "90 seconds".
    const std::string span = seconds == 60 ? "a minute" : std::to_string(seconds) + " seconds";
    Write("! " + LogSafeText(addr) + " blocked for " + span + " after too many failed logins");
}

void ActivityLog::ErrorLine(TFtpCtrlSocket& client, const char* what, quint16 error) const
{
    // An error of 0 writes nothing, so the four data-session events below leave a line only for a
    // nonzero error.
    if (error != 0)
        Write("! " + client.GetPeerAddr() + " " + what + " Error #" + std::to_string(error));
}

void ActivityLog::StoreSessionFailedToOpen(TFtpCtrlSocket& client, quint16 error) const
{
    ErrorLine(client, "Data session failed to open.", error);
}

void ActivityLog::DataSessionClosed(TFtpCtrlSocket& client, quint16 error) const
{
    ErrorLine(client, "Data session closed.", error);
}

void ActivityLog::RetrieveSessionConnected(TFtpCtrlSocket& client, quint16 error) const
{
    ErrorLine(client, "Data session connected.", error);
}

void ActivityLog::DataSent(TFtpCtrlSocket& client, quint16 error) const
{
    ErrorLine(client, "Data sent.", error);
}

void ActivityLog::ListClients(const TFtpServer& server) const
{
    if (server.ClientCount() == 0) {
        Write("No client");
        return;
    }
    for (int i = 0; i < server.ClientCount(); ++i) {
        TFtpCtrlSocket& client = *server.Client(i);
        Write("Client " + std::to_string(i + 1) + ": " + client.GetPeerAddr() + "/" + client.GetPeerPort());
    }
}

std::string UserCountText(const std::vector<std::string>& peerAddresses)
{
    if (peerAddresses.empty())
        return " With No users";
    int users = 0;
    std::string previous;
    for (const std::string& addr : peerAddresses) {
        // Only a change from the previous address counts a new user, so equal addresses count once
        // when they are adjacent: {A, A, B} gives "with 2 users".
        if (addr != previous)
            ++users;
        previous = addr;
    }
    return "with " + std::to_string(users) + (users == 1 ? " user" : " users");
}

std::string UserCountText(const TFtpServer& server)
{
    std::vector<std::string> addresses;
    // Addresses are gathered in the server's client order, which decides what counts as adjacent
    // above.
    for (int i = 0; i < server.ClientCount(); ++i)
        addresses.push_back(server.Client(i)->GetPeerAddr());
    return UserCountText(addresses);
}

} // namespace quill
