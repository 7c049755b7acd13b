#include "MailMessageBoxes.h"

#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <vector>

namespace quill {

void DesktopMailMessageBoxes::Information(QWidget* parent, const QString& text)
{
    QMessageBox::information(parent, QStringLiteral("Information"), text, QMessageBox::Ok);
}

void DesktopMailMessageBoxes::Error(QWidget* parent, const QString& text)
{
    QMessageBox::critical(parent, QStringLiteral("Error"), text, QMessageBox::Ok);
}

int DesktopMailMessageBoxes::Choose(QWidget* parent, const QString& text, const QStringList& buttons)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Error"), text, QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("mailChoiceBox"));
    std::vector<QPushButton*> pressed;
    for (const QString& caption : buttons)
        pressed.push_back(box.addButton(caption, QMessageBox::ActionRole));
    if (pressed.empty())
        return -1;
    box.setDefaultButton(pressed.front());
    box.setEscapeButton(pressed.back());
    box.exec();
    const auto it = std::find(pressed.begin(), pressed.end(), box.clickedButton());
    return it == pressed.end() ? static_cast<int>(pressed.size()) - 1
                               : static_cast<int>(it - pressed.begin());
}

} // namespace quill
