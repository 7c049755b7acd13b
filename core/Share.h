// One folder served: the FTP server, the web servers (HTTP and HTTPS), the
// certificate both show over TLS, the count of failed logins and the
// connection budget they share, and the links visitors are given. The
// desktop console and quillshare-server each make one and feed it their
// settings; neither puts a share together itself.
//
// The share refers to the front end's activity log and sharing policy (it
// writes the one and asks the other), and wires the FTP server to both once,
// at construction; the front end hears of the server through `Observer`.
#pragma once

#include "ActivityLog.h"
#include "ConnectionBudget.h"
#include "FtpServer.h"
#include "PortMapper.h"
#include "ServerWiring.h"
#include "SharingPolicy.h"
#include "TlsIdentity.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quill {

namespace web {
class WebServer;
}
class ServiceAnnouncer;

class ShareException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The host a link names: the address listened on when it is one address;
// on every address ("0.0.0.0", "::", empty), the last of the machine's
// addresses that is not a loopback one (a loopback one only when there is
// no other; nothing when the list is empty). An IPv6 host in brackets.
std::string LinkHost(const std::string& listenAddress, const std::vector<std::string>& machineAddresses);

// "ftp://HOST" with ":PORT" unless the port is 21, empty or 0.
std::string FtpLink(const std::string& host, const std::string& port);

class Share {
public:
    struct Settings {
        std::string address = "0.0.0.0"; // "::" for IPv4 and IPv6 at once
        std::string port = "2121"; // decimal or a service name
        // Listened on instead when `port` needs a privilege this program
        // lacks (empty: no second try); the log says so.
        std::string fallbackPort;
        // Connections at a time, FTP and web together (0: as many as the
        // process's descriptors allow), and from one address (0: no limit).
        int maxClients = 0;
        int maxPerAddress = 50;
        std::chrono::seconds idleTimeout { 300 };
        std::chrono::seconds loginTimeout { 60 };
        int blockSize = 0; // bytes per transfer block; 0: the engine's own
        enum class Tls { Off, On, Required };
        Tls tls = Tls::On;
        // The owner's certificate and key; both empty: the certificate kept
        // in `settingsFolder`, made there on the first start.
        std::string tlsCertFile, tlsKeyFile;
        std::string settingsFolder;
        // When the certificate cannot be had: true ends the start with a
        // ShareException; false logs it and serves FTP in clear (web access
        // over HTTPS then does not start).
        bool tlsFailureStops = true;
        // Whether the log gets the certificate's fingerprint when it is
        // loaded (a front end may show it with its links instead).
        bool logFingerprint = true;
        // Web access: a port each for HTTP and HTTPS (0: the system
        // chooses); no port, no server.
        std::optional<int> httpPort;
        std::optional<int> httpsPort;
        // When a web server cannot listen: true ends the start with a
        // ShareException; false logs it and FTP runs on.
        bool webFailureStops = true;

        // --- Reach beyond this machine's network
        // The ports PASV and EPSV choose from, both included (0, 0: any
        // free port of the system's dynamic range). The default is small
        // enough for a home router to forward and lies above the ports
        // Linux gives outgoing connections (32768-60999).
        struct PortRange {
            int low = 0;
            int high = 0;
        };
        static constexpr PortRange kDefaultPassivePorts { 61000, 61049 };
        PortRange passivePorts = kDefaultPassivePorts;
        // The address PASV names to visitors from outside the private
        // networks; empty: the one the router reports, else the local one.
        std::string publicAddress;
        // Whether the ports are mapped on the home router (UPnP IGD, else
        // NAT-PMP) for as long as the share runs: the owner's choice.
        bool internet = false;
        // Whether the share is announced on the LAN (DNS-SD, through the
        // system's Avahi daemon): "Quillshare on HOST" with the FTP port and,
        // while web access runs, the web and WebDAV ports.
        bool announce = true;
    };

    // What the home router gave the share (see `Settings::internet`).
    struct RouterReach {
        enum class State {
            Off, // not asked for, or the share is stopped
            Working, // looking for the router, mapping
            Mapped, // the ports below reach this machine from outside
            Failed, // no router, or it refused: `reason` says which
            NotPublic, // mapped, but the router's own address is private or shared
        };
        State state = State::Off;
        std::string externalAddress;
        // External ports mapped to the FTP port and the web ports (0: none).
        int ftpPort = 0;
        int httpPort = 0;
        int httpsPort = 0;
        std::string reason;
    };

    // The wiring's own observer is not used: the front end's hooks are
    // `Observer`, which it may set once the share is made.
    Share(const ActivityLog& log, const SharingPolicy& policy, WiringSetup wiring);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Serves the folder with `settings`: the certificate first (loaded once
    // for the life of the share), then web access, then the FTP server
    // (raises ESocketException when its port, and the fallback, cannot be
    // had, and ShareException; web access then stops again). Does nothing
    // for FTP when it listens already; web access starts when it is not running.
    void Start(const Settings& settings);
    // Stops listening, withdraws the announcement and closes every visitor,
    // FTP and web.
    void Stop();
    // Web access with new ports (HTTP, HTTPS; nothing: off), applied at once
    // when the share runs (and announced anew). A failure is logged; FTP is
    // not touched.
    void ChangeWeb(std::optional<int> httpPort, std::optional<int> httpsPort);
    bool Running() const { return ftp_.Listening(); }

    // How the FTP server is made to listen (TFtpServer::Start unless
    // replaced, e.g. by a test that has the port refused for lack of privilege).
    std::function<void(TFtpServer&)> StartListening = [](TFtpServer& server) { server.Start(); };

    // What the front end wants to hear of the FTP server (see ServerWiring.h).
    ServerObserver Observer;

    // --- What it reports
    TFtpServer& Ftp() { return ftp_; }
    const TFtpServer& Ftp() const { return ftp_; }
    web::WebServer* Http() const { return http_.get(); }
    web::WebServer* Https() const { return https_.get(); }
    // The certificate shown over TLS, once loaded; nothing before or when it could not be.
    const std::optional<TlsIdentity>& Identity() const { return identity_; }
    // Its SHA-256 fingerprint ("AB:CD:..."), as visitors can check it; empty
    // while there is none.
    std::string Fingerprint() const { return identity_ ? identity_->fingerprint : std::string(); }
    // Why the certificate could not be had (empty when it could).
    const std::string& TlsProblem() const { return tlsProblem_; }
    // The addresses of every visitor's connection, FTP first, then web.
    std::vector<std::string> VisitorAddresses() const;
    // Told when a web visitor connects or goes.
    std::function<void()> OnWebVisitorsChanged;
    const RouterReach& Reach() const { return reach_; }
    // Told when `Reach()` changes.
    std::function<void()> OnReachChanged;

    // One way in: the FTP link and the web links on the same host.
    struct LinkSet {
        std::string ftp; // "ftp://host:port"
        std::string http; // "http://host:port/", empty when not served
        std::string https;
        // The one to give a friend: the web link (HTTPS before HTTP), else
        // the FTP link.
        std::string Friend() const;
    };
    // The links on this machine's network (the fields of LinkSet, the host
    // chosen by LinkHost) and those that reach it from the internet.
    struct Links : LinkSet {
        // From anywhere: through the router's mapping first, then a global
        // IPv6 address of this machine (which needs no mapping).
        std::vector<LinkSet> internet;
        // The links on this network reach the share from this network only
        // (their host is no public address).
        bool homeOnly = false;
        // Said plainly when the router's own address is private or shared:
        // no friend outside reaches the share through it; empty otherwise.
        std::string notice;
        // The link that works for a friend: the first internet one, else
        // the one on this network (see LinkSet::Friend).
        std::string Friend() const;
    };
    // What the links are made of.
    struct LinkFacts {
        std::string listenAddress;
        std::vector<std::string> ipv4; // this machine's IPv4 addresses, loopback last
        std::vector<std::string> ipv6; // and its IPv6 addresses
        std::string ftpPort; // decimal; empty: unknown
        int httpPort = 0; // 0: not served
        int httpsPort = 0;
        RouterReach reach;
    };
    static Links LinksOf(const LinkFacts& facts);
    // The share's facts for these addresses: where it listens, its ports
    // and the router's report.
    LinkFacts FactsFor(const std::vector<std::string>& machineAddresses,
        const std::vector<std::string>& ipv6Addresses = {}) const;
    // The links for this machine's addresses, with the ports listened on;
    // the FTP link names the port the settings ask for while the share is
    // stopped.
    Links LinksFor(const std::vector<std::string>& machineAddresses,
        const std::vector<std::string>& ipv6Addresses = {}) const;

private:
    void PrepareTls();
    void ListenFtp();
    void StartWeb();
    void StopWeb();
    // Asks the router for the ports when `Settings::internet` is on (again,
    // with the ports of now, when they change).
    void StartMapping();
    void RouterReported(const PortMapper::Report& report);
    void SetReach(RouterReach reach);
    std::unique_ptr<web::WebServer> MakeWeb(int port, bool encrypted);
    // Announces what runs now, or withdraws it when nothing does.
    void Announce();

    const ActivityLog& log_;
    const SharingPolicy& policy_;
    Settings settings_;
    std::shared_ptr<ConnectionBudget> budget_ = ConnectionBudget::Make();
    std::optional<TlsIdentity> identity_;
    std::string tlsNotice_; // for the log, once the servers have started
    std::string tlsProblem_;
    bool tlsTried_ = false;
    RouterReach reach_;
    // The servers go before the identity and the budget they use.
    TFtpServer ftp_;
    std::unique_ptr<web::WebServer> http_;
    std::unique_ptr<web::WebServer> https_;
    // Made at the first start that announces; goes first.
    std::unique_ptr<ServiceAnnouncer> announcer_;
    // Made at the first mapping; goes first, removing the mappings.
    std::unique_ptr<PortMapper> mapper_;
};

} // namespace quill
