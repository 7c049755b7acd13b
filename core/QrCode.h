// A link as a QR code, for a phone's camera: the modules, and the code drawn
// in a terminal with UTF-8 half blocks (two rows of modules a line).
#pragma once

#include <string>
#include <vector>

namespace quill {

struct QrCode {
    int size = 0; // modules a side; 0: no code
    std::vector<bool> dark; // row by row
    bool Dark(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

// The code of `text` (byte mode, medium error correction); no code when the
// text is empty or too long for one.
QrCode EncodeQr(const std::string& text);

// The code as lines of text, each ending in '\n', with a light border of
// `margin` modules: the ink of a character is dark, its paper light ("█"
// both halves dark, "▀" the upper, "▄" the lower, " " neither). `colour`
// wraps each line in terminal colours (black on white), so the code reads
// the same on a dark terminal.
std::string QrHalfBlocks(const QrCode& code, int margin = 2, bool colour = false);

} // namespace quill
