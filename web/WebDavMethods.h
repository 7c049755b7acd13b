// The methods the web side answers, as an Allow header lists them: the
// reading ones always, each changing one only with the right it needs.
// The same list for every path: it tells nothing about the files.
#pragma once

#include "AccessRights.h"

#include <string>
#include <string_view>

namespace quill::web {

// "OPTIONS, GET, HEAD, PROPFIND, ..." for a visitor with `rights`, without
// `except` (a method the resource at hand does not take, e.g. POST on a file).
inline std::string AllowedMethods(const AccessRights& rights, std::string_view except = {})
{
    const bool anyChange
        = rights.createDir || rights.deleteDir || rights.upload || rights.deleteFiles || rights.rename;
    const struct {
        const char* name;
        bool allowed;
    } methods[] = {
        { "OPTIONS", true },
        { "GET", true },
        { "HEAD", true },
        { "POST", anyChange }, // the folder page's forms
        { "PUT", rights.upload },
        { "DELETE", rights.deleteFiles || rights.deleteDir },
        { "PROPFIND", true },
        // Dead properties and locks are kept for files being written
        // (clients lock before they put, and set timestamps after).
        { "PROPPATCH", rights.upload },
        { "MKCOL", rights.createDir },
        { "COPY", rights.upload },
        { "MOVE", rights.rename },
        { "LOCK", rights.upload },
        { "UNLOCK", rights.upload },
    };
    std::string out;
    for (const auto& m : methods) {
        if (!m.allowed || m.name == except)
            continue;
        if (!out.empty())
            out += ", ";
        out += m.name;
    }
    return out;
}

} // namespace quill::web
