// A web request's path, from the raw request target to the local path.
// Properties: an accepted path is absolute, holds no NUL, backslash or dot
// segment; the local path it resolves to lies inside the shared folder; the
// link made from it decodes back to it; escaped text holds no markup.
#include "PathRules.h"
#include "VisitorPath.h"
#include "WebText.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace quill;
using namespace quill::web;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const DecodedPath decoded = DecodeRequestPath(raw);
    if (decoded.fault != PathFault::None)
        return 0;
    const std::string& path = decoded.path;
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos
        || path.find('\\') != std::string::npos || path.find("/../") != std::string::npos
        || path.find("/./") != std::string::npos || path.size() > kMaxPathBytes)
        std::abort();
    const std::string root = "/srv/share";
    if (const auto local = LocalFromVisitor(PathStyle::Posix, root, root + "/", path)) {
        if (!IsWithinFolder(PathStyle::Posix, root, *local))
            std::abort();
    }
    // The link of the path, read back by the decoder, is the path.
    const DecodedPath again = DecodeRequestPath(UrlEncodePath(path));
    if (again.fault != PathFault::None || again.path != path)
        std::abort();
    if (HtmlEscape(raw).find_first_of("<>\"'") != std::string::npos)
        std::abort();
    return 0;
}
