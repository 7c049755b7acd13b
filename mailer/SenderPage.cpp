/*
 * Builds the sender page as a fixed-size, always-on-top dialog whose prompt, name box and two
 * buttons are placed by absolute coordinates. The widgets are children of the dialog and public
 * members, so the wizard connects their signals and reads the box directly.
 */
#include "SenderPage.h"

#include "PageLook.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

namespace quill {

WizardSenderPage::WizardSenderPage(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("senderPage"));
    setWindowTitle(QStringLiteral("Sender"));
    // Every control below is placed by pixel coordinates inside this size; changing it means
    // moving them too.
    setFixedSize(292, 172);
    ApplyPageLook(*this);

    // --- Widgets
    promptLabel = new QLabel(
        QStringLiteral(
            "Please enter your name so that your friend knows who is sending them this Quillshare Link."),
        this);
    promptLabel->setObjectName(QStringLiteral("promptLabel"));
    promptLabel->setGeometry(16, 12, 258, 48);
    promptLabel->setFont(BoldFont(*this, 13));
    promptLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    promptLabel->setWordWrap(true);
    // One palette gives the prompt and the name box the same text colour.
    QPalette navy = promptLabel->palette();
    navy.setColor(QPalette::WindowText, kTextColour);
    navy.setColor(QPalette::Text, kTextColour);
    promptLabel->setPalette(navy);

    senderEdit = new QLineEdit(this);
    senderEdit->setObjectName(QStringLiteral("senderEdit"));
    // The height comes from the size hint so the box keeps the style's natural height.
    senderEdit->setGeometry(40, 80, 213, senderEdit->sizeHint().height());
    senderEdit->setPalette(navy);

    cancelButton = new QPushButton(
        style()->standardIcon(QStyle::SP_DialogCancelButton), QStringLiteral("Cancel"), this);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    cancelButton->setGeometry(44, 116, 100, 25);
    // With autoDefault off, focus on Cancel does not make it the Enter button; NEXT stays default.
    cancelButton->setAutoDefault(false);

    nextButton
        = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("NEXT"), this);
    nextButton->setObjectName(QStringLiteral("nextButton"));
    nextButton->setGeometry(160, 116, 100, 25);
    nextButton->setDefault(true); // Enter in the name box goes on

    // Tab order follows the on-screen layout: name box, then Cancel, then NEXT.
    setTabOrder(senderEdit, cancelButton);
    setTabOrder(cancelButton, nextButton);
}

} // namespace quill
