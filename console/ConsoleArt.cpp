/*
 * Draws the console's pictures with QPainter at run time and applies its colours to widgets
 * through their palettes. Lamp paints a small rounded light with a gradient and a highlight. The
 * icon is drawn on a 32-unit grid, scaled to each size and gathered into one QIcon. The palette
 * helpers change only the roles they name, and CentreOnScreen places a window by its frame.
 */
#include "ConsoleArt.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QScreen>
#include <QWidget>

namespace quill::art {

QPixmap Lamp(const QColor& colour)
{
    QPixmap pixmap(9, 15);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient light(0, 0, 9, 15);
    light.setColorAt(0, colour.lighter(160));
    light.setColorAt(1, colour.darker(130));
    p.setPen(QPen(colour.darker(200), 1));
    p.setBrush(light);
    // The half-pixel offset puts the 1-pixel outline on pixel centres inside the 9 x 15 pixmap;
    // the gradient runs from lighter at the top left to darker at the bottom right.
    p.drawRoundedRect(QRectF(0.5, 0.5, 8, 14), 3, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 150));
    p.drawEllipse(QRectF(2, 2, 3, 4));
    return pixmap;
}

namespace {

QPixmap IconPicture(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawing is in a 32 x 32 design space, and the scale maps it onto the requested size, so 16
    // halves every coordinate and 64 doubles it.
    p.scale(size / 32.0, size / 32.0);
    // The folder.
    p.setPen(QPen(QColor(120, 80, 0), 1));
    p.setBrush(QColor(240, 190, 60));
    p.drawRoundedRect(QRectF(2, 9, 28, 19), 2, 2);
    p.setBrush(QColor(250, 215, 100));
    QPainterPath flap;
    flap.moveTo(2, 13);
    flap.lineTo(12, 13);
    flap.lineTo(14, 10);
    flap.lineTo(30, 10);
    flap.lineTo(30, 28);
    flap.lineTo(2, 28);
    flap.closeSubpath();
    p.drawPath(flap);
    // The quill across it.
    QPainterPath quill;
    quill.moveTo(9, 26);
    quill.cubicTo(14, 14, 22, 6, 30, 2);
    quill.cubicTo(26, 10, 20, 18, 11, 25);
    quill.closeSubpath();
    p.setPen(QPen(Navy, 1));
    p.setBrush(Qt::white);
    p.drawPath(quill);
    p.drawLine(QPointF(9, 26), QPointF(6, 30));
    return pixmap;
}

} // namespace

QIcon ProgramIcon()
{
    QIcon icon;
    // Each size is added as its own pixmap, so the icon has a picture drawn at each of these sizes
    // rather than one scaled picture.
    for (int size : { 16, 32, 48, 64 })
        icon.addPixmap(IconPicture(size));
    return icon;
}

void Paint(QWidget& widget, const QColor& background)
{
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Window, background);
    // The text goes with the fixed background, not with the desktop's theme:
    // a dark theme's white text would not show on light blue.
    palette.setColor(
        QPalette::WindowText, background.lightness() > 128 ? QColor(Qt::black) : QColor(Qt::white));
    widget.setPalette(palette);
    // Without auto fill the Window colour would not be painted behind the widget.
    widget.setAutoFillBackground(true);
}

void SetTextColour(QWidget& widget, const QColor& colour)
{
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, colour);
    // Both roles are set so that widgets drawing their text with either role take the colour.
    palette.setColor(QPalette::Text, colour);
    widget.setPalette(palette);
}

void CentreOnScreen(QWidget& window)
{
    // A window not yet on a screen falls back to the primary screen; with no screen at all it
    // stays where it is.
    const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The frame geometry includes the title bar, so the whole window is centred in the available
    // area of the screen.
    QRect frame = window.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
}

} // namespace quill::art
