// The network-folder requests' bodies and headers, from any bytes.
// Properties: nothing crashes or grows without bound; a body over the cap
// is refused; every property kept from a PROPPATCH reads back under its own
// name; a timeout never exceeds its cap; an accepted If header has no empty
// list and no empty token.
#include "DavXml.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace quill::web;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        const PropfindRequest r = ParsePropfind(text);
        if (r.ok && text.size() > kMaxDavBody)
            std::abort();
        break;
    }
    case 1: {
        const PropPatchRequest r = ParsePropPatch(text);
        if (r.ok && text.size() > kMaxDavBody)
            std::abort();
        for (const auto& change : r.changes) {
            if (!change.remove && ElementName(change.element) != change.prop)
                std::abort();
        }
        break;
    }
    case 2: {
        const LockRequest r = ParseLockInfo(text);
        if (r.ok && !r.owner.empty() && !ElementName(r.owner))
            std::abort();
        break;
    }
    default: {
        if (const auto seconds = ParseTimeout(text, 86400); seconds && (*seconds < 0 || *seconds > 86400))
            std::abort();
        ParseDepth(text);
        ParseOverwrite(text);
        if (const auto target = ParseDavTarget(text);
            target && (target->path.empty() || target->path[0] != '/'))
            std::abort();
        if (const auto lists = ParseIf(text)) {
            for (const IfList& list : *lists) {
                if (list.conditions.empty())
                    std::abort();
                for (const IfCondition& c : list.conditions) {
                    if (c.value.empty())
                        std::abort();
                }
            }
        }
        break;
    }
    }
    return 0;
}
