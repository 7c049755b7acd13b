// Web access to the shared folder, on the same thread and event loop as the
// FTP server: an HTTP server (libmicrohttpd in external-loop mode, its one
// epoll descriptor watched by a socket notifier, its timeout driving one
// timer). It asks the same sharing policy (password, shared folder, the five
// rights, read at each request), writes to the same activity log and counts
// failed logins in the same LoginThrottle as FTP.
//
// What a browser sees: a folder page per folder (no script needed), files
// downloaded with ranges and validators, and, each only with its right,
// uploads (a form, or PUT), new folders, deletions and renames.
#pragma once

#include "ActivityLog.h"
#include "LoginThrottle.h"
#include "SharingPolicy.h"

#include <QObject>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;
class QTimer;

struct MHD_Daemon;
struct MHD_Connection;

namespace quill::web {

class WebServerException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WebRequest;

class WebServer : public QObject {
public:
    // The log and the policy are referred to, not copied: declare them
    // before the server.
    WebServer(const ActivityLog& log, const SharingPolicy& policy, QObject* owner = nullptr);
    ~WebServer() override;
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // --- Settings (a change while listening applies at the next Start)
    std::string Addr = "0.0.0.0"; // an IPv4 or IPv6 address
    int Port = 0; // 0: the system chooses
    int MaxClients = 0; // connections at a time; 0: no limit
    int MaxPerAddress = 50; // 0: no limit
    std::chrono::seconds IdleTimeout { 300 }; // 0: none
    // Memory per connection for its request line and headers (and buffers):
    // a request whose headers do not fit is refused. It is also what an idle
    // keep-alive connection holds, and the library receives a body a quarter
    // of it at a time (16 KiB: half the memory, twice the reads).
    std::size_t HeaderMemoryLimit = 32 * 1024;
    // HTTPS: a certificate and its key, PEM text. Both empty: plain HTTP.
    std::string CertificatePem;
    std::string PrivateKeyPem;
    // Guesses at the password, as on FTP: each failed login is answered this
    // much later without holding the server, and counted for its address
    // in Throttle (give it the FTP server's to count both together).
    std::chrono::milliseconds LoginFailureDelay { 1'000 };
    int AddressLoginFailures = 10;
    std::chrono::milliseconds LoginFailureWindow { 60'000 };
    std::shared_ptr<LoginThrottle> Throttle = std::make_shared<LoginThrottle>();

    // --- Operations
    // Listens; raises WebServerException when it cannot. Does nothing when listening.
    void Start();
    // Stops listening and closes every connection.
    void Stop();
    bool Listening() const { return daemon_ != nullptr; }
    int ListenPort() const { return port_; }
    // The addresses of the connected visitors, one per connection, in order of arrival.
    std::vector<std::string> VisitorAddresses() const;
    // The secret that every changing request carries (a fresh one each Start).
    const std::string& Token() const { return token_; }

    // Told when a visitor connects or goes (to refresh a user count).
    std::function<void()> OnVisitorsChanged;

private:
    friend struct WebRequest;
    struct Callbacks;

    void Run();
    void ArmTimer();
    void ResumeDue();
    void ResumeAll();

    const ActivityLog& log_;
    const SharingPolicy& policy_;
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
    std::string token_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QTimer> timer_; // MHD's own timeout
    std::unique_ptr<QTimer> resumeTimer_; // the delayed replies of failed logins
    // Connections held back after a failed login, with when each is due.
    struct Held {
        MHD_Connection* connection;
        std::chrono::steady_clock::time_point due;
    };
    std::vector<Held> held_;
    std::vector<std::pair<MHD_Connection*, std::string>> visitors_;
};

} // namespace quill::web
