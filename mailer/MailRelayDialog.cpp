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

TMailRelayDialog::TMailRelayDialog(TStore store, QWidget* parent)
    : QDialog(parent)
    , store_(std::move(store))
    , sender_(MailRelaySettings {})
{
    // --- The window
    setObjectName(QStringLiteral("MailRelayDialog"));
    setWindowTitle(QStringLiteral("Mail Relay"));
    setModal(false);

    // --- Widgets
    auto* intro = new QLabel(QStringLiteral("Invitations are sent through this mail relay (SMTP server). "
                                            "Your mail provider tells you its name, port and security."),
        this);
    intro->setWordWrap(true);

    HostEdit = new QLineEdit(this);
    HostEdit->setObjectName(QStringLiteral("HostEdit"));
    HostEdit->setPlaceholderText(QStringLiteral("smtp.example.org"));

    PortBox = new QSpinBox(this);
    PortBox->setObjectName(QStringLiteral("PortBox"));
    PortBox->setRange(1, 65535);

    SecurityBox = new QComboBox(this);
    SecurityBox->setObjectName(QStringLiteral("SecurityBox"));
    SecurityBox->addItem(
        QStringLiteral("STARTTLS (required)"), MailRelaySecurityWord(TMailRelaySecurity::StartTls));
    SecurityBox->addItem(QStringLiteral("TLS from the start (port 465)"),
        MailRelaySecurityWord(TMailRelaySecurity::ImplicitTls));
    SecurityBox->addItem(QStringLiteral("STARTTLS when offered, else none"),
        MailRelaySecurityWord(TMailRelaySecurity::Opportunistic));

    UserEdit = new QLineEdit(this);
    UserEdit->setObjectName(QStringLiteral("UserEdit"));
    UserEdit->setPlaceholderText(QStringLiteral("empty: no login"));

    PasswordEdit = new QLineEdit(this);
    PasswordEdit->setObjectName(QStringLiteral("PasswordEdit"));
    PasswordEdit->setEchoMode(QLineEdit::Password);

    FromEdit = new QLineEdit(this);
    FromEdit->setObjectName(QStringLiteral("FromEdit"));
    FromEdit->setPlaceholderText(QStringLiteral("you@example.org"));

    StatusLabel = new QLabel(this);
    StatusLabel->setObjectName(QStringLiteral("StatusLabel"));
    StatusLabel->setWordWrap(true);
    // Security: the relay's words are shown as they came, never as markup.
    StatusLabel->setTextFormat(Qt::PlainText);
    StatusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    TestButton = new QPushButton(QStringLiteral("Send &Test Mail"), this);
    TestButton->setObjectName(QStringLiteral("TestButton"));
    SaveButton = new QPushButton(QStringLiteral("&Save"), this);
    SaveButton->setObjectName(QStringLiteral("SaveButton"));
    CloseButton = new QPushButton(QStringLiteral("&Close"), this);
    CloseButton->setObjectName(QStringLiteral("CloseButton"));
    for (QPushButton* b : { TestButton, SaveButton, CloseButton })
        b->setAutoDefault(false);

    // --- Layout
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&Host:"), HostEdit);
    form->addRow(QStringLiteral("&Port:"), PortBox);
    form->addRow(QStringLiteral("S&ecurity:"), SecurityBox);
    form->addRow(QStringLiteral("&User:"), UserEdit);
    form->addRow(QStringLiteral("Pass&word:"), PasswordEdit);
    form->addRow(QStringLiteral("&From address:"), FromEdit);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(TestButton);
    buttons->addStretch(1);
    buttons->addWidget(SaveButton);
    buttons->addWidget(CloseButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addLayout(form);
    layout->addWidget(StatusLabel);
    layout->addLayout(buttons);
    setMinimumWidth(380);

    // --- Connections
    connect(TestButton, &QPushButton::clicked, this, [this] { TestClick(); });
    connect(SaveButton, &QPushButton::clicked, this, [this] { SaveClick(); });
    connect(CloseButton, &QPushButton::clicked, this, &QDialog::close);

    LoadBoxes();
}

TMailRelayDialog::~TMailRelayDialog() = default;

void TMailRelayDialog::ShowForward()
{
    if (!isVisible()) {
        LoadBoxes();
        StatusLabel->clear();
    }
    show();
    raise();
    activateWindow();
}

QString TMailRelayDialog::Status() const
{
    return StatusLabel->text();
}

void TMailRelayDialog::LoadBoxes()
{
    MailRelaySettings relay = store_.Load ? store_.Load() : MailRelaySettings {};
    caFile_ = relay.CaFile;
    if (!IsOwnRelay(relay)) {
        // The built-in relay's account is no business of the user's: a blank
        // relay to fill in.
        relay.Host.clear();
        relay.Port = kSubmissionPort;
        relay.Security = TMailRelaySecurity::StartTls;
        relay.User.clear();
        relay.Password.clear();
        relay.From.clear();
    }
    HostEdit->setText(relay.Host);
    PortBox->setValue(relay.Port);
    SecurityBox->setCurrentIndex(std::max(0, SecurityBox->findData(MailRelaySecurityWord(relay.Security))));
    UserEdit->setText(relay.User);
    PasswordEdit->setText(relay.Password);
    FromEdit->setText(relay.From);
}

MailRelaySettings TMailRelayDialog::Entered() const
{
    MailRelaySettings relay;
    relay.Host = HostEdit->text().trimmed();
    relay.Port = PortBox->value();
    const QString word = SecurityBox->currentData().toString();
    relay.Security = word == MailRelaySecurityWord(TMailRelaySecurity::ImplicitTls)
        ? TMailRelaySecurity::ImplicitTls
        : word == MailRelaySecurityWord(TMailRelaySecurity::StartTls) ? TMailRelaySecurity::StartTls
                                                                      : TMailRelaySecurity::Opportunistic;
    relay.User = UserEdit->text();
    relay.Password = PasswordEdit->text();
    relay.From = FromEdit->text().trimmed();
    relay.CaFile = caFile_;
    return relay;
}

std::optional<QString> TMailRelayDialog::Unusable(const MailRelaySettings& relay) const
{
    if (!IsPlainHostName(relay.Host))
        return QStringLiteral("Enter the relay's host name (letters, digits, dots and dashes).");
    if (!IsSafeEnvelopeAddress(relay.From) || !relay.From.contains(QLatin1Char('@')))
        return QStringLiteral("Enter the From address as name@domain.");
    return std::nullopt;
}

void TMailRelayDialog::TestClick()
{
    if (sender_.Busy())
        return;
    const MailRelaySettings relay = Entered();
    if (const auto why = Unusable(relay)) {
        StatusLabel->setText(*why);
        return;
    }

    TOutgoingMail mail;
    mail.From = relay.From;
    mail.To = QStringList { relay.From };
    mail.Subject = QStringLiteral("Quillshare test mail");
    mail.Mailer = QString::fromLatin1(kMailAgent);
    mail.Body
        = QStringLiteral("This test mail shows that Quillshare can send invitations through the relay %1.\n")
              .arg(relay.Host);
    const QByteArray message
        = ComposeMailMessage(mail, QDateTime::currentDateTime(), NewMessageId(relay.From));

    sender_.SetRelay(relay);
    TestButton->setEnabled(false);
    StatusLabel->setText(QStringLiteral("Sending a test mail to %1 ...").arg(relay.From));
    const QString to = relay.From;
    sender_.Send({ to }, message, [this, to](const TSmtpResult& result) { TestFinished(result, to); });
}

void TMailRelayDialog::TestFinished(const TSmtpResult& result, const QString& to)
{
    TestButton->setEnabled(true);
    if (result.Ok)
        StatusLabel->setText(QStringLiteral("The relay took the test mail for %1.").arg(to));
    else if (!result.RelayReply.isEmpty())
        StatusLabel->setText(QStringLiteral("The relay refused the test mail: %1").arg(result.RelayReply));
    else
        StatusLabel->setText(QStringLiteral("The test mail could not be sent: %1").arg(result.Detail));
}

void TMailRelayDialog::SaveClick()
{
    MailRelaySettings relay = Entered();
    if (!relay.Host.isEmpty()) {
        if (const auto why = Unusable(relay)) {
            StatusLabel->setText(*why);
            return;
        }
    }
    try {
        if (store_.Save)
            store_.Save(relay);
        relay = store_.Load ? store_.Load() : relay;
    } catch (const std::exception& e) {
        StatusLabel->setText(
            QStringLiteral("The settings could not be saved: %1").arg(QString::fromLocal8Bit(e.what())));
        return;
    }
    StatusLabel->setText(IsOwnRelay(relay)
            ? QStringLiteral("Saved. Invitations go through %1.").arg(relay.Host)
            : QStringLiteral("Saved. No relay is set: invitations go to your mail program."));
    if (OnSaved)
        OnSaved(relay);
}

} // namespace quill
