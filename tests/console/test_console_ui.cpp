// The console's windows: start-up and close with the settings file, the
// single-instance guard, server control and its display, the activity log and
// user count over real FTP sessions, the shared folder, the live access
// rights, web access (plain and encrypted), and the help and about windows. The desktop is a stand-in
// (FakeDesktop) and every wait is bounded.
#include "AboutBox.h"
#include "AccessRightsForm.h"
#include "ConsoleSettings.h"
#include "ConsoleWindow.h"
#include "FakeDesktop.h"
#include "FtpTestClient.h"
#include "HelpForm.h"
#include "HyperLinkField.h"
#include "LogView.h"
#include "MailMemory.h"
#include "RouterReports.h"
#include "SingleInstanceGuard.h"
#include "SocketApi.h"
#include "TestLoop.h"
#include "TlsIdentity.h"
#include "TransfersForm.h"
#include "WebServer.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QUuid>

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <memory>
#include <string>
#include <vector>

using namespace quill;
using namespace quill::test;

namespace {

// One console as the program entry builds it, with its own settings folder.
struct Console {
    explicit Console(const QString& settingsFolder)
        : settings(settingsFolder, QStringLiteral("/usr/bin/Quillshare"))
        , about(desktop)
        , help(desktop)
        , window(desktop, settings, mail, { rights, help, about })
    {
        // A test port and documentation addresses, never the machine's; web
        // access listens on the same address.
        window.Server().Addr = "127.0.0.1";
        window.Server().Port = "0";
        window.SetAddressSource([this] { return addresses; });
        // Web access is on for new settings; tests that want it say so.
        window.SetNewSettingsWeb(false, 8080);
    }

    // Shows the window and waits until start-up is over (ready or closed).
    bool Start()
    {
        window.show();
        return WaitUntil([this] { return window.Ready() || !window.isVisible(); });
    }

    template <typename W = QWidget> W& Find(const char* name)
    {
        W* w = window.findChild<W*>(QString::fromLatin1(name));
        if (!w)
            w = rights.findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return *w;
    }
    QString Text(const char* label) { return Find<QLabel>(label).text(); }
    void Click(const char* button) { Find<QPushButton>(button).click(); }
    void Menu(const char* action) { Find<QAction>(action).trigger(); }
    bool Lamp(const char* image) { return Find<QLabel>(image).isVisible(); }
    QColor Colour(const char* label) { return Find<QLabel>(label).palette().color(QPalette::WindowText); }
    std::vector<std::string> LogLines()
    {
        std::vector<std::string> lines;
        for (const QString& l : window.LogText().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            lines.push_back(l.toStdString());
        return lines;
    }
    bool Logged(const std::string& line)
    {
        const auto lines = LogLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string Port() { return window.Server().ListenPort(); }

    std::vector<std::string> addresses { "192.0.2.7", "127.0.0.1" };
    FakeDesktop desktop;
    MailMemory mail;
    ConsoleSettings settings;
    AboutBox about;
    AccessRightsForm rights;
    HelpForm help;
    ConsoleWindow window;
};

// One "GET /" with the password on a loopback port, plain or over TLS (any
// certificate accepted: what counts is that the port speaks HTTPS); the
// status line of the answer, or what went wrong in angle brackets.
std::string WebStatusLine(int port, bool tls, const std::string& password)
{
    struct Connection {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        gnutls_certificate_credentials_t credentials = nullptr;
        gnutls_session_t session = nullptr;
        ~Connection()
        {
            if (session)
                gnutls_deinit(session);
            if (credentials)
                gnutls_certificate_free_credentials(credentials);
            if (fd >= 0)
                ::close(fd);
        }
        bool Again(ssize_t n) const
        {
            return session ? n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED
                           : n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        }
    } c;
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int error = -1;
    WaitUntil([&] {
        pollfd p { c.fd, POLLOUT, 0 };
        if (::poll(&p, 1, 0) != 1)
            return false;
        socklen_t len = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        return true;
    });
    if (error != 0)
        return "<no connection>";
    if (tls) {
        gnutls_certificate_allocate_credentials(&c.credentials);
        gnutls_init(&c.session, GNUTLS_CLIENT | GNUTLS_NONBLOCK);
        gnutls_set_default_priority(c.session);
        gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, c.credentials);
        gnutls_transport_set_int(c.session, c.fd);
        int r = GNUTLS_E_AGAIN;
        WaitUntil([&] {
            r = gnutls_handshake(c.session);
            return !c.Again(r);
        });
        if (r != 0)
            return std::string("<handshake: ") + gnutls_strerror(r) + ">";
    }
    const std::string credentials = QByteArray(("friend:" + password).c_str()).toBase64().toStdString();
    const std::string text = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + credentials
        + "\r\nConnection: close\r\n\r\n";
    std::string_view request = text;
    std::string answer;
    bool ended = false;
    WaitUntil([&] {
        const ssize_t n = c.session ? gnutls_record_send(c.session, request.data(), request.size())
                                    : ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (n > 0)
            request.remove_prefix(static_cast<std::size_t>(n));
        ended = n <= 0 && !c.Again(n);
        return request.empty() || ended;
    });
    WaitUntil([&] {
        char buf[4096];
        const ssize_t n
            = c.session ? gnutls_record_recv(c.session, buf, sizeof buf) : ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0)
            answer.append(buf, static_cast<std::size_t>(n));
        ended = ended || (n <= 0 && !c.Again(n));
        return ended || answer.find("\r\n") != std::string::npos;
    });
    const std::size_t end = answer.find("\r\n");
    return end == std::string::npos ? "<no answer>" : answer.substr(0, end);
}

const QColor Red(255, 0, 0);
const QColor Green(0, 128, 0);

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EnsureApplication();
        savedCwd_ = QDir::currentPath();
    }
    void TearDown() override
    {
        for (auto& c : consoles_)
            c->window.close();
        DrainEvents();
        for (auto& c : consoles_)
            EXPECT_EQ(c->window.Server().ClientCount(), 0);
        consoles_.clear();
        QDir::setCurrent(savedCwd_);
    }

    Console& NewConsole(const QString& folder = QString())
    {
        consoles_.push_back(std::make_unique<Console>(folder.isEmpty() ? settingsDir_.path() : folder));
        return *consoles_.back();
    }
    // A console that has started up, with a shared folder and a password.
    Console& Running(const std::string& password = "secret",
        std::vector<std::string> addresses = { "192.0.2.7", "127.0.0.1" })
    {
        Console& c = NewConsole();
        c.addresses = std::move(addresses);
        EXPECT_TRUE(c.Start());
        c.Find<QLineEdit>("homeDirEdit").setText(share_.path());
        c.Find<QLineEdit>("passwordEdit").setText(QString::fromStdString(password));
        c.Click("startButton");
        EXPECT_TRUE(c.window.Server().Listening());
        return c;
    }
    std::unique_ptr<FtpTestClient> Visitor(Console& c)
    {
        auto v = std::make_unique<FtpTestClient>();
        EXPECT_TRUE(v->Connect(c.Port()));
        EXPECT_EQ(v->ReadLine(), "220 Quillshare FTP Server ready");
        return v;
    }
    QString IniPath() const { return settingsDir_.filePath(QStringLiteral("Quillshare.ini")); }
    void WriteIni(const std::string& text)
    {
        QFile f(IniPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.c_str());
    }
    std::string ReadIni() const
    {
        QFile f(IniPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }
    static QString UniqueEndpoint(const QTemporaryDir& dir)
    {
        return dir.filePath(QStringLiteral("console-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    }

    QTemporaryDir settingsDir_;
    QTemporaryDir share_;
    std::vector<std::unique_ptr<Console>> consoles_;
    QString savedCwd_;
};

} // namespace

// --- Start-up, close and the settings file

TEST_F(ConsoleTest, FirstRunComesUpStoppedAndEmptyAtTheDefaultPlace)
{
    Console& c = NewConsole();
    ASSERT_TRUE(c.Start());
    EXPECT_EQ(c.window.windowTitle(), ConsoleWindow::FinalCaption());
    EXPECT_EQ(c.desktop.calls, (std::vector<std::string> { "modal: aboutBox" })); // the splash, nothing else
    EXPECT_EQ(c.window.SavedPlacement(), (WindowPlacement { 147, 0, 400, 400 }));
    EXPECT_EQ(c.window.pos(), QPoint(0, 147));
    EXPECT_EQ(c.window.size(), QSize(400, 400));
    EXPECT_EQ(c.window.HomeDir(), "");
    EXPECT_EQ(c.window.Password(), "");
    EXPECT_EQ(c.rights.Rights().Has(AccessRight::Upload), false);
    EXPECT_FALSE(c.rights.isVisible());
    EXPECT_EQ(c.Text("statusLabel"), "Server is Stopped @   ");
    EXPECT_EQ(c.Text("userCountLabel"), "with 0 users");
    EXPECT_EQ(c.window.Link(), "ftp://192.0.2.7");
    EXPECT_TRUE(c.Lamp("redLamp"));
    EXPECT_FALSE(c.Lamp("greenLamp"));
    EXPECT_EQ(c.Colour("statusLabel"), Red);
    EXPECT_FALSE(c.window.Server().Listening());
    EXPECT_EQ(c.LogLines(), std::vector<std::string> {});
    // The carried port setting is created at the first start.
    EXPECT_EQ(ReadIni(), "[Data]\nPort=ftp\n");
}

TEST_F(ConsoleTest, StoredSettingsFillTheControlsAndThePlacementIsClamped)
{
    WriteIni("[config]\nHomeDir=/srv/share\nPassword=Open Sesame\nFrom=Ann\nAddress=bob@example.org\n"
             "[access]\nCreateDir=1\nUpload=1\n"
             "[Window]\nTop=-20\nLeft=5000\nWidth=300\nHeight=450\n"
             "[Data]\nPort=2121\n");
    Console& c = NewConsole();
    c.window.Server().Port = "ftp"; // as the program has it
    ASSERT_TRUE(c.Start());
    EXPECT_EQ(c.window.HomeDir(), "/srv/share");
    EXPECT_EQ(c.window.Password(), "Open Sesame");
    EXPECT_EQ(c.mail.MailFrom, "Ann");
    EXPECT_EQ(c.mail.MailAddress, "bob@example.org");
    EXPECT_TRUE(c.rights.Right(AccessRight::CreateDir));
    EXPECT_TRUE(c.rights.Right(AccessRight::Upload));
    EXPECT_FALSE(c.rights.Right(AccessRight::Rename));
    // Loading CreateDir shows the dialog; start-up closes it again.
    EXPECT_FALSE(c.rights.isVisible());
    // The window's frame fits on the screen too.
    const int frame = c.window.frameGeometry().width() - c.window.width();
    const QSize screen = c.window.screen()->availableGeometry().size();
    EXPECT_EQ(c.window.SavedPlacement(), (WindowPlacement { 0, screen.width() - frame - 400, 400, 450 }));
    EXPECT_EQ(c.window.pos(), QPoint(screen.width() - frame - 400, 0));
    EXPECT_EQ(c.window.size(), QSize(400, 450));
    // The port is carried, not applied.
    EXPECT_EQ(c.window.PortSetting(), "2121");
    EXPECT_EQ(c.window.Server().Port, "ftp");
    EXPECT_EQ(c.window.Link(), "ftp://192.0.2.7");
}

TEST_F(ConsoleTest, CloseStopsTheServerAndWritesEverySetting)
{
    WriteIni("[Data]\nPort=2121\n[Window]\nRunMinimized=1\n");
    Console& c = Running("Pa55 Word");
    auto visitor = Visitor(c);
    c.rights.SetRight(AccessRight::Rename, true);
    c.mail.MailFrom = "Ann";
    c.mail.MailAddress = "bob@example.org";
    c.window.close();
    EXPECT_FALSE(c.window.Server().Listening());
    EXPECT_TRUE(visitor->WaitClosed());
    const QRect placed(c.window.pos(), c.window.size());
    EXPECT_EQ(ReadIni(),
        "[Data]\nPort=2121\n"
        "[Window]\nRunMinimized=0\nTop="
            + std::to_string(placed.top()) + "\nLeft=" + std::to_string(placed.left())
            + "\nWidth=" + std::to_string(placed.width()) + "\nHeight=" + std::to_string(placed.height())
            + "\n" + "[config]\nHomeDir=" + share_.path().toStdString() + "\nPassword=Pa55 Word\nFrom=Ann\n"
            + "Address=bob@example.org\nInternet=0\n"
            + "[access]\nCreateDir=0\nDeleteDir=0\nUpload=0\nDeleteFiles=0\nRename=1\n"
            + "[web]\nEnabled=0\nPort=8080\nHttps=0\n");
}

TEST_F(ConsoleTest, WebAccessFromTheSettingsRunsWithTheServer)
{
    struct Case {
        const char* web; // the settings file's section
        std::vector<std::string> addresses;
        std::string linkStart;
        bool https;
    };
    const Case cases[] = {
        // A file from before HTTPS was offered reads as plain HTTP. The link
        // names the one address listened on.
        { "[web]\nEnabled=1\nPort=0\n", { "192.0.2.7", "127.0.0.1" }, "http://127.0.0.1:", false },
        { "[web]\nEnabled=1\nPort=0\nHttps=1\n", { "127.0.0.1" }, "https://127.0.0.1:", true },
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.web);
        WriteIni(t.web);
        Console& c = Running("secret", t.addresses);
        ASSERT_TRUE(c.window.Web() && c.window.Web()->Listening());
        const int port = c.window.Web()->ListenPort();
        const std::string link = t.linkStart + std::to_string(port) + "/";
        EXPECT_EQ(c.window.WebLink().toStdString(), link); // the invitation's line
        EXPECT_TRUE(c.Logged(link)); // the log shows it at the start
        EXPECT_TRUE(c.Logged(kFingerprintText + c.window.TlsFingerprint()));
        EXPECT_EQ(WebStatusLine(port, t.https, "secret"), "HTTP/1.1 200 OK");
        if (t.https) { // never plain on the encrypted port
            EXPECT_NE(WebStatusLine(port, false, "secret"), "HTTP/1.1 200 OK");
        }
        c.Menu("webAccessAction");
        EXPECT_EQ(c.desktop.calls.back(), "modal: webAccessDialog");
        EXPECT_TRUE(c.window.Web()->Listening()); // nothing changed, nothing restarted
        EXPECT_EQ(c.window.WebLink().toStdString(), link);
        c.Click("stopButton");
        EXPECT_FALSE(c.window.Web()->Listening());
        EXPECT_TRUE(c.window.WebLink().isEmpty());
        c.window.close();
        EXPECT_NE(ReadIni().find(std::string("[web]\nEnabled=1\nPort=0\nHttps=") + (t.https ? "1" : "0")),
            std::string::npos);
    }
}

// New settings serve the web too: its port taken, another is used and the log
// says so; the status row shows the web link beside the FTP link, Copy Link
// copies the web link, and the settings file keeps web access on. A file
// from before web access keeps it off.
TEST_F(ConsoleTest, NewSettingsShowAndCopyTheWebLink)
{
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const int takenPort = taken.serverPort();
    Console& c = NewConsole();
    c.window.SetNewSettingsWeb(true, takenPort);
    ASSERT_TRUE(c.Start());
    c.Find<QLineEdit>("homeDirEdit").setText(share_.path());
    c.Find<QLineEdit>("passwordEdit").setText("secret");
    c.Click("startButton");
    ASSERT_TRUE(c.window.Web() && c.window.Web()->Listening());
    const int port = c.window.Web()->ListenPort();
    EXPECT_NE(port, takenPort);
    EXPECT_TRUE(c.Logged("Web access: port " + std::to_string(takenPort) + " is taken; it uses port "
        + std::to_string(port) + " instead."));
    const QString web = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    EXPECT_EQ(c.window.WebLink(), web);
    EXPECT_EQ(c.Text("webLinkLabel"), web);
    EXPECT_TRUE(c.Find<QLabel>("webLinkLabel").isVisible());
    EXPECT_TRUE(c.Text("linkLabel").startsWith("ftp://127.0.0.1:")); // the FTP link stays
    EXPECT_EQ(WebStatusLine(port, false, "secret"), "HTTP/1.1 200 OK");
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    c.Menu("copyLinkAction");
    EXPECT_EQ(clipboard->text(), web);
    EXPECT_EQ(c.window.FriendLink(), web);

    c.Click("stopButton");
    EXPECT_FALSE(c.Find<QLabel>("webLinkLabel").isVisible());
    clipboard->clear();
    c.Menu("copyLinkAction");
    EXPECT_EQ(clipboard->text(), c.window.Link()); // web access not running: the FTP link
    c.window.close();
    EXPECT_NE(ReadIni().find("[web]\nEnabled=1\nPort=" + std::to_string(takenPort)), std::string::npos);

    // An older file, without the web section.
    WriteIni("[config]\nPassword=secret\n");
    Console& old = NewConsole();
    old.window.SetNewSettingsWeb(true, 0);
    ASSERT_TRUE(old.Start());
    old.Find<QLineEdit>("homeDirEdit").setText(share_.path());
    old.Click("startButton");
    EXPECT_EQ(old.window.Web(), nullptr);
    EXPECT_FALSE(old.Find<QLabel>("webLinkLabel").isVisible());
}

TEST_F(ConsoleTest, EncryptedWebAccessWithoutACertificateSaysSoAndLeavesFtpRunning)
{
    WriteIni("[web]\nEnabled=1\nPort=0\nHttps=1\n");
    for (const char* name : { kTlsCertFileName, kTlsKeyFileName }) {
        QFile f(settingsDir_.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a PEM file\n");
    }
    Console& c = Running();
    EXPECT_FALSE(c.window.Web() && c.window.Web()->Listening());
    EXPECT_TRUE(c.window.WebLink().isEmpty());
    const auto lines = c.LogLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                  [](const std::string& l) {
                      return l.rfind(
                                 "Web access could not start: HTTPS needs the server's certificate, which "
                                 "could not be loaded (",
                                 0)
                          == 0;
                  }),
        1);
    auto visitor = Visitor(c);
    EXPECT_EQ(visitor->Login("guest", "secret"), "230 User guest logged in."); // FTP serves on, in clear
}

TEST_F(ConsoleTest, WebAccessChangedWhileRunningAppliesAtOnce)
{
    Console& c = Running();
    ASSERT_EQ(c.window.Web(), nullptr);
    // What the user sets in the dialog: on or off, plain or encrypted, any free port.
    const auto answer = [&c](bool enabled, bool https) {
        c.desktop.onModal = [=](QDialog& dialog) {
            dialog.findChild<QCheckBox*>("enabledBox")->setChecked(enabled);
            dialog.findChild<QSpinBox*>("portBox")->setValue(0);
            dialog.findChild<QCheckBox*>("httpsBox")->setChecked(https);
        };
        c.Menu("webAccessAction");
    };
    const auto logged = [&c](const std::string& line) {
        const auto lines = c.LogLines();
        return std::count(lines.begin(), lines.end(), line);
    };
    const auto port = [&c] { return c.window.Web()->ListenPort(); };

    answer(true, false);
    ASSERT_TRUE(c.window.Web() && c.window.Web()->Listening());
    const std::string plain = "http://127.0.0.1:" + std::to_string(port()) + "/";
    EXPECT_EQ(c.window.WebLink().toStdString(), plain);
    EXPECT_EQ(logged(plain), 1);
    EXPECT_EQ(WebStatusLine(port(), false, "secret"), "HTTP/1.1 200 OK");

    // Encrypted: a new server, with the FTP side's certificate; FTP runs on.
    answer(true, true);
    ASSERT_TRUE(c.window.Web() && c.window.Web()->Listening());
    const std::string encrypted = "https://127.0.0.1:" + std::to_string(port()) + "/";
    EXPECT_EQ(c.window.WebLink().toStdString(), encrypted);
    EXPECT_EQ(logged(encrypted), 1);
    EXPECT_EQ(WebStatusLine(port(), true, "secret"), "HTTP/1.1 200 OK");
    EXPECT_TRUE(c.window.Server().Listening());

    answer(false, true);
    EXPECT_TRUE(c.window.WebLink().isEmpty());
    EXPECT_FALSE(c.window.Web() && c.window.Web()->Listening());
    EXPECT_TRUE(c.window.Server().Listening());

    // Turned on while stopped, it starts with the server.
    c.Click("stopButton");
    answer(true, false);
    EXPECT_TRUE(c.window.WebLink().isEmpty());
    c.Menu("startServerAction");
    ASSERT_TRUE(c.window.Web() && c.window.Web()->Listening());
    EXPECT_EQ(logged(c.window.WebLink().toStdString()), 1);
    EXPECT_EQ(c.desktop.Count("error"), 0);
}

TEST_F(ConsoleTest, AnUnwritableSettingsFileDoesNotStopTheClose)
{
    QTemporaryDir dir;
    QFile blocker(dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Console& c = NewConsole(dir.filePath("blocker"));
    ASSERT_TRUE(c.Start());
    c.window.Server().Start();
    c.window.close();
    EXPECT_FALSE(c.window.isVisible());
    EXPECT_FALSE(c.window.Server().Listening());
    EXPECT_EQ(c.desktop.Count("error"), 0);
}

TEST_F(ConsoleTest, AConsoleClosedBeforeItsSettingsWereReadLeavesThemAlone)
{
    const std::string stored = "[config]\nPassword=keep me\n[Data]\nPort=2121\n";
    WriteIni(stored);
    Console& c = NewConsole();
    c.window.show();
    c.window.close();
    DrainEvents();
    EXPECT_FALSE(c.window.Ready());
    EXPECT_EQ(ReadIni(), stored);
}

TEST_F(ConsoleTest, ASecondConsoleEndsSilentlyAndStillWritesItsSettings)
{
    QTemporaryDir endpoints;
    const QString endpoint = UniqueEndpoint(endpoints);
    Console& first = NewConsole();
    first.window.SetInstanceEndpoint(endpoint);
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(first.window.Ready());

    QTemporaryDir secondSettings;
    Console& second = NewConsole(secondSettings.path());
    second.window.SetInstanceEndpoint(endpoint);
    ASSERT_TRUE(second.Start());
    EXPECT_FALSE(second.window.Ready());
    EXPECT_FALSE(second.window.isVisible());
    EXPECT_EQ(second.window.windowTitle(), ConsoleWindow::StartingCaption());
    // It showed its splash, and nothing else.
    EXPECT_EQ(second.desktop.calls, (std::vector<std::string> { "modal: aboutBox" }));
    EXPECT_TRUE(first.window.isVisible());
    QFile written(secondSettings.filePath("Quillshare.ini"));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const std::string text = written.readAll().toStdString();
    EXPECT_NE(text.find("Top=147\nLeft=0\nWidth=400\nHeight=400\nRunMinimized=0\n"), std::string::npos)
        << text;

    // Once the first has gone, a new console starts normally (its endpoint
    // is free again).
    first.window.close();
    consoles_.erase(consoles_.begin());
    QTemporaryDir thirdSettings;
    Console& third = NewConsole(thirdSettings.path());
    third.window.SetInstanceEndpoint(endpoint);
    ASSERT_TRUE(third.Start());
    EXPECT_TRUE(third.window.Ready());
}

TEST_F(ConsoleTest, AnEndpointLeftByACrashedConsoleIsTakenOver)
{
    QTemporaryDir endpoints;
    const QString endpoint = UniqueEndpoint(endpoints);
    // A socket file nobody listens on, as a console that crashed leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(endpoint);
    ASSERT_LT(static_cast<std::size_t>(path.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(endpoint));

    Console& first = NewConsole();
    first.window.SetInstanceEndpoint(endpoint);
    ASSERT_TRUE(first.Start());
    EXPECT_TRUE(first.window.Ready());
    QTemporaryDir secondSettings;
    Console& second = NewConsole(secondSettings.path());
    second.window.SetInstanceEndpoint(endpoint);
    ASSERT_TRUE(second.Start());
    EXPECT_FALSE(second.window.Ready()); // the first one guards again
}

// --- Server control and its display

TEST_F(ConsoleTest, StartAndStopShowTheServerState)
{
    Console& c = NewConsole();
    ASSERT_TRUE(c.Start());
    // A click on the link looks the addresses up again.
    c.addresses = { "192.0.2.7", "192.0.2.8", "127.0.0.1" };
    QTest::mouseClick(&c.Find<QLabel>("linkLabel"), Qt::LeftButton);
    EXPECT_EQ(c.window.Link(), "ftp://192.0.2.8");
    c.Find<QLineEdit>("homeDirEdit").setText(share_.path());
    c.Find<QLineEdit>("passwordEdit").setText("secret");
    c.Click("startButton");
    EXPECT_TRUE(c.window.Server().Listening());
    EXPECT_TRUE(c.rights.isVisible()); // shown on the way to starting
    EXPECT_TRUE(c.Lamp("greenLamp"));
    EXPECT_FALSE(c.Lamp("redLamp"));
    EXPECT_EQ(c.Text("statusLabel"), "Server is Running @ ");
    for (const char* label : { "statusLabel", "linkLabel", "userCountLabel" })
        EXPECT_EQ(c.Colour(label), Green) << label;
    // TLS is offered, with the certificate made in the settings folder.
    ASSERT_FALSE(c.window.TlsFingerprint().empty());
    EXPECT_EQ(c.LogLines(),
        (std::vector<std::string> { "Quillshare FTP Server by Tarnwick - www.tarnwick.example",
            "Fingerprint of the server's certificate: " + c.window.TlsFingerprint(), "! Server started" }));
    // The link names the one address listened on and the test port (the
    // program's port 21 goes unnamed).
    EXPECT_EQ(c.window.Link(), QString::fromStdString("ftp://127.0.0.1:" + c.Port()));

    c.Click("stopButton");
    EXPECT_FALSE(c.window.Server().Listening());
    EXPECT_TRUE(c.Lamp("redLamp"));
    EXPECT_EQ(c.Text("statusLabel"), "Server is Stopped @ ");
    for (const char* label : { "statusLabel", "linkLabel", "userCountLabel" })
        EXPECT_EQ(c.Colour(label), Red) << label;
    EXPECT_EQ(c.LogLines().back(), "! Server stopped");

    // Stopping a stopped server writes nothing.
    const std::size_t lines = c.LogLines().size();
    c.Menu("stopServerAction");
    EXPECT_EQ(c.LogLines().size(), lines);
    EXPECT_EQ(c.Text("statusLabel"), "Server is Stopped @ ");

    // A double click on the lamp starts, another stops.
    QTest::mouseDClick(&c.Find<QLabel>("redLamp"), Qt::LeftButton);
    EXPECT_TRUE(c.window.Server().Listening());
    EXPECT_TRUE(c.Lamp("greenLamp"));
    QTest::mouseDClick(&c.Find<QLabel>("greenLamp"), Qt::LeftButton);
    EXPECT_FALSE(c.window.Server().Listening());
    EXPECT_TRUE(c.Lamp("redLamp"));

    // The menu's Start while running leaves it running and shown so.
    c.Menu("startServerAction");
    c.Menu("startServerAction");
    EXPECT_TRUE(c.window.Server().Listening());
    EXPECT_TRUE(c.Lamp("greenLamp"));
    EXPECT_EQ(c.Colour("statusLabel"), Green);
    EXPECT_EQ(c.desktop.Count("error"), 0);
}

TEST_F(ConsoleTest, APortThatCannotBeHadIsShownAndTheServerReadsStopped)
{
    TFtpServer occupant;
    occupant.Addr = "127.0.0.1";
    occupant.Port = "0";
    occupant.Start();
    ASSERT_TRUE(occupant.Listening());

    Console& c = NewConsole();
    ASSERT_TRUE(c.Start());
    c.Find<QLineEdit>("homeDirEdit").setText(share_.path());
    c.Find<QLineEdit>("passwordEdit").setText("secret");
    c.window.Server().Port = occupant.ListenPort();
    c.Click("startButton");
    EXPECT_FALSE(c.window.Server().Listening());
    // In plain words, naming the port.
    ASSERT_EQ(c.desktop.Count("error: The server cannot start: another program already uses port "
                  + occupant.ListenPort()),
        1);
    EXPECT_TRUE(c.Lamp("redLamp"));
    EXPECT_EQ(c.Text("statusLabel"), "Server is Stopped @ ");
    EXPECT_FALSE(c.Logged("! Server started"));
    EXPECT_FALSE(c.rights.isVisible()); // nothing to set for a server that does not run
    occupant.Stop();
}

TEST_F(ConsoleTest, AStartWithoutPasswordOrFolderIsRefusedAndStaysStopped)
{
    struct Case {
        const char* name;
        QString folder;
        QString password;
        std::vector<const char*> named; // what the message asks for
    };
    const Case cases[] = {
        { "no password", share_.path(), "", { "Access Password" } },
        { "no folder", "", "secret", { "Share Directory" } },
        { "neither", "", "", { "Access Password", "Share Directory" } },
        { "a folder that is not there", share_.filePath("gone"), "secret", { "does not" } },
    };
    Console& c = NewConsole();
    ASSERT_TRUE(c.Start());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c.Find<QLineEdit>("homeDirEdit").setText(k.folder);
        c.Find<QLineEdit>("passwordEdit").setText(k.password);
        c.desktop.calls.clear();
        c.Click("startButton");
        QTest::mouseDClick(&c.Find<QLabel>("redLamp"), Qt::LeftButton); // the lamp asks the same
        EXPECT_FALSE(c.window.Server().Listening());
        ASSERT_EQ(c.desktop.Count("inform: The server was not started."), 2);
        for (const char* what : k.named)
            EXPECT_NE(c.desktop.calls.front().find(what), std::string::npos) << c.desktop.calls.front();
        EXPECT_TRUE(c.Lamp("redLamp"));
        EXPECT_FALSE(c.Lamp("greenLamp"));
        EXPECT_EQ(c.Text("statusLabel"), "Server is Stopped @ ");
        EXPECT_EQ(c.Colour("statusLabel"), Red);
        EXPECT_FALSE(c.rights.isVisible());
        EXPECT_FALSE(c.Logged("! Server started"));
    }
}

TEST_F(ConsoleTest, AnUnprivilegedStartListensOnTheSettingsPortInstead)
{
    // A free loopback port for the settings file.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const std::string fallback = std::to_string(probe.serverPort());
    probe.close();
    WriteIni("[config]\nPort=" + fallback + "\n");

    Console& c = NewConsole();
    // As for an unprivileged user: port 21 is refused.
    c.window.StartListening = [](TFtpServer& server) {
        if (server.Port == "21")
            throw ESocketException("bind", EACCES);
        server.Start();
    };
    ASSERT_TRUE(c.Start());
    c.window.Server().Port = "21";
    c.Find<QLineEdit>("homeDirEdit").setText(share_.path());
    c.Find<QLineEdit>("passwordEdit").setText("secret");
    c.Click("startButton");
    ASSERT_TRUE(c.window.Server().Listening());
    EXPECT_EQ(c.Port(), fallback);
    EXPECT_EQ(c.window.Link(), QString::fromStdString("ftp://127.0.0.1:" + fallback));
    EXPECT_TRUE(c.Logged("Port 21 may only be used by privileged programs on this system, so the server "
                         "listens on port "
        + fallback + " instead; the link below includes it."));
    // The status area says it in plain words, until the server stops.
    EXPECT_EQ(c.window.statusBar()->currentMessage().toStdString(),
        "Port 21 needs privileges this program lacks, so visitors use port " + fallback
            + " (Configure, Port).");
    EXPECT_EQ(c.desktop.Count("error"), 0);
    EXPECT_TRUE(c.Lamp("greenLamp"));
    auto visitor = Visitor(c);
    EXPECT_EQ(visitor->Login("guest", "secret"), "230 User guest logged in.");

    // The next start tries port 21 again; when the other port is refused too
    // the start fails in plain words, naming that port, and nothing else opens.
    c.Click("stopButton");
    EXPECT_TRUE(c.window.statusBar()->currentMessage().isEmpty());
    EXPECT_EQ(c.window.Server().Port, "21");
    c.rights.hide();
    c.window.StartListening = [](TFtpServer&) { throw ESocketException("bind", EACCES); };
    c.Click("startButton");
    EXPECT_FALSE(c.window.Server().Listening());
    EXPECT_EQ(
        c.desktop.Count("error: The server cannot start: on this system only privileged programs may use "
                        "port "
            + fallback),
        1);
    EXPECT_FALSE(c.rights.isVisible());
    EXPECT_TRUE(c.Lamp("redLamp"));
    EXPECT_EQ(c.window.Server().Port, "21");
}

TEST_F(ConsoleTest, ALongAddressShowsWholeAndTheLinkCanBeCopied)
{
    Console& c = NewConsole();
    c.addresses = { "192.168.178.100", "127.0.0.1" };
    ASSERT_TRUE(c.Start());
    const auto wholeInWindow = [&](const char* name) {
        DrainEvents(); // the row is laid out from the event loop
        QLabel& label = c.Find<QLabel>(name);
        const QRect shown(label.mapTo(&c.window, QPoint(0, 0)), label.size());
        return label.width() >= label.sizeHint().width() && shown.right() < c.window.width();
    };
    EXPECT_EQ(c.window.Link(), "ftp://192.168.178.100");
    EXPECT_TRUE(wholeInWindow("linkLabel"));
    EXPECT_TRUE(wholeInWindow("userCountLabel"));
    // Running on one address as long (a loopback one), the link names it
    // and grows by the port: still whole.
    c.window.Server().Addr = "127.100.100.100";
    c.Find<QLineEdit>("homeDirEdit").setText(share_.path());
    c.Find<QLineEdit>("passwordEdit").setText("secret");
    c.Click("startButton");
    ASSERT_EQ(c.window.Link(), QString::fromStdString("ftp://127.100.100.100:" + c.Port()));
    EXPECT_TRUE(wholeInWindow("linkLabel"));
    EXPECT_TRUE(wholeInWindow("userCountLabel"));
    // The window cannot be made narrow enough to cut it again.
    c.window.resize(300, c.window.height());
    EXPECT_TRUE(wholeInWindow("linkLabel"));

    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    c.Find<QAction>("copyLinkAction").trigger();
    EXPECT_EQ(clipboard->text(), c.window.Link());
    clipboard->clear();
    QTest::keyClick(&c.Find<QLabel>("linkLabel"), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), c.window.Link());
}

// Configure, Port chooses the FTP port and the one used without
// privileges; the next start listens there and the close keeps both.
TEST_F(ConsoleTest, ThePortIsChosenInItsDialog)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const int port = probe.serverPort();
    probe.close();
    Console& c = NewConsole();
    ASSERT_TRUE(c.Start());
    c.Find<QLineEdit>("homeDirEdit").setText(share_.path());
    c.Find<QLineEdit>("passwordEdit").setText("secret");
    c.desktop.onModal = [&](QDialog& dialog) {
        ASSERT_EQ(dialog.objectName(), "portDialog");
        dialog.findChild<QSpinBox*>("portBox")->setValue(port);
        dialog.findChild<QSpinBox*>("fallbackBox")->setValue(2222);
    };
    c.Menu("portAction");
    EXPECT_EQ(c.window.Server().Port, std::to_string(port));
    c.Click("startButton");
    ASSERT_TRUE(c.window.Server().Listening());
    EXPECT_EQ(c.Port(), std::to_string(port));
    EXPECT_EQ(c.window.Link().toStdString(), "ftp://127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(c.window.statusBar()->currentMessage().isEmpty()); // its own port: nothing to say
    c.window.close();
    const std::string ini = ReadIni();
    EXPECT_NE(ini.find("FtpPort=" + std::to_string(port) + "\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("\nPort=2222\n"), std::string::npos) << ini;

    // The next run listens there again.
    Console& next = NewConsole();
    ASSERT_TRUE(next.Start());
    EXPECT_EQ(next.window.Server().Port, std::to_string(port));
}

// --- The activity log, the user count and the live policy

TEST_F(ConsoleTest, AVisitorsSessionIsLoggedAndCounted)
{
    Console& c = Running("Secret");
    auto alice = Visitor(c);
    EXPECT_EQ(c.Text("userCountLabel"), "with 1 user");
    EXPECT_EQ(alice->Login("alice", "secret"), "530 Login incorrect."); // case matters
    EXPECT_EQ(alice->Login("alice", "Secret"), "230 User alice logged in.");
    EXPECT_EQ(alice->Command("NOOP").substr(0, 3), "200");
    // The shared folder is the visitor's "/".
    EXPECT_EQ(alice->Command("PWD"), "257 \"/\" is current directory.");
    auto bob = Visitor(c);
    EXPECT_EQ(c.Text("userCountLabel"), "with 1 user"); // one address, one user

    for (const char* line : { "! 127.0.0.1 connected", "< 127.0.0.1 USER alice",
             "< 127.0.0.1 PASS ***", // never the password or a guess
             "> 127.0.0.1 530 Login incorrect.", "! 127.0.0.1 User 'alice' is authenticated",
             "< 127.0.0.1 NOOP " }) // no parameters: the line ends in a blank
        EXPECT_TRUE(c.Logged(line)) << line;
    EXPECT_FALSE(c.window.LogText().contains(QStringLiteral("ecret"))) << c.window.LogText().toStdString();

    c.Menu("listClientsAction");
    auto lines = c.LogLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].rfind("Client 1: 127.0.0.1/", 0), 0u) << lines[lines.size() - 2];
    EXPECT_EQ(lines.back().rfind("Client 2: 127.0.0.1/", 0), 0u) << lines.back();
    EXPECT_NE(lines[lines.size() - 2], lines.back()); // two ports

    alice->Command("QUIT");
    EXPECT_TRUE(WaitUntil([&] { return c.window.Server().ClientCount() == 1; }));
    EXPECT_EQ(c.Text("userCountLabel"), "with 1 user");
    bob->Command("QUIT");
    EXPECT_TRUE(WaitUntil([&] { return c.Text("userCountLabel") == " With No users"; }));
    EXPECT_TRUE(c.Logged("! 127.0.0.1 disconnected"));
    c.Menu("listClientsAction");
    EXPECT_EQ(c.LogLines().back(), "No client");
    c.Menu("clearLogAction");
    EXPECT_EQ(c.window.LogText(), "");
}

TEST_F(ConsoleTest, TheLiveControlsDecideEachRequest)
{
    Console& c = Running("one");
    auto visitor = Visitor(c);
    ASSERT_EQ(visitor->Login("guest", "one"), "230 User guest logged in.");

    // A right given while the visitor is logged in applies to its next request.
    EXPECT_EQ(visitor->Command("MKD fresh").substr(0, 4), "550 ");
    c.rights.CheckBox(AccessRight::CreateDir).click();
    EXPECT_EQ(visitor->Command("MKD fresh").substr(0, 4), "257 ");
    EXPECT_TRUE(QDir(share_.filePath("fresh")).exists());
    c.Click("clearAllButton");
    EXPECT_EQ(visitor->Command("MKD other").substr(0, 4), "550 ");
    c.Click("selectAllButton");
    EXPECT_EQ(visitor->Command("RMD fresh").substr(0, 4), "250 ");

    // A new password applies to the next login.
    c.Find<QLineEdit>("passwordEdit").setText("two");
    EXPECT_EQ(visitor->Login("guest", "one"), "530 Login incorrect.");
    EXPECT_EQ(visitor->Login("guest", "two"), "230 User guest logged in.");
}

TEST_F(ConsoleTest, LogLinesCannotBeForgedByAVisitor)
{
    struct Case {
        const char* name;
        std::string line;
        QString shown;
    };
    const Case cases[] = {
        { "plain", "< 127.0.0.1 RETR a b.txt", "< 127.0.0.1 RETR a b.txt" },
        { "carriage return", "< 1.2.3.4 NOOP x\r! 1.2.3.4 User 'root' is authenticated",
            "< 1.2.3.4 NOOP x\\x0d! 1.2.3.4 User 'root' is authenticated" },
        { "escape and tab", "< a \x1b[2J\tb", "< a \\x1b[2J\\x09b" },
        { "unicode separators", "< a x\xE2\x80\xA8y\xE2\x80\xA9z", "< a x\\u2028y\\u2029z" },
        { "utf-8 kept", "< a caf\xC3\xA9", QString::fromUtf8("< a caf\xC3\xA9") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LogLineText(c.line), c.shown);
    }

    // Over a real connection: one command, one line.
    Console& c = Running();
    auto visitor = Visitor(c);
    visitor->SendRaw("NOOP x\r! 127.0.0.1 User 'root' is authenticated\r\n");
    visitor->ReadLine();
    EXPECT_FALSE(c.Logged("! 127.0.0.1 User 'root' is authenticated"));
    EXPECT_TRUE(c.Logged("< 127.0.0.1 NOOP x\\x0d! 127.0.0.1 User 'root' is authenticated"));
}

TEST_F(ConsoleTest, TheLinkNamesTheHostOfTheOneRule)
{
    // Before its first start the share listens nowhere: the link is the one
    // for every address, which names the last of the machine's addresses
    // that is not a loopback one (IPv6 in brackets).
    struct Case {
        std::vector<std::string> addresses;
        const char* link;
    };
    const Case cases[] = {
        { {}, "ftp://" },
        { { "127.0.0.1" }, "ftp://127.0.0.1" }, // a loopback one when there is no other
        { { "192.0.2.7", "198.51.100.3", "127.0.0.1" }, "ftp://198.51.100.3" },
        { { "2001:db8::7", "::1" }, "ftp://[2001:db8::7]" },
    };
    Console& c = NewConsole();
    ASSERT_TRUE(c.Start());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.link);
        c.addresses = k.addresses;
        c.window.RefreshAddress();
        EXPECT_EQ(c.window.Link(), QString::fromLatin1(k.link));
    }
    // Listening on one address, the link names that one, whatever the
    // machine's addresses, and the mailer gets it too.
    c.addresses = { "192.0.2.7", "127.0.0.1" };
    c.Find<QLineEdit>("homeDirEdit").setText(share_.path());
    c.Find<QLineEdit>("passwordEdit").setText("secret");
    c.Click("startButton");
    ASSERT_TRUE(c.window.Server().Listening());
    std::vector<QString> mailed;
    c.window.OnEmailLink = [&] { mailed.push_back(c.window.Link()); };
    c.Click("mailButton");
    EXPECT_EQ(mailed, std::vector<QString> { QString::fromStdString("ftp://127.0.0.1:" + c.Port()) });
}

// --- The shared folder

TEST_F(ConsoleTest, ChoosingTheSharedFolder)
{
    Console& c = Running();
    auto visitor = Visitor(c);

    // Cancelled: nothing happens.
    c.desktop.confirmAnswer = false;
    c.Click("shareButton");
    EXPECT_EQ(c.desktop.calls.back(), "confirm: This will stop the server and disconnect any users");
    EXPECT_TRUE(c.window.Server().Listening());
    EXPECT_EQ(c.desktop.Count("choose"), 0);

    // Confirmed: the server stops, the visitor goes, the folder is taken.
    QTemporaryDir chosen;
    c.desktop.confirmAnswer = true;
    c.desktop.folderAnswer = chosen.path();
    c.Menu("shareDirectoryAction");
    EXPECT_EQ(c.desktop.calls.back(), "choose: " + share_.path().toStdString()); // at the shared folder
    EXPECT_FALSE(c.window.Server().Listening());
    EXPECT_TRUE(visitor->WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return c.Text("userCountLabel") == " With No users"; }));
    EXPECT_EQ(c.window.HomeDir(), chosen.path());
    EXPECT_EQ(QDir::currentPath(), QDir(chosen.path()).canonicalPath());
    EXPECT_EQ(c.desktop.Count("inform"), 0);

    // A chooser that gives nothing keeps the folder; one that gives a folder
    // that cannot be entered keeps the path and says so.
    c.desktop.folderAnswer.reset();
    c.Click("shareButton");
    EXPECT_EQ(c.window.HomeDir(), chosen.path());
    c.desktop.folderAnswer = chosen.filePath("gone");
    c.Click("shareButton");
    EXPECT_EQ(c.window.HomeDir(), chosen.filePath("gone"));
    EXPECT_EQ(c.desktop.calls.back(), "inform: Please specify a valid home directory.");
    EXPECT_FALSE(c.window.Server().Listening());

    // Stopped, nothing to stop: no warning; with no folder, the chooser opens at home.
    const int confirms = c.desktop.Count("confirm");
    c.Find<QLineEdit>("homeDirEdit").clear();
    c.desktop.folderAnswer.reset();
    c.Click("shareButton");
    EXPECT_EQ(c.desktop.Count("confirm"), confirms);
    EXPECT_EQ(c.desktop.calls.back(), "choose: " + QDir::homePath().toStdString());
}

// A dark desktop theme keeps the panel's labels readable on its fixed light blue.
TEST_F(ConsoleTest, ADarkThemeKeepsThePanelReadable)
{
    const QPalette saved = QGuiApplication::palette();
    QPalette dark = saved;
    dark.setColor(QPalette::Window, QColor(40, 40, 40));
    dark.setColor(QPalette::WindowText, Qt::white);
    QApplication::setPalette(dark);
    Console& c = NewConsole();
    ASSERT_TRUE(c.Start());
    const QLabel& label = c.Find<QLabel>("passwordLabel");
    const QColor text = label.palette().color(QPalette::WindowText);
    const QColor background = c.Find<QWidget>("controlPanel").palette().color(QPalette::Window);
    QApplication::setPalette(saved);
    EXPECT_EQ(background, QColor(166, 202, 240));
    EXPECT_GT(std::abs(background.lightness() - text.lightness()), 128) << text.name().toStdString();
}

// A second launch finds the first, which comes forward.
TEST(SingleInstanceGuard, ALookRaisesThePublisher)
{
    EnsureApplication();
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("guard"));
    SingleInstanceGuard first(name);
    int called = 0;
    first.OnCalled = [&] { ++called; };
    ASSERT_TRUE(first.Publish());
    SingleInstanceGuard second(name);
    EXPECT_TRUE(second.AnotherIsRunning());
    EXPECT_TRUE(WaitUntil([&] { return called == 1; }));
}

// --- The link mailer's hook, the help window and the about box

TEST_F(ConsoleTest, EmailLinkRefreshesTheLinkAndOpensTheMailer)
{
    Console& c = NewConsole();
    ASSERT_TRUE(c.Start());
    std::vector<QString> seen;
    c.window.OnEmailLink = [&] { seen.push_back(c.window.Link()); };
    // A stopped server with no password and no folder: no invitation, as no start.
    c.Click("mailButton");
    c.Menu("emailLinkAction");
    EXPECT_TRUE(seen.empty());
    ASSERT_EQ(c.desktop.Count("inform: "), 2);
    EXPECT_EQ(c.desktop.calls.back(),
        "inform: No invitation was made. Please enter an Access Password and choose a folder with "
        "\"Share Directory\" first.");
    c.Find<QLineEdit>("homeDirEdit").setText(share_.path());
    c.Click("mailButton");
    EXPECT_EQ(
        c.desktop.calls.back(), "inform: No invitation was made. Please enter an Access Password first.");
    c.Find<QLineEdit>("passwordEdit").setText(QStringLiteral("pw"));

    c.addresses = { "198.51.100.3", "127.0.0.1" };
    c.Click("mailButton");
    c.addresses = { "203.0.113.9" };
    c.Menu("emailLinkAction");
    EXPECT_EQ(seen, (std::vector<QString> { "ftp://198.51.100.3", "ftp://203.0.113.9" }));
    c.window.OnEmailLink = nullptr;
    c.Click("mailButton"); // without a mailer: nothing
}

TEST_F(ConsoleTest, HelpAndAboutWindows)
{
    Console& c = NewConsole();
    ASSERT_TRUE(c.Start());
    c.Menu("onlineHelpAction");
    c.Menu("onlineHelpAction");
    EXPECT_TRUE(c.help.isVisible());
    EXPECT_EQ(c.help.windowTitle(), "Online Help");

    // Links open in the browser, by click or Enter; a blank one does nothing.
    QTest::mouseClick(&c.help.ManualLink(), Qt::LeftButton);
    QTest::keyClick(&c.help.FaqLink(), Qt::Key_Return);
    c.desktop.openAnswer = false; // a browser that cannot start is not reported
    QTest::mouseClick(&c.about.HomePage(), Qt::LeftButton);
    c.help.FaqLink().setText("   ");
    c.help.FaqLink().Open();
    EXPECT_EQ(c.desktop.Count("open"), 3);
    EXPECT_EQ(c.desktop.Count("open: http://www.tarnwick.example/catalog.htm"), 1);
    EXPECT_EQ(c.desktop.Count("open: http://www.tarnwick.example/faq.htm"), 1);
    EXPECT_EQ(c.desktop.Count("open: http://www.tarnwick.example"), 3);
    EXPECT_EQ(c.desktop.Count("error"), 0);
    c.help.findChild<QPushButton*>("closeButton")->click();
    EXPECT_FALSE(c.help.isVisible());

    c.Menu("aboutAction");
    EXPECT_EQ(c.desktop.calls.back(), "modal: aboutBox");
    EXPECT_EQ(c.about.windowTitle(), "About Tarnwick");
    EXPECT_EQ(c.about.ProductName().text(), "Tarnwick Quillshare Server");
    EXPECT_EQ(c.about.Version().text(), "Version 1.0.2");
    EXPECT_EQ(c.about.HomePage().text(), "www.tarnwick.example");
    c.about.show();
    c.about.findChild<QPushButton*>("okButton")->click();
    EXPECT_FALSE(c.about.isVisible());
    EXPECT_EQ(c.about.result(), QDialog::Accepted);
}

TEST_F(ConsoleTest, EnterOrEscapeOnTheAboutBoxClosesItAndOpensNothing)
{
    Console& c = NewConsole();
    ASSERT_TRUE(c.Start());
    for (const Qt::Key key : { Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape }) {
        SCOPED_TRACE(key);
        c.about.show();
        ASSERT_TRUE(c.about.isVisible());
        QWidget* focused = c.about.focusWidget();
        ASSERT_NE(focused, nullptr);
        EXPECT_EQ(focused->objectName(), "okButton");
        QTest::keyClick(focused, key);
        EXPECT_FALSE(c.about.isVisible());
    }
    EXPECT_EQ(c.desktop.Count("open"), 0);
}

// --- The transfers window

TEST_F(ConsoleTest, TheTransfersWindowShowsARunningDownloadThenLetsItGo)
{
    // Larger than what the loopback's socket buffers hold: the download
    // runs until the visitor reads.
    constexpr qint64 kSize = 48 * 1024 * 1024;
    {
        QFile big(share_.filePath("big.bin"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        const QByteArray block(1024 * 1024, 'q');
        for (qint64 written = 0; written < kSize; written += block.size())
            ASSERT_EQ(big.write(block), block.size());
    }
    Console& c = Running();
    TransfersForm transfers;
    transfers.SetSource([&c] { return TransferSnapshots(c.window.Server()); });
    c.window.SetTransfersWindow(transfers);
    c.Menu("transfersAction");
    ASSERT_TRUE(transfers.isVisible());
    EXPECT_EQ(transfers.Table().topLevelItemCount(), 0);

    auto visitor = Visitor(c);
    ASSERT_EQ(visitor->Login("guest", "secret"), "230 User guest logged in.");
    const int port = visitor->Pasv();
    ASSERT_NE(port, 0);
    auto data = DataChannel::ConnectTo(port);
    ASSERT_TRUE(data->Connected());
    EXPECT_EQ(visitor->Command("RETR big.bin").substr(0, 4), "150 ");

    // Nothing read yet: the row shows part of the file on its way.
    const auto& rows = transfers.List().Rows();
    ASSERT_TRUE(WaitUntil([&] { return !rows.empty() && rows[0].transfer.done > 0; }));
    EXPECT_EQ(rows[0].state, TransferState::Running);
    EXPECT_EQ(rows[0].transfer.total, kSize);
    EXPECT_LT(rows[0].transfer.done, kSize);
    QTreeWidget& table = transfers.Table();
    ASSERT_EQ(table.topLevelItemCount(), 1);
    QTreeWidgetItem* item = table.topLevelItem(0);
    EXPECT_EQ(item->text(0), "127.0.0.1");
    EXPECT_EQ(item->text(1), "big.bin");
    EXPECT_EQ(item->text(2), "Download");
    EXPECT_TRUE(item->text(4).endsWith(" of 48.0 MB")) << item->text(4).toStdString();
    auto* bar = qobject_cast<QProgressBar*>(table.itemWidget(item, 3));
    ASSERT_NE(bar, nullptr);
    EXPECT_GT(bar->value(), 0);
    EXPECT_LT(bar->value(), bar->maximum());

    // Read to the end: the row shows it complete, then leaves.
    EXPECT_EQ(static_cast<qint64>(data->ReadAll().size()), kSize);
    EXPECT_EQ(visitor->ReadLine().substr(0, 4), "226 ");
    ASSERT_TRUE(WaitUntil([&] { return !rows.empty() && rows[0].state == TransferState::Complete; }));
    EXPECT_EQ(table.topLevelItem(0)->text(5), "complete");
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(WaitUntil([&] { return rows.empty(); }, std::chrono::seconds(15)));
    EXPECT_EQ(table.topLevelItemCount(), 0);
    transfers.close();
}

// Closing while a visitor uploads asks first; No (the default) keeps
// the window, the server and the upload; Yes stops them and quits.
TEST_F(ConsoleTest, ClosingDuringATransferAsksFirst)
{
    Console& c = Running();
    c.rights.SetRight(AccessRight::Upload, true);
    EXPECT_EQ(c.window.RunningTransfers(), 0);
    auto visitor = Visitor(c);
    ASSERT_EQ(visitor->Login("guest", "secret"), "230 User guest logged in.");
    const int port = visitor->Pasv();
    ASSERT_NE(port, 0);
    auto data = DataChannel::ConnectTo(port);
    ASSERT_TRUE(data->Connected());
    EXPECT_EQ(visitor->Command("STOR up.bin").substr(0, 4), "150 ");
    data->Send(std::string(64 * 1024, 'u'));
    ASSERT_TRUE(WaitUntil([&] { return c.window.RunningTransfers() == 1; }));

    c.desktop.askAnswer = false;
    EXPECT_FALSE(c.window.close());
    EXPECT_EQ(c.desktop.calls.back(), "ask: 1 transfers are running. Stop them and quit?");
    EXPECT_TRUE(c.window.isVisible());
    EXPECT_TRUE(c.window.Server().Listening());
    data->Send(std::string(64 * 1024, 'v')); // the upload goes on
    DrainEvents();
    EXPECT_EQ(c.window.RunningTransfers(), 1);

    c.desktop.askAnswer = true;
    EXPECT_TRUE(c.window.close());
    EXPECT_EQ(c.desktop.Count("ask: "), 2);
    EXPECT_FALSE(c.window.Server().Listening());
    EXPECT_TRUE(visitor->WaitClosed());
    EXPECT_EQ(c.window.CloseQuestion(3), "3 transfers are running. Stop them and quit?");
}

// A close with nothing running asks nothing.
TEST_F(ConsoleTest, ClosingWithNoTransferAsksNothing)
{
    Console& c = Running();
    auto visitor = Visitor(c);
    ASSERT_EQ(visitor->Login("guest", "secret"), "230 User guest logged in.");
    EXPECT_TRUE(c.window.close());
    EXPECT_EQ(c.desktop.Count("ask: "), 0);
}

// --- Reach beyond this network

// The status row, Copy Link and the invitation give the link that works for
// the friend: the internet one once the router maps the share, otherwise the
// link on this network, marked as working there only; a router whose own
// address is private is said plainly, and its address is in no link.
TEST_F(ConsoleTest, TheStatusRowGivesTheLinkThatWorksForTheFriend)
{
    Console& c = NewConsole();
    c.window.SetNewSettingsWeb(true, 0);
    auto reach = std::make_shared<Share::RouterReach>(RouterReport(Share::RouterReach::State::Working));
    c.window.SetReachSource([reach] { return *reach; }); // the window outlives this body
    ASSERT_TRUE(c.Start());
    c.Find<QLineEdit>("homeDirEdit").setText(share_.path());
    c.Find<QLineEdit>("passwordEdit").setText("secret");
    c.Click("startButton");
    ASSERT_TRUE(c.window.Web() && c.window.Web()->Listening());
    const QString homeFtp = QString::fromStdString("ftp://127.0.0.1:" + c.Port());
    const QString homeWeb = QStringLiteral("http://127.0.0.1:%1/").arg(c.window.Web()->ListenPort());
    QClipboard* clipboard = QGuiApplication::clipboard();

    const struct {
        const char* name;
        Share::RouterReach reach;
        QString ftp, web;
        bool homeOnly;
        QStringList homeLinks; // the invitation's links that work at home only, under the internet ones
        const char* notice; // the start of what the status area says; nullptr: nothing
    } cases[] = {
        { "mapping", RouterReport(Share::RouterReach::State::Working), homeFtp, homeWeb, true, {}, nullptr },
        { "mapped", RouterReport(Share::RouterReach::State::Mapped, "23.0.113.1", 2121, 8080),
            "ftp://23.0.113.1:2121", "http://23.0.113.1:8080/", false, { homeWeb, homeFtp }, nullptr },
        { "a carrier's NAT", RouterReport(Share::RouterReach::State::NotPublic, "100.64.0.9", 2121, 8080),
            homeFtp, homeWeb, true, {}, "A friend outside cannot reach this share through this router" },
        { "no router", RouterReport(Share::RouterReach::State::Failed), homeFtp, homeWeb, true, {}, nullptr },
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        c.window.statusBar()->clearMessage();
        *reach = k.reach;
        c.window.RefreshAddress(); // what the share's report of a change does
        EXPECT_EQ(c.Text("linkLabel"), k.ftp);
        EXPECT_EQ(c.Text("webLinkLabel"), k.web);
        EXPECT_EQ(c.Find<QLabel>("homeOnlyLabel").isVisible(), k.homeOnly);
        clipboard->clear();
        c.Menu("copyLinkAction");
        EXPECT_EQ(clipboard->text(), k.web);
        const InvitationReach mail = c.window.MailReach();
        EXPECT_EQ(mail.homeOnly, k.homeOnly);
        EXPECT_EQ(mail.homeLinks, k.homeLinks);
        const QString said = c.window.statusBar()->currentMessage();
        if (k.notice)
            EXPECT_TRUE(said.startsWith(QLatin1String(k.notice))) << said.toStdString();
        else
            EXPECT_TRUE(said.isEmpty()) << said.toStdString();
        EXPECT_FALSE(c.window.LogText().contains("100.64.0.9:")); // never a link to the carrier's address
    }
    EXPECT_TRUE(c.Logged("From the internet: http://23.0.113.1:8080/  ftp://23.0.113.1:2121"));
    // The share logs the router's answer itself; the console does not say it twice.
    const auto lines = c.LogLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                  [](const std::string& l) { return l.rfind("A friend outside cannot reach", 0) == 0; }),
        0);
}

// "Reachable from the internet" and the passive ports: off and the server's
// own by default, kept in the settings file, and what the share is started with.
TEST_F(ConsoleTest, TheReachSettingsAreKeptAndFeedTheShare)
{
    Console& c = NewConsole();
    ASSERT_TRUE(c.Start());
    EXPECT_FALSE(c.Find<QAction>("internetAction").isChecked());
    EXPECT_FALSE(c.window.ShareSettings().internet);
    EXPECT_EQ(c.window.ShareSettings().passivePorts.low, 0);
    c.Menu("internetAction");
    c.desktop.onModal = [&](QDialog& dialog) {
        ASSERT_EQ(dialog.objectName(), "portDialog");
        // Typed the wrong way round: taken in order.
        dialog.findChild<QSpinBox*>("passiveLowBox")->setValue(50010);
        dialog.findChild<QSpinBox*>("passiveHighBox")->setValue(50000);
    };
    c.Menu("portAction");
    const Share::Settings settings = c.window.ShareSettings();
    EXPECT_TRUE(settings.internet);
    EXPECT_EQ(settings.passivePorts.low, 50000);
    EXPECT_EQ(settings.passivePorts.high, 50010);
    c.window.close();
    const std::string ini = ReadIni();
    EXPECT_NE(ini.find("Internet=1\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("PassivePorts=50000-50010\n"), std::string::npos) << ini;

    Console& next = NewConsole();
    ASSERT_TRUE(next.Start());
    EXPECT_TRUE(next.Find<QAction>("internetAction").isChecked());
    EXPECT_TRUE(next.window.ShareSettings().internet);
    EXPECT_EQ(next.window.ShareSettings().passivePorts.high, 50010);
    // Turned off, the next close keeps it off.
    next.Menu("internetAction");
    next.window.close();
    EXPECT_NE(ReadIni().find("Internet=0\n"), std::string::npos);
}

namespace {

// The text a QR code in a PNG file reads as (zbarimg), or what went wrong in
// angle brackets.
std::string DecodeQr(const QString& png)
{
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), { QStringLiteral("--raw"), QStringLiteral("-q"), png });
    if (!zbar.waitForFinished(20000)) {
        zbar.kill();
        zbar.waitForFinished(5000);
        return "<zbarimg did not finish>";
    }
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed().toStdString();
}

} // namespace

// The QR window, from the status row and from the menu, shows the friend's
// link (the web link first, the internet one once mapped) as a code that a
// reader decodes to that link.
TEST_F(ConsoleTest, TheQrWindowShowsTheFriendsLinkAsACodeThatReads)
{
    Console& c = NewConsole();
    c.window.SetNewSettingsWeb(true, 0);
    auto reach = std::make_shared<Share::RouterReach>();
    c.window.SetReachSource([reach] { return *reach; }); // the window outlives this body
    ASSERT_TRUE(c.Start());
    c.Find<QLineEdit>("homeDirEdit").setText(share_.path());
    c.Find<QLineEdit>("passwordEdit").setText("secret");
    c.Click("startButton");
    ASSERT_TRUE(c.window.Web() && c.window.Web()->Listening());

    c.Click("qrButton");
    auto* window = c.window.findChild<QWidget*>(QStringLiteral("qrWindow"));
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }));
    const auto grabbed = [&](const char* name) {
        DrainEvents();
        const QString png = settingsDir_.filePath(QString::fromLatin1(name));
        EXPECT_TRUE(window->grab().save(png));
        return png;
    };
    const QString home = QStringLiteral("http://127.0.0.1:%1/").arg(c.window.Web()->ListenPort());
    EXPECT_EQ(DecodeQr(grabbed("qr-home.png")), home.toStdString());
    EXPECT_TRUE(window->findChild<QLabel*>(QStringLiteral("qrNoteLabel"))->isVisible()); // this network only
    EXPECT_FALSE(window->findChild<QLabel*>(QStringLiteral("qrImage"))->pixmap().isNull());

    // Once mapped, the open window follows; the menu brings it forward.
    *reach = RouterReport(Share::RouterReach::State::Mapped, "23.0.113.1", 2121, 8080);
    c.window.RefreshAddress();
    window->hide();
    c.Menu("qrCodeAction");
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(DecodeQr(grabbed("qr-internet.png")), "http://23.0.113.1:8080/");
    EXPECT_FALSE(window->findChild<QLabel*>(QStringLiteral("qrNoteLabel"))->isVisible());
}

// --- The log view

TEST(ConsoleLogView, FollowsNewLinesAfterAResizeUnlessScrolledUp)
{
    EnsureApplication();
    LogView log;
    log.resize(300, 300);
    log.show();
    for (int i = 0; i < 100; ++i)
        log.AppendLine("line " + std::to_string(i));
    QScrollBar& bar = *log.verticalScrollBar();
    const auto atEnd = [&] { return bar.maximum() > 0 && bar.value() == bar.maximum(); };
    ASSERT_TRUE(atEnd());
    for (const int height : { 120, 400, 150 }) {
        SCOPED_TRACE(height);
        log.resize(300, height);
        DrainEvents();
        log.AppendLine("after resize");
        EXPECT_TRUE(atEnd());
    }
    // Scrolled up by hand, the view stays where the user put it.
    bar.setValue(0);
    log.resize(300, 100);
    DrainEvents();
    log.AppendLine("not followed");
    EXPECT_EQ(bar.value(), 0);
}
