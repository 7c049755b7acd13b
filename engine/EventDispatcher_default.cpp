// Systems without a loop of our own keep Qt's.
#include "EventDispatcher.h"

namespace quill {

std::unique_ptr<QAbstractEventDispatcher> MakeServerEventDispatcher()
{
    return nullptr;
}

} // namespace quill
