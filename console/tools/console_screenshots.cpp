// Renders the console's windows to PNG files: the main window stopped and
// running (with a visitor logged in), the main window with a long address,
// the transfers window during a download, the access rights dialog, the web
// access dialog, the help window and the about box. Usage: quillshare-console-screenshots OUTPUT_DIR
// (run with QT_QPA_PLATFORM=offscreen; see render_console_screenshots.sh).
#include "AboutBox.h"
#include "AccessRightsForm.h"
#include "ConsoleDesktop.h"
#include "ConsoleSettings.h"
#include "ConsoleWindow.h"
#include "HelpForm.h"
#include "MailMemory.h"
#include "TransfersForm.h"
#include "WebAccessDialog.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <memory>

using namespace quill;

namespace {

// No boxes: the pictures are taken without anybody to click.
class SilentDesktop : public ConsoleDesktop {
public:
    bool Confirm(QWidget*, const QString&) override { return true; }
    bool Ask(QWidget*, const QString&) override { return true; }
    void Inform(QWidget*, const QString&) override { }
    void ShowError(QWidget*, const QString& text) override { std::fprintf(stderr, "%s\n", qPrintable(text)); }
    std::optional<QString> ChooseFolder(QWidget*, const QString&) override { return std::nullopt; }
    int RunModal(QDialog& dialog) override
    {
        if (fill)
            fill(dialog);
        return 1;
    }
    std::function<void(QDialog&)> fill; // fills a dialog in as its user would
    bool OpenUrl(const QUrl&) override { return true; }
};

void Settle(int ms = 200)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool Save(QWidget& window, const QString& path)
{
    Settle();
    const bool ok = window.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

// A visitor that logs in and stays: enough for the log and the count to show a session.
std::unique_ptr<QTcpSocket> Visit(const QString& port)
{
    auto visitor = std::make_unique<QTcpSocket>();
    visitor->connectToHost(QStringLiteral("127.0.0.1"), port.toUShort());
    if (!visitor->waitForConnected(2000))
        return visitor;
    for (const char* line : { "USER friend\r\n", "PASS holiday\r\n", "PWD\r\n", "SYST\r\n" }) {
        Settle(100);
        visitor->write(line);
        visitor->waitForBytesWritten(1000);
    }
    Settle(300);
    return visitor;
}

// A visitor that asks for a file and reads its data slowly: the download
// stays running while the picture is taken.
struct SlowDownload {
    QTcpSocket control;
    QTcpSocket data;

    bool Start(const QString& port, const char* file)
    {
        control.connectToHost(QStringLiteral("127.0.0.1"), port.toUShort());
        if (!control.waitForConnected(2000))
            return false;
        for (const char* line : { "USER friend\r\n", "PASS holiday\r\n", "PASV\r\n" }) {
            Settle(100);
            control.write(line);
            control.waitForBytesWritten(1000);
        }
        Settle(300);
        // "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)."
        const QString replies = QString::fromLatin1(control.readAll());
        const int open = replies.lastIndexOf(QLatin1Char('('));
        const QStringList numbers = replies.mid(open + 1, replies.indexOf(QLatin1Char(')'), open) - open - 1)
                                        .split(QLatin1Char(','));
        if (open < 0 || numbers.size() != 6)
            return false;
        data.setReadBufferSize(256 * 1024);
        data.connectToHost(
            QStringLiteral("127.0.0.1"), static_cast<quint16>(numbers[4].toInt() * 256 + numbers[5].toInt()));
        if (!data.waitForConnected(2000))
            return false;
        control.write(QByteArray("RETR ") + file + "\r\n");
        return control.waitForBytesWritten(1000);
    }
    // Takes up to `bytes` of what has come.
    void Read(qint64 bytes) { data.read(bytes); }
};

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    QTemporaryDir settingsFolder;
    QTemporaryDir share;
    SilentDesktop desktop;
    MailMemory mail;
    ConsoleSettings settings(settingsFolder.path(), QStringLiteral("Quillshare"));
    AboutBox about(desktop);
    AccessRightsForm rights;
    HelpForm help(desktop);
    ConsoleWindow window(desktop, settings, mail, { rights, help, about });
    // A documentation address, not this machine's.
    window.SetAddressSource([] { return std::vector<std::string> { "192.0.2.15", "127.0.0.1" }; });
    // The console as its user has it, on every address, so the link names the
    // address above; the tool itself listens on loopback only.
    window.StartListening = [](TFtpServer& server) {
        server.Addr = "127.0.0.1";
        server.Start();
    };
    window.Server().Port = "0";
    // Web access comes in the picture of both links, on loopback only.
    window.SetNewSettingsWeb(false, 0);

    window.show();
    QElapsedTimer timer;
    timer.start();
    while (!window.Ready() && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    window.findChild<QLineEdit*>(QStringLiteral("homeDirEdit"))->setText(share.path());
    window.findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText(QStringLiteral("holiday"));

    bool ok = Save(window, out + QStringLiteral("/main-stopped.png"));
    rights.SetRight(AccessRight::Upload, true);
    rights.hide();
    window.StartServer();
    const auto visitor = Visit(QString::fromStdString(window.Server().ListenPort()));
    ok &= Save(window, out + QStringLiteral("/main-running.png"));

    // A download under way, read slowly.
    {
        QFile big(share.filePath(QStringLiteral("holiday-photos.zip")));
        big.open(QIODevice::WriteOnly);
        const QByteArray block(1024 * 1024, 'q');
        for (int i = 0; i < 64; ++i)
            big.write(block);
    }
    TransfersForm transfers;
    transfers.SetSource([&window] { return TransferSnapshots(window.Server()); });
    window.SetTransfersWindow(transfers);
    SlowDownload download;
    if (download.Start(QString::fromStdString(window.Server().ListenPort()), "holiday-photos.zip")) {
        transfers.ShowForward();
        for (int i = 0; i < 8; ++i) {
            Settle(125);
            download.Read(2 * 1024 * 1024);
        }
        ok &= Save(transfers, out + QStringLiteral("/transfers.png"));
    } else {
        std::fprintf(stderr, "the download did not start\n");
        ok = false;
    }
    transfers.hide();

    // An address as long as they come: the link shows whole.
    window.SetAddressSource([] { return std::vector<std::string> { "192.168.178.100", "127.0.0.1" }; });
    window.RefreshAddress();
    ok &= Save(window, out + QStringLiteral("/main-long-address.png"));

    rights.show();
    ok &= Save(rights, out + QStringLiteral("/access-rights.png"));
    WebAccessDialog webAccess;
    webAccess.SetValues(true, kDefaultWebPort, true);
    webAccess.show();
    ok &= Save(webAccess, out + QStringLiteral("/web-access.png"));
    webAccess.hide();
    // Both links: web access on, and the console on loopback (so the links name it).
    window.StopServer();
    window.Server().Addr = "127.0.0.1";
    desktop.fill = [](QDialog& dialog) {
        if (auto* web = dynamic_cast<WebAccessDialog*>(&dialog))
            web->SetValues(true, 0, false);
    };
    window.ShowWebAccess();
    desktop.fill = nullptr;
    window.StartServer();
    ok &= Save(window, out + QStringLiteral("/main-both-links.png"));
    // The QR window for a phone, with the link on this network.
    window.ShowQrCode();
    if (auto* qr = window.findChild<QWidget*>(QStringLiteral("qrWindow"))) {
        ok &= Save(*qr, out + QStringLiteral("/qr-code.png"));
        qr->hide();
    }
    // Mapped on the home router: the internet links lead.
    window.SetReachSource([] {
        Share::RouterReach reach;
        reach.state = Share::RouterReach::State::Mapped;
        reach.externalAddress = "23.0.113.1";
        reach.ftpPort = 2121;
        reach.httpPort = 8080;
        return reach;
    });
    window.RefreshAddress();
    ok &= Save(window, out + QStringLiteral("/main-internet.png"));
    window.SetReachSource(nullptr);
    // What closing asks while transfers run.
    const auto question = QuestionBox(&window, ConsoleWindow::CloseQuestion(2));
    question->show();
    ok &= Save(*question, out + QStringLiteral("/close-question.png"));
    question->hide();
    help.show();
    ok &= Save(help, out + QStringLiteral("/help.png"));
    about.show();
    ok &= Save(about, out + QStringLiteral("/about.png"));
    window.StopServer();
    return ok ? 0 : 1;
}
