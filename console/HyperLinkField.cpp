/*
 * Makes the link field read-only, frameless and centred, with a hand cursor and the address as its
 * tooltip. A left click released inside it, or Return or Enter, calls Open, which hands the
 * trimmed text to the desktop as a URL.
 */
#include "HyperLinkField.h"

#include "ConsoleDesktop.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace quill {

HyperLinkField::HyperLinkField(ConsoleDesktop& desktop, const QString& address, QWidget* parent)
    : QLineEdit(address, parent)
    , desktop_(desktop)
{
    setReadOnly(true);
    setFrame(false);
    setAlignment(Qt::AlignCenter);
    setCursor(Qt::PointingHandCursor);
    setToolTip(address);
}

void HyperLinkField::Open()
{
    const QString address = text().trimmed();
    if (address.isEmpty())
        return;
    // The text carries no scheme; a bare host name is a web address.
    desktop_.OpenUrl(QUrl::fromUserInput(address));
}

void HyperLinkField::mouseReleaseEvent(QMouseEvent* event)
{
    QLineEdit::mouseReleaseEvent(event);
    // A press dragged off the field before release does not open the address.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Open();
}

void HyperLinkField::keyPressEvent(QKeyEvent* event)
{
    // Return and Enter are handled here and never reach the base class.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        Open();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

} // namespace quill
