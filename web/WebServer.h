// Web access to the shared folder, on the same thread and event loop as the
// FTP server: an HTTP/1.1 server on the engine's own sockets (requests read
// by the http-parser library, see HttpConnection.h). It asks the same sharing policy (password, shared
// folder, the five rights, read at each request), writes to the same activity log, counts failed logins in
// the same LoginThrottle and takes its connections' places from the same ConnectionBudget as FTP.
//
// The server accepts its visitors on the engine's listening socket, each
// with its place: so it copes with running out of descriptors as FTP does,
// listens on IPv4 and IPv6 at once on "::", and decides who gets in.
//
// What a browser sees: a folder page per folder (no script needed), files
// downloaded with ranges and validators, and, each only with its right,
// uploads (a form, or PUT), new folders, deletions and renames. What a file
// manager sees on the same port: a network folder (properties, new folders,
// copies, moves and write locks), under the same rights.
//
// The work is split by job: WebServer.cpp the server's life and its
// connections, HttpConnection.cpp one connection's requests and answers, WebRequest.cpp routing and who asks,
// WebReading.cpp folder pages, files and zips, WebChanging.cpp forms and uploads, WebUpload.cpp the temporary
// file an upload is written to, WebDav.cpp the file managers' methods (DavXml.cpp their bodies and headers,
// DavLocks.cpp the locks, DeadProperties_posix.cpp the properties clients keep on files).
#pragma once

#include "ActivityLog.h"
#include "ConnectionBudget.h"
#include "DavLocks.h"
#include "DeadlineQueue.h"
#include "DigestAuth.h"
#include "HttpConnection.h"
#include "LoginThrottle.h"
#include "SharingPolicy.h"
#include "SocketApi.h"
#include "Stream.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quill {
class TAsyncSocket;
class TlsCredentials;
class TlsResumption;
} // namespace quill

namespace quill::web {

class WebServerException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WebRequest;

class WebServer : public QObject, private HttpConnection::Owner {
public:
    // The log and the policy are referred to, not copied: declare them
    // before the server.
    WebServer(const ActivityLog& log, const SharingPolicy& policy, QObject* owner = nullptr);
    ~WebServer() override;
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // --- Settings (a change while listening applies at the next Start)
    std::string Addr = "0.0.0.0"; // an IPv4 or IPv6 address; "::" takes both
    int Port = 0; // 0: the system chooses
    // A connection that moves nothing for this long is closed (0: never).
    std::chrono::seconds IdleTimeout { 300 };
    // Security: a request's head (its line and headers) must be whole within
    // this from when its connection came or its last answer went: a visitor
    // who trickles a head byte by byte holds a connection no longer.
    std::chrono::seconds HeadTimeout { 10 };
    // The most a request's line and headers may hold: a request whose head
    // is larger is refused (431). Held only while a head is read.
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
    // Where connections take their places: give it the FTP server's, so
    // that one total and one number per address hold for the whole share.
    // Never null.
    std::shared_ptr<ConnectionBudget> Budget = DefaultBudget();
    // Write locks taken by file managers; give the HTTPS server the HTTP
    // server's so that one share keeps one set. Never null.
    std::shared_ptr<DavLocks> Locks = std::make_shared<DavLocks>();
    // Opens the files of uploads (OpenFileStream unless a test puts a
    // failing stream in its place).
    std::function<std::unique_ptr<TStream>(const std::string& path, TFileOpenMode mode)> OpenFile
        = OpenFileStream;

    // --- Operations
    // Listens; raises WebServerException when it cannot. Does nothing when listening.
    void Start();
    // Stops listening and closes every connection.
    void Stop();
    bool Listening() const { return listener_ != nullptr; }
    int ListenPort() const { return port_; }
    // The addresses of the connected visitors, one per connection, in order of arrival.
    std::vector<std::string> VisitorAddresses() const;
    // The secret that every changing request carries (a fresh one each Start).
    const std::string& Token() const { return token_; }

    // Told when a visitor connects or goes (to refresh a user count).
    std::function<void()> OnVisitorsChanged;

    // A budget of its own for a server used alone: 50 connections per address.
    static std::shared_ptr<ConnectionBudget> DefaultBudget();

private:
    friend struct WebRequest;
    // One connection, from its acceptance to its close.
    struct Visitor {
        std::uint64_t serial = 0; // order of arrival
        std::unique_ptr<HttpConnection> connection;
        std::string addr;
        ConnectionBudget::Place place; // empty for a visitor turned away
        DeadlineQueue::Handle deadline; // the next head's, or the running request's silence
        bool turnedAway = false; // let in without a place: told 503 and closed
        bool closed = false; // gone; removed from the loop
    };

    void AcceptVisitors();
    void Admit(sockapi::Handle fd);
    // HttpConnection::Owner
    std::unique_ptr<HttpConnection::Exchange> Begin(HttpConnection& connection) override;
    void Ended(HttpConnection& connection, HttpConnection::Exchange& exchange, bool completed) override;
    void Closed(HttpConnection& connection) override;
    std::string MethodsAllowed() const override;
    // The five rights, as the policy has them now.
    AccessRights Rights() const;
    // Closes a visitor's connection (the budget wants its place, or a deadline passed).
    void CutOff(std::uint64_t serial);
    void AwaitHead(Visitor& visitor, std::chrono::seconds within);
    // A request at work is cut off after IdleTimeout without a byte either way.
    void WatchSilence(Visitor& visitor);
    Visitor* VisitorOf(const HttpConnection& connection) const;
    bool Encrypted() const { return !CertificatePem.empty() && !PrivateKeyPem.empty(); }
    // Digest is offered beside Basic where the password would otherwise
    // cross in clear (clients that send Basic only over TLS can log in).
    bool OffersDigest() const { return !Encrypted(); }
    // A failed login's answer, held back for LoginFailureDelay.
    void HoldBack(WebRequest& request);
    void Release(std::uint64_t serial);

    const ActivityLog& log_;
    const SharingPolicy& policy_;
    int port_ = 0;
    std::string token_;
    std::unique_ptr<TAsyncSocket> listener_;
    std::shared_ptr<const TlsCredentials> credentials_;
    std::shared_ptr<TlsResumption> resumption_;
    DeadlineQueue deadlines_; // heads awaited, silent requests, and failed logins' answers
    DigestNonces nonces_; // given out in Digest challenges
    std::map<std::uint64_t, std::unique_ptr<Visitor>> visitors_; // by serial
    std::uint64_t nextSerial_ = 1;
    int turnedAway_ = 0; // connections in without a place
};

} // namespace quill::web
