#include "PortDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

namespace quill {

PortDialog::PortDialog(QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("portDialog"));
    setWindowTitle(QStringLiteral("Port"));
    auto* layout = new QVBoxLayout(this);
    auto* note = new QLabel(QStringLiteral("Visitors reach the server on this port; the link names it. On "
                                           "this system ports below 1024 may only be used by privileged "
                                           "programs: without that right the server uses the second port. "
                                           "A change applies when the server starts next."),
        this);
    note->setWordWrap(true);
    note->setMinimumWidth(340);
    layout->addWidget(note);
    auto* form = new QFormLayout;
    portBox_ = new QSpinBox(this);
    portBox_->setObjectName(QStringLiteral("portBox"));
    portBox_->setRange(1, 65535);
    form->addRow(QStringLiteral("FTP &port:"), portBox_);
    fallbackBox_ = new QSpinBox(this);
    fallbackBox_->setObjectName(QStringLiteral("fallbackBox"));
    fallbackBox_->setRange(1, 65535);
    form->addRow(QStringLiteral("&Without privileges:"), fallbackBox_);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void PortDialog::SetValues(int port, int fallbackPort)
{
    portBox_->setValue(port);
    fallbackBox_->setValue(fallbackPort);
}

int PortDialog::Port() const
{
    return portBox_->value();
}

int PortDialog::FallbackPort() const
{
    return fallbackBox_->value();
}

} // namespace quill
