// Closing a descriptor on POSIX systems.
#include "UniqueFd.h"

#include <unistd.h>

namespace quill {

void UniqueFd::CloseDescriptor(Value fd) noexcept
{
    // No retry on EINTR: on Linux the descriptor is gone whatever close()
    // returns, and closing it again could close a newer one of that number.
    ::close(static_cast<int>(fd));
}

} // namespace quill
