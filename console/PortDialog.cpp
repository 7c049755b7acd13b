/*
 * Builds the Configure, Port dialog. It has two spin boxes, the FTP port and the port used without
 * privileges, both 1 to 65535. It also has two passive-port boxes, 0 to 65535, where 0 reads
 * "Default". The caller fills it with SetValues and SetPassivePorts before running it, and reads
 * Port, FallbackPort and PassivePorts after OK. The dialog itself applies nothing, and OK and
 * Cancel only accept or reject.
 */
#include "PortDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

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
    // A value outside the range is clamped by the spin box, so a 0 passed to SetValues shows and
    // reads back as 1.
    portBox_->setRange(1, 65535);
    form->addRow(QStringLiteral("FTP &port:"), portBox_);
    fallbackBox_ = new QSpinBox(this);
    fallbackBox_->setObjectName(QStringLiteral("fallbackBox"));
    fallbackBox_->setRange(1, 65535);
    form->addRow(QStringLiteral("&Without privileges:"), fallbackBox_);
    // The passive ports: "Default" (0) leaves the server's own range.
    const auto passiveBox = [this](const char* name) {
        auto* box = new QSpinBox(this);
        box->setObjectName(QString::fromLatin1(name));
        // The minimum, 0, is the value that shows the special text "Default".
        box->setRange(0, 65535);
        box->setSpecialValueText(QStringLiteral("Default"));
        return box;
    };
    passiveLowBox_ = passiveBox("passiveLowBox");
    passiveHighBox_ = passiveBox("passiveHighBox");
    auto* range = new QHBoxLayout;
    // Equal stretch gives the low and high boxes the same width on either side of "to".
    range->addWidget(passiveLowBox_, 1);
    range->addWidget(new QLabel(QStringLiteral("to"), this));
    range->addWidget(passiveHighBox_, 1);
    form->addRow(QStringLiteral("P&assive ports:"), range);
    layout->addLayout(form);
    auto* passiveNote
        = new QLabel(QStringLiteral("Visitors' downloads and uploads use the passive ports; when "
                                    "the server is reachable from the internet, the home router "
                                    "forwards them too."),
            this);
    passiveNote->setWordWrap(true);
    layout->addWidget(passiveNote);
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

namespace quill {

void PortDialog::SetPassivePorts(int low, int high)
{
    // No order is checked here. PassivePorts puts the two in order when they are read.
    passiveLowBox_->setValue(low);
    passiveHighBox_->setValue(high);
}

std::pair<int, int> PortDialog::PassivePorts() const
{
    const int low = passiveLowBox_->value();
    const int high = passiveHighBox_->value();
    // Either box on Default makes the whole range default, e.g. a low of 50000 and a high of 0
    // give {0, 0}.
    if (low == 0 || high == 0)
        return { 0, 0 };
    // Boxes filled in reverse are accepted, e.g. a low of 60010 and a high of 60000 give {60000,
    // 60010}.
    return { std::min(low, high), std::max(low, high) };
}

} // namespace quill
