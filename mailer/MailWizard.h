// The link invitation wizard: owns its three pages, applies the rules of what
// each button stores and reloads, composes the invitation and sends it. The
// console makes one at start-up, keeps it for the whole run, and calls Start
// from its "Email Link" button and menu item (after refreshing its link).
//
//            Start           NEXT             NEXT
//   closed ------> sender -------> address -------> mail
//      ^             |  ^   Back     |  ^    Back     |
//      |   Cancel, X |  +------------+  +-------------+
//      +-------------+-------- X ----+                |
//      +--------------------- Cancel, X, sent --------+
//
// Every step shows the next page first and then hides the current one; a
// hidden page keeps its controls' contents. The address page refuses an
// entry that is no mail address. While no mail relay is set up, the mail
// page also hands the invitation to the desktop's mail program, which closes
// it like a sent mail once the program took it (a failure is told, and the
// page stays), or copies it to the clipboard; Send Email then says that no
// relay is set up and offers the relay dialog or the mail program.
#pragma once

#include "AddressPage.h"
#include "MailMemory.h"
#include "MailMessageBoxes.h"
#include "MailPage.h"
#include "MailRelaySettings.h"
#include "MailTexts.h"
#include "SenderPage.h"
#include "SmtpSender.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>

namespace quill {

class MailWizard : public QObject {
public:
    // memory holds MailFrom and MailAddress and must outlive the wizard. link
    // and password give the live values each time the mail page is shown.
    // boxes answers the message boxes; nullptr means the desktop's.
    MailWizard(MailMemory& memory, std::function<QString()> link, std::function<QString()> password,
        MailRelaySettings relay, std::unique_ptr<MailMessageBoxes> boxes = nullptr);
    // A send under way is abandoned (see SmtpSender).
    ~MailWizard() override;
    MailWizard(const MailWizard&) = delete;
    MailWizard& operator=(const MailWizard&) = delete;

    // Shows the sender page with MailFrom in its box, centred on the screen.
    // Any other page of the wizard is hidden, so one page shows at a time.
    void Start();

    // The relay of the next send (the settings changed); while none is set
    // up, the mail page offers the desktop's mail program.
    void SetRelay(MailRelaySettings relay);
    // Opens a mailto: link in the desktop's mail program; false when it could
    // not. The desktop's own by default.
    void SetMailProgram(std::function<bool(const QUrl&)> open);
    // The same, for an opener that tells later (MailProgram): it calls
    // `done` once, from the event loop, with true when the program took it.
    using MailOpener = std::function<void(const QUrl&, std::function<void(bool)> done)>;
    void SetMailProgramOpener(MailOpener open);
    // Shows the mail relay dialog; Send Email offers it while no relay is set up.
    std::function<void()> OnMailRelay;
    // The web access link, or empty while web access is off.
    void SetWebLink(std::function<QString()> webLink) { webLink_ = std::move(webLink); }
    // Where the links work (see InvitationReach), read each time the mail
    // page is shown; nothing said when unset.
    void SetReach(std::function<InvitationReach()> reach) { reach_ = std::move(reach); }
    // The server certificate's fingerprint for the invitation, read each time
    // the mail page is shown; empty leaves the line out.
    void SetFingerprint(std::function<QString()> fingerprint) { fingerprint_ = std::move(fingerprint); }

    // True while a mail is on its way to the relay.
    bool Sending() const { return sender_.Busy(); }

    WizardSenderPage& SenderPage() { return senderPage_; }
    WizardAddressPage& AddressPage() { return addressPage_; }
    WizardMailPage& MailPage() { return mailPage_; }

private:
    // --- Sender page
    void SenderNextClick();
    void SenderCancelClick();
    // --- Address page
    void AddressNextClick();
    void AddressBackClick();
    // --- Mail page
    void ShowMailPage(); // reloads both boxes and rebuilds the body, then shows
    void CreateMessage();
    void SendClick();
    void SendFinished(const SmtpResult& result, int shownAt);
    void MailBackClick();
    void MailCancelClick();
    void MailProgramClick();
    void MailProgramDone(bool taken, int shownAt);
    void CopyInvitation();
    // Send Email without a relay: says so and offers the ways that work.
    void NoRelayOffer();
    void ShowMailProgramOffer();

    // Shows next centred, then hides current.
    static void Step(QWidget& current, QWidget& next);

    MailMemory& memory_;
    std::function<QString()> link_;
    std::function<QString()> password_;
    std::function<QString()> webLink_;
    std::function<QString()> fingerprint_;
    std::function<InvitationReach()> reach_;
    std::unique_ptr<MailMessageBoxes> boxes_;
    MailOpener openUrl_;

    WizardSenderPage senderPage_;
    WizardAddressPage addressPage_;
    WizardMailPage mailPage_;
    int mailPageShows_ = 0; // tells a send's page apart from a later showing of the mail page

    SmtpSender sender_; // last: destroyed first, so no result arrives for gone pages
};

} // namespace quill
