#include "ConsoleWindow.h"

#include <cerrno>

#include "AboutBox.h"
#include "AccessRightsForm.h"
#include "ConsoleArt.h"
#include "ConsoleDesktop.h"
#include "FtpReplies.h"
#include "HelpForm.h"
#include "LogView.h"
#include "MachineAddresses.h"
#include "MailMemory.h"
#include "MakerSite.h"
#include "PortDialog.h"
#include "QrWindow.h"
#include "ServerWiring.h"
#include "SocketApi.h"
#include "TransfersForm.h"
#include "WebAccessDialog.h"
#include "WebServer.h"

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>

namespace quill {

namespace {

const QString RunningText = QStringLiteral("Server is Running @ ");
const QString StoppedText = QStringLiteral("Server is Stopped @ ");
// The credit line written at each start.
const std::string CreditLine = std::string("Quillshare FTP Server by Tarnwick - ") + maker::Host;

QPushButton* Button(const QString& caption, const char* name, QWidget* parent, const QRect& place)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(place);
    return button;
}

QLabel* StatusRowLabel(const QString& text, const char* name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    QFont font = label->font();
    font.setBold(true);
    font.setPointSize(9);
    label->setFont(font);
    return label;
}

QLabel* LampImage(const QColor& colour, const char* name, QWidget* parent, int left)
{
    auto* lamp = new QLabel(parent);
    lamp->setObjectName(QString::fromLatin1(name));
    lamp->setPixmap(art::Lamp(colour));
    lamp->setAlignment(Qt::AlignCenter);
    lamp->setGeometry(left, 120, 9, 25);
    return lamp;
}

// bind() refuses a port below 1024 to a program without the right to it.
bool IsPrivilegeError(int code)
{
    return code == EACCES || code == EPERM;
}

// Room kept right of the status sentence.
constexpr int kStatusRowRightMargin = 8;

} // namespace

ConsoleWindow::ConsoleWindow(
    ConsoleDesktop& desktop, ConsoleSettings& settings, MailMemory& mail, Windows windows, QWidget* parent)
    : QMainWindow(parent)
    , desktop_(desktop)
    , settings_(settings)
    , mail_(mail)
    , windows_(windows)
    // Security: the owner's password and visitors' guesses never show on
    // screen; PASS lines read "***".
    , log_(
          [this](const std::string& line) {
              if (logView_)
                  logView_->AppendLine(line);
          },
          /*maskPasswords=*/true)
    , policy_({ [this] { return Password().toStdString(); }, [this] { return HomeDir().toStdString(); },
                  [this](AccessRight right) { return windows_.accessRights.Right(right); } },
          log_)
    , share_(log_, policy_,
          [] {
              WiringSetup setup;
              // Security: visitors stay inside the shared folder for every name they send.
              setup.confineToSharedFolder = true;
              // Visitors see the shared folder as "/", never its place on the computer.
              setup.visitorRoot = true;
              return setup;
          }())
    , addressSource_(&sockapi::LocalIPv4List)
{
    policy_.ShowVirtualFolder(true);
    // A second launch finds this console and quits: this window comes forward instead.
    guard_.OnCalled = [this] {
        if (isMinimized())
            showNormal();
        raise();
        activateWindow();
    };

    // --- The window
    setObjectName(QStringLiteral("consoleWindow"));
    setWindowTitle(FinalCaption());
    setWindowIcon(art::ProgramIcon());
    QFont small = font(); // a small sans serif, as the panel's fixed places need
    small.setPointSize(8);
    setFont(small);
    move(0, 147);
    resize(400, 348);

    // --- Widgets, menus, the server
    CreateWidgets();
    CreateMenus();
    ConnectServer();

    // --- Creation work: an empty log, the red lamp alone in the lamps' place
    logView_->clear();
    greenLamp_->hide();
    redLamp_->show();
    redLamp_->move(greenLamp_->pos());
    shareButton_->setFocus();
}

// The share, a member, goes before the widgets (the base class frees those);
// still, it tells the window nothing of its end (it forgets its hooks first).
ConsoleWindow::~ConsoleWindow() = default;

void ConsoleWindow::CreateWidgets()
{
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setCentralWidget(central);

    // The panel: buttons, boxes, lamps and the status sentence.
    auto* panel = new QWidget(central);
    panel->setObjectName(QStringLiteral("controlPanel"));
    panel->setFixedHeight(149);
    art::Paint(*panel, art::SkyBlue);
    layout->addWidget(panel);

    shareButton_ = Button(QStringLiteral("Share Directory"), "shareButton", panel, QRect(16, 8, 89, 25));
    homeDirEdit_ = new QLineEdit(panel);
    homeDirEdit_->setObjectName(QStringLiteral("homeDirEdit"));
    homeDirEdit_->setGeometry(120, 8, 253, 21);
    homeDirEdit_->setFocusPolicy(Qt::ClickFocus);

    auto* passwordLabel = new QLabel(QStringLiteral("Access Password"), panel);
    passwordLabel->setObjectName(QStringLiteral("passwordLabel"));
    QFont bold = passwordLabel->font();
    bold.setBold(true);
    passwordLabel->setFont(bold);
    passwordLabel->adjustSize();
    passwordLabel->move(228 - passwordLabel->width(), 56);
    passwordEdit_ = new QLineEdit(panel);
    passwordEdit_->setObjectName(QStringLiteral("passwordEdit"));
    passwordEdit_->setGeometry(232, 52, 141, 21);

    startButton_ = Button(QStringLiteral("Start Server"), "startButton", panel, QRect(16, 48, 89, 25));
    stopButton_ = Button(QStringLiteral("Stop Server"), "stopButton", panel, QRect(16, 88, 89, 25));
    mailButton_ = Button(QStringLiteral("Email Link"), "mailButton", panel, QRect(236, 88, 139, 25));
    // The friend's link for a phone's camera (also in the links' context menu).
    qrButton_ = Button(QStringLiteral("QR Code"), "qrButton", panel, QRect(128, 88, 89, 25));
    qrButton_->setToolTip(QStringLiteral("Show the link as a QR code, for a phone"));
    setTabOrder(shareButton_, passwordEdit_);
    setTabOrder(passwordEdit_, startButton_);
    setTabOrder(startButton_, stopButton_);
    setTabOrder(stopButton_, qrButton_);
    setTabOrder(qrButton_, mailButton_);

    greenLamp_ = LampImage(art::RunningGreen, "greenLamp", panel, 16);
    redLamp_ = LampImage(art::StoppedRed, "redLamp", panel, 32);
    greenLamp_->installEventFilter(this);
    redLamp_->installEventFilter(this);

    // The three labels read as one sentence: "Server is Running @ ftp://...
    // with 1 user". They follow each other, so no text runs over the next.
    auto* row = new QWidget(panel);
    row->setObjectName(QStringLiteral("statusRow"));
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);
    statusLabel_ = StatusRowLabel(StoppedText + QStringLiteral("  "), "statusLabel", row);
    linkLabel_ = StatusRowLabel(QStringLiteral("IP Address"), "linkLabel", row);
    linkLabel_->setCursor(Qt::PointingHandCursor);
    linkLabel_->setToolTip(QStringLiteral("Click to look up the address again"));
    linkLabel_->installEventFilter(this);
    // The link is the one thing to pass on: a context menu and Ctrl+C copy it.
    linkLabel_->setFocusPolicy(Qt::StrongFocus);
    linkLabel_->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* copyLink = new QAction(QStringLiteral("Copy Link"), linkLabel_);
    copyLink->setObjectName(QStringLiteral("copyLinkAction"));
    connect(copyLink, &QAction::triggered, this, [this] { CopyLink(); });
    linkLabel_->addAction(copyLink);
    webLinkLabel_ = StatusRowLabel(QString(), "webLinkLabel", row);
    webLinkLabel_->setFocusPolicy(Qt::StrongFocus);
    webLinkLabel_->setContextMenuPolicy(Qt::ActionsContextMenu);
    webLinkLabel_->addAction(copyLink);
    webLinkLabel_->installEventFilter(this);
    webLinkLabel_->setContentsMargins(6, 0, 0, 0); // apart from the FTP link; no room taken while hidden
    webLinkLabel_->hide();
    auto* showQr = new QAction(QStringLiteral("Show QR Code"), linkLabel_);
    showQr->setObjectName(QStringLiteral("showQrAction"));
    connect(showQr, &QAction::triggered, this, [this] { Guarded([this] { ShowQrCode(); }); });
    linkLabel_->addAction(showQr);
    webLinkLabel_->addAction(showQr);
    // Links on this network are said to work there only.
    homeOnlyLabel_ = StatusRowLabel(QStringLiteral("(this network only)"), "homeOnlyLabel", row);
    homeOnlyLabel_->setContentsMargins(4, 0, 0, 0);
    homeOnlyLabel_->setToolTip(QStringLiteral("A friend elsewhere cannot use this link. Configure, Reachable "
                                              "from the internet opens the share through the home router."));
    homeOnlyLabel_->hide();
    userCountLabel_ = StatusRowLabel(QStringLiteral("with 0 users"), "userCountLabel", row);
    rowLayout->addWidget(statusLabel_);
    rowLayout->addSpacing(4);
    rowLayout->addWidget(linkLabel_);
    rowLayout->addWidget(webLinkLabel_);
    rowLayout->addWidget(homeOnlyLabel_);
    rowLayout->addSpacing(4);
    rowLayout->addWidget(userCountLabel_);
    rowLayout->addStretch(1);
    row->setGeometry(52, 120, 400 - 52, 25);
    panel->installEventFilter(this); // keeps the row as wide as the panel
    ShowLabelsColour(false);

    logView_ = new LogView(central);
    logView_->setObjectName(QStringLiteral("logView"));
    layout->addWidget(logView_, 1);

    // --- Connections
    connect(shareButton_, &QPushButton::clicked, this, [this] { Guarded([this] { ShareButtonClick(); }); });
    connect(startButton_, &QPushButton::clicked, this, [this] { Guarded([this] { StartButtonClick(); }); });
    connect(stopButton_, &QPushButton::clicked, this, [this] { Guarded([this] { StopButtonClick(); }); });
    connect(mailButton_, &QPushButton::clicked, this, [this] { Guarded([this] { MailButtonClick(); }); });
    connect(qrButton_, &QPushButton::clicked, this, [this] { Guarded([this] { ShowQrCode(); }); });
}

void ConsoleWindow::CreateMenus()
{
    const auto item
        = [this](QMenu* menu, const QString& caption, const char* name, std::function<void()> action) {
              QAction* a = menu->addAction(caption);
              a->setObjectName(QString::fromLatin1(name));
              connect(a, &QAction::triggered, this, [this, action = std::move(action)] { Guarded(action); });
              return a;
          };

    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    item(file, QStringLiteral("&Start server"), "startServerAction", [this] { StartServer(); });
    item(file, QStringLiteral("S&top server"), "stopServerAction", [this] { StopServer(); });
    file->addSeparator();
    item(file, QStringLiteral("&Quit"), "quitAction", [this] { close(); });

    QMenu* tools = menuBar()->addMenu(QStringLiteral("&Tools"));
    item(tools, QStringLiteral("&Clear display"), "clearLogAction", [this] { logView_->clear(); });
    item(tools, QStringLiteral("&List clients"), "listClientsAction", [this] { log_.ListClients(Server()); });
    item(tools, QStringLiteral("&Transfers"), "transfersAction", [this] {
        if (transfers_)
            transfers_->ShowForward();
    });
    item(tools, QStringLiteral("&Email Link"), "emailLinkAction", [this] { MailButtonClick(); });
    item(tools, QStringLiteral("&QR Code\u2026"), "qrCodeAction", [this] { ShowQrCode(); });

    QMenu* configure = menuBar()->addMenu(QStringLiteral("&Configure"));
    item(configure, QStringLiteral("&Access Rights"), "accessRightsAction",
        [this] { windows_.accessRights.ShowForward(); });
    item(configure, QStringLiteral("&Share directory"), "shareDirectoryAction",
        [this] { ShareButtonClick(); });
    item(configure, QStringLiteral("&Web Access\u2026"), "webAccessAction", [this] { ShowWebAccess(); });
    item(configure, QStringLiteral("&Port\u2026"), "portAction", [this] { ShowPorts(); });
    internetAction_ = configure->addAction(QStringLiteral("Reachable from the internet"));
    internetAction_->setObjectName(QStringLiteral("internetAction"));
    internetAction_->setCheckable(true);
    connect(internetAction_, &QAction::toggled, this, [this](bool on) { SetInternet(on); });
    item(configure, QStringLiteral("&Mail Relay\u2026"), "mailRelayAction", [this] {
        if (OnMailRelay)
            OnMailRelay();
    });

    QMenu* help = menuBar()->addMenu(QStringLiteral("Help"));
    item(
        help, QStringLiteral("About Tarnwick"), "aboutAction", [this] { desktop_.RunModal(windows_.about); });
    item(help, QStringLiteral("Online Help"), "onlineHelpAction", [this] { windows_.help.ShowForward(); });
}

void ConsoleWindow::ConnectServer()
{
    // Every address, the FTP port (21); a test may change these before it starts.
    Server().Addr = "0.0.0.0";
    Server().Port = "ftp";
    Server().Banner = reply::BannerWithoutStop();
    // The window shows the server's state and the user count.
    share_.Observer.started = [this](TFtpServer&) { ShowStatus(true); };
    share_.Observer.stopped = [this](TFtpServer&) {
        greenLamp_->hide();
        redLamp_->show();
    };
    share_.Observer.clientConnected = [this](TFtpServer&, TFtpCtrlSocket&) { UpdateUserCount(); };
    share_.Observer.clientDisconnected = [this](TFtpServer&, TFtpCtrlSocket&) { UpdateUserCount(); };
    share_.OnWebVisitorsChanged = [this] { UpdateUserCount(); };
    // The router's mapping arrives, changes or goes: the links follow.
    share_.OnReachChanged = [this] { Guarded([this] { RefreshAddress(); }); };
    // The window's hook, called for each port the share tries; the port is
    // kept for the error box.
    share_.StartListening = [this](TFtpServer& server) {
        triedPort_ = server.Port;
        StartListening(server);
    };
}

Share::Settings ConsoleWindow::ShareSettings() const
{
    Share::Settings settings;
    settings.address = share_.Ftp().Addr;
    settings.port = share_.Ftp().Port;
    settings.fallbackPort = fallbackPort_.toStdString();
    // TLS is offered (not required), with the certificate kept in the
    // settings folder and made there on the first start; without it the
    // server serves in clear and says so in the log.
    settings.tls = Share::Settings::Tls::On;
    settings.settingsFolder = settings_.Folder().toStdString();
    settings.tlsFailureStops = false;
    settings.logFingerprint = true;
    // Web access that cannot start is told in the log; FTP runs regardless.
    std::tie(settings.httpPort, settings.httpsPort) = WebPorts();
    settings.webFailureStops = false;
    settings.internet = internet_;
    settings.passivePorts = { passiveLow_, passiveHigh_ };
    return settings;
}

std::pair<std::optional<int>, std::optional<int>> ConsoleWindow::WebPorts() const
{
    if (!webEnabled_)
        return {};
    if (webHttps_)
        return { std::nullopt, webPort_ };
    return { webPort_, std::nullopt };
}

web::WebServer* ConsoleWindow::Web() const
{
    return webHttps_ ? share_.Https() : share_.Http();
}

// --- Start-up and close

void ConsoleWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (shown_)
        return;
    shown_ = true;
    setWindowTitle(StartingCaption());
    // Off the screen until the stored placement is applied.
    move(-width(), y());
    saved_ = { y(), x(), width(), height() };
    // The rest shows a modal box: it runs from the event loop, not inside
    // the show.
    QMetaObject::invokeMethod(
        this, [this] { FirstShow(); }, Qt::QueuedConnection);
}

void ConsoleWindow::FirstShow()
{
    desktop_.RunModal(windows_.about);
    if (!isVisible())
        return; // closed meanwhile: there is nothing left to start

    ConsoleSettingsValues values { HomeDir(), Password(), mail_.MailFrom, mail_.MailAddress,
        windows_.accessRights.Rights(), saved_ };
    values.webEnabled = webEnabled_;
    values.webPort = webPort_;
    settings_.Read(values);
    homeDirEdit_->setText(values.homeDir);
    passwordEdit_->setText(values.password);
    mail_.MailFrom = values.mailFrom;
    mail_.MailAddress = values.mailAddress;
    windows_.accessRights.SetRights(values.rights);
    // Loading "CreateDir" brings the rights dialog forward; start-up does not
    // leave it open.
    windows_.accessRights.hide();
    saved_ = values.placement;
    settingsRead_ = true;

    fallbackPort_ = values.fallbackPort;
    ftpPort_ = values.ftpPort;
    if (ftpPort_ != 0)
        Server().Port = std::to_string(ftpPort_);
    webEnabled_ = values.webEnabled;
    webPort_ = values.webPort;
    webHttps_ = values.webHttps;
    passiveLow_ = values.passiveLow;
    passiveHigh_ = values.passiveHigh;
    internetAction_->setChecked(values.internet);
    portSetting_ = settings_.ReadPortSetting(portSetting_);
    try {
        settings_.WritePortSetting(portSetting_);
    } catch (const ProfileException&) {
        // Like every settings write, a failure here is not the user's concern.
    }

    saved_ = ClampPlacement(saved_, ScreenSize());
    QMetaObject::invokeMethod(
        this, [this] { AfterShow(); }, Qt::QueuedConnection);
    Guarded([this] { RefreshAddress(); });
}

void ConsoleWindow::AfterShow()
{
    if (!isVisible())
        return;
    move(saved_.left, saved_.top);
    resize(saved_.width, saved_.height);
    // This window still reads "Starting ...", so only another console's
    // published endpoint is found.
    if (guard_.AnotherIsRunning()) {
        close(); // silently: the running console is the one to use
        return;
    }
    setWindowTitle(FinalCaption());
    repaint();
    guard_.Publish();
    ready_ = true;
}

void ConsoleWindow::closeEvent(QCloseEvent* event)
{
    // Quitting cuts every visitor's transfer: the user says so first.
    const int transfers = RunningTransfers();
    if (transfers > 0 && !desktop_.Ask(this, CloseQuestion(transfers))) {
        event->ignore();
        return;
    }
    FormClose();
    QMainWindow::closeEvent(event);
}

void ConsoleWindow::FormClose()
{
    // The window closes whatever fails here.
    try {
        StopServer();
    } catch (...) {
    }
    // Settings never read are not written: the empty controls would
    // replace what the file holds.
    if (!settingsRead_)
        return;
    try {
        ConsoleSettingsValues values { HomeDir(), Password(), mail_.MailFrom, mail_.MailAddress,
            windows_.accessRights.Rights(), { y(), x(), width(), height() } };
        values.webEnabled = webEnabled_;
        values.webPort = webPort_;
        values.webHttps = webHttps_;
        values.ftpPort = ftpPort_;
        values.fallbackPort = fallbackPort_;
        values.writePorts = portsSet_;
        values.internet = internet_;
        values.passiveLow = passiveLow_;
        values.passiveHigh = passiveHigh_;
        settings_.Write(values, portSetting_);
    } catch (...) {
    }
}

QSize ConsoleWindow::ScreenSize() const
{
    // What the desktop's panels leave, less the window's frame: the
    // placement is of the window's inside.
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s)
        return QSize(MinWindowWidth, MinWindowHeight);
    const QSize frame = frameGeometry().size() - size();
    return s->availableGeometry().size() - frame;
}

// --- Server control and display

void ConsoleWindow::StartServer()
{
    // Security: without a password anyone who leaves it empty gets in, and
    // without a folder every visitor meets errors under a green lamp.
    if (!share_.Running()) {
        const QString missing = MissingForStart();
        if (!missing.isEmpty()) {
            ShowStatus(false);
            desktop_.Inform(this, missing);
            return;
        }
    }
    greenLamp_->hide();
    redLamp_->show();
    statusLabel_->setText(RunningText);
    repaint();
    log_.Write(CreditLine);
    const bool webWasRunning = !WebLink().isEmpty();
    triedPort_.clear();
    try {
        share_.Start(ShareSettings());
    } catch (...) {
        // It did not start: the display must not say it runs.
        ShowStatus(false);
        throw;
    }
    // Start does nothing when the server already listens, and then reports
    // nothing either: show it as it is.
    if (share_.Running())
        ShowStatus(true);
    // The other port in plain words, where the user looks: the status area.
    if (share_.Running() && !triedPort_.empty() && triedPort_ != Server().Port)
        statusBar()->showMessage(
            QStringLiteral("Port %1 needs privileges this program lacks, so visitors use port %2 "
                           "(Configure, Port).")
                .arg(Server().Port == "ftp" ? QStringLiteral("21") : QString::fromStdString(Server().Port),
                    QString::fromStdString(triedPort_)));
    WebPortFallback();
    RefreshAddress(); // the link names the port listened on
    LogWebLinkIfStarted(webWasRunning);
}

void ConsoleWindow::WebPortFallback()
{
    if (!share_.Running() || !webEnabled_ || webHttps_ || webPort_ == 0 || share_.Http())
        return;
    share_.ChangeWeb(0, std::nullopt);
    if (web::WebServer* http = share_.Http())
        log_.Write("Web access: port " + std::to_string(webPort_) + " is taken; it uses port "
            + std::to_string(http->ListenPort()) + " instead.");
}

void ConsoleWindow::ShowWebLink()
{
    const Share::Links links = Links();
    const Share::LinkSet& shown = links.internet.empty() ? links : links.internet.front();
    const QString link = QString::fromStdString(shown.https.empty() ? shown.http : shown.https);
    webLinkLabel_->setText(link);
    webLinkLabel_->setVisible(!link.isEmpty());
    const bool homeOnly = links.internet.empty() && links.homeOnly;
    // Said of a link a visitor can use now: while the server runs.
    homeOnlyLabel_->setVisible(homeOnly && share_.Running());
    if (qrWindow_)
        qrWindow_->SetLink(FriendLink(), homeOnly);
    FitStatusRow();
}

void ConsoleWindow::LogWebLinkIfStarted(bool wasRunning)
{
    const QString link = WebLink();
    if (!wasRunning && !link.isEmpty())
        log_.Write(link.toStdString());
}

QString ConsoleWindow::WebLink() const
{
    const Share::Links links = Links();
    const Share::LinkSet& shown = links.internet.empty() ? links : links.internet.front();
    return QString::fromStdString(shown.https.empty() ? shown.http : shown.https);
}

Share::Links ConsoleWindow::Links() const
{
    Share::LinkFacts facts = share_.FactsFor(addresses_, ipv6Addresses_);
    if (reachSource_)
        facts.reach = reachSource_();
    return Share::LinksOf(facts);
}

InvitationReach ConsoleWindow::MailReach() const
{
    const Share::Links links = Links();
    InvitationReach reach;
    if (links.internet.empty()) {
        reach.homeOnly = links.homeOnly;
        return reach;
    }
    if (links.homeOnly) {
        for (const std::string& link : { links.https, links.http, links.ftp }) {
            if (!link.empty())
                reach.homeLinks << QString::fromStdString(link);
        }
    }
    return reach;
}

void ConsoleWindow::ShowQrCode()
{
    RefreshAddress();
    if (!qrWindow_) {
        qrWindow_ = new QrWindow(this);
        qrWindow_->setFont(font());
    }
    const Share::Links links = Links();
    qrWindow_->SetLink(FriendLink(), links.internet.empty() && links.homeOnly);
    qrWindow_->show();
    qrWindow_->raise();
    qrWindow_->activateWindow();
}

void ConsoleWindow::SetInternet(bool on)
{
    if (internetAction_->isChecked() != on) {
        internetAction_->setChecked(on); // tells this function again
        return;
    }
    if (internet_ == on)
        return;
    internet_ = on;
    if (share_.Running())
        statusBar()->showMessage(on ? QStringLiteral("The share becomes reachable from the internet when the "
                                                     "server starts next.")
                                    : QStringLiteral("The share stays reachable from the internet until the "
                                                     "server stops."));
}

void ConsoleWindow::ShowWebAccess()
{
    WebAccessDialog dialog(this);
    dialog.SetValues(webEnabled_, webPort_, webHttps_);
    if (desktop_.RunModal(dialog) != QDialog::Accepted)
        return;
    const bool changed
        = dialog.Enabled() != webEnabled_ || dialog.Port() != webPort_ || dialog.Https() != webHttps_;
    webEnabled_ = dialog.Enabled();
    webPort_ = dialog.Port();
    webHttps_ = dialog.Https();
    // The share applies the ports at once when it runs; a web server whose
    // port changed starts anew, one left as it was runs on.
    const bool wasRunning = !changed && !WebLink().isEmpty();
    const auto [httpPort, httpsPort] = WebPorts();
    share_.ChangeWeb(httpPort, httpsPort);
    WebPortFallback();
    LogWebLinkIfStarted(wasRunning);
    ShowWebLink();
    UpdateUserCount();
}

void ConsoleWindow::ShowPorts()
{
    PortDialog dialog(this);
    int port = ftpPort_;
    if (port == 0) {
        try {
            port = sockapi::ResolvePort(Server().Port);
        } catch (const ESocketException&) {
            port = 21;
        }
    }
    dialog.SetValues(port, fallbackPort_.toInt());
    dialog.SetPassivePorts(passiveLow_, passiveHigh_);
    if (desktop_.RunModal(dialog) != QDialog::Accepted)
        return;
    std::tie(passiveLow_, passiveHigh_) = dialog.PassivePorts();
    ftpPort_ = dialog.Port();
    fallbackPort_ = QString::number(dialog.FallbackPort());
    Server().Port = std::to_string(ftpPort_);
    portsSet_ = true;
    if (!share_.Running())
        RefreshAddress(); // the link names the new port
}

QString ConsoleWindow::MissingForStart() const
{
    const QString missing = Missing();
    if (missing.isEmpty())
        return QString();
    return QStringLiteral("The server was not started. Please %1 first.").arg(missing);
}

QString ConsoleWindow::Missing() const
{
    QStringList missing;
    if (Password().isEmpty())
        missing << QStringLiteral("enter an Access Password");
    const QString folder = HomeDir().trimmed();
    if (folder.isEmpty())
        missing << QStringLiteral("choose a folder with \"Share Directory\"");
    else if (!QFileInfo(folder).isDir())
        missing << QStringLiteral("choose a folder that exists with \"Share Directory\" (\"%1\" does not)")
                       .arg(folder);
    return missing.join(QStringLiteral(" and "));
}

void ConsoleWindow::StopServer()
{
    share_.Stop();
    if (auto* bar = findChild<QStatusBar*>())
        bar->clearMessage();
    ShowStatus(false);
}

void ConsoleWindow::ShowStatus(bool running)
{
    greenLamp_->setVisible(running);
    redLamp_->setVisible(!running);
    statusLabel_->setText(running ? RunningText : StoppedText);
    ShowWebLink();
    ShowLabelsColour(running);
}

void ConsoleWindow::ShowLabelsColour(bool running)
{
    for (QLabel* label : { statusLabel_, linkLabel_, webLinkLabel_, homeOnlyLabel_, userCountLabel_ })
        art::SetTextColour(*label, running ? art::RunningGreen : art::StoppedRed);
    FitStatusRow();
}

void ConsoleWindow::FitStatusRow()
{
    auto* row = findChild<QWidget*>(QStringLiteral("statusRow"));
    if (!row || !row->layout())
        return;
    row->layout()->invalidate();
    // A cut link reads like a whole one ("ftp://192.168.178.1"): the window
    // grows instead, up to the longest sentence, which is short.
    const int needed = row->x() + row->layout()->sizeHint().width() + kStatusRowRightMargin;
    setMinimumWidth(std::max(needed, MinWindowWidth));
}

void ConsoleWindow::CopyLink()
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(FriendLink());
}

void ConsoleWindow::RefreshAddress()
{
    addresses_ = addressSource_ ? addressSource_() : std::vector<std::string>();
    ipv6Addresses_ = sockapi::LocalIPv6List();
    const Share::Links links = Links();
    const Share::LinkSet& shown = links.internet.empty() ? links : links.internet.front();
    linkLabel_->setText(QString::fromStdString(shown.ftp));
    ShowWebLink();
    // What changed in the reach from outside, once, in the log; a router
    // that gives no public address is said plainly where the user looks.
    std::string internet;
    for (const Share::LinkSet& set : links.internet) {
        for (const std::string& link : { set.https, set.http, set.ftp }) {
            if (!link.empty())
                internet += (internet.empty() ? "" : "  ") + link;
        }
    }
    if (internet != internetShown_ && !internet.empty())
        log_.Write("From the internet: " + internet);
    internetShown_ = internet;
    // The share's log has the router's answer already; the status area says what it means.
    if (links.notice != noticeShown_ && !links.notice.empty())
        statusBar()->showMessage(QString::fromStdString(links.notice));
    noticeShown_ = links.notice;
}

void ConsoleWindow::UpdateUserCount()
{
    // FTP visitors and web visitors together, by address.
    userCountLabel_->setText(QString::fromStdString(UserCountText(share_.VisitorAddresses())));
    FitStatusRow();
}

int ConsoleWindow::RunningTransfers()
{
    const auto transfers = TransferSnapshots(Server());
    return static_cast<int>(std::count_if(
        transfers.begin(), transfers.end(), [](const TransferSnapshot& t) { return t.running; }));
}

QString ConsoleWindow::CloseQuestion(int transfers)
{
    return QStringLiteral("%1 transfers are running. Stop them and quit?").arg(transfers);
}

// --- User actions

void ConsoleWindow::StartButtonClick()
{
    RefreshAddress();
    StartServer();
    // The rights are set once it runs; a start that failed has nothing to set.
    if (share_.Running())
        windows_.accessRights.ShowForward();
}

void ConsoleWindow::StopButtonClick()
{
    StopServer();
    RefreshAddress();
}

void ConsoleWindow::LampDoubleClick()
{
    if (share_.Running())
        StopServer();
    else
        StartServer();
}

void ConsoleWindow::ShareButtonClick()
{
    // Only a running server has anything to stop.
    if (share_.Running()) {
        if (!desktop_.Confirm(this, QStringLiteral("This will stop the server and disconnect any users")))
            return;
        StopServer();
    }
    // The chooser opens at the shared folder while there is one, else at home.
    const QString shared = HomeDir().trimmed();
    const std::optional<QString> folder
        = desktop_.ChooseFolder(this, QFileInfo(shared).isDir() ? shared : QDir::homePath());
    if (!folder)
        return;
    homeDirEdit_->setText(*folder);
    // Visitors who log in from now on get the new folder; the server stays
    // stopped until the user starts it.
    if (!QDir::setCurrent(*folder))
        desktop_.Inform(this, QStringLiteral("Please specify a valid home directory."));
}

void ConsoleWindow::MailButtonClick()
{
    // An invitation with no password, or to no folder, lets the friend in
    // nowhere: refused as a start is.
    const QString missing = Missing();
    if (!missing.isEmpty()) {
        desktop_.Inform(this, QStringLiteral("No invitation was made. Please %1 first.").arg(missing));
        return;
    }
    RefreshAddress(); // the mail carries the current link
    if (OnEmailLink)
        OnEmailLink();
}

QString ConsoleWindow::ListenFailureText(const ESocketException& e, const QString& port)
{
    // The usual failures in plain words; the system's text for the rest.
    if (IsPrivilegeError(e.code()))
        return QStringLiteral("The server cannot start: on this system only privileged programs may use port "
                              "%1. Give Quillshare that right (see the README), or ask your administrator.")
            .arg(port);
    if (e.code() == EADDRINUSE)
        return QStringLiteral("The server cannot start: another program already uses port %1. "
                              "Stop that program and try again.")
            .arg(port);
    return QStringLiteral("The server cannot listen: %1").arg(QString::fromStdString(e.what()));
}

void ConsoleWindow::Guarded(const std::function<void()>& action)
{
    try {
        action();
    } catch (const ESocketException& e) {
        // The port that was refused: the settings file's other one when the
        // server's own needed privileges.
        const QString port = QString::fromStdString(triedPort_.empty() ? Server().Port : triedPort_);
        desktop_.ShowError(this, ListenFailureText(e, port == "ftp" ? QStringLiteral("21 (ftp)") : port));
    } catch (const std::exception& e) {
        desktop_.ShowError(this, QString::fromStdString(e.what()));
    }
}

bool ConsoleWindow::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == greenLamp_ || watched == redLamp_) && event->type() == QEvent::MouseButtonDblClick) {
        Guarded([this] { LampDoubleClick(); });
        return true;
    }
    // A focused link is underlined: Ctrl+C copies it.
    if ((watched == linkLabel_ || watched == webLinkLabel_)
        && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        auto* label = static_cast<QLabel*>(watched);
        QFont font = label->font();
        font.setUnderline(event->type() == QEvent::FocusIn);
        label->setFont(font);
    }
    if ((watched == linkLabel_ || watched == webLinkLabel_) && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        CopyLink();
        return true;
    }
    if (watched == linkLabel_ && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        Guarded([this] { RefreshAddress(); });
        return true;
    }
    if (event->type() == QEvent::Resize && watched->objectName() == QLatin1String("controlPanel")) {
        if (auto* row = findChild<QWidget*>(QStringLiteral("statusRow")))
            row->resize(static_cast<QWidget*>(watched)->width() - row->x(), row->height());
    }
    return QMainWindow::eventFilter(watched, event);
}

// --- Live values

QString ConsoleWindow::Password() const
{
    return passwordEdit_->text();
}

QString ConsoleWindow::HomeDir() const
{
    return homeDirEdit_->text();
}

QString ConsoleWindow::Link() const
{
    return linkLabel_->text();
}

QString ConsoleWindow::FriendLink() const
{
    const QString web = WebLink();
    return web.isEmpty() ? Link() : web;
}

QString ConsoleWindow::LogText() const
{
    return logView_->toPlainText();
}

} // namespace quill
