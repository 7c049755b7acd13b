// The wizard's second page: the friend's address. Controls only; the rules
// are the wizard's (MailWizard.h).
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quill {

class WizardAddressPage : public QDialog {
    Q_OBJECT
public:
    explicit WizardAddressPage(QWidget* parent = nullptr);

    QLabel* promptLabel; // the request for the address
    QLineEdit* addressEdit; // the friend's address, or several separated by commas
    QPushButton* backButton; // &Back
    QPushButton* nextButton; // NEXT
};

} // namespace quill
