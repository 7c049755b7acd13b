/*
 * Runs one share: an FTP server and optional HTTP and HTTPS web servers. They share one connection
 * budget and login throttle, and the web servers share a lock table. A certificate is loaded once,
 * and a router mapping and LAN announcement follow the ports actually listened on. Start works in
 * order: certificate, web servers (first when FTP is not yet listening), FTP (retrying on a
 * fallback port after a privilege error), then the announcement and the mapping. Stop undoes these
 * in roughly the reverse order. The router's answer comes back through RouterReported into reach_,
 * and FactsFor gathers the address and ports that LinksOf turns into links.
 */
#include "Share.h"

#include "AddressScope.h"
#include "ServiceAnnouncer.h"
#include "SocketApi.h"
#include "WebServer.h"
#include "WebUpload.h"

#include <QSysInfo>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

// Only for the log text: the service name "ftp" reads as "21", and any other text passes
// unchanged.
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
    // The hooks read Observer at each event rather than copying it, so the front end may set
    // Observer after construction. std::exchange empties tlsNotice_, so a replaced-certificate
    // notice is logged at one start only.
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
    OnReachChanged = nullptr;
    // Each web server's hook captures this; it is cleared so that nothing from a web server's
    // teardown reaches this Share's members.
    for (web::WebServer* web : { http_.get(), https_.get() }) {
        if (web)
            web->OnVisitorsChanged = nullptr;
    }
}

void Share::Start(const Settings& settings)
{
    settings_ = settings;
    // Zero or a negative count stores 0, so -5 is treated as 0.
    if (settings_.maxClients > 0)
        budget_->MaxTotal = settings_.maxClients;
    else
        budget_->MaxTotal = 0;
    budget_->MaxPerAddress = settings_.maxPerAddress;
    ftp_.Addr = settings_.address;
    ftp_.Port = settings_.port;
    ftp_.IdleTimeout = settings_.idleTimeout;
    ftp_.LoginTimeout = settings_.loginTimeout;
    // Zero or a negative block size leaves TransferBlockSize as it was, which may be a value from
    // an earlier start.
    if (settings_.blockSize > 0)
        ftp_.TransferBlockSize = settings_.blockSize;
    ftp_.TlsRequired = settings_.tls == Settings::Tls::Required;
    ftp_.PassivePortLow = settings_.passivePorts.low;
    ftp_.PassivePortHigh = settings_.passivePorts.high;
    ftp_.PassiveAddress = settings_.publicAddress;
    // The certificate must come before StartWeb, which refuses HTTPS without identity_, and
    // PrepareTls may throw when tlsFailureStops is set.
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
    // The announcement and the mapping come last, so they name the ports the servers actually
    // listen on.
    Announce();
    StartMapping();
}

void Share::Stop()
{
    if (mapper_)
        mapper_->Stop();
    // RouterReported may have replaced the passive address with the router's external one; the
    // owner's setting comes back here.
    ftp_.PassiveAddress = settings_.publicAddress;
    SetReach({});
    if (announcer_)
        announcer_->Withdraw();
    StopWeb();
    ftp_.Stop();
    ftp_.CloseAllClients();
}

void Share::SetReach(RouterReach reach)
{
    // Every field is compared, so a repeated identical state, such as Working while already
    // Working, is stored without a call to OnReachChanged.
    const bool same = reach.state == reach_.state && reach.externalAddress == reach_.externalAddress
        && reach.ftpPort == reach_.ftpPort && reach.httpPort == reach_.httpPort
        && reach.httpsPort == reach_.httpsPort && reach.reason == reach_.reason;
    reach_ = std::move(reach);
    if (!same && OnReachChanged)
        OnReachChanged();
}

void Share::StartMapping()
{
    // Nothing is mapped unless the owner asked and FTP listens. ChangeWeb calls this again so the
    // request follows new web ports.
    if (!settings_.internet || !ftp_.Listening())
        return;
    if (!mapper_) {
        mapper_ = std::make_unique<PortMapper>();
        mapper_->OnLog = [this](const std::string& line) { log_.Write(line); };
        mapper_->OnReport = [this](const PortMapper::Report& report) { RouterReported(report); };
    }
    PortMapper::Request request;
    request.host = QSysInfo::machineHostName().toStdString();
    if (request.host.empty())
        request.host = "this computer";
    try {
        // ListenPort is text, and a non-numeric one makes std::stoi throw. The whole mapping is
        // then skipped and reach_ stays as it was.
        request.ports.push_back({ std::stoi(ftp_.ListenPort()), "FTP", true });
    } catch (const std::exception&) {
        return;
    }
    const Settings::PortRange range = settings_.passivePorts;
    // A range too wide for a router's table is left to the owner's own forwarding.
    constexpr int kMostPassivePorts = 256;
    // The default 61000 to 61049 gives a difference of 49, so 50 ports are asked for. 61000 to
    // 61255 still passes with 256 ports. 61000 to 61256, or 0 and 0, is only logged.
    if (range.low > 0 && range.high >= range.low && range.high - range.low < kMostPassivePorts) {
        for (int port = range.low; port <= range.high; ++port)
            request.ports.push_back({ port, "FTP data", false });
    } else {
        log_.Write("The passive ports are not a range of at most " + std::to_string(kMostPassivePorts)
            + " ports, so the router is not asked for them; FTP transfers from outside need them forwarded.");
    }
    if (http_ && http_->Listening())
        request.ports.push_back({ http_->ListenPort(), "web", true });
    if (https_ && https_->Listening())
        request.ports.push_back({ https_->ListenPort(), "web, HTTPS", true });
    // Working is reported before the mapper starts; its answer arrives later through OnReport.
    RouterReach working;
    working.state = RouterReach::State::Working;
    SetReach(working);
    mapper_->Start(std::move(request));
}

void Share::RouterReported(const PortMapper::Report& report)
{
    // Each report builds the reach afresh, so fields a branch does not set stay 0 or empty.
    RouterReach reach;
    if (!report.mapped) {
        reach.state = RouterReach::State::Failed;
        reach.reason = "no router: " + report.reason;
        log_.Write("No router: " + report.reason + "; the share keeps serving the local network.");
        SetReach(std::move(reach));
        return;
    }
    // Gives the first mapping's external port for that internal port, or 0 when none matches; a
    // mapping of 2121 to 2122 gives 2122 for 2121.
    auto external = [&](int internal) {
        for (const PortMapper::Mapping& m : report.mappings) {
            if (m.internalPort == internal)
                return m.externalPort;
        }
        return 0;
    };
    // When the listen port is not a number, ftpPort stays 0 and the lookup below searches for
    // internal port 0.
    int ftpPort = 0;
    try {
        ftpPort = std::stoi(ftp_.ListenPort());
    } catch (const std::exception&) {
    }
    reach.ftpPort = external(ftpPort);
    reach.httpPort = http_ && http_->Listening() ? external(http_->ListenPort()) : 0;
    reach.httpsPort = https_ && https_->Listening() ? external(https_->ListenPort()) : 0;
    // A friend outside reaches the router's own address only when it is a
    // public one; a private or shared one (a carrier's NAT) never goes
    // into a link, nor into a PASV reply.
    if (ScopeOf(report.externalAddress) != AddressScope::Public) {
        reach.state = RouterReach::State::NotPublic;
        const std::string shown = report.externalAddress.empty() ? "unknown" : report.externalAddress;
        reach.reason = "the router's own address (" + shown
            + ") is not a public one: a friend outside cannot reach this share through this router";
        log_.Write("The router mapped the share's ports (" + report.method + "), but its own address ("
            + shown + ") is not a public one: a friend outside cannot reach this share through this router.");
        SetReach(std::move(reach));
        return;
    }
    reach.state = RouterReach::State::Mapped;
    reach.externalAddress = report.externalAddress;
    // The passive address is replaced only when the owner gave none and the router's address has
    // no colon, since PASV names an IPv4 address.
    if (settings_.publicAddress.empty() && report.externalAddress.find(':') == std::string::npos)
        ftp_.PassiveAddress = report.externalAddress;
    std::string moved;
    // With internal 2121 and external 2122, the note reads " (FTP on port 2122: the router's own
    // port 2121 belongs to another computer)".
    if (reach.ftpPort != 0 && reach.ftpPort != ftpPort)
        moved = " (FTP on port " + std::to_string(reach.ftpPort) + ": the router's own port "
            + std::to_string(ftpPort) + " belongs to another computer)";
    log_.Write("Reachable from the internet at " + report.externalAddress
        + ": the router forwards the share's ports (" + report.method + ")" + moved + ".");
    SetReach(std::move(reach));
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
    // httpsPort counts when it holds any value, including 0 (the system chooses), so HTTPS alone
    // still loads the certificate.
    const bool wanted = settings_.tls != Settings::Tls::Off || settings_.httpsPort;
    if (!wanted) {
        ftp_.TlsCertificate.reset();
        return;
    }
    // The load is tried once for the life of the share. A failure is not retried, and its
    // tlsProblem_ is reported at every later start; certificate file settings given to a later
    // Start are not read.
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
    // With FTP TLS off but HTTPS on, the identity serves the web server only and FTP gets no
    // certificate.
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
        // Only EACCES or EPERM is retried, and only with a different fallback; port "21" with
        // fallback "2121" and EACCES listens on 2121.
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
        // StartWeb asks for an encrypted server only when identity_ holds a certificate.
        web->CertificatePem = identity_->certPem;
        web->PrivateKeyPem = identity_->keyPem;
    }
    // The hook goes through this, so the front end may set or clear OnWebVisitorsChanged at any
    // time.
    web->OnVisitorsChanged = [this] {
        if (OnWebVisitorsChanged)
            OnWebVisitorsChanged();
    };
    return web;
}

void Share::StartWeb()
{
    struct Side {
        // A reference to the member pointer, so assigning side.server replaces http_ or https_
        // itself.
        std::unique_ptr<web::WebServer>& server;
        std::optional<int> port;
        bool encrypted;
    };
    for (Side side :
        { Side { http_, settings_.httpPort, false }, Side { https_, settings_.httpsPort, true } }) {
        // A side with no port, or one already listening, is left alone, so a second call starts
        // only what is missing; a server that exists but does not listen is replaced.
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
            // The server that failed is dropped, so Http() or Https() returns null rather than a
            // server that does not listen.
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
        // A server is dropped when its port is removed or differs; one with the same port keeps
        // running with its visitors.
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
    // For this call a web failure is logged rather than thrown, and the owner's choice is put back
    // afterwards.
    const bool stops = std::exchange(settings_.webFailureStops, false);
    // Loads the certificate when an HTTPS port is added after a start that never needed one.
    if (httpsPort && !tlsTried_)
        PrepareTls();
    StartWeb();
    settings_.webFailureStops = stops;
    StartMapping();
    Announce();
}

void Share::Announce()
{
    std::vector<ServiceAnnouncer::Service> services;
    // A server on a loopback address is for this machine alone.
    if (settings_.announce && ftp_.Listening() && !IsLoopback(settings_.address)) {
        const std::vector<std::string> root { "path=/" };
        // std::atoi gives 0 for a port that is not a number.
        services.push_back({ "_ftp._tcp", std::atoi(ftp_.ListenPort().c_str()), root });
        // WebDAV is served on the web ports, beside the pages.
        if (http_ && http_->Listening()) {
            services.push_back({ "_http._tcp", http_->ListenPort(), root });
            services.push_back({ "_webdav._tcp", http_->ListenPort(), root });
        }
        if (https_ && https_->Listening()) {
            services.push_back({ "_https._tcp", https_->ListenPort(), root });
            services.push_back({ "_webdavs._tcp", https_->ListenPort(), root });
        }
    }
    // With announce off, FTP not listening or a loopback listen address, any earlier announcement
    // is withdrawn.
    if (services.empty()) {
        if (announcer_)
            announcer_->Withdraw();
        return;
    }
    if (!announcer_)
        announcer_
            = std::make_unique<ServiceAnnouncer>([this](const std::string& line) { log_.Write(line); });
    announcer_->Announce(AnnouncedName(QSysInfo::machineHostName().toStdString()), services,
        AnnounceScopeOf(settings_.address));
}

std::vector<std::string> Share::VisitorAddresses() const
{
    std::vector<std::string> out;
    // FTP visitors come in the server's client order, then HTTP visitors, then HTTPS.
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

Share::Links Share::LinksFor(
    const std::vector<std::string>& machineAddresses, const std::vector<std::string>& ipv6Addresses) const
{
    return LinksOf(FactsFor(machineAddresses, ipv6Addresses));
}

Share::LinkFacts Share::FactsFor(
    const std::vector<std::string>& machineAddresses, const std::vector<std::string>& ipv6Addresses) const
{
    LinkFacts facts;
    facts.listenAddress = settings_.address;
    facts.ipv4 = machineAddresses;
    facts.ipv6 = ipv6Addresses;
    facts.ftpPort = ftp_.ListenPort();
    // A stopped server reports no listen port, so the link names the port the settings ask for,
    // with a service name resolved to its number.
    if (facts.ftpPort.empty()) {
        try {
            facts.ftpPort = std::to_string(sockapi::ResolvePort(ftp_.Port));
        } catch (const ESocketException&) {
            // An unknown service name: the link goes without a port.
        }
    }
    // Web ports stay 0 unless the server listens, so LinksOf leaves those links empty.
    if (http_ && http_->Listening())
        facts.httpPort = http_->ListenPort();
    if (https_ && https_->Listening())
        facts.httpsPort = https_->ListenPort();
    facts.reach = reach_;
    return facts;
}

} // namespace quill
