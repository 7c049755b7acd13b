// The mail relay dialog: the relay the link mailer sends through, its account
// and the sender address, with "Send Test Mail" to try them before they are
// kept. The console makes it once at start-up and shows it from its
// Configure menu; it is not modal. "Save" stores the boxes in the settings
// file at once; "Close" keeps nothing that was not saved.
#pragma once

#include "MailRelaySettings.h"
#include "SmtpSender.h"

#include <QDialog>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace quill {

class MailRelayDialog : public QDialog {
public:
    // Where the relay is kept.
    struct Store {
        // The relay as the settings file gives it (the built-in one when none is set).
        std::function<MailRelaySettings()> Load;
        // Stores the relay; raises a std::exception when it cannot.
        std::function<void(const MailRelaySettings&)> Save;
    };

    explicit MailRelayDialog(Store store, QWidget* parent = nullptr);
    // A test mail under way is abandoned (see SmtpSender).
    ~MailRelayDialog() override;
    MailRelayDialog(const MailRelayDialog&) = delete;
    MailRelayDialog& operator=(const MailRelayDialog&) = delete;

    // Told the relay as read back from the settings file after each save.
    std::function<void(const MailRelaySettings&)> OnSaved;

    // Fills the boxes from the settings file and shows the dialog; when it is
    // already shown, brings it forward with the boxes as they are.
    void ShowForward();

    // The relay the boxes describe.
    MailRelaySettings Entered() const;
    // True while a test mail is on its way.
    bool Testing() const { return sender_.Busy(); }
    QString Status() const;

    QLineEdit* hostEdit;
    QSpinBox* portBox;
    QComboBox* securityBox; // its items carry the Security words
    QLineEdit* userEdit; // empty: the relay takes mail without a login
    QLineEdit* passwordEdit;
    QLineEdit* fromEdit; // the sender address; the test mail goes to it too
    QPushButton* testButton; // Send Test Mail
    QPushButton* saveButton;
    QPushButton* closeButton;
    QLabel* statusLabel; // the outcome of the last test or save

private:
    void LoadBoxes();
    void TestClick();
    void TestFinished(const SmtpResult& result, const QString& to);
    void SaveClick();
    // Why the entries cannot be used to send; nothing when they can.
    std::optional<QString> Unusable(const MailRelaySettings& relay) const;

    Store store_;
    QString caFile_; // kept from the file: not shown, but a test mail needs it
    SmtpSender sender_; // last: destroyed first, so no outcome reaches gone widgets
};

} // namespace quill
