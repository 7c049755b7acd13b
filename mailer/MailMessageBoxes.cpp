/*
 * Shows the desktop's modal boxes: information and error boxes with one OK button, and a choice
 * box, built by MakeChoiceBox, whose pressed button Choose maps back to an index into the captions
 * it was given.
 */
#include "MailMessageBoxes.h"

#include <QMessageBox>
#include <QPushButton>

namespace quill {

void DesktopMailMessageBoxes::Information(QWidget* parent, const QString& text)
{
    QMessageBox::information(parent, QStringLiteral("Information"), text, QMessageBox::Ok);
}

void DesktopMailMessageBoxes::Error(QWidget* parent, const QString& text)
{
    QMessageBox::critical(parent, QStringLiteral("Error"), text, QMessageBox::Ok);
}

std::unique_ptr<QMessageBox> MakeChoiceBox(QWidget* parent, const QString& text, const QStringList& buttons)
{
    auto box = std::make_unique<QMessageBox>(
        QMessageBox::Warning, QStringLiteral("Error"), text, QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("mailChoiceBox"));
    QPushButton* first = nullptr;
    QPushButton* last = nullptr;
    for (const QString& caption : buttons) {
        last = box->addButton(caption, QMessageBox::ActionRole);
        if (!first)
            first = last;
    }
    // The first caption is the default for Enter and the last is the one Escape presses. With no
    // captions both would be null, which Choose avoids by returning -1 first.
    box->setDefaultButton(first);
    box->setEscapeButton(last);
    return box;
}

int DesktopMailMessageBoxes::Choose(QWidget* parent, const QString& text, const QStringList& buttons)
{
    if (buttons.isEmpty())
        return -1;
    const auto box = MakeChoiceBox(parent, text, buttons);
    box->exec();
    // By caption: the box lays its buttons out in an order of its own.
    const QAbstractButton* pressed = box->clickedButton();
    // The pressed button's text has any '&' removed and is matched against the captions. With
    // {"Retry", "Cancel"}, pressing Cancel gives 1. A box closed with no button pressed, or a text
    // that matches no caption, also gives the last index, 1.
    const qsizetype i = pressed ? buttons.indexOf(pressed->text().remove(QLatin1Char('&'))) : -1;
    return static_cast<int>(i >= 0 ? i : buttons.size() - 1);
}

} // namespace quill
