#include "WebServer.h"

#include "AsyncSocket.h"
#include "SocketApi.h"
#include "TlsSession.h"
#include "WebRequest.h"

#include <QSocketNotifier>
#include <QTimer>

#include <microhttpd.h>

#include <algorithm>
#include <random>

namespace quill::web {

namespace {

using Clock = std::chrono::steady_clock;

// Connections accepted per readiness of the listener: a burst is taken in
// a few turns of the loop, and visitors already in are served in between.
constexpr int kAcceptBurst = 64;
// Connections let in without a place, only to be told 503 and closed:
// beyond these a refused visitor is closed at once, with no answer.
constexpr int kMaxTurnedAway = 64;
// The library's own limit is ours (the budget) instead of its default,
// which stops near a thousand connections.
constexpr unsigned kLibraryConnectionLimit = 1u << 20;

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

// --- The daemon's callbacks ----------------------------------------------------------

struct WebServer::Callbacks {
    static void* UriLog(void* cls, const char* uri, MHD_Connection* connection)
    {
        // The request's record, made with the target exactly as sent: the
        // path is decoded once, by us (MHD's own decoding would turn %2f
        // into a separator and cut the text at %00).
        return new WebRequest(*static_cast<WebServer*>(cls), connection, uri ? uri : "");
    }

    static MHD_Result Access(void* cls, MHD_Connection* connection, const char*, const char* method,
        const char*, const char* upload, std::size_t* uploadSize, void** context)
    {
        auto* request = static_cast<WebRequest*>(*context);
        if (!request) {
            request = new WebRequest(*static_cast<WebServer*>(cls), connection, "/");
            *context = request;
        }
        if (!request->started)
            request->method = method;
        try {
            return request->Handle(upload, uploadSize);
        } catch (const std::exception& e) {
            qWarning("web request failed: %s", e.what());
            return MHD_NO;
        }
    }

    static void Completed(
        void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode toe)
    {
        auto* server = static_cast<WebServer*>(cls);
        std::unique_ptr<WebRequest> request(static_cast<WebRequest*>(*context));
        *context = nullptr;
        if (request && toe != MHD_REQUEST_TERMINATED_COMPLETED_OK
            && (request->body == WebRequest::Body::Form || request->body == WebRequest::Body::Put)
            && !request->answered)
            server->log_.WebUploadCut(request->addr);
        // `request` goes here, and with it any upload not put in place.
        request.reset();
        if (toe == MHD_REQUEST_TERMINATED_COMPLETED_OK)
            server->RequestDone(connection);
    }

    static void Connection(
        void* cls, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code)
    {
        auto* server = static_cast<WebServer*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
            server->VisitorStarted(connection, context);
        else
            server->VisitorClosed(context);
        if (server->OnVisitorsChanged)
            server->OnVisitorsChanged();
    }
};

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
    if (daemon_)
        return;
    if (Port < 0 || Port > 65535)
        throw WebServerException("Port " + std::to_string(Port) + " is not a port number");
    if (!Budget)
        throw WebServerException("The web server has no connection budget");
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

    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET;
    const bool tls = Encrypted();
    if (tls)
        flags |= MHD_USE_TLS;
    std::vector<MHD_OptionItem> options = {
        { MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Callbacks::UriLog), this },
        { MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Callbacks::Completed), this },
        { MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Callbacks::Connection), this },
        { MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(HeaderMemoryLimit), nullptr },
        { MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(IdleTimeout.count()), nullptr },
        { MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(kLibraryConnectionLimit), nullptr },
    };
    if (tls) {
        options.push_back({ MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(PrivateKeyPem.c_str()) });
        options.push_back({ MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(CertificatePem.c_str()) });
        // One TLS policy for the whole product: the versions FTP accepts.
        options.push_back({ MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriority) });
    }
    // Without this the library copies every file through a 4 KiB buffer:
    // it sends from the descriptor only when a closed connection cannot
    // raise a signal that ends the process.
    if (sockapi::IgnoreBrokenPipe())
        options.push_back({ MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, nullptr });
    options.push_back({ MHD_OPTION_END, 0, nullptr });

    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Callbacks::Access, this, MHD_OPTION_ARRAY,
        options.data(), MHD_OPTION_END);
    if (!daemon_)
        throw WebServerException(
            "The web server could not start on " + Addr + " port " + std::to_string(Port));
    const MHD_DaemonInfo* epoll = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    if (!epoll) {
        MHD_stop_daemon(std::exchange(daemon_, nullptr));
        throw WebServerException("The web server has no event descriptor");
    }
    listener_ = std::move(listener);
    port_ = std::stoi(listener_->GetXPort());
    listener_->OnSessionAvailable = [this](TCustomAsyncSocket&, quint16) { AcceptVisitors(); };
    token_ = RandomHex(16);
    notifier_ = std::make_unique<QSocketNotifier>(epoll->epoll_fd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Run(); });
    timer_ = std::make_unique<QTimer>();
    timer_->setSingleShot(true);
    QObject::connect(timer_.get(), &QTimer::timeout, this, [this] { Run(); });
    ArmTimer();
}

void WebServer::Stop()
{
    if (!daemon_)
        return;
    listener_.reset();
    notifier_.reset();
    timer_.reset();
    // A suspended connection must be resumed before the daemon can close it.
    for (const auto& [serial, visitor] : visitors_) {
        if (std::exchange(visitor->suspended, false))
            MHD_resume_connection(visitor->connection);
    }
    MHD_stop_daemon(std::exchange(daemon_, nullptr));
    visitors_.clear();
    arrivals_.clear();
    turnedAway_ = 0;
    port_ = 0;
}

std::vector<std::string> WebServer::VisitorAddresses() const
{
    std::vector<std::string> out;
    out.reserve(visitors_.size());
    for (const auto& [serial, visitor] : visitors_)
        out.push_back(visitor->addr);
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
    Run();
}

void WebServer::Admit(std::intptr_t fd)
{
    UniqueFd accepted(fd);
    std::string addr, port;
    std::vector<unsigned char> peer = sockapi::PeerSocketAddress(fd);
    if (peer.empty() || !sockapi::PeerAddress(fd, addr, port))
        return; // gone already
    const std::uint64_t serial = nextSerial_++;
    ConnectionBudget::Place place = Budget->Admit(addr, [this, serial] { CutOff(serial); });
    // Security: a visitor with no place is answered 503 and closed, but only
    // so many at a time; the rest are closed unanswered.
    if (!place && turnedAway_ >= kMaxTurnedAway)
        return;
    arrivals_.push_back({ serial, addr, std::move(place) });
    const std::size_t waiting = arrivals_.size();
    // The library owns the descriptor from here, and closes it on failure.
    if (MHD_add_connection(daemon_, static_cast<int>(accepted.release()),
            reinterpret_cast<const sockaddr*>(peer.data()), static_cast<socklen_t>(peer.size()))
            != MHD_YES
        && arrivals_.size() == waiting)
        arrivals_.pop_back();
}

void WebServer::VisitorStarted(MHD_Connection* connection, void** context)
{
    auto visitor = std::make_unique<Visitor>();
    visitor->connection = connection;
    if (!arrivals_.empty()) {
        Arrival arrival = std::move(arrivals_.front());
        arrivals_.pop_front();
        visitor->serial = arrival.serial;
        visitor->addr = std::move(arrival.addr);
        visitor->place = std::move(arrival.place);
    } else {
        visitor->serial = nextSerial_++;
    }
    visitor->turnedAway = !visitor->place;
    turnedAway_ += visitor->turnedAway;
    if (const MHD_ConnectionInfo* info
        = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
        visitor->fd = info->connect_fd;
    AwaitHead(*visitor, HeadTimeout);
    *context = visitor.get();
    visitors_.emplace(visitor->serial, std::move(visitor));
}

void WebServer::VisitorClosed(void** context)
{
    auto* visitor = static_cast<Visitor*>(*context);
    *context = nullptr;
    if (!visitor)
        return;
    turnedAway_ -= visitor->turnedAway;
    visitors_.erase(visitor->serial); // gives its place back
}

WebServer::Visitor* WebServer::VisitorOf(MHD_Connection* connection) const
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Visitor*>(info->socket_context) : nullptr;
}

bool WebServer::TurnedAway(MHD_Connection* connection) const
{
    const Visitor* visitor = VisitorOf(connection);
    return visitor && visitor->turnedAway;
}

std::string WebServer::AddressOf(MHD_Connection* connection) const
{
    const Visitor* visitor = VisitorOf(connection);
    return visitor ? visitor->addr : std::string("?");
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

void WebServer::RequestBegun(MHD_Connection* connection)
{
    if (Visitor* visitor = VisitorOf(connection)) {
        visitor->deadline.Cancel();
        visitor->place.SetStage(ConnectionBudget::Stage::Working);
    }
}

void WebServer::RequestDone(MHD_Connection* connection)
{
    // Between requests a connection gives way to newcomers, and the next
    // head is awaited for as long as a connection may idle.
    if (Visitor* visitor = VisitorOf(connection)) {
        visitor->place.SetStage(ConnectionBudget::Stage::Idle);
        AwaitHead(*visitor, IdleTimeout.count() > 0 ? IdleTimeout : HeadTimeout);
    }
}

void WebServer::CutOff(std::uint64_t serial)
{
    const auto found = visitors_.find(serial);
    if (found == visitors_.end() || found->second->fd < 0)
        return;
    Visitor& visitor = *found->second;
    visitor.place.Release();
    visitor.deadline.Cancel();
    // Both directions shut: the library reads the end at its next turn and
    // closes the connection itself; the descriptor stays its own.
    sockapi::Shutdown(visitor.fd, sockapi::ShutdownHow::Both);
    QMetaObject::invokeMethod(
        this, [this] { Run(); }, Qt::QueuedConnection);
}

// --- Failed logins ------------------------------------------------------------------

void WebServer::HoldBack(WebRequest& request)
{
    MHD_Connection* connection = request.connection;
    Visitor* visitor = VisitorOf(connection);
    if (!visitor)
        return;
    MHD_suspend_connection(connection);
    visitor->suspended = true;
    request.held = deadlines_.After(LoginFailureDelay, [this, connection] { Release(connection); });
}

void WebServer::Release(MHD_Connection* connection)
{
    Visitor* visitor = VisitorOf(connection);
    if (!visitor || !std::exchange(visitor->suspended, false))
        return;
    MHD_resume_connection(connection);
    Run(); // the resumed connection answers now
}

// --- The loop ---------------------------------------------------------------------------

void WebServer::Run()
{
    if (!daemon_)
        return;
    // The library sends a file at most 128 KiB per connection and round.
    // While it has more to do at once, the next rounds run here, for a
    // bounded time, rather than each after a trip through the event loop.
    constexpr int kMaxRounds = 16;
    constexpr auto kRunBudget = std::chrono::microseconds(500);
    const auto until = Clock::now() + kRunBudget;
    MHD_run(daemon_);
    for (int round = 1; round < kMaxRounds && Clock::now() < until; ++round) {
        MHD_UNSIGNED_LONG_LONG ms = 1;
        if (MHD_get_timeout(daemon_, &ms) != MHD_YES || ms != 0)
            break;
        MHD_run(daemon_);
    }
    ArmTimer();
}

void WebServer::ArmTimer()
{
    if (!daemon_ || !timer_)
        return;
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(daemon_, &ms) == MHD_YES)
        timer_->start(static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(ms, 60'000)));
    else
        timer_->stop();
}

} // namespace quill::web
