// The wizard's first page: who is sending. Controls only; the rules are the
// wizard's (MailWizard.h).
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quill {

class WizardSenderPage : public QDialog {
    Q_OBJECT
public:
    explicit WizardSenderPage(QWidget* parent = nullptr);

    QLabel* promptLabel; // the request for the sender's name
    QLineEdit* senderEdit; // the sender's name
    QPushButton* cancelButton; // Cancel
    QPushButton* nextButton; // NEXT
};

} // namespace quill
