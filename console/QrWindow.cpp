/*
 * Shows a link as a QR code in its own top-level window, with an intro line above, the link as
 * selectable text below, and a network note that stays hidden until needed. SetLink encodes the
 * link, chooses a whole-pixel scale per module that keeps the code near kCodeSide pixels, and puts
 * the rendered image in the centre label. CodeImage draws the code at one pixel per module on a
 * white square that leaves kQuietZone modules free on each side, then enlarges it.
 */
#include "QrWindow.h"

#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include <algorithm>

namespace quill {

namespace {

// The border the standard asks for, in modules.
constexpr int kQuietZone = 4;
// About the size of the code on screen, in pixels.
constexpr int kCodeSide = 240;

} // namespace

QrWindow::QrWindow(QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("qrWindow"));
    setWindowTitle(QStringLiteral("Link for a Phone"));
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(QStringLiteral("Point the phone's camera at the code to open the link."), this);
    intro->setObjectName(QStringLiteral("qrIntroLabel"));
    intro->setWordWrap(true);
    layout->addWidget(intro);
    image_ = new QLabel(this);
    image_->setObjectName(QStringLiteral("qrImage"));
    image_->setAlignment(Qt::AlignCenter);
    layout->addWidget(image_, 1);
    linkLabel_ = new QLabel(this);
    linkLabel_->setObjectName(QStringLiteral("qrLinkLabel"));
    linkLabel_->setAlignment(Qt::AlignCenter);
    linkLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(linkLabel_);
    noteLabel_ = new QLabel(QStringLiteral("This link works on this network only."), this);
    noteLabel_->setObjectName(QStringLiteral("qrNoteLabel"));
    noteLabel_->setAlignment(Qt::AlignCenter);
    noteLabel_->setWordWrap(true);
    // Hidden until SetLink shows it for a non-empty link that works on this network only.
    noteLabel_->hide();
    layout->addWidget(noteLabel_);
    // Ties the window's least width to the code's side plus a margin, so the wrapped intro does
    // not squeeze the code.
    intro->setMinimumWidth(kCodeSide + 40);
}

void QrWindow::SetLink(const QString& link, bool homeOnly)
{
    link_ = link;
    const QrCode code = EncodeQr(link.toStdString());
    // Whole pixels per module, at least 3: a 25-module code is 33 with its border, 240 / 33 = 7,
    // an image of 231 pixels; an 89-module side gives 240 / 89 = 2, raised to 3.
    const int scale = std::max(3, kCodeSide / std::max(1, code.size + 2 * kQuietZone));
    const QImage image = CodeImage(code, scale);
    // A null image (a code of size 0) clears the picture and shows placeholder text in its place;
    // otherwise the text is cleared so only the pixmap shows.
    image_->setPixmap(image.isNull() ? QPixmap() : QPixmap::fromImage(image));
    image_->setText(image.isNull() ? QStringLiteral("No link yet") : QString());
    linkLabel_->setText(link);
    noteLabel_->setVisible(homeOnly && !link.isEmpty());
    adjustSize();
}

QImage QrWindow::CodeImage(const QrCode& code, int scale)
{
    if (code.size == 0 || scale < 1)
        return {};
    const int side = code.size + 2 * kQuietZone;
    QImage modules(side, side, QImage::Format_RGB32);
    modules.fill(Qt::white);
    for (int y = 0; y < code.size; ++y) {
        for (int x = 0; x < code.size; ++x) {
            if (code.Dark(x, y))
                modules.setPixel(x + kQuietZone, y + kQuietZone, qRgb(0, 0, 0));
        }
    }
    // Fast scaling copies pixels without smoothing, so module edges stay sharp for the camera.
    return modules.scaled(side * scale, side * scale, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

} // namespace quill
