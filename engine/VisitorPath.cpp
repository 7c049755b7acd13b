#include "VisitorPath.h"

#include <vector>

namespace quill {

namespace {

using Components = std::vector<std::string_view>;

char SeparatorOf(PathStyle style)
{
    return style == PathStyle::Windows ? '\\' : '/';
}

bool IsSeparator(PathStyle style, char c)
{
    return c == '/' || (style == PathStyle::Windows && c == '\\');
}

char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool HasNul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

// True when `text` begins with `prefix`, separators of the style counting as
// one another and letters case-blind in the Windows style.
bool StartsWithPath(PathStyle style, std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char a = text[i];
        const char b = prefix[i];
        if (IsSeparator(style, a) && IsSeparator(style, b))
            continue;
        if (style == PathStyle::Windows ? AsciiLower(a) != AsciiLower(b) : a != b)
            return false;
    }
    return true;
}

// Applies the components of `text` to `into`: "." stays, ".." goes up. False
// when ".." would climb above the start and `climbStops` is false.
bool Walk(PathStyle style, std::string_view text, Components& into, bool climbStops)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start;
        while (end < text.size() && !IsSeparator(style, text[end]))
            ++end;
        const std::string_view part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!into.empty())
                into.pop_back();
            // Security: at the shared root ".." stays at the root.
            else if (!climbStops)
                return false;
            continue;
        }
        into.push_back(part);
    }
    return true;
}

// Windows drops trailing dots and blanks from names and reads a colon as a
// drive or a stream name, so such a name may open another file.
bool AmbiguousOnWindows(std::string_view component)
{
    return component.find(':') != std::string_view::npos || component.back() == '.'
        || component.back() == ' ';
}

// The components of `localPath` below `sharedRoot`; nothing when it is not
// in the root.
std::optional<Components> BelowRoot(PathStyle style, std::string_view sharedRoot, std::string_view localPath)
{
    if (sharedRoot.empty() || HasNul(sharedRoot) || HasNul(localPath))
        return std::nullopt;
    std::string_view root = sharedRoot;
    while (root.size() > 1 && IsSeparator(style, root.back()))
        root.remove_suffix(1);
    if (!StartsWithPath(style, localPath, root))
        return std::nullopt;
    std::string_view rest = localPath.substr(root.size());
    // Security: "/srv/share2" is not inside "/srv/share".
    if (!rest.empty() && !IsSeparator(style, root.back()) && !IsSeparator(style, rest.front()))
        return std::nullopt;
    Components below;
    if (!Walk(style, rest, below, false))
        return std::nullopt;
    return below;
}

std::string Join(PathStyle style, std::string_view sharedRoot, const Components& below, bool folder)
{
    const char sep = SeparatorOf(style);
    std::string out(sharedRoot);
    if (out.empty() || !IsSeparator(style, out.back()))
        out += sep;
    for (std::size_t i = 0; i < below.size(); ++i) {
        if (i > 0)
            out += sep;
        out += below[i];
    }
    if (folder && !below.empty())
        out += sep;
    return out;
}

} // namespace

std::optional<std::string> VisitorPath(
    PathStyle style, std::string_view sharedRoot, std::string_view localPath)
{
    const std::optional<Components> below = BelowRoot(style, sharedRoot, localPath);
    if (!below)
        return std::nullopt;
    std::string out = "/";
    for (const std::string_view part : *below) {
        out += part;
        out += '/';
    }
    const bool folder = !localPath.empty() && IsSeparator(style, localPath.back());
    if (!folder && !below->empty())
        out.pop_back();
    return out;
}

std::optional<std::string> LocalFromVisitor(
    PathStyle style, std::string_view sharedRoot, std::string_view currentLocal, std::string_view visitorName)
{
    // Security: the file system stops reading at a NUL, so the rest of the
    // name would be checked but not used.
    if (HasNul(visitorName))
        return std::nullopt;
    // A visitor writes "/" or "\" in either style, as the path rules read them.
    std::string name(visitorName);
    for (char& c : name) {
        if (c == '\\')
            c = '/';
    }
    Components below;
    if (name.empty() || name.front() != '/') {
        const std::optional<Components> current = BelowRoot(style, sharedRoot, currentLocal);
        if (!current)
            return std::nullopt;
        below = *current;
    } else if (sharedRoot.empty() || HasNul(sharedRoot)) {
        return std::nullopt;
    }
    Walk(PathStyle::Posix, name, below, true);
    if (style == PathStyle::Windows) {
        for (const std::string_view part : below) {
            // Security: refuse names the file system would read differently.
            if (AmbiguousOnWindows(part))
                return std::nullopt;
        }
    }
    const std::size_t slash = name.find_last_of('/');
    const std::string_view last = std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
    const bool folder = name.empty() || name.back() == '/' || last == "." || last == "..";
    return Join(style, sharedRoot, below, folder);
}

std::string QuotePath(std::string_view path)
{
    std::string out;
    out.reserve(path.size() + 2);
    out += '"';
    for (const char c : path) {
        out += c;
        if (c == '"')
            out += '"';
    }
    out += '"';
    return out;
}

} // namespace quill
