// The console's main window. It owns the share for the whole run (core/Share:
// the FTP server, web access and the certificate), made with the activity log
// (shown in the window) and the sharing policy (fed the live password, shared
// folder and access rights), and feeds it the settings of its controls and
// the settings file; it starts and stops the share, shows its state and the
// ftp:// link, lets the user choose the shared folder, and reads and writes
// the settings file.
//
// Start-up, in order:
//   created       red lamp, empty log, server stopped
//   first shown   caption "Starting ...", moved off the screen; then, from the
//                 event loop: about box, settings read, placement clamped, link
//   after show    placement applied; another console running -> close; else
//                 final caption, endpoint published
//   closing       with transfers running, asks first (No keeps the window)
//   closed        server stopped, settings written
#pragma once

#include "ActivityLog.h"
#include "ConsoleSettings.h"
#include "FtpServer.h"
#include "MailTexts.h"
#include "Share.h"
#include "SharingPolicy.h"
#include "SingleInstanceGuard.h"
#include "TransfersForm.h"
#include "WindowPlacement.h"

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quill {

class AboutBox;
class AccessRightsForm;
class ConsoleDesktop;
class HelpForm;
class LogView;
class QrWindow;
struct MailMemory;

namespace web {
class WebServer;
}

class ConsoleWindow : public QMainWindow {
public:
    // The secondary windows, made before the main window and outliving it.
    struct Windows {
        AccessRightsForm& accessRights;
        HelpForm& help;
        AboutBox& about;
    };

    // mail: the mailer's remembered texts, loaded and saved with the settings.
    ConsoleWindow(ConsoleDesktop& desktop, ConsoleSettings& settings, MailMemory& mail, Windows windows,
        QWidget* parent = nullptr);
    ~ConsoleWindow() override;

    static QString FinalCaption() { return QStringLiteral("Tarnwick Quillshare Server"); }
    static QString StartingCaption() { return QStringLiteral("Starting Tarnwick Quillshare Server"); }

    // --- Set before the first show
    // The single-instance endpoint; empty (the default) turns the guard off.
    void SetInstanceEndpoint(const QString& name) { guard_.SetName(name); }
    // Where the addresses of the link come from (the machine's IPv4 list by default).
    void SetAddressSource(std::function<std::vector<std::string>()> source)
    {
        addressSource_ = std::move(source);
    }
    // Where the router's report on the share's reach comes from (the
    // share's own by default; a test or a tool may give one).
    void SetReachSource(std::function<Share::RouterReach()> source) { reachSource_ = std::move(source); }
    // Web access for new settings (no settings file yet): on, plain HTTP on
    // port 8080 unless changed here.
    void SetNewSettingsWeb(bool enabled, int port)
    {
        webEnabled_ = enabled;
        webPort_ = port;
    }
    // Opens the link mailer; called by "Email Link" once the link is refreshed.
    std::function<void()> OnEmailLink;
    // The transfers window that "Transfers" in the Tools menu brings forward.
    void SetTransfersWindow(TransfersForm& window) { transfers_ = &window; }
    // How the server is made to listen (TFtpServer::Start unless replaced,
    // e.g. by a test that has the FTP port refused for lack of privilege);
    // the share calls it for each port it tries.
    std::function<void(TFtpServer&)> StartListening = [](TFtpServer& server) { server.Start(); };
    // Shows the mail relay dialog (Configure, Mail Relay).
    std::function<void()> OnMailRelay;

    // --- Operations
    // Shows as starting and starts listening; raises when the port cannot be
    // had (the display then reads stopped again). Without a password or a
    // shared folder it says what to fill in and stays stopped. When the port
    // needs privileges this program lacks, it listens on the settings' other
    // port instead and says so in the log.
    void StartServer();
    // Stops listening, closes every visitor, shows as stopped.
    void StopServer();
    // Looks up the local addresses and sets the links: the internet ones
    // once the router maps the share, else those on this network (the
    // address listened on when it is one, else the last of the machine's
    // addresses that is not a loopback one), marked as working there only
    // when their address is no public one. When the router's own address
    // is not public, the status area and the log say so.
    void RefreshAddress();
    // Recounts the users into the user count label.
    void UpdateUserCount();
    // The FTP transfers (downloads and uploads) running now.
    int RunningTransfers();
    // What closing asks while transfers run: "N transfers are running. Stop them and quit?"
    static QString CloseQuestion(int transfers);

    // --- Live values
    // The share's FTP server. Where it listens, every address and port 21,
    // is its Addr and Port: a test or a tool may change them before a start.
    TFtpServer& Server() { return share_.Ftp(); }
    QString Password() const;
    QString HomeDir() const;
    // The FTP link shown (see RefreshAddress).
    QString Link() const;
    // The link a friend should use: the web link shown while web access
    // runs, else the ftp:// link. Copy Link copies it, the QR window shows it.
    QString FriendLink() const;
    // Every link, as of the last look-up of the addresses.
    Share::Links Links() const;
    // Where the invitation's links work: on this network only, or, under
    // the internet links, the ones that work there only.
    InvitationReach MailReach() const;
    // Shows the QR window with the friend's link (Tools, QR Code, and the
    // status row's button).
    void ShowQrCode();
    // "Reachable from the internet" (Configure): the home router maps the
    // share's ports at the next start.
    bool Internet() const { return internet_; }
    void SetInternet(bool on);
    // The SHA-256 fingerprint of the certificate visitors see over TLS
    // ("AB:CD:..."); empty before the first start, or when TLS is not offered.
    std::string TlsFingerprint() const { return share_.Fingerprint(); }
    // The web access link ("http://host:port/", or "https://" when
    // encrypted) while web access runs, else empty.
    QString WebLink() const;
    // The web server of web access (the HTTPS one when encrypted) once the
    // share has made it; null before, and when it could not be made.
    web::WebServer* Web() const;
    // Configure, Web Access: the dialog; what it sets applies at once to a
    // running server.
    void ShowWebAccess();
    // Configure, Port: the FTP port, the one used without privileges and
    // the passive ports; applies at the next start.
    void ShowPorts();
    // What the share is started with: the server's place, the settings
    // file's other port, TLS offered with the certificate of the settings
    // folder, web access as the user set it, the passive ports and whether
    // the router maps the share; nothing that fails besides the FTP port
    // stops a start.
    Share::Settings ShareSettings() const;
    // What the error box says when the server cannot listen.
    static QString ListenFailureText(const ESocketException& e, const QString& port);
    QString LogText() const;
    // True once start-up has finished and the window carries its final caption.
    bool Ready() const { return ready_; }
    // The placement read at first show and clamped, applied after it.
    const WindowPlacement& SavedPlacement() const { return saved_; }
    // The "Data" "Port" value carried from run to run.
    const QString& PortSetting() const { return portSetting_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // --- Construction
    void CreateWidgets();
    void CreateMenus();
    void ConnectServer();
    // The ports of web access as the share takes them (HTTP, HTTPS; nothing: off).
    std::pair<std::optional<int>, std::optional<int>> WebPorts() const;
    // Logs the web access link when web access has just started.
    void LogWebLinkIfStarted(bool wasRunning);
    // Plain web access whose port is taken listens on one the system
    // chooses instead, and says so in the log.
    void WebPortFallback();
    // Shows the web link beside the FTP link, or hides it.
    void ShowWebLink();

    // --- Start-up and close
    void FirstShow();
    void AfterShow();
    void FormClose();
    QSize ScreenSize() const;

    // --- User actions
    void StartButtonClick();
    void StopButtonClick();
    void LampDoubleClick();
    void ShareButtonClick();
    void MailButtonClick();
    void ShowStatus(bool running);
    void ShowLabelsColour(bool running);
    // Widens the window so the status sentence, link and all, is never cut.
    void FitStatusRow();
    void CopyLink();
    // What must be filled in before the server may start; empty when nothing.
    QString MissingForStart() const;
    // What is missing, as the sentence's middle ("enter an Access Password
    // and ..."); empty when nothing.
    QString Missing() const;
    // Runs a user action; an error it raises ends it and is shown to the user.
    void Guarded(const std::function<void()>& action);

    // --- Dependencies
    ConsoleDesktop& desktop_;
    ConsoleSettings& settings_;
    MailMemory& mail_;
    Windows windows_;

    // --- Widgets
    QPushButton* shareButton_ = nullptr;
    QLineEdit* homeDirEdit_ = nullptr;
    QLineEdit* passwordEdit_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QPushButton* mailButton_ = nullptr;
    QLabel* greenLamp_ = nullptr;
    QLabel* redLamp_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QLabel* linkLabel_ = nullptr;
    QLabel* webLinkLabel_ = nullptr; // the web link, beside the FTP link while web access runs
    QLabel* homeOnlyLabel_ = nullptr; // "(this network only)" after the links on this network
    QLabel* userCountLabel_ = nullptr;
    QPushButton* qrButton_ = nullptr; // the QR window
    QrWindow* qrWindow_ = nullptr; // made on first use; a child window, freed with this one
    QAction* internetAction_ = nullptr;
    LogView* logView_ = nullptr;

    // --- The share and what answers it. The share's events reach the log
    // and the policy, so it is declared after them and destroyed before them.
    ActivityLog log_;
    SharingPolicy policy_;
    Share share_;
    // Web access as the user set it (the settings file, the dialog).
    bool webEnabled_ = true;
    int webPort_ = 8080;
    bool webHttps_ = false;
    // Reach beyond this network (the settings file, Configure).
    bool internet_ = false;
    int passiveLow_ = 0; // 0: the server's own passive ports
    int passiveHigh_ = 0;
    std::function<Share::RouterReach()> reachSource_;
    std::string noticeShown_; // the reach notice last put in the log
    std::string internetShown_; // the internet links last put in the log

    // --- Start-up state
    bool shown_ = false; // the first-show work has been done
    bool ready_ = false;
    bool settingsRead_ = false;
    WindowPlacement saved_;
    QString portSetting_ = QStringLiteral("ftp");
    SingleInstanceGuard guard_;
    QString fallbackPort_ = QString::number(kFallbackPort); // from the settings file
    int ftpPort_ = 0; // from the settings file or Configure, Port; 0: the server's own
    bool portsSet_ = false; // Configure, Port was used: the close writes both ports
    std::string triedPort_; // the port the last try to listen was on
    QPointer<TransfersForm> transfers_; // the window may go first
    std::function<std::vector<std::string>()> addressSource_;
    std::vector<std::string> addresses_; // the last look-up, one address a line
    std::vector<std::string> ipv6Addresses_;
};

} // namespace quill
