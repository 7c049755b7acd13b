// Properties a client stores on a file or folder of its own (PROPPATCH),
// kept with the entry itself so they follow it when it is renamed. Each is
// the property element as a small XML document (ParsePropPatch's
// `element`). The OS-specific part: DeadProperties_posix.cpp keeps them in
// extended attributes of the "user." namespace.
#pragma once

#include "DavXml.h"

#include <string>
#include <vector>

namespace quill::web {

// The stored property documents of `path` (none when it has none or the
// file system holds none).
std::vector<std::string> ReadDeadProperties(const std::string& path);
// 0, or the system's error: ENOTSUP when the file system cannot hold them,
// ENOSPC/E2BIG when this one does not fit.
int WriteDeadProperty(const std::string& path, const PropName& name, const std::string& element);
int RemoveDeadProperty(const std::string& path, const PropName& name);
// Every property of one entry onto another (a copy); errors are ignored.
void CopyDeadProperties(const std::string& from, const std::string& to);

} // namespace quill::web
