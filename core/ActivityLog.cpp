#include "ActivityLog.h"

#include "ShownText.h"

#include <algorithm>

namespace quill {

std::string LogSafeText(std::string_view text, std::size_t limit)
{
    std::string out;
    out.reserve(std::min(text.size(), limit) + 16);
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
    if (sink_)
        sink_(line);
}

void ActivityLog::ClientConnected(TFtpCtrlSocket& client) const
{
    Write("! " + client.GetPeerAddr() + " connected");
}

void ActivityLog::ClientDisconnected(TFtpCtrlSocket& client) const
{
    EndRepeats(client);
    repeats_.erase(&client);
    Write("! " + client.GetPeerAddr() + " disconnected");
}

void ActivityLog::CommandReceived(
    TFtpCtrlSocket& client, const TFtpString& keyword, const TFtpString& params) const
{
    // Security: the headless server keeps passwords out of its output.
    const std::string& shown = maskPasswords_ && keyword == "PASS" ? std::string("***") : params.str();
    const std::string line = "< " + client.GetPeerAddr() + " " + LogSafeText(keyword.str() + " " + shown);
    // Security: a visitor who has not logged in cannot fill the log by
    // sending one line over and over; the count stands for the repeats.
    if (client.FtpState == ftpcReady || client.FtpState == ftpcWaitingAnswer) {
        EndRepeats(client);
        repeats_.erase(&client);
        Write(line);
        return;
    }
    Repeats& r = repeats_[&client];
    if (line != r.line) {
        EndRepeats(client);
        r.line = line;
        r.seen = 0;
        r.reply.clear();
    }
    if (++r.seen > kLogRepeatsShown) {
        ++r.held;
        return;
    }
    Write(line);
}

void ActivityLog::ReplySent(TFtpCtrlSocket& client, const TFtpString& answer) const
{
    const std::string line = "> " + client.GetPeerAddr() + " " + LogSafeText(answer.str());
    const auto r = repeats_.find(&client);
    if (r != repeats_.end()) {
        // The same reply to a held repeat is held with it.
        if (r->second.held > 0 && line == r->second.reply)
            return;
        r->second.reply = line;
    }
    Write(line);
}

void ActivityLog::EndRepeats(TFtpCtrlSocket& client) const
{
    const auto r = repeats_.find(&client);
    if (r == repeats_.end() || r->second.held == 0)
        return;
    const int held = r->second.held;
    r->second.held = 0;
    Write("! " + client.GetPeerAddr() + " last line repeated " + std::to_string(held) + " times");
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
    const std::string span = seconds == 60 ? "a minute" : std::to_string(seconds) + " seconds";
    Write("! " + LogSafeText(addr) + " blocked for " + span + " after too many failed logins");
}

void ActivityLog::ErrorLine(TFtpCtrlSocket& client, const char* what, quint16 error) const
{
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
        if (addr != previous)
            ++users;
        previous = addr;
    }
    return "with " + std::to_string(users) + (users == 1 ? " user" : " users");
}

std::string UserCountText(const TFtpServer& server)
{
    std::vector<std::string> addresses;
    for (int i = 0; i < server.ClientCount(); ++i)
        addresses.push_back(server.Client(i)->GetPeerAddr());
    return UserCountText(addresses);
}

} // namespace quill
