#include "WindowPlacement.h"

#include <algorithm>
#include <cstdint>

namespace quill {

WindowPlacement ClampPlacement(WindowPlacement p, QSize screen)
{
    if (p.left < 0)
        p.left = 0;
    if (p.top < 0)
        p.top = 0;
    if (p.width < MinWindowWidth)
        p.width = MinWindowWidth;
    if (p.height <= MinWindowHeight)
        p.height = MinWindowHeight;
    // A window larger than the screen (a small screen, or a large scale)
    // is made as large as the screen: nothing of it runs off.
    if (screen.width() > 0 && p.width > screen.width())
        p.width = screen.width();
    if (screen.height() > 0 && p.height > screen.height())
        p.height = screen.height();
    // In 64 bits: stored values may be anything up to the 32-bit limits.
    if (std::int64_t(p.left) + p.width > screen.width())
        p.left = std::max(0, screen.width() - p.width);
    if (std::int64_t(p.top) + p.height > screen.height())
        p.top = std::max(0, screen.height() - p.height);
    return p;
}

} // namespace quill
