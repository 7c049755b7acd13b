#include "WebAccessDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

namespace quill {

TWebAccessDialog::TWebAccessDialog(QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("WebAccessDialog"));
    setWindowTitle(QStringLiteral("Web Access"));
    auto* layout = new QVBoxLayout(this);
    auto* note = new QLabel(
        QStringLiteral("Friends can also open the shared folder in a web browser, with the "
                       "same password and the same rights. A change applies at once to a running server."),
        this);
    note->setWordWrap(true);
    note->setMinimumWidth(340); // a wrapped note alone would make the dialog narrow and tall
    layout->addWidget(note);
    enabled_ = new QCheckBox(QStringLiteral("Share on the &web too"), this);
    enabled_->setObjectName(QStringLiteral("WebEnabled"));
    layout->addWidget(enabled_);
    auto* form = new QFormLayout;
    port_ = new QSpinBox(this);
    port_->setObjectName(QStringLiteral("WebPort"));
    port_->setRange(0, 65535);
    port_->setSpecialValueText(QStringLiteral("any free port"));
    form->addRow(QStringLiteral("&Port:"), port_);
    layout->addLayout(form);
    https_ = new QCheckBox(QStringLiteral("&Encrypted (HTTPS)"), this);
    https_->setObjectName(QStringLiteral("WebHttps"));
    https_->setToolTip(
        QStringLiteral("Browsers connect over HTTPS with the server's own certificate. They "
                       "warn about it once; its fingerprint is in the log and the invitation."));
    layout->addWidget(https_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(enabled_, &QCheckBox::toggled, port_, &QWidget::setEnabled);
    connect(enabled_, &QCheckBox::toggled, https_, &QWidget::setEnabled);
    SetValues(false, kDefaultWebPort, false);
}

void TWebAccessDialog::SetValues(bool enabled, int port, bool https)
{
    enabled_->setChecked(enabled);
    port_->setValue(port);
    port_->setEnabled(enabled);
    https_->setChecked(https);
    https_->setEnabled(enabled);
}

bool TWebAccessDialog::Enabled() const
{
    return enabled_->isChecked();
}

int TWebAccessDialog::Port() const
{
    return port_->value();
}

bool TWebAccessDialog::Https() const
{
    return https_->isChecked();
}

} // namespace quill
