/*
 * Encodes text with libqrencode into a grid of dark modules, then draws such a grid as text lines
 * in which each character carries two module rows.
 */
#include "QrCode.h"

#include <qrencode.h>

#include <memory>

namespace quill {

QrCode EncodeQr(const std::string& text)
{
    QrCode code;
    // An embedded NUL would cut the C string short, so such text gets no code rather than the code
    // of its prefix.
    if (text.empty() || text.find('\0') != std::string::npos)
        return code;
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> encoded(
        QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!encoded)
        return code;
    code.size = encoded->width;
    code.dark.resize(static_cast<std::size_t>(code.size) * code.size);
    for (std::size_t i = 0; i < code.dark.size(); ++i)
        code.dark[i] = (encoded->data[i] & 1) != 0; // the other bits say what the module is for
    return code;
}

std::string QrHalfBlocks(const QrCode& code, int margin, bool colour)
{
    if (code.size == 0)
        return {};
    // With size 21 and margin 2, side is 25; the lambda below reports every border cell outside
    // the code as light.
    const int side = code.size + 2 * margin;
    const auto dark = [&](int x, int y) {
        x -= margin;
        y -= margin;
        return x >= 0 && y >= 0 && x < code.size && y < code.size && code.Dark(x, y);
    };
    std::string text;
    for (int y = 0; y < side; y += 2) {
        if (colour)
            text += "\x1b[38;5;16;48;5;231m";
        for (int x = 0; x < side; ++x) {
            const bool upper = dark(x, y);
            // When side is odd the last line has no lower row, which is drawn as light.
            const bool lower = y + 1 < side && dark(x, y + 1);
            text += upper && lower ? "\u2588" : upper ? "\u2580" : lower ? "\u2584" : " ";
        }
        if (colour)
            text += "\x1b[0m";
        text += '\n';
    }
    return text;
}

} // namespace quill
