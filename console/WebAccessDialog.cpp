/*
 * Builds a dialog with a check box that turns web sharing on, a port spin box and an HTTPS check
 * box. The owner loads stored values with SetValues, runs the dialog and, once it is accepted,
 * reads them back through Enabled, Port and Https. The port and HTTPS controls follow the check
 * box and are enabled only while it is ticked.
 */
#include "WebAccessDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

namespace quill {

WebAccessDialog::WebAccessDialog(QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("webAccessDialog"));
    setWindowTitle(QStringLiteral("Web Access"));
    auto* layout = new QVBoxLayout(this);
    auto* note = new QLabel(
        QStringLiteral("Friends can also open the shared folder in a web browser, with the "
                       "same password and the same rights. A change applies at once to a running server."),
        this);
    note->setWordWrap(true);
    note->setMinimumWidth(340); // a wrapped note alone would make the dialog narrow and tall
    layout->addWidget(note);
    enabledBox_ = new QCheckBox(QStringLiteral("Share on the &web too"), this);
    enabledBox_->setObjectName(QStringLiteral("enabledBox"));
    layout->addWidget(enabledBox_);
    auto* form = new QFormLayout;
    portBox_ = new QSpinBox(this);
    portBox_->setObjectName(QStringLiteral("portBox"));
    // 0 is a valid value: at the minimum the spin box shows the special text instead of a number.
    // QSpinBox clamps a value set outside this range.
    portBox_->setRange(0, 65535);
    portBox_->setSpecialValueText(QStringLiteral("any free port"));
    // The label made from "&Port:" gets the spin box as its buddy, so Alt+P moves focus to it.
    form->addRow(QStringLiteral("&Port:"), portBox_);
    layout->addLayout(form);
    httpsBox_ = new QCheckBox(QStringLiteral("&Encrypted (HTTPS)"), this);
    httpsBox_->setObjectName(QStringLiteral("httpsBox"));
    httpsBox_->setToolTip(
        QStringLiteral("Browsers connect over HTTPS with the server's own certificate. They "
                       "warn about it once; its fingerprint is in the log and the invitation."));
    layout->addWidget(httpsBox_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Unticking only greys out the port and HTTPS boxes without clearing them, so Port and Https
    // still return their values.
    connect(enabledBox_, &QCheckBox::toggled, portBox_, &QWidget::setEnabled);
    connect(enabledBox_, &QCheckBox::toggled, httpsBox_, &QWidget::setEnabled);
    SetValues(false, kDefaultWebPort, false);
}

void WebAccessDialog::SetValues(bool enabled, int port, bool https)
{
    enabledBox_->setChecked(enabled);
    portBox_->setValue(port);
    // Set here too because setChecked emits toggled only when the state changes; when enabled
    // already matches the box, the connections above would not fire.
    portBox_->setEnabled(enabled);
    httpsBox_->setChecked(https);
    httpsBox_->setEnabled(enabled);
}

bool WebAccessDialog::Enabled() const
{
    return enabledBox_->isChecked();
}

int WebAccessDialog::Port() const
{
    return portBox_->value();
}

bool WebAccessDialog::Https() const
{
    return httpsBox_->isChecked();
}

} // namespace quill
