/*
 * Runs the invitation wizard's three pages by copying each page's boxes to and from the shared
 * MailMemory as its buttons are clicked, with Step passing the user from one page to the next.
 * Each showing of the mail page refills it from memory and from the optional provider callbacks.
 * The invitation then goes either to the SmtpSender, whose answer arrives in SendFinished, or to
 * the mail-program opener, whose answer arrives in MailProgramDone. mailPageShows_ counts showings
 * so a late answer closes only the showing it began from. ShowMailProgramOffer runs after every
 * change of relay or opener to keep the mail-program controls in step.
 */
#include "MailWizard.h"

#include "MailAddressList.h"
#include "MailMessage.h"
#include "MailTexts.h"
#include "MailtoLink.h"
#include "PageLook.h"

#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <algorithm>

namespace quill {

MailWizard::MailWizard(MailMemory& memory, std::function<QString()> link, std::function<QString()> password,
    MailRelaySettings relay, std::unique_ptr<MailMessageBoxes> boxes)
    : memory_(memory)
    , link_(std::move(link))
    , password_(std::move(password))
    , boxes_(boxes ? std::move(boxes) : std::make_unique<DesktopMailMessageBoxes>())
    , openUrl_([](const QUrl& url, const std::function<void(bool)>& done) {
        // The default opener answers at once: done runs inside the call with QDesktopServices'
        // result, so MailProgramDone can run before MailProgramClick returns.
        done(QDesktopServices::openUrl(url));
    })
    , sender_(std::move(relay))
{
    // --- Connections
    connect(senderPage_.nextButton, &QPushButton::clicked, this, [this] { SenderNextClick(); });
    connect(senderPage_.cancelButton, &QPushButton::clicked, this, [this] { SenderCancelClick(); });
    connect(addressPage_.nextButton, &QPushButton::clicked, this, [this] { AddressNextClick(); });
    connect(addressPage_.backButton, &QPushButton::clicked, this, [this] { AddressBackClick(); });
    connect(mailPage_.sendButton, &QPushButton::clicked, this, [this] { SendClick(); });
    connect(mailPage_.backButton, &QPushButton::clicked, this, [this] { MailBackClick(); });
    connect(mailPage_.cancelButton, &QPushButton::clicked, this, [this] { MailCancelClick(); });
    connect(mailPage_.mailProgramButton, &QPushButton::clicked, this, [this] { MailProgramClick(); });
    connect(mailPage_.copyInvitationButton, &QPushButton::clicked, this, [this] { CopyInvitation(); });
    // Sets the mail-program controls from the starting relay and the default opener; SetRelay and
    // the opener setters repeat this.
    ShowMailProgramOffer();
}

MailWizard::~MailWizard() = default;

void MailWizard::SetRelay(MailRelaySettings relay)
{
    sender_.SetRelay(std::move(relay));
    ShowMailProgramOffer();
}

void MailWizard::SetMailProgram(std::function<bool(const QUrl&)> open)
{
    // An empty function wrapped in the lambda would still test true, showing the button and
    // throwing std::bad_function_call when called, so it clears the opener instead.
    if (!open) {
        SetMailProgramOpener(nullptr);
        return;
    }
    // Adapts a synchronous opener: its bool goes straight to done within the same call.
    SetMailProgramOpener([open = std::move(open)](
                             const QUrl& url, const std::function<void(bool)>& done) { done(open(url)); });
}

void MailWizard::SetMailProgramOpener(MailOpener open)
{
    openUrl_ = std::move(open);
    ShowMailProgramOffer();
}

void MailWizard::ShowMailProgramOffer()
{
    // The bar shows whenever IsOwnRelay rejects the current relay; the button shows only while an
    // opener is set.
    mailPage_.mailProgramBar->setVisible(!IsOwnRelay(sender_.Relay()));
    mailPage_.mailProgramButton->setVisible(static_cast<bool>(openUrl_));
}

void MailWizard::Start()
{
    // Hiding the others first means a Start from any page leaves only the sender page visible.
    addressPage_.hide();
    mailPage_.hide();
    // Reloading from memory drops a name that was typed and then cancelled, since Cancel stores
    // nothing.
    senderPage_.senderEdit->setText(memory_.MailFrom);
    senderPage_.show();
    CentreOnScreen(senderPage_);
    senderPage_.activateWindow();
    senderPage_.senderEdit->setFocus();
}

void MailWizard::Step(QWidget& current, QWidget& next)
{
    next.show();
    CentreOnScreen(next);
    next.activateWindow();
    current.hide();
}

// --- Sender page

void MailWizard::SenderNextClick()
{
    // Stored as typed, even when empty; no check is made on the sender's name.
    memory_.MailFrom = senderPage_.senderEdit->text();
    addressPage_.addressEdit->setText(memory_.MailAddress);
    Step(senderPage_, addressPage_);
    addressPage_.addressEdit->setFocus();
}

void MailWizard::SenderCancelClick()
{
    senderPage_.hide();
}

// --- Address page

void MailWizard::AddressNextClick()
{
    // An entry that is no address could never reach the friend: it stays to be corrected.
    const QString unusable = FirstUnusableEntry(addressPage_.addressEdit->text());
    // An empty result means every entry passed; otherwise nothing is stored, so memory keeps the
    // last accepted address.
    if (!unusable.isEmpty()) {
        boxes_->Error(&addressPage_, QString::fromLatin1(kNotAnAddressText).arg(unusable));
        addressPage_.addressEdit->setFocus();
        return;
    }
    // Must be stored before ShowMailPage, which fills the To box from memory_.MailAddress.
    memory_.MailAddress = addressPage_.addressEdit->text();
    ShowMailPage();
    // ShowMailPage shows and centres the mail page itself, so the address page is hidden here
    // instead of through Step.
    addressPage_.hide();
}

void MailWizard::AddressBackClick()
{
    // The edited address is not stored, and the sender box keeps what it held.
    Step(addressPage_, senderPage_);
    senderPage_.senderEdit->setFocus();
}

// --- Mail page

void MailWizard::ShowMailPage()
{
    // Counted first so any send or opener answer begun earlier sees another number: a send begun
    // at 3, then Back and NEXT, makes it 4, and SendFinished leaves the new page open.
    ++mailPageShows_;
    mailPage_.toEdit->setText(memory_.MailAddress);
    mailPage_.senderEdit->setText(memory_.MailFrom);
    // Runs after senderEdit is filled because the body names the sender from that box.
    CreateMessage();
    // A send from an earlier showing may still be running; SendFinished enables the button again.
    mailPage_.sendButton->setEnabled(!sender_.Busy());
    mailPage_.show();
    CentreOnScreen(mailPage_);
    mailPage_.activateWindow();
}

void MailWizard::CreateMessage()
{
    // Every provider is optional: an unset one gives an empty string or a default InvitationReach.
    const QString link = link_ ? link_() : QString();
    const QString password = password_ ? password_() : QString();
    const QString webLink = webLink_ ? webLink_() : QString();
    const QString fingerprint = fingerprint_ ? fingerprint_() : QString();
    const InvitationReach reach = reach_ ? reach_() : InvitationReach();
    mailPage_.messageEdit->setPlainText(
        ComposeInvitationBody(mailPage_.senderEdit->text(), link, password, webLink, fingerprint, reach));
}

void MailWizard::SendClick()
{
    if (sender_.Busy())
        return;
    if (!IsOwnRelay(sender_.Relay())) {
        NoRelayOffer();
        return;
    }
    // The entries go as written into the To header, while the bare envelope addresses go to the
    // relay; an empty To box gives no recipients and so the error.
    const QStringList entries = SplitAddressList(mailPage_.toEdit->text());
    QStringList recipients;
    for (const QString& entry : entries)
        recipients << EnvelopeAddress(entry);
    const bool usable = !recipients.isEmpty()
        && std::all_of(
            recipients.cbegin(), recipients.cend(), [](const QString& a) { return IsMailAddress(a); });
    if (!usable) {
        // Nothing the relay could deliver: the same answer as a refused address.
        boxes_->Error(&mailPage_, QString::fromLatin1(kMailErrorText));
        return;
    }

    OutgoingMail mail;
    // The envelope sender is always the relay's address; the typed name travels only as
    // SenderName.
    mail.From = sender_.Relay().From;
    mail.SenderName = mailPage_.senderEdit->text();
    mail.To = entries;
    mail.Subject = QString::fromLatin1(kMailSubject);
    mail.Mailer = QString::fromLatin1(kMailAgent);
    mail.Body = mailPage_.messageEdit->toPlainText();
    const QByteArray message
        = ComposeMailMessage(mail, QDateTime::currentDateTime(), NewMessageId(mail.From));

    const int shownAt = mailPageShows_;
    mailPage_.sendButton->setEnabled(false);
    mailPage_.setCursor(Qt::BusyCursor);
    // The callback captures this unguarded; sender_ is destroyed before the pages, so it cannot
    // arrive afterwards.
    sender_.Send(
        recipients, message, [this, shownAt](const SmtpResult& result) { SendFinished(result, shownAt); });
}

void MailWizard::SendFinished(const SmtpResult& result, int shownAt)
{
    // Cursor and button are restored on both outcomes.
    mailPage_.unsetCursor();
    mailPage_.sendButton->setEnabled(true);
    if (!result.Ok) {
        // The page stays open with its contents, to correct and send again.
        boxes_->Error(&mailPage_, QString::fromLatin1(kMailErrorText));
        return;
    }
    boxes_->Information(&mailPage_, QString::fromLatin1(kMailSentText));
    // A mail page shown again since the send began holds a new invitation: leave it open.
    if (shownAt == mailPageShows_)
        mailPage_.hide();
}

void MailWizard::MailBackClick()
{
    // The address box keeps what it last held.
    Step(mailPage_, addressPage_);
    addressPage_.addressEdit->setFocus();
}

void MailWizard::MailCancelClick()
{
    mailPage_.hide();
}

void MailWizard::MailProgramClick()
{
    // The same message the relay would get: recipients, subject and body as
    // the page holds them (the sender is named in the body).
    QStringList recipients;
    // Split as in SendClick but unchecked: the mail program gets whatever the box holds, even no
    // recipients.
    for (const QString& entry : SplitAddressList(mailPage_.toEdit->text()))
        recipients << EnvelopeAddress(entry);
    const QUrl url
        = MailtoUrl(recipients, QString::fromLatin1(kMailSubject), mailPage_.messageEdit->toPlainText());
    if (!openUrl_) {
        // Without an opener this goes straight to the failure path and its offer to copy.
        MailProgramDone(false, mailPageShows_);
        return;
    }
    // One at a time: the button waits for the answer.
    mailPage_.mailProgramButton->setEnabled(false);
    const int shownAt = mailPageShows_;
    // The answer may come after the wizard has gone: it is dropped then.
    openUrl_(url, [self = QPointer<MailWizard>(this), shownAt](bool taken) {
        if (self)
            self->MailProgramDone(taken, shownAt);
    });
}

void MailWizard::MailProgramDone(bool taken, int shownAt)
{
    mailPage_.mailProgramButton->setEnabled(true);
    if (!taken) {
        // The invitation is not lost: the page stays, and the clipboard always works.
        const QStringList buttons { QString::fromLatin1(kCopyInvitationCaption), QStringLiteral("OK") };
        // Index 0 is the copy caption; any other answer does nothing.
        if (boxes_->Choose(&mailPage_, QString::fromLatin1(kMailProgramErrorText), buttons) == 0)
            CopyInvitation();
        return;
    }
    // A mail page shown again since holds a new invitation: leave it open.
    if (shownAt == mailPageShows_)
        mailPage_.hide();
}

void MailWizard::CopyInvitation()
{
    // Does nothing when no clipboard object is returned.
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(mailPage_.messageEdit->toPlainText());
}

void MailWizard::NoRelayOffer()
{
    QStringList buttons;
    // Only the available ways get buttons, so positions shift; the choice is matched by caption,
    // not index: with neither relay dialog nor opener, index 0 is the copy button.
    if (OnMailRelay)
        buttons << QString::fromUtf8(kSetUpRelayCaption);
    if (openUrl_)
        buttons << QString::fromLatin1(kMailProgramCaption);
    buttons << QString::fromLatin1(kCopyInvitationCaption) << QStringLiteral("Cancel");
    const int chosen = boxes_->Choose(&mailPage_, QString::fromLatin1(kNoRelayText), buttons);
    // An index out of range gives an empty caption, which matches nothing, as Cancel does.
    const QString caption = chosen >= 0 && chosen < buttons.size() ? buttons[chosen] : QString();
    if (caption == QString::fromUtf8(kSetUpRelayCaption))
        OnMailRelay();
    else if (caption == QLatin1String(kMailProgramCaption))
        MailProgramClick();
    else if (caption == QLatin1String(kCopyInvitationCaption))
        CopyInvitation();
}

} // namespace quill
