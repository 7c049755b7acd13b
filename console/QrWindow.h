// A small window with the friend's link as a QR code, for a phone's camera,
// the link under it, and where it works when that is this network only.
#pragma once

#include "QrCode.h"

#include <QImage>
#include <QWidget>

class QLabel;

namespace quill {

class QrWindow : public QWidget {
public:
    explicit QrWindow(QWidget* parent = nullptr);

    // Shows `link` as a code; `homeOnly`: it works on this network only.
    void SetLink(const QString& link, bool homeOnly);
    const QString& Link() const { return link_; }

    // The code as an image, dark modules black, with a light border of four
    // modules, `scale` pixels a module; a null image without a link.
    static QImage CodeImage(const QrCode& code, int scale);

private:
    QString link_;
    QLabel* image_ = nullptr;
    QLabel* linkLabel_ = nullptr;
    QLabel* noteLabel_ = nullptr;
};

} // namespace quill
