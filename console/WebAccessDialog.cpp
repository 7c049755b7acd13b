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
    auto* note
        = new QLabel(QStringLiteral("Friends can also open the shared folder in a web browser, with the "
                                    "same password and the same rights. It applies at the next start."),
            this);
    note->setWordWrap(true);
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
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(enabled_, &QCheckBox::toggled, port_, &QWidget::setEnabled);
    SetValues(false, kDefaultWebPort);
}

void TWebAccessDialog::SetValues(bool enabled, int port)
{
    enabled_->setChecked(enabled);
    port_->setValue(port);
    port_->setEnabled(enabled);
}

bool TWebAccessDialog::Enabled() const
{
    return enabled_->isChecked();
}

int TWebAccessDialog::Port() const
{
    return port_->value();
}

} // namespace quill
