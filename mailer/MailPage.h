// The wizard's last page: the invitation as it will be sent, editable, with
// "Send Email". Controls only; the rules and the sending are the wizard's
// (MailWizard.h).
#pragma once

#include <QWidget>

class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quill {

class WizardMailPage : public QWidget {
    Q_OBJECT
public:
    explicit WizardMailPage(QWidget* parent = nullptr);

    QFrame* topPanel; // the top strip with the boxes and buttons
    QLabel* sendToLabel; // "Send To :"
    QLabel* fromLabel; // "From"
    QLineEdit* toEdit; // the recipients of this sending only
    QLineEdit* senderEdit; // the sender's name, read-only
    QPushButton* backButton; // Back
    QPushButton* sendButton; // Send Email
    QPushButton* cancelButton; // Cancel
    QPlainTextEdit* messageEdit; // the body; the user may edit it before sending
    // Shown while no mail relay is set up: hands the invitation to the
    // desktop's mail program instead.
    QFrame* mailProgramBar;
    QPushButton* mailProgramButton; // Open in My Mail Program
    QPushButton* copyInvitationButton; // Copy Invitation: the body to the clipboard
};

} // namespace quill
