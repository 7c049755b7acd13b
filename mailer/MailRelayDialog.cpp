/*
 * Lets the user enter the mail relay, try it with a test mail and save it. LoadBoxes fills the
 * boxes from the store, Entered reads them back into a settings value, and Unusable checks host
 * and sender before a test, or before a save with a host. A test sends one mail from the From
 * address to itself through the dialog's own SmtpSender, with the test button off until
 * TestFinished reports. A save writes through the store, reads the relay back and hands that copy
 * to OnSaved.
 */
#include "MailRelayDialog.h"

#include "MailAddressList.h"
#include "MailMessage.h"
#include "MailTexts.h"

#include <QComboBox>
#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <exception>

namespace quill {

namespace {

// A relay the user has not set up yet starts from the usual submission port.
constexpr int kSubmissionPort = 587;

} // namespace

MailRelayDialog::MailRelayDialog(Store store, QWidget* parent)
    : QDialog(parent)
    , store_(std::move(store))
    , sender_(MailRelaySettings {})
{
    // --- The window
    setObjectName(QStringLiteral("mailRelayDialog"));
    setWindowTitle(QStringLiteral("Mail Relay"));
    setModal(false);

    // --- Widgets
    auto* intro = new QLabel(QStringLiteral("Invitations are sent through this mail relay (SMTP server). "
                                            "Your mail provider tells you its name, port and security."),
        this);
    intro->setWordWrap(true);

    hostEdit = new QLineEdit(this);
    hostEdit->setObjectName(QStringLiteral("hostEdit"));
    hostEdit->setPlaceholderText(QStringLiteral("smtp.example.org"));

    portBox = new QSpinBox(this);
    portBox->setObjectName(QStringLiteral("portBox"));
    portBox->setRange(1, 65535);

    securityBox = new QComboBox(this);
    securityBox->setObjectName(QStringLiteral("securityBox"));
    securityBox->addItem(
        QStringLiteral("STARTTLS (required)"), MailRelaySecurityWord(MailRelaySecurity::StartTls));
    securityBox->addItem(QStringLiteral("TLS from the start (port 465)"),
        MailRelaySecurityWord(MailRelaySecurity::ImplicitTls));
    securityBox->addItem(QStringLiteral("STARTTLS when offered, else none"),
        MailRelaySecurityWord(MailRelaySecurity::Opportunistic));

    userEdit = new QLineEdit(this);
    userEdit->setObjectName(QStringLiteral("userEdit"));
    userEdit->setPlaceholderText(QStringLiteral("empty: no login"));

    passwordEdit = new QLineEdit(this);
    passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
    passwordEdit->setEchoMode(QLineEdit::Password);

    fromEdit = new QLineEdit(this);
    fromEdit->setObjectName(QStringLiteral("fromEdit"));
    fromEdit->setPlaceholderText(QStringLiteral("you@example.org"));

    statusLabel = new QLabel(this);
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    statusLabel->setWordWrap(true);
    // Security: the relay's words are shown as they came, never as markup.
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    testButton = new QPushButton(QStringLiteral("Send &Test Mail"), this);
    testButton->setObjectName(QStringLiteral("testButton"));
    saveButton = new QPushButton(QStringLiteral("&Save"), this);
    saveButton->setObjectName(QStringLiteral("saveButton"));
    closeButton = new QPushButton(QStringLiteral("&Close"), this);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    // Auto-default is off so that Enter in a box does not press one of these buttons.
    for (QPushButton* b : { testButton, saveButton, closeButton })
        b->setAutoDefault(false);

    // --- Layout
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&Host:"), hostEdit);
    form->addRow(QStringLiteral("&Port:"), portBox);
    form->addRow(QStringLiteral("S&ecurity:"), securityBox);
    form->addRow(QStringLiteral("&User:"), userEdit);
    form->addRow(QStringLiteral("Pass&word:"), passwordEdit);
    form->addRow(QStringLiteral("&From address:"), fromEdit);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(testButton);
    buttons->addStretch(1);
    buttons->addWidget(saveButton);
    buttons->addWidget(closeButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addLayout(form);
    layout->addWidget(statusLabel);
    layout->addLayout(buttons);
    setMinimumWidth(380);

    // --- Connections
    connect(testButton, &QPushButton::clicked, this, [this] { TestClick(); });
    connect(saveButton, &QPushButton::clicked, this, [this] { SaveClick(); });
    // Closing keeps nothing unsaved, because ShowForward refills the boxes when the dialog is
    // shown again.
    connect(closeButton, &QPushButton::clicked, this, &QDialog::close);

    LoadBoxes();
}

MailRelayDialog::~MailRelayDialog() = default;

void MailRelayDialog::ShowForward()
{
    // Only a hidden dialog is refilled and its status cleared; an open dialog keeps the user's
    // unsaved entries.
    if (!isVisible()) {
        LoadBoxes();
        statusLabel->clear();
    }
    show();
    raise();
    activateWindow();
}

QString MailRelayDialog::Status() const
{
    return statusLabel->text();
}

void MailRelayDialog::LoadBoxes()
{
    // Without a Load function the built-in defaults stand in, and the check below then blanks
    // them.
    MailRelaySettings relay = store_.Load ? store_.Load() : MailRelaySettings {};
    // Kept aside because no box shows the certificate file; Entered puts it back so that a test
    // uses it.
    caFile_ = relay.CaFile;
    if (!IsOwnRelay(relay)) {
        // The built-in relay's account is no business of the user's: a blank
        // relay to fill in.
        relay.Host.clear();
        // A new relay starts on STARTTLS at the submission port, not on the built-in port 25 with
        // opportunistic security.
        relay.Port = kSubmissionPort;
        relay.Security = MailRelaySecurity::StartTls;
        relay.User.clear();
        relay.Password.clear();
        relay.From.clear();
    }
    hostEdit->setText(relay.Host);
    portBox->setValue(relay.Port);
    // findData gives -1 for a word that no item carries; std::max then selects the first item,
    // STARTTLS.
    securityBox->setCurrentIndex(std::max(0, securityBox->findData(MailRelaySecurityWord(relay.Security))));
    userEdit->setText(relay.User);
    passwordEdit->setText(relay.Password);
    fromEdit->setText(relay.From);
}

MailRelaySettings MailRelayDialog::Entered() const
{
    MailRelaySettings relay;
    // Host and From are trimmed, while user and password are kept exactly as typed.
    relay.Host = hostEdit->text().trimmed();
    relay.Port = portBox->value();
    const QString word = securityBox->currentData().toString();
    // Maps the current item's word back to a protection. Any other word, including the auto
    // item's, gives Opportunistic.
    relay.Security = word == MailRelaySecurityWord(MailRelaySecurity::ImplicitTls)
        ? MailRelaySecurity::ImplicitTls
        : word == MailRelaySecurityWord(MailRelaySecurity::StartTls) ? MailRelaySecurity::StartTls
                                                                     : MailRelaySecurity::Opportunistic;
    relay.User = userEdit->text();
    relay.Password = passwordEdit->text();
    relay.From = fromEdit->text().trimmed();
    relay.CaFile = caFile_;
    return relay;
}

std::optional<QString> MailRelayDialog::Unusable(const MailRelaySettings& relay) const
{
    if (!IsPlainHostName(relay.Host))
        return QStringLiteral("Enter the relay's host name (letters, digits, dots and dashes).");
    // Besides the envelope check, the address must contain '@', so a bare name such as "me" is
    // refused.
    if (!IsSafeEnvelopeAddress(relay.From) || !relay.From.contains(QLatin1Char('@')))
        return QStringLiteral("Enter the From address as name@domain.");
    return std::nullopt;
}

void MailRelayDialog::TestClick()
{
    // Only one test runs at a time: a click while the sender is busy does nothing.
    if (sender_.Busy())
        return;
    const MailRelaySettings relay = Entered();
    if (const auto why = Unusable(relay)) {
        statusLabel->setText(*why);
        return;
    }

    OutgoingMail mail;
    mail.From = relay.From;
    // The test goes to the sender address itself, so no other address is needed.
    mail.To = QStringList { relay.From };
    mail.Subject = QStringLiteral("Quillshare test mail");
    mail.Mailer = QString::fromLatin1(kMailAgent);
    mail.Body
        = QStringLiteral("This test mail shows that Quillshare can send invitations through the relay %1.\n")
              .arg(relay.Host);
    // The message is composed before the relay is handed to the sender, dated with the local time
    // of the click.
    const QByteArray message
        = ComposeMailMessage(mail, QDateTime::currentDateTime(), NewMessageId(relay.From));

    // The entered relay is used, not the saved one, so unsaved entries can be tried.
    sender_.SetRelay(relay);
    // The button stays off until TestFinished turns it back on, whatever the outcome.
    testButton->setEnabled(false);
    statusLabel->setText(QStringLiteral("Sending a test mail to %1 ...").arg(relay.From));
    // Copied for the callback, so it reports this test's address even if the From box changes
    // meanwhile.
    const QString to = relay.From;
    sender_.Send({ to }, message, [this, to](const SmtpResult& result) { TestFinished(result, to); });
}

void MailRelayDialog::TestFinished(const SmtpResult& result, const QString& to)
{
    testButton->setEnabled(true);
    // There are three outcomes: the mail was taken; it was refused, with the relay's own reply
    // quoted; or it failed before any reply, with the sender's detail.
    if (result.Ok)
        statusLabel->setText(QStringLiteral("The relay took the test mail for %1.").arg(to));
    else if (!result.RelayReply.isEmpty())
        statusLabel->setText(QStringLiteral("The relay refused the test mail: %1").arg(result.RelayReply));
    else
        statusLabel->setText(QStringLiteral("The test mail could not be sent: %1").arg(result.Detail));
}

void MailRelayDialog::SaveClick()
{
    MailRelaySettings relay = Entered();
    // An empty host skips the checks. Saving it returns to the built-in relay, and the status
    // below then says invitations go to the mail program.
    if (!relay.Host.isEmpty()) {
        if (const auto why = Unusable(relay)) {
            statusLabel->setText(*why);
            return;
        }
    }
    try {
        if (store_.Save)
            store_.Save(relay);
        // The relay is read back so the status and OnSaved show what the file now holds; for
        // example, an empty host comes back as the built-in one. Without Load, the entered relay
        // stands.
        relay = store_.Load ? store_.Load() : relay;
    } catch (const std::exception& e) {
        // A failed save or read-back puts its reason in the status line and does not call OnSaved.
        statusLabel->setText(
            QStringLiteral("The settings could not be saved: %1").arg(QString::fromLocal8Bit(e.what())));
        return;
    }
    // IsOwnRelay, applied to the read-back copy, decides which message is shown.
    statusLabel->setText(IsOwnRelay(relay)
            ? QStringLiteral("Saved. Invitations go through %1.").arg(relay.Host)
            : QStringLiteral("Saved. No relay is set: invitations go to your mail program."));
    if (OnSaved)
        OnSaved(relay);
}

} // namespace quill
