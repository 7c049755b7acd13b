// What the console asks of the desktop: message boxes, the folder chooser,
// modal dialogs and the web browser. The windows reach the desktop only
// through this interface, so tests put an answering stand-in in its place.
#pragma once

#include <QString>
#include <QUrl>

#include <optional>

#include <memory>

class QDialog;
class QMessageBox;
class QWidget;

namespace quill {

class ConsoleDesktop {
public:
    virtual ~ConsoleDesktop() = default;

    // A confirmation with OK and Cancel; true for OK.
    virtual bool Confirm(QWidget* parent, const QString& text) = 0;
    // A question with Yes and No, No the default; true for Yes.
    virtual bool Ask(QWidget* parent, const QString& text) = 0;
    // An information with an OK button.
    virtual void Inform(QWidget* parent, const QString& text) = 0;
    // The error that ended a user action.
    virtual void ShowError(QWidget* parent, const QString& text) = 0;
    // The folder chooser, starting at `start`: the user may type a path and
    // is asked before a missing folder is made. Nothing when cancelled.
    virtual std::optional<QString> ChooseFolder(QWidget* parent, const QString& start) = 0;
    // Shows the dialog modally and returns its result.
    virtual int RunModal(QDialog& dialog) = 0;
    // Opens the address in the user's web browser; false when it could not.
    virtual bool OpenUrl(const QUrl& url) = 0;
};

// The real desktop: the platform's message boxes, our folder chooser and the
// desktop's browser.
class DesktopDialogs : public ConsoleDesktop {
public:
    bool Confirm(QWidget* parent, const QString& text) override;
    bool Ask(QWidget* parent, const QString& text) override;
    void Inform(QWidget* parent, const QString& text) override;
    void ShowError(QWidget* parent, const QString& text) override;
    std::optional<QString> ChooseFolder(QWidget* parent, const QString& start) override;
    int RunModal(QDialog& dialog) override;
    bool OpenUrl(const QUrl& url) override;
};

// The box Ask shows: Yes and No, No the default (also what the screenshot
// tool renders).
std::unique_ptr<QMessageBox> QuestionBox(QWidget* parent, const QString& text);

} // namespace quill
