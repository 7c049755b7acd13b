// The web front end's pure text work: a request's path decoded and checked
// once, escaping for pages and links, sizes and dates for people and for
// HTTP, byte ranges and content types. No sockets, no files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill::web {

// Whether `a` and `b` are the same ASCII text but for letter case (header
// keywords and tokens: "Basic", "infinity", "UTF-8").
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// A hexadecimal digit's value, either case; -1 for any other byte.
int HexValue(char c);

// Longest name and whole path accepted in a request (bytes, decoded).
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxPathBytes = 4096;

// Why a request's path is refused.
enum class PathFault { None, BadEscape, Nul, Backslash, DotSegment, EncodedSlash, TooLong, NotAbsolute };

struct DecodedPath {
    std::string path; // the visitor's name: "/" or "/a/b" or "/a/" ("/" separated)
    PathFault fault = PathFault::None;
};

// The path part of a raw request target (before any "?"), percent-decoded
// exactly once. Security: every spelling that could lead above the shared
// folder or mean something else to the file system is refused here, before
// the path rules see it: "." and ".." segments (plain or %2e-encoded), an
// encoded "/" inside a name, backslashes, NUL and other control bytes below
// 0x20, malformed escapes, overlong names and paths.
DecodedPath DecodeRequestPath(std::string_view rawTarget);
const char* PathFaultText(PathFault fault);

// Text for HTML content and attribute values.
std::string HtmlEscape(std::string_view text);
// A visitor path as a link target: each byte outside the unreserved set
// percent-encoded, "/" kept.
std::string UrlEncodePath(std::string_view path);

// "512 B", "1.5 KiB", "3.2 MiB" ...
std::string HumanSize(int64_t bytes);
// The time in UTC as strftime writes it with `format` (C locale names).
std::string FormatUtc(int64_t utcSeconds, const char* format);
// "2026-12-13 05:47" (UTC) for the folder page.
std::string ShortDate(int64_t utcSeconds);
// RFC 9110 IMF-fixdate, and back (nothing when it does not parse).
std::string HttpDate(int64_t utcSeconds);
// The reason phrase of an HTTP status ("Not Found"); "Unknown" for one not known here.
const char* ReasonPhrase(int status);
std::optional<int64_t> ParseHttpDate(std::string_view text);

// One byte range of a resource of `size` bytes.
struct ByteRange {
    int64_t first = 0;
    int64_t length = 0;
};
enum class RangeResult { Whole, Partial, Unsatisfiable };
// A Range header ("bytes=a-b", "bytes=a-", "bytes=-n"). Anything else,
// several ranges included, serves the whole resource.
RangeResult ParseRange(std::string_view header, int64_t size, ByteRange& range);

// The user name and password of an Authorization header (RFC 7617): the
// scheme in any case, then the base64 of "user:password". Nothing when the
// header is not Basic or its base64 is malformed. The password is every
// byte after the first ":", NUL bytes included.
struct BasicCredentials {
    std::string user;
    std::string password;
};
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header);

// The Content-Type for a file name, by its extension.
const char* ContentTypeFor(std::string_view name);

} // namespace quill::web
