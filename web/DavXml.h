// The pure text work of the web side's file-manager protocol: request bodies
// (PROPFIND, PROPPATCH, LOCK) read with Qt's XML stream reader, and the
// headers that steer a change (Depth, Overwrite, Timeout, Destination, If).
// No sockets, no files.
//
// Security: a body is read only when it is small (kMaxDavBody), holds no
// document type declaration (and so no entity of its own), and nests no
// deeper than kMaxDavDepth; anything else is refused as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::web {

inline constexpr std::size_t kMaxDavBody = 64 * 1024;
inline constexpr int kMaxDavDepth = 32;
inline constexpr char kDavNs[] = "DAV:";

// A property's name: its namespace and local name.
struct PropName {
    std::string ns;
    std::string name;
    bool operator==(const PropName&) const = default;
    bool operator<(const PropName& o) const { return ns != o.ns ? ns < o.ns : name < o.name; }
};

struct DavParse {
    bool ok = true;
    std::string error; // why the body was refused
};

struct PropfindRequest : DavParse {
    enum class Kind { AllProp, PropName, Prop } kind = Kind::AllProp;
    std::vector<PropName> props; // for Prop
};
// An empty body asks for every property.
PropfindRequest ParsePropfind(std::string_view body);

struct PropPatchRequest : DavParse {
    struct Change {
        bool remove = false;
        PropName prop;
        // For a set: the whole property element as a small XML document of
        // its own, every namespace it uses declared in it.
        std::string element;
    };
    std::vector<Change> changes; // in the order of the body
};
PropPatchRequest ParsePropPatch(std::string_view body);

struct LockRequest : DavParse {
    bool shared = false;
    std::string owner; // the owner element as an XML document, or empty
};
// An empty body asks for a refresh (an empty request with ok set).
LockRequest ParseLockInfo(std::string_view body);

// The name of a property element kept as a document (ParsePropPatch's
// `element`); nothing when it does not read.
std::optional<PropName> ElementName(std::string_view element);

// Depth: "0", "1" or "infinity" (any case); nothing when it is none of them.
enum class Depth { Zero, One, Infinity };
std::optional<Depth> ParseDepth(std::string_view header);
// Overwrite: "T" or "F"; nothing otherwise.
std::optional<bool> ParseOverwrite(std::string_view header);
// Timeout: the first "Second-N" or "Infinite" of the list, capped at `cap`
// seconds; nothing when no entry reads.
std::optional<int64_t> ParseTimeout(std::string_view header, int64_t cap);

// A Destination (or an If resource tag): an absolute URL or an absolute
// path. `authority` is "host[:port]" for a URL, empty for a path; `path`
// is still percent-encoded.
struct DavTarget {
    std::string scheme;
    std::string authority;
    std::string path;
};
std::optional<DavTarget> ParseDavTarget(std::string_view text);

// The If header: lists of conditions, each list either for the request's
// resource (no tag) or for the resource its tag names.
struct IfCondition {
    bool negated = false;
    bool etag = false; // an entity tag in [brackets], else a state token
    std::string value; // the token or the entity tag as written (quotes kept)
};
struct IfList {
    std::optional<std::string> resource; // the tag, as written between < >
    std::vector<IfCondition> conditions;
};
// Nothing when the header does not follow the grammar.
std::optional<std::vector<IfList>> ParseIf(std::string_view header);

// Dates for properties: ISO 8601 in UTC ("2026-12-13T05:47:00Z").
std::string Iso8601(int64_t utcSeconds);

} // namespace quill::web
