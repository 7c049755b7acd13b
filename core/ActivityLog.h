// The activity log: one line per connection, command, reply and failed data
// connection, in the forms the console shows and the headless server prints.
// The log only formats; where a line goes is the sink's business, and which
// event writes which line is WireServer's (ServerWiring.h).
#pragma once

#include "FtpServer.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// What a visitor sends reaches the log cut to this many bytes: a megabyte
// command line must not become a megabyte log line.
inline constexpr std::size_t kLogTextLimit = 512;
// Marks where a logged text was cut.
inline constexpr char kLogCutMarker[] = "\u2026[cut]";
// Security: a visitor must not make the log grow much faster than it sends.
// A command and its reply are judged together; from the this-many-th pair in
// a row that is like the one before (the same line again, the same refusal
// to any line, the same keyword answered alike before login, NOOP chatter),
// a connection gets one line with the count instead of the pairs themselves.
inline constexpr int kLogRepeatsShown = 3;
// What one connection may write before it logs in, at most; past it, its
// pairs are counted.
inline constexpr std::size_t kLogBeforeLoginMax = 4096;

// `text` made safe for a log line, as ShownText() shows it: control
// characters (C0, DEL, C1, as raw bytes or as their UTF-8 encodings) and
// bytes that are not UTF-8 are written as \xNN, bidi controls as \u202E;
// other UTF-8 passes untouched. Texts longer than `limit` bytes are cut at a
// character boundary and end with kLogCutMarker.
std::string LogSafeText(std::string_view text, std::size_t limit = kLogTextLimit);

class ActivityLog {
public:
    using Sink = std::function<void(const std::string& line)>;

    // `maskPasswords`: show PASS parameters as "***" (the headless server's
    // output may end up in files others read, the console's log on a screen
    // others see; both mask them).
    explicit ActivityLog(Sink sink, bool maskPasswords = false);

    // Writes a line of its own (a command waiting for its reply goes first).
    void Write(const std::string& line) const;

    // --- The lines, one operation per form
    void ServerStarted() const { Write("! Server started"); }
    void ServerStopped() const { Write("! Server stopped"); }
    void ClientConnected(TFtpCtrlSocket& client) const;
    void ClientDisconnected(TFtpCtrlSocket& client) const;
    void CommandReceived(TFtpCtrlSocket& client, const TFtpString& keyword, const TFtpString& params) const;
    void ReplySent(TFtpCtrlSocket& client, const TFtpString& answer) const;
    void UserAuthenticated(TFtpCtrlSocket& client, const std::string& userName) const;
    // "Data session ... Error #n" lines; written only when error is not 0.
    void StoreSessionFailedToOpen(TFtpCtrlSocket& client, quint16 error) const;
    void DataSessionClosed(TFtpCtrlSocket& client, quint16 error) const;
    void RetrieveSessionConnected(TFtpCtrlSocket& client, quint16 error) const;
    void DataSent(TFtpCtrlSocket& client, quint16 error) const;
    // "! TLS 127.0.0.1 control connection: TLS1.3 AES-256-GCM", and failures.
    void Tls(TFtpCtrlSocket& client, const std::string& text) const;
    // Web requests: "< ADDRESS GET /path" and "> ADDRESS 200 OK".
    void WebRequest(const std::string& addr, std::string_view method, std::string_view target) const;
    void WebReply(const std::string& addr, int status, std::string_view reason) const;
    // What a web visitor did or was refused, beyond the request and reply lines.
    void WebPathRefused(const std::string& addr, std::string_view why) const;
    void WebStored(const std::string& addr, std::string_view visitorPath) const;
    void WebUploadCut(const std::string& addr) const;
    void WebZipSent(const std::string& addr, std::string_view visitorPath, uint64_t files) const;
    void WebZipCut(const std::string& addr, std::string_view visitorPath, std::string_view why) const;
    // An address whose new connections are refused after too many failed logins.
    void AddressBlocked(const std::string& addr, std::chrono::milliseconds window) const;
    void VirtualDirectory() const { Write("! VIRTUAL DIR"); }
    void VirtualFile() const { Write("! VIRTUAL FILE"); }
    // "Client n: addr/port" per client, or "No client".
    void ListClients(const TFtpServer& server) const;

private:
    void ErrorLine(TFtpCtrlSocket& client, const char* what, quint16 error) const;
    void Emit(const std::string& line) const;
    // Writes the command that waits for its reply, if any, as it is.
    void FlushPending() const;
    // Writes the count of the pairs a connection's run held back, if any.
    void EndRun(const TFtpCtrlSocket& client) const;

    // A command line, kept until its reply comes (the two are judged together).
    struct Pending {
        const TFtpCtrlSocket* client = nullptr;
        std::string addr;
        std::string line;
        std::string keyword; // in capitals
        bool loggedIn = false;
    };
    // A connection's last pairs that were alike. Every visitor has one, so
    // the last pair is kept as a digest of its two lines, not as the lines.
    // The address it names is the connection's own (still known after the
    // connection closed).
    struct Run {
        std::size_t pair = 0; // digest of the last command line and its reply line; 0: none
        std::string keyword;
        int seen = 0; // pairs in the run
        int held = 0; // pairs not written
        std::size_t beforeLogin = 0; // bytes written before login
        bool identical = true; // every held pair repeated the one before it
    };

    Sink sink_;
    bool maskPasswords_;
    mutable std::optional<Pending> pending_;
    mutable std::map<const TFtpCtrlSocket*, Run> runs_;
};

// The user count label: consecutive clients from one address count as one
// user. " With No users", "with 1 user" or "with n users".
std::string UserCountText(const std::vector<std::string>& peerAddresses);
std::string UserCountText(const TFtpServer& server);

} // namespace quill
