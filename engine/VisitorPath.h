// The visitor's view of the shared folder: the shared root is "/", folders
// below it are "/sub/", and no name leads above it. Pure functions over text,
// in both path styles; the shared root is taken literally (a "*", "?" or a
// trailing "." in it is just a character).
#pragma once

#include "PathRules.h"

#include <optional>
#include <string>
#include <string_view>

namespace quill {

// The visitor's name for `localPath`: "/" for the shared root, "/sub/" for a
// folder (a local path ending with the separator), "/sub/a.txt" for a file;
// "/" separated in both styles. Nothing when the path is not in the root.
std::optional<std::string> VisitorPath(
    PathStyle style, std::string_view sharedRoot, std::string_view localPath);

// The local path of `visitorName`, absolute ("/sub") from the shared root or
// relative to the folder `currentLocal`. "." and ".." are resolved and never
// climb above the root; "\" counts as "/". The result ends with the separator
// when the name does or names a folder by dots. Nothing for a NUL byte, a
// current folder outside the root or (Windows) a name the system would read
// differently (a colon, a trailing dot or blank).
std::optional<std::string> LocalFromVisitor(PathStyle style, std::string_view sharedRoot,
    std::string_view currentLocal, std::string_view visitorName);

// `path` in double quotes with each quote inside doubled (RFC 959, PWD/MKD).
std::string QuotePath(std::string_view path);

} // namespace quill
