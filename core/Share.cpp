#include "Share.h"

#include "SocketApi.h"
#include "WebServer.h"
#include "WebUpload.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quill {

namespace {

bool IsLoopback(const std::string& address)
{
    return address.rfind("127.", 0) == 0 || address == "::1";
}

bool IsWildcard(const std::string& address)
{
    return address.empty() || address == "0.0.0.0" || address == "::";
}

// bind() refuses a port below 1024 to a program without the right to it.
bool IsPrivilegeError(int code)
{
    return code == EACCES || code == EPERM;
}

std::string PortText(const std::string& port)
{
    return port == "ftp" ? "21" : port;
}

} // namespace

std::string LinkHost(const std::string& listenAddress, const std::vector<std::string>& machineAddresses)
{
    std::string host;
    if (!IsWildcard(listenAddress)) {
        host = listenAddress;
    } else if (!machineAddresses.empty()) {
        // The list ends with the loopback address, which no friend can reach.
        const auto chosen = std::find_if(machineAddresses.rbegin(), machineAddresses.rend(),
            [](const std::string& a) { return !IsLoopback(a); });
        host = chosen != machineAddresses.rend() ? *chosen : machineAddresses.back();
    }
    // An IPv6 address is bracketed, or its colons would read as the port's.
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string FtpLink(const std::string& host, const std::string& port)
{
    std::string link = "ftp://" + host;
    if (!host.empty() && !port.empty() && port != "21" && port != "0")
        link += ":" + port;
    return link;
}

Share::Share(const ActivityLog& log, const SharingPolicy& policy, WiringSetup wiring)
    : log_(log)
    , policy_(policy)
{
    // FTP and web visitors are counted together.
    ftp_.Budget = budget_;
    // A web upload's file in the making is nobody's to see or touch over FTP.
    ftp_.HiddenNamePrefix = web::kTempPrefix;
    wiring.observer = {
        [this](TFtpServer& s) {
            if (Observer.started)
                Observer.started(s);
            if (!tlsNotice_.empty())
                log_.Write("! TLS: " + std::exchange(tlsNotice_, {}));
        },
        [this](TFtpServer& s) {
            if (Observer.stopped)
                Observer.stopped(s);
        },
        [this](TFtpServer& s, TFtpCtrlSocket& c) {
            if (Observer.clientConnected)
                Observer.clientConnected(s, c);
        },
        [this](TFtpServer& s, TFtpCtrlSocket& c) {
            if (Observer.clientDisconnected)
                Observer.clientDisconnected(s, c);
        },
    };
    WireServer(ftp_, log_, policy_, std::move(wiring));
}

Share::~Share()
{
    // No event of the servers' end reaches a front end that is going too.
    Observer = {};
    OnWebVisitorsChanged = nullptr;
    for (web::WebServer* web : { http_.get(), https_.get() }) {
        if (web)
            web->OnVisitorsChanged = nullptr;
    }
}

void Share::Start(const Settings& settings)
{
    settings_ = settings;
    if (settings_.maxClients > 0)
        budget_->MaxTotal = settings_.maxClients;
    else
        budget_->MaxTotal = 0;
    budget_->MaxPerAddress = settings_.maxPerAddress;
    ftp_.Addr = settings_.address;
    ftp_.Port = settings_.port;
    ftp_.IdleTimeout = settings_.idleTimeout;
    ftp_.LoginTimeout = settings_.loginTimeout;
    if (settings_.blockSize > 0)
        ftp_.TransferBlockSize = settings_.blockSize;
    ftp_.TlsRequired = settings_.tls == Settings::Tls::Required;
    PrepareTls();
    // Web access first, so that every link is known when the FTP server
    // reports its start; it goes again when FTP cannot listen.
    const bool running = ftp_.Listening();
    if (!running)
        StartWeb();
    try {
        ListenFtp();
    } catch (...) {
        StopWeb();
        throw;
    }
    if (running)
        StartWeb();
}

void Share::Stop()
{
    StopWeb();
    ftp_.Stop();
    ftp_.CloseAllClients();
}

void Share::StopWeb()
{
    if (http_)
        http_->Stop();
    if (https_)
        https_->Stop();
}

void Share::PrepareTls()
{
    const bool wanted = settings_.tls != Settings::Tls::Off || settings_.httpsPort;
    if (!wanted) {
        ftp_.TlsCertificate.reset();
        return;
    }
    if (!tlsTried_) {
        tlsTried_ = true;
        try {
            identity_ = settings_.tlsCertFile.empty()
                ? TlsIdentity::LoadOrCreate(settings_.settingsFolder)
                : TlsIdentity::FromFiles(settings_.tlsCertFile, settings_.tlsKeyFile);
            tlsProblem_.clear();
            tlsNotice_ = identity_->replacedNotice;
        } catch (const std::exception& e) {
            tlsProblem_ = e.what();
        }
    }
    if (!identity_) {
        if (settings_.tlsFailureStops)
            throw ShareException("TLS: " + tlsProblem_);
        // The server still starts, in clear: AUTH TLS is refused.
        log_.Write("! TLS not offered: " + tlsProblem_);
        return;
    }
    ftp_.TlsCertificate = settings_.tls != Settings::Tls::Off ? identity_->Credentials() : nullptr;
    if (settings_.logFingerprint)
        log_.Write(std::string(kFingerprintText) + identity_->fingerprint);
}

void Share::ListenFtp()
{
    try {
        StartListening(ftp_);
        return;
    } catch (const ESocketException& e) {
        if (!IsPrivilegeError(e.code()) || settings_.fallbackPort.empty()
            || settings_.fallbackPort == ftp_.Port)
            throw;
    }
    // The port is for privileged programs only: take the other port for
    // this run; the next start tries the first one again.
    const std::string wanted = ftp_.Port;
    ftp_.Port = settings_.fallbackPort;
    try {
        StartListening(ftp_);
    } catch (...) {
        ftp_.Port = wanted;
        throw;
    }
    ftp_.Port = wanted;
    log_.Write("Port " + PortText(wanted)
        + " may only be used by privileged programs on this system, so the server "
          "listens on port "
        + settings_.fallbackPort + " instead; the link below includes it.");
}

std::unique_ptr<web::WebServer> Share::MakeWeb(int port, bool encrypted)
{
    auto web = std::make_unique<web::WebServer>(log_, policy_);
    web->Addr = settings_.address;
    web->Port = port;
    web->IdleTimeout = settings_.idleTimeout;
    // A failed web login and a failed PASS count together, and one budget
    // of places holds for both.
    web->Throttle = ftp_.Throttle;
    web->Budget = budget_;
    // A lock taken over HTTP holds over HTTPS too.
    for (const web::WebServer* other : { http_.get(), https_.get() }) {
        if (other) {
            web->Locks = other->Locks;
            break;
        }
    }
    if (encrypted) {
        web->CertificatePem = identity_->certPem;
        web->PrivateKeyPem = identity_->keyPem;
    }
    web->OnVisitorsChanged = [this] {
        if (OnWebVisitorsChanged)
            OnWebVisitorsChanged();
    };
    return web;
}

void Share::StartWeb()
{
    struct Side {
        std::unique_ptr<web::WebServer>& server;
        std::optional<int> port;
        bool encrypted;
    };
    for (Side side :
        { Side { http_, settings_.httpPort, false }, Side { https_, settings_.httpsPort, true } }) {
        if (!side.port || (side.server && side.server->Listening()))
            continue;
        // Never a plain server when encrypted was asked for.
        if (side.encrypted && !identity_) {
            const std::string why
                = "HTTPS needs the server's certificate, which could not be loaded (" + tlsProblem_ + ").";
            if (settings_.webFailureStops)
                throw ShareException(why);
            log_.Write("Web access could not start: " + why);
            continue;
        }
        side.server = MakeWeb(*side.port, side.encrypted);
        try {
            side.server->Start();
        } catch (const std::exception& e) {
            side.server.reset();
            if (settings_.webFailureStops)
                throw ShareException(e.what());
            log_.Write(std::string("Web access could not start: ") + e.what());
        }
    }
}

void Share::ChangeWeb(std::optional<int> httpPort, std::optional<int> httpsPort)
{
    auto changed = [](const std::unique_ptr<web::WebServer>& server, std::optional<int> port) {
        return server && (!port || server->Port != *port);
    };
    if (changed(http_, httpPort))
        http_.reset();
    if (changed(https_, httpsPort))
        https_.reset();
    settings_.httpPort = httpPort;
    settings_.httpsPort = httpsPort;
    if (!ftp_.Listening())
        return;
    const bool stops = std::exchange(settings_.webFailureStops, false);
    if (httpsPort && !tlsTried_)
        PrepareTls();
    StartWeb();
    settings_.webFailureStops = stops;
}

std::vector<std::string> Share::VisitorAddresses() const
{
    std::vector<std::string> out;
    for (int i = 0; i < ftp_.ClientCount(); ++i)
        out.push_back(ftp_.Client(i)->SavedPeerAddr);
    for (web::WebServer* web : { http_.get(), https_.get() }) {
        if (web) {
            const std::vector<std::string> more = web->VisitorAddresses();
            out.insert(out.end(), more.begin(), more.end());
        }
    }
    return out;
}

Share::Links Share::LinksFor(const std::vector<std::string>& machineAddresses) const
{
    const std::string host = LinkHost(settings_.address, machineAddresses);
    Links links;
    std::string port = ftp_.ListenPort();
    if (port.empty()) {
        try {
            port = std::to_string(sockapi::ResolvePort(ftp_.Port));
        } catch (const ESocketException&) {
            // An unknown service name: the link goes without a port.
        }
    }
    links.ftp = FtpLink(host, port);
    const std::string webHost = host.empty() ? "127.0.0.1" : host;
    if (http_ && http_->Listening())
        links.http = "http://" + webHost + ":" + std::to_string(http_->ListenPort()) + "/";
    if (https_ && https_->Listening())
        links.https = "https://" + webHost + ":" + std::to_string(https_->ListenPort()) + "/";
    return links;
}

} // namespace quill
