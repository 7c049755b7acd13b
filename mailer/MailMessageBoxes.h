// The one way the link mailer talks to the user in a box, so that a test can
// answer the boxes instead of a person.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QMessageBox;
class QWidget;

namespace quill {

class MailMessageBoxes {
public:
    virtual ~MailMessageBoxes() = default;
    // Both return once the user has dismissed the box (OK).
    virtual void Information(QWidget* parent, const QString& text) = 0;
    virtual void Error(QWidget* parent, const QString& text) = 0;
    // A box with these buttons (the first is the default, the last the
    // one Escape presses); the index of the one pressed.
    virtual int Choose(QWidget* parent, const QString& text, const QStringList& buttons) = 0;
};

// The boxes of the desktop: modal message boxes with an OK button.
class DesktopMailMessageBoxes final : public MailMessageBoxes {
public:
    void Information(QWidget* parent, const QString& text) override;
    void Error(QWidget* parent, const QString& text) override;
    int Choose(QWidget* parent, const QString& text, const QStringList& buttons) override;
};

// The box Choose shows (also what a picture of it is taken of).
std::unique_ptr<QMessageBox> MakeChoiceBox(QWidget* parent, const QString& text, const QStringList& buttons);

} // namespace quill
