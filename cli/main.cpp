// quillshare-server: shares one folder over FTP from the command line, with
// the same engine, sharing policy and activity log as the desktop console.
#include "ActivityLog.h"
#include "DescriptorLimit.h"
#include "EventDispatcher.h"
#include "FtpServer.h"
#include "ServerOptions.h"
#include "ServerWiring.h"
#include "SharingPolicy.h"
#include "SignalWatcher.h"
#include "TlsIdentity.h"
#include "WebServer.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

#include <cstdio>
#include <string>
#include <vector>

using namespace quill;

namespace {

// Output waiting in stdout's buffer is written out when the event loop is
// about to wait, at most every FlushInterval: a watcher sees each line within
// that time, and a busy server, whose loop waits thousands of times a second,
// writes (and wakes whatever reads its output) a few times a second instead.
class LogFlusher {
public:
    static constexpr std::chrono::milliseconds FlushInterval { 100 };

    LogFlusher()
    {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::CoarseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Flush(); });
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
            [this] { AboutToWait(); });
        sinceFlush_.start();
    }

    void Written() { pending_ = true; }

    void Flush()
    {
        std::fflush(stdout);
        pending_ = false;
        sinceFlush_.restart();
    }

private:
    void AboutToWait()
    {
        if (!pending_ || timer_.isActive())
            return;
        const auto left = FlushInterval - std::chrono::milliseconds(sinceFlush_.elapsed());
        if (left.count() <= 0)
            Flush();
        else
            timer_.start(left);
    }

    QTimer timer_;
    QElapsedTimer sinceFlush_;
    bool pending_ = false;
};

LogFlusher* flusher = nullptr;

// One line on stdout.
// Security: a visitor's bytes could carry terminal escape sequences, so
// control characters are shown as \xNN instead of reaching the terminal.
void PrintLine(const std::string& line)
{
    // The log's lines come escaped and cut already; this keeps any other
    // line to one terminal line of a bounded length all the same (a visitor's
    // text, once escaped, is at most four times as long as what was kept).
    std::string shown = LogSafeText(line, 4 * kLogTextLimit + 256);
    shown += '\n';
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    if (flusher)
        flusher->Written();
}

// The console's settings folder: both front ends show the same certificate.
std::string SettingsFolder()
{
    return (QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Quillshare"))
        .toStdString();
}

std::string LinkHost(const std::string& address)
{
    if (address != "0.0.0.0" && address != "::" && !address.empty())
        return address.find(':') != std::string::npos ? "[" + address + "]" : address;
    const std::vector<std::string> addresses = sockapi::LocalIPv4List();
    return addresses.empty() ? "127.0.0.1" : addresses.front();
}

} // namespace

int main(int argc, char* argv[])
{
    // The server's own event loop, unless QUILL_EVENT_LOOP=qt asks for Qt's
    // (to compare the two, or to rule the loop out when chasing a fault).
    if (ChosenEventLoop(EventLoopChoice::Server) == EventLoopChoice::Server) {
        if (auto loop = MakeServerEventDispatcher())
            QCoreApplication::setEventDispatcher(loop.release());
    }
    QCoreApplication app(argc, argv);

    std::string error;
    const auto options = cli::ParseServerOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "quillshare-server: %s\n%s", error.c_str(), cli::UsageText().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(cli::UsageText().c_str(), stdout);
        return 0;
    }
    cli::RaiseDescriptorLimit();
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    LogFlusher logFlusher;
    flusher = &logFlusher;

    // The server's events reach the log and the policy: the server is
    // declared after them, so it is destroyed before them.
    ActivityLog log(PrintLine, /*maskPasswords=*/true);
    SharingPolicy policy({ [&] { return options->password; }, [&] { return options->dir; },
                             [&](AccessRight right) { return options->rights.Has(right); } },
        log);
    TFtpServer server;
    server.Port = options->port;
    server.Addr = options->address;
    server.MaxClients = options->maxClients;
    server.TransferBlockSize = options->blockSize;
    server.IdleTimeout = std::chrono::seconds(options->idleTimeout);
    server.LoginTimeout = std::chrono::seconds(options->loginTimeout);
    server.MaxPerAddress = options->maxPerAddress;

    std::optional<TlsIdentity> identity;
    if (options->tls != cli::ServerOptions::Tls::Off || options->httpsPort) {
        try {
            identity = options->tlsCert.empty() ? TlsIdentity::LoadOrCreate(SettingsFolder())
                                                : TlsIdentity::FromFiles(options->tlsCert, options->tlsKey);
            if (options->tls != cli::ServerOptions::Tls::Off)
                server.TlsCertificate = identity->Credentials();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "quillshare-server: TLS: %s\n", e.what());
            return 1;
        }
        server.TlsRequired = options->tls == cli::ServerOptions::Tls::Required;
    }

    WiringSetup setup;
    // Security: visitors stay inside the shared folder for every name they send.
    setup.confineToSharedFolder = true;
    // Visitors see the shared folder as "/", never its place on the computer.
    setup.visitorRoot = true;
    // Web access shares the policy, the log and the count of failed logins;
    // its link follows the FTP one.
    // HTTPS is a second web server with the same settings and the FTP side's certificate.
    auto webBudget = ConnectionBudget::Make();
    webBudget->MaxTotal = options->maxClients;
    webBudget->MaxPerAddress = options->maxPerAddress;
    auto makeWebServer = [&](int port) {
        auto web = std::make_unique<web::WebServer>(log, policy);
        web->Addr = options->address;
        web->Port = port;
        web->Budget = webBudget;
        web->IdleTimeout = std::chrono::seconds(options->idleTimeout);
        web->Throttle = server.Throttle;
        return web;
    };
    std::unique_ptr<web::WebServer> webServer;
    if (options->httpPort)
        webServer = makeWebServer(*options->httpPort);
    std::unique_ptr<web::WebServer> httpsServer;
    if (options->httpsPort) {
        httpsServer = makeWebServer(*options->httpsPort);
        httpsServer->CertificatePem = identity->certPem;
        httpsServer->PrivateKeyPem = identity->keyPem;
    }
    // The links come first, with the ports the system chose.
    setup.observer.started = [&](TFtpServer& s) {
        PrintLine("ftp://" + LinkHost(options->address) + ":" + s.ListenPort());
        if (webServer && webServer->Listening())
            PrintLine(
                "http://" + LinkHost(options->address) + ":" + std::to_string(webServer->ListenPort()) + "/");
        if (httpsServer && httpsServer->Listening())
            PrintLine("https://" + LinkHost(options->address) + ":"
                + std::to_string(httpsServer->ListenPort()) + "/");
        if (identity)
            PrintLine(kFingerprintText + identity->fingerprint);
    };
    WireServer(server, log, policy, std::move(setup));

    cli::SignalWatcher stopSignals([&](int) {
        if (webServer)
            webServer->Stop();
        if (httpsServer)
            httpsServer->Stop();
        server.Stop();
        server.CloseAllClients();
        // Queued behind the connections' free requests, so their
        // disconnections are logged before the program ends.
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });

    try {
        if (webServer)
            webServer->Start();
        if (httpsServer)
            httpsServer->Start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillshare-server: %s\n", e.what());
        return 1;
    }
    try {
        server.Start();
    } catch (const std::exception& e) {
        logFlusher.Flush();
        std::fprintf(stderr, "quillshare-server: cannot listen on %s port %s: %s\n", options->address.c_str(),
            options->port.c_str(), e.what());
        return 1;
    }
    const int status = app.exec();
    logFlusher.Flush();
    flusher = nullptr;
    return status;
}
