// quillshare-server: shares one folder over FTP from the command line, with
// the same engine, sharing policy and activity log as the desktop console.
#include "ActivityLog.h"
#include "DescriptorLimit.h"
#include "EventDispatcher.h"
#include "FtpServer.h"
#include "MachineAddresses.h"
#include "QrCode.h"
#include "ServerOptions.h"
#include "ServerWiring.h"
#include "Share.h"
#include "SharingPolicy.h"
#include "SignalWatcher.h"
#include "SocketApi.h"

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
#include <unistd.h>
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

// Said after the links on this network when they are not the ones for a
// friend outside.
const char* const kHomeOnlyLine = "The links above work on this network only.";
const char* const kInternetLine = "From the internet:";

// The lines on the share's reach from outside: the internet links under
// their heading, and the notice when the router gives no public address.
std::vector<std::string> ReachLines(const Share::Links& links)
{
    std::vector<std::string> lines;
    if (!links.internet.empty())
        lines.push_back(kInternetLine);
    for (const Share::LinkSet& set : links.internet) {
        for (const std::string& link : { set.ftp, set.http, set.https }) {
            if (!link.empty())
                lines.push_back(link);
        }
    }
    if (!links.notice.empty())
        lines.push_back(links.notice);
    return lines;
}

// The friend's link as a QR code, written as it is: the terminal gets its
// colours, a file or a pipe the bare half blocks.
void PrintQr(const std::string& link)
{
    const QrCode code = EncodeQr(link);
    if (code.size == 0)
        return;
    PrintLine("QR code of " + link + ":");
    const std::string text = QrHalfBlocks(code, 2, ::isatty(STDOUT_FILENO) == 1);
    std::fwrite(text.data(), 1, text.size(), stdout);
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

Share::Settings ShareSettings(const cli::ServerOptions& options)
{
    Share::Settings settings;
    settings.address = options.address;
    settings.port = options.port;
    settings.maxClients = options.maxClients;
    settings.maxPerAddress = options.maxPerAddress;
    settings.idleTimeout = std::chrono::seconds(options.idleTimeout);
    settings.loginTimeout = std::chrono::seconds(options.loginTimeout);
    settings.blockSize = options.blockSize;
    settings.tls = options.tls == cli::ServerOptions::Tls::Off ? Share::Settings::Tls::Off
        : options.tls == cli::ServerOptions::Tls::Required     ? Share::Settings::Tls::Required
                                                               : Share::Settings::Tls::On;
    settings.tlsCertFile = options.tlsCert;
    settings.tlsKeyFile = options.tlsKey;
    settings.settingsFolder = SettingsFolder();
    settings.logFingerprint = false; // printed with the links
    settings.httpPort = options.httpPort;
    settings.httpsPort = options.httpsPort;
    settings.announce = options.announce;
    settings.passivePorts = options.passivePorts;
    settings.publicAddress = options.publicAddress;
    settings.internet = options.internet;
    return settings;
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

    // The share refers to the log and the policy: declared after them, it
    // goes before them.
    ActivityLog log(PrintLine, /*maskPasswords=*/true);
    SharingPolicy policy({ [&] { return options->password; }, [&] { return options->dir; },
                             [&](AccessRight right) { return options->rights.Has(right); } },
        log);
    WiringSetup setup;
    // Security: visitors stay inside the shared folder for every name they send.
    setup.confineToSharedFolder = true;
    // Visitors see the shared folder as "/", never its place on the computer.
    setup.visitorRoot = true;
    Share share(log, policy, std::move(setup));
    // The links come first, with the ports the system chose: those on this
    // network, then those from the internet; again when the router's
    // mapping arrives or changes.
    const auto links = [&] { return share.LinksFor(sockapi::LocalIPv4List(), sockapi::LocalIPv6List()); };
    std::vector<std::string> reachShown;
    bool homeMarked = false;
    std::string qrShown;
    const auto showQr = [&](const Share::Links& now) {
        if (options->qr && now.Friend() != qrShown) {
            qrShown = now.Friend();
            PrintQr(qrShown);
        }
    };
    share.Observer.started = [&](TFtpServer&) {
        const Share::Links now = links();
        for (const std::string& link : { now.ftp, now.http, now.https }) {
            if (!link.empty())
                PrintLine(link);
        }
        const bool internetAsked = share.Reach().state != Share::RouterReach::State::Off;
        homeMarked = now.homeOnly && (internetAsked || !now.internet.empty());
        if (homeMarked)
            PrintLine(kHomeOnlyLine);
        reachShown = ReachLines(now);
        for (const std::string& line : reachShown)
            PrintLine(line);
        if (const std::string fingerprint = share.Fingerprint(); !fingerprint.empty())
            PrintLine(kFingerprintText + fingerprint);
        qrShown.clear();
        showQr(now);
    };
    share.OnReachChanged = [&] {
        // The mapping that goes with the stop says nothing new.
        if (!share.Running() || share.Reach().state == Share::RouterReach::State::Off)
            return;
        const Share::Links now = links();
        if (std::vector<std::string> lines = ReachLines(now); lines != reachShown) {
            if (!homeMarked && now.homeOnly && !now.internet.empty()) {
                homeMarked = true;
                PrintLine("The links on this network work there only.");
            }
            reachShown = std::move(lines);
            for (const std::string& line : reachShown)
                PrintLine(line);
        }
        showQr(now);
    };

    cli::SignalWatcher stopSignals([&](int) {
        share.Stop();
        // Queued behind the connections' free requests, so their
        // disconnections are logged before the program ends.
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });

    try {
        share.Start(ShareSettings(*options));
    } catch (const ESocketException& e) {
        logFlusher.Flush();
        std::fprintf(stderr, "quillshare-server: cannot listen on %s port %s: %s\n", options->address.c_str(),
            options->port.c_str(), e.what());
        return 1;
    } catch (const std::exception& e) {
        logFlusher.Flush();
        std::fprintf(stderr, "quillshare-server: %s\n", e.what());
        return 1;
    }
    const int status = app.exec();
    logFlusher.Flush();
    flusher = nullptr;
    return status;
}
