/*
 * Builds the wizard's last page as a window of its own: a fixed-height top panel with hand-placed
 * labels, boxes and buttons, a hidden strip offering the mail program and the clipboard, and the
 * body editor filling the rest. The constructor only creates and places the controls. The public
 * pointers are how the page's boxes are read and its buttons connected.
 */
#include "MailPage.h"

#include "PageLook.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace quill {

WizardMailPage::WizardMailPage(QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("mailPage"));
    setWindowTitle(QStringLiteral("Quillshare LInk"));
    resize(400, 400);
    ApplyPageLook(*this);

    // --- Widgets: the top panel, laid out as drawn
    topPanel = new QFrame(this);
    topPanel->setObjectName(QStringLiteral("topPanel"));
    topPanel->setFrameShape(QFrame::Panel);
    topPanel->setFrameShadow(QFrame::Raised);
    // The panel has no layout, so its children are placed by absolute coordinates. The button row
    // ends at 68 + 25 = 93, which is inside the fixed 105.
    topPanel->setFixedHeight(105);

    sendToLabel = new QLabel(QStringLiteral("Send To :"), topPanel);
    sendToLabel->setObjectName(QStringLiteral("sendToLabel"));
    sendToLabel->setFont(BoldFont(*this, 13));
    sendToLabel->move(24, 8);

    fromLabel = new QLabel(QStringLiteral("From"), topPanel);
    fromLabel->setObjectName(QStringLiteral("fromLabel"));
    fromLabel->setFont(BoldFont(*this, 13));
    fromLabel->move(172, 8);

    toEdit = new QLineEdit(topPanel);
    toEdit->setObjectName(QStringLiteral("toEdit"));
    // The height comes from the box's own size hint. The box is 121 wide and starts just left of
    // the Send To label above it.
    toEdit->setGeometry(20, 28, 121, toEdit->sizeHint().height());

    senderEdit = new QLineEdit(topPanel);
    senderEdit->setObjectName(QStringLiteral("senderEdit"));
    senderEdit->setGeometry(168, 28, 121, senderEdit->sizeHint().height());
    senderEdit->setReadOnly(true);

    backButton
        = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), QStringLiteral("Back"), topPanel);
    backButton->setObjectName(QStringLiteral("backButton"));
    backButton->setGeometry(36, 68, 75, 25);

    sendButton = new QPushButton(QStringLiteral("Send Email"), topPanel);
    sendButton->setObjectName(QStringLiteral("sendButton"));
    sendButton->setGeometry(160, 68, 75, 25);

    cancelButton = new QPushButton(
        style()->standardIcon(QStyle::SP_DialogCancelButton), QStringLiteral("Cancel"), topPanel);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    cancelButton->setGeometry(276, 68, 75, 25);

    // --- Widgets: the mail program strip, shown only while no relay is set up
    mailProgramBar = new QFrame(this);
    mailProgramBar->setObjectName(QStringLiteral("mailProgramBar"));
    auto* hint
        = new QLabel(QStringLiteral("No mail relay is set up (Configure, Mail Relay)."), mailProgramBar);
    hint->setWordWrap(true);
    mailProgramButton = new QPushButton(QStringLiteral("Open in My Mail Program"), mailProgramBar);
    mailProgramButton->setObjectName(QStringLiteral("mailProgramButton"));
    copyInvitationButton = new QPushButton(QStringLiteral("Copy Invitation"), mailProgramBar);
    copyInvitationButton->setObjectName(QStringLiteral("copyInvitationButton"));
    auto* bar = new QHBoxLayout(mailProgramBar);
    bar->setContentsMargins(8, 4, 8, 4);
    bar->addWidget(hint, 1);
    bar->addWidget(mailProgramButton);
    bar->addWidget(copyInvitationButton);
    // It is hidden from the start. A hidden widget takes no space in the vertical layout, so the
    // body moves up to meet the panel.
    mailProgramBar->hide();

    // --- Widgets: the body fills the rest of the window
    messageEdit = new QPlainTextEdit(this);
    messageEdit->setObjectName(QStringLiteral("messageEdit"));

    auto* layout = new QVBoxLayout(this);
    // With no margins or spacing, the panel, strip and body sit edge to edge across the window.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(topPanel);
    layout->addWidget(mailProgramBar);
    // Stretch 1 gives the body all the height left over after the fixed panel and the strip.
    layout->addWidget(messageEdit, 1);
}

} // namespace quill
