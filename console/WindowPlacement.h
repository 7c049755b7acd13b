// The main window's placement: where it starts, and how a stored placement is
// made to fit the screen before it is applied.
#pragma once

#include <QSize>

namespace quill {

struct WindowPlacement {
    int top = 147;
    int left = -400; // off the screen until the placement is applied
    int width = 400;
    int height = 348;

    bool operator==(const WindowPlacement&) const = default;
};

// The smallest width, and the height a stored height must exceed.
inline constexpr int MinWindowWidth = 400;
inline constexpr int MinWindowHeight = 400;

// Negative left and top become 0; the width is at least 400 and a height of
// 400 or less becomes 400; a window larger than a screen of the given size
// is made as large as the screen; then it is moved back onto the screen
// when it sticks out to the right or at the bottom.
WindowPlacement ClampPlacement(WindowPlacement placement, QSize screen);

} // namespace quill
