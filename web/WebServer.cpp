#include "WebServer.h"

#include "AsyncSocket.h"
#include "SocketApi.h"
#include "TlsSession.h"
#include "WebDavMethods.h"
#include "WebRequest.h"

#include <algorithm>
#include <random>

namespace quill::web {

namespace {

// Connections accepted per readiness of the listener: a burst is taken in
// a few turns of the loop, and visitors already in are served in between.
constexpr int kAcceptBurst = 64;
// Connections let in without a place, only to be told 503 and closed:
// beyond these a refused visitor is closed at once, with no answer.
constexpr int kMaxTurnedAway = 64;

std::string RandomHex(std::size_t bytes)
{
    std::random_device device;
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const unsigned v = device() & 0xff;
        out += kHex[v >> 4];
        out += kHex[v & 15];
    }
    return out;
}

} // namespace

// --- The server ----------------------------------------------------------------------

WebServer::WebServer(const ActivityLog& log, const SharingPolicy& policy, QObject* owner)
    : QObject(owner)
    , log_(log)
    , policy_(policy)
{
}

WebServer::~WebServer()
{
    Stop();
}

std::shared_ptr<ConnectionBudget> WebServer::DefaultBudget()
{
    auto budget = ConnectionBudget::Make();
    budget->MaxPerAddress = 50;
    return budget;
}

void WebServer::Start()
{
    if (listener_)
        return;
    if (Port < 0 || Port > 65535)
        throw WebServerException("Port " + std::to_string(Port) + " is not a port number");
    if (!Budget)
        throw WebServerException("The web server has no connection budget");
    std::shared_ptr<const TlsCredentials> credentials;
    std::shared_ptr<TlsResumption> resumption;
    if (Encrypted()) {
        try {
            credentials = std::make_shared<const TlsCredentials>(CertificatePem, PrivateKeyPem);
            resumption = std::make_shared<TlsResumption>();
        } catch (const std::exception& e) {
            throw WebServerException("The web server could not start on " + Addr + " port "
                + std::to_string(Port) + ": " + e.what());
        }
    }
    auto listener = std::make_unique<TAsyncSocket>();
    try {
        listener->SetAddr(Addr);
        listener->SetPort(std::to_string(Port));
        listener->SetProto("tcp");
        listener->SetComponentOptions(soNoReceiveLoop);
        listener->Listen();
    } catch (const std::exception& e) {
        throw WebServerException(
            "The web server could not listen on " + Addr + " port " + std::to_string(Port) + ": " + e.what());
    }
    // Files are sent straight from their descriptors, which cannot ask for
    // a closed connection to be an error rather than a signal.
    sockapi::IgnoreBrokenPipe();
    listener_ = std::move(listener);
    credentials_ = std::move(credentials);
    resumption_ = std::move(resumption);
    port_ = std::stoi(listener_->GetXPort());
    listener_->OnSessionAvailable = [this](TCustomAsyncSocket&, quint16) { AcceptVisitors(); };
    token_ = RandomHex(16);
}

void WebServer::Stop()
{
    if (!listener_)
        return;
    listener_.reset();
    // Each connection's close tells Closed, which only marks it; all go here.
    std::map<std::uint64_t, std::unique_ptr<Visitor>> visitors = std::move(visitors_);
    visitors_.clear();
    for (const auto& [serial, visitor] : visitors)
        visitor->connection->Close();
    visitors.clear();
    turnedAway_ = 0;
    credentials_.reset();
    resumption_.reset();
    port_ = 0;
}

std::vector<std::string> WebServer::VisitorAddresses() const
{
    std::vector<std::string> out;
    out.reserve(visitors_.size());
    for (const auto& [serial, visitor] : visitors_) {
        if (!visitor->closed)
            out.push_back(visitor->addr);
    }
    return out;
}

// --- Visitors come and go ------------------------------------------------------------

void WebServer::AcceptVisitors()
{
    // The engine's listener takes each connection off the queue, and drops
    // it when the process is out of descriptors, so a full table never
    // leaves the listener ready for ever (which would spin the loop).
    for (int i = 0; i < kAcceptBurst && listener_; ++i) {
        const sockapi::Handle fd = listener_->Accept();
        if (fd == sockapi::InvalidHandle)
            break;
        Admit(fd);
    }
}

void WebServer::Admit(sockapi::Handle fd)
{
    UniqueFd accepted(fd);
    std::string addr, port;
    if (!sockapi::PeerAddress(fd, addr, port))
        return; // gone already
    const std::uint64_t serial = nextSerial_++;
    ConnectionBudget::Place place = Budget->Admit(addr, [this, serial] { CutOff(serial); });
    // Security: a visitor with no place is answered 503 and closed, but only
    // so many at a time; the rest are closed unanswered.
    if (!place && turnedAway_ >= kMaxTurnedAway)
        return;
    auto socket = std::make_unique<TAsyncSocket>();
    // Heads go out with their bodies (MSG_MORE), and a short answer at once.
    socket->SetComponentOptions(soNoReceiveLoop | soTcpNoDelay);
    try {
        socket->SetHSocket(fd);
        accepted.release();
        if (credentials_)
            socket->StartTls(credentials_, resumption_);
    } catch (const std::exception& e) {
        qWarning("web connection not taken: %s", e.what());
        return;
    }
    auto visitor = std::make_unique<Visitor>();
    visitor->serial = serial;
    visitor->addr = std::move(addr);
    visitor->place = std::move(place);
    visitor->turnedAway = !visitor->place;
    turnedAway_ += visitor->turnedAway;
    HttpConnection::Owner& owner = *this;
    visitor->connection
        = std::make_unique<HttpConnection>(owner, serial, std::move(socket), HeaderMemoryLimit);
    AwaitHead(*visitor, HeadTimeout);
    visitors_.emplace(serial, std::move(visitor));
    if (OnVisitorsChanged)
        OnVisitorsChanged();
}

WebServer::Visitor* WebServer::VisitorOf(const HttpConnection& connection) const
{
    const auto found = visitors_.find(connection.Serial());
    return found == visitors_.end() ? nullptr : found->second.get();
}

std::unique_ptr<HttpConnection::Exchange> WebServer::Begin(HttpConnection& connection)
{
    Visitor* visitor = VisitorOf(connection);
    auto request = std::make_unique<WebRequest>(*this, &connection, connection.Head().target);
    request->method = connection.Head().method;
    request->addr = visitor ? visitor->addr : std::string("?");
    request->turnedAway = visitor && visitor->turnedAway;
    if (visitor) {
        visitor->place.SetStage(ConnectionBudget::Stage::Working);
        WatchSilence(*visitor);
    }
    request->Start();
    return request;
}

void WebServer::Ended(HttpConnection& connection, HttpConnection::Exchange& exchange, bool completed)
{
    auto& request = static_cast<WebRequest&>(exchange);
    if (!completed && (request.body == WebRequest::Body::Form || request.body == WebRequest::Body::Put)
        && !request.answered)
        log_.WebUploadCut(request.addr);
    // Between requests a connection gives way to newcomers, and the next
    // head is awaited for as long as a connection may idle.
    if (Visitor* visitor = VisitorOf(connection); visitor && completed) {
        visitor->place.SetStage(ConnectionBudget::Stage::Idle);
        AwaitHead(*visitor, IdleTimeout.count() > 0 ? IdleTimeout : HeadTimeout);
    }
}

void WebServer::Closed(HttpConnection& connection)
{
    Visitor* visitor = VisitorOf(connection);
    if (!visitor || visitor->closed)
        return;
    visitor->closed = true;
    visitor->place.Release();
    visitor->deadline.Cancel();
    turnedAway_ -= std::exchange(visitor->turnedAway, false);
    // Not inside the connection's own notification: from the loop.
    const std::uint64_t serial = visitor->serial;
    QMetaObject::invokeMethod(
        this,
        [this, serial] {
            visitors_.erase(serial);
            if (OnVisitorsChanged)
                OnVisitorsChanged();
        },
        Qt::QueuedConnection);
}

AccessRights WebServer::Rights() const
{
    AccessRights rights;
    for (const AccessRight right : { AccessRight::CreateDir, AccessRight::DeleteDir, AccessRight::Upload,
             AccessRight::DeleteFiles, AccessRight::Rename })
        rights.Set(right, policy_.Allowed(right));
    return rights;
}

std::string WebServer::MethodsAllowed() const
{
    return AllowedMethods(Rights());
}

void WebServer::AwaitHead(Visitor& visitor, std::chrono::seconds within)
{
    if (within.count() <= 0) {
        visitor.deadline.Cancel();
        return;
    }
    const std::uint64_t serial = visitor.serial;
    visitor.deadline = deadlines_.After(within, [this, serial] { CutOff(serial); });
}

void WebServer::WatchSilence(Visitor& visitor)
{
    if (IdleTimeout.count() <= 0) {
        visitor.deadline.Cancel();
        return;
    }
    const std::uint64_t serial = visitor.serial;
    const auto due = visitor.connection->LastActivity() + IdleTimeout;
    visitor.deadline = deadlines_.At(due, [this, serial] {
        const auto found = visitors_.find(serial);
        if (found == visitors_.end() || found->second->closed)
            return;
        Visitor& v = *found->second;
        if (DeadlineQueue::Clock::now() - v.connection->LastActivity() >= IdleTimeout)
            CutOff(serial);
        else
            WatchSilence(v);
    });
}

void WebServer::CutOff(std::uint64_t serial)
{
    const auto found = visitors_.find(serial);
    if (found == visitors_.end() || found->second->closed)
        return;
    found->second->connection->Close();
}

// --- Failed logins ------------------------------------------------------------------

void WebServer::HoldBack(WebRequest& request)
{
    const std::uint64_t serial = request.connection->Serial();
    request.held = deadlines_.After(LoginFailureDelay, [this, serial] { Release(serial); });
}

void WebServer::Release(std::uint64_t serial)
{
    const auto found = visitors_.find(serial);
    if (found == visitors_.end() || found->second->closed)
        return;
    auto* request = static_cast<WebRequest*>(found->second->connection->Current());
    if (request && request->loginFailed && !request->answered)
        request->AskLogin();
}

} // namespace quill::web
