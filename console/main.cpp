// Quillshare: the desktop console that shares one folder over FTP.
#include "AboutBox.h"
#include "AccessRightsForm.h"
#include "ConsoleArt.h"
#include "ConsoleDesktop.h"
#include "ConsolePaths.h"
#include "ConsoleSettings.h"
#include "FtpServerForm.h"
#include "HelpForm.h"
#include "MailMemory.h"
#include "MailRelayDialog.h"
#include "MailWizard.h"
#include "TransfersForm.h"

#include <QApplication>

using namespace quill;

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillshare"));
    QApplication::setWindowIcon(art::ProgramIcon());

    // --- What the windows share
    TDesktopDialogs desktop;
    TMailMemory mail;
    TConsoleSettings settings(DefaultSettingsFolder(), QCoreApplication::applicationFilePath());

    // --- The secondary windows, made once and only shown and hidden later.
    // They never keep the program alive: it ends when the main window closes.
    TAboutBox about(desktop);
    TAccessRightsForm accessRights;
    THelpForm help(desktop);
    TTransfersForm transfers;
    for (QWidget* w : std::initializer_list<QWidget*> { &about, &accessRights, &help, &transfers })
        w->setAttribute(Qt::WA_QuitOnClose, false);

    // --- The main window
    TFtpServerForm form(desktop, settings, mail, { accessRights, help, about });
    form.SetInstanceEndpoint(DefaultInstanceEndpoint());
    form.SetTransfersWindow(transfers);
    transfers.SetSource([&form] { return TransferSnapshots(form.Server()); });

    // --- The link mailer: reads the live link and password of the main
    // window; it sends through the relay of the settings file, and hands the
    // invitation to the desktop's mail program while none is set up.
    TMailWizard mailer(
        mail, [&form] { return form.Link(); }, [&form] { return form.Password(); }, settings.ReadMailRelay(),
        nullptr);
    mailer.SetMailProgram([&desktop](const QUrl& url) { return desktop.OpenUrl(url); });
    mailer.SetFingerprint([&form] { return QString::fromStdString(form.TlsFingerprint()); });
    mailer.SetWebLink([&form] { return form.WebLink(); });
    form.OnEmailLink = [&mailer] { mailer.Start(); };

    // --- The mail relay dialog: what it saves applies to the next invitation.
    TMailRelayDialog relayDialog({ [&settings] { return settings.ReadMailRelay(); },
        [&settings](const MailRelaySettings& relay) { settings.WriteMailRelay(relay); } });
    relayDialog.setAttribute(Qt::WA_QuitOnClose, false);
    relayDialog.OnSaved = [&mailer](const MailRelaySettings& relay) { mailer.SetRelay(relay); };
    form.OnMailRelay = [&relayDialog] { relayDialog.ShowForward(); };

    form.show();
    return QApplication::exec();
}
