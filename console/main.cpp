// Quillshare: the desktop console that shares one folder over FTP.
#include "AboutBox.h"
#include "AccessRightsForm.h"
#include "ConsoleArt.h"
#include "ConsoleDesktop.h"
#include "ConsolePaths.h"
#include "ConsoleSettings.h"
#include "ConsoleWindow.h"
#include "HelpForm.h"
#include "MailMemory.h"
#include "MailProgram.h"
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
    DesktopDialogs desktop;
    MailMemory mail;
    ConsoleSettings settings(DefaultSettingsFolder(), QCoreApplication::applicationFilePath());

    // --- The secondary windows, made once and only shown and hidden later.
    // They never keep the program alive: it ends when the main window closes.
    AboutBox about(desktop);
    AccessRightsForm accessRights;
    HelpForm help(desktop);
    TransfersForm transfers;
    for (QWidget* w : std::initializer_list<QWidget*> { &about, &accessRights, &help, &transfers })
        w->setAttribute(Qt::WA_QuitOnClose, false);

    // --- The main window
    ConsoleWindow window(desktop, settings, mail, { accessRights, help, about });
    window.SetInstanceEndpoint(DefaultInstanceEndpoint());
    window.SetTransfersWindow(transfers);
    transfers.SetSource([&window] { return TransferSnapshots(window.Server()); });

    // --- The link mailer: reads the live link and password of the main
    // window; it sends through the relay of the settings file, and hands the
    // invitation to the desktop's mail program while none is set up.
    MailProgram mailProgram; // made first: it outlives the wizard that calls it
    MailWizard mailer(
        mail, [&window] { return window.Link(); }, [&window] { return window.Password(); },
        settings.ReadMailRelay(), nullptr);
    // The desktop's opener tells only by its exit whether a mail program took
    // the invitation: it is run and waited for, so a failure is told.
    mailer.SetMailProgramOpener([&mailProgram](const QUrl& url, std::function<void(bool)> done) {
        mailProgram.Open(url, std::move(done));
    });
    mailer.SetFingerprint([&window] { return QString::fromStdString(window.TlsFingerprint()); });
    mailer.SetWebLink([&window] { return window.WebLink(); });
    mailer.SetReach([&window] { return window.MailReach(); });
    window.OnEmailLink = [&mailer] { mailer.Start(); };

    // --- The mail relay dialog: what it saves applies to the next invitation.
    MailRelayDialog relayDialog({ [&settings] { return settings.ReadMailRelay(); },
        [&settings](const MailRelaySettings& relay) { settings.WriteMailRelay(relay); } });
    relayDialog.setAttribute(Qt::WA_QuitOnClose, false);
    relayDialog.OnSaved = [&mailer](const MailRelaySettings& relay) { mailer.SetRelay(relay); };
    window.OnMailRelay = [&relayDialog] { relayDialog.ShowForward(); };
    mailer.OnMailRelay = window.OnMailRelay;

    window.show();
    return QApplication::exec();
}
