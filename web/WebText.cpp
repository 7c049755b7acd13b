/*
 * Pure text helpers for the web front end, with no sockets or files. DecodeRequestPath
 * percent-decodes a request target's path once, segment by segment, and refuses every unsafe
 * spelling with a PathFault that PathFaultText names. The remaining functions escape text for
 * pages and links, format sizes and dates, and parse the Range, If-style date and Basic
 * Authorization headers. Nothing here keeps state between calls, except constant tables local to
 * each function.
 */
#include "WebText.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace quill::web {

namespace {

bool IsUnreserved(unsigned char c)
{
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Accepts only plain decimal digits, with no sign or blanks. Up to 18 digits always fit in
// int64_t, so the running value cannot overflow; 19 or more digits, or an empty text, return
// false.
bool ParseInt64(std::string_view text, int64_t& value)
{
    if (text.empty() || text.size() > 18)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

} // namespace

// Used both for percent escapes in paths and by callers that need a digit's value; for example 'c'
// and 'C' both give 12.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

DecodedPath DecodeRequestPath(std::string_view rawTarget)
{
    DecodedPath out;
    // Anything after the first "?" is query text and never takes part in the path.
    const std::string_view raw = rawTarget.substr(0, rawTarget.find('?'));
    if (raw.empty() || raw.front() != '/') {
        out.fault = PathFault::NotAbsolute;
        return out;
    }
    // A decoded byte takes at most three raw bytes ("%41"), so a raw path over three times the
    // limit cannot decode within it. Rejecting it here avoids decoding huge input.
    if (raw.size() > 3 * kMaxPathBytes) {
        out.fault = PathFault::TooLong;
        return out;
    }
    // Segment by segment on the raw text, so an encoded "/" is seen for
    // what it is: part of a name, which no file name can hold.
    std::string path;
    // Start past the leading "/". Each pass takes the text up to the next "/", or to the end, as
    // one segment; for "/a/" the last segment is empty.
    std::size_t start = 1;
    while (true) {
        const std::size_t end = std::min(raw.find('/', start), raw.size());
        const std::string_view segment = raw.substr(start, end - start);
        std::string name;
        for (std::size_t i = 0; i < segment.size(); ++i) {
            char c = segment[i];
            if (c == '%') {
                // Both hex digits must exist inside this segment: i + 2 < size guards the read of
                // segment[i + 2]. A "%" at a segment's end, or "%4" followed by "/", is a
                // BadEscape.
                const int hi = i + 2 < segment.size() ? HexValue(segment[i + 1]) : -1;
                const int lo = hi >= 0 ? HexValue(segment[i + 2]) : -1;
                if (hi < 0 || lo < 0) {
                    out.fault = PathFault::BadEscape;
                    return out;
                }
                // For example "%41" gives 16 * 4 + 1 = 65, 'A'. The checks below see the decoded
                // byte, so "%5c" is refused as a backslash and "%00" as a control byte.
                c = static_cast<char>(hi * 16 + lo);
                i += 2;
                if (c == '/') {
                    out.fault = PathFault::EncodedSlash;
                    return out;
                }
            }
            if (c == '\0') {
                out.fault = PathFault::Nul;
                return out;
            }
            if (c == '\\') {
                out.fault = PathFault::Backslash;
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                out.fault = PathFault::Nul;
                return out;
            }
            name += c;
        }
        // The name is compared after decoding, so "%2e%2E" is refused like "..". Empty names from
        // "//" or a trailing "/" pass here.
        if (name == "." || name == "..") {
            out.fault = PathFault::DotSegment;
            return out;
        }
        // The limit applies to each decoded name on its own; the whole path is limited again after
        // squeezing.
        if (name.size() > kMaxNameBytes) {
            out.fault = PathFault::TooLong;
            return out;
        }
        path += '/';
        path += name;
        // The last segment has been added, so the loop stops; a trailing "/" has already produced
        // its empty name, which keeps "/a/" distinct from "/a".
        if (end >= raw.size())
            break;
        start = end + 1;
    }
    // "//" inside the path: an empty name, read as nothing between.
    std::string squeezed;
    // Drops each "/" that directly follows another, so "/a//b/" becomes "/a/b/" and a lone "/"
    // stays "/".
    for (char c : path)
        if (!(c == '/' && !squeezed.empty() && squeezed.back() == '/'))
            squeezed += c;
    if (squeezed.size() > kMaxPathBytes) {
        out.fault = PathFault::TooLong;
        return out;
    }
    out.path = std::move(squeezed);
    return out;
}

// The text after the switch covers values outside the listed enumerators.
const char* PathFaultText(PathFault fault)
{
    switch (fault) {
    case PathFault::None:
        return "ok";
    case PathFault::BadEscape:
        return "malformed escape";
    case PathFault::Nul:
        return "control character";
    case PathFault::Backslash:
        return "backslash";
    case PathFault::DotSegment:
        return "dot segment";
    case PathFault::EncodedSlash:
        return "encoded slash";
    case PathFault::TooLong:
        return "too long";
    case PathFault::NotAbsolute:
        return "not absolute";
    }
    return "refused";
}

std::string HtmlEscape(std::string_view text)
{
    std::string out;
    // Reserves the input's size, the smallest the result can be; any escaped character only makes
    // it longer.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Every byte that is not unreserved and not "/" becomes "%" and two uppercase hex digits,
// including each byte of a multi-byte UTF-8 character. For example "a b" becomes "a%20b".
std::string UrlEncodePath(std::string_view path)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c) || c == '/') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Below 1024 the exact count is shown. Otherwise the value is divided by 1024 until it is under
// 1024 or the unit reaches PiB. Below 10 it keeps one decimal: 1536 gives "1.5 KiB" and 10485760
// gives "10 MiB".
std::string HumanSize(int64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    static const char* const kUnits[] = { "KiB", "MiB", "GiB", "TiB", "PiB" };
    double value = static_cast<double>(bytes);
    int unit = -1;
    // unit starts at -1, so the first division selects KiB, index 0. The cap at 4 keeps the index
    // inside kUnits for very large sizes.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
    return text;
}

// strftime returns 0 when the result does not fit in 64 bytes, so a format that is too long gives
// an empty string rather than partial text.
std::string FormatUtc(int64_t utcSeconds, const char* format)
{
    const std::time_t t = static_cast<std::time_t>(utcSeconds);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, format, &tm));
}

std::string ShortDate(int64_t utcSeconds)
{
    return FormatUtc(utcSeconds, "%Y-%m-%d %H:%M");
}

// Formats the fixed English day and month names itself instead of using strftime, so the output
// does not depend on the locale. An example of the output is "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(int64_t utcSeconds)
{
    static const char* const kDays[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static const char* const kMonths[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    const std::time_t t = static_cast<std::time_t>(utcSeconds);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
        kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

const char* ReasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 422:
        return "Unprocessable Content";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 507:
        return "Insufficient Storage";
    default:
        return "Unknown";
    }
}

std::optional<int64_t> ParseHttpDate(std::string_view text)
{
    static const char* const kMonths[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    // Copies at most 64 bytes so that sscanf reads a NUL-terminated string of bounded length. A
    // genuine date is about 29 bytes long.
    const std::string copy(text.substr(0, 64));
    char weekday[4] = {}, month[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // Each %3s stores at most 3 characters plus the NUL, which fits the 4-byte arrays. Any other
    // shape of input fails to fill all seven fields.
    if (std::sscanf(
            copy.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", weekday, &day, month, &year, &hour, &minute, &second)
        != 7)
        return std::nullopt;
    std::tm tm {};
    tm.tm_mon = -1;
    for (int m = 0; m < 12; ++m)
        if (std::string_view(month) == kMonths[m])
            tm.tm_mon = m;
    // A second of 60 is allowed for a leap second. The weekday text is read but not compared with
    // the date.
    if (tm.tm_mon < 0 || day < 1 || day > 31 || year < 1970 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    tm.tm_mday = day;
    tm.tm_year = year - 1900;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm treats the fields as UTC, in the same way that HttpDate writes them through gmtime_r.
    return static_cast<int64_t>(timegm(&tm));
}

// `range` is written only when the result is Partial. Malformed or multiple ranges give Whole,
// meaning the header is ignored, while Unsatisfiable is for a syntactically valid range that lies
// outside the resource.
RangeResult ParseRange(std::string_view header, int64_t size, ByteRange& range)
{
    constexpr std::string_view kUnit = "bytes=";
    if (header.substr(0, kUnit.size()) != kUnit)
        return RangeResult::Whole;
    const std::string_view spec = header.substr(kUnit.size());
    if (spec.find(',') != std::string_view::npos)
        return RangeResult::Whole;
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos)
        return RangeResult::Whole;
    const std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
    int64_t first = 0, last = 0;
    // Suffix form "bytes=-n". With a size of 1000, "-200" gives first 800 and length 200. "-5000"
    // is clamped to the whole resource, first 0 and length 1000, while "-0" or an empty resource
    // is unsatisfiable.
    if (a.empty()) {
        // The last n bytes.
        if (!ParseInt64(b, last))
            return RangeResult::Whole;
        if (last == 0 || size == 0)
            return RangeResult::Unsatisfiable;
        range.length = std::min(last, size);
        range.first = size - range.length;
        return RangeResult::Partial;
    }
    if (!ParseInt64(a, first))
        return RangeResult::Whole;
    // An open end runs to the last byte: with a size of 1000, "bytes=500-" gives first 500 and
    // length 500.
    if (b.empty()) {
        last = size - 1;
    } else if (!ParseInt64(b, last) || last < first) {
        return RangeResult::Whole;
    }
    // A start at or past the end cannot be served. On an empty resource every "a-b" form lands
    // here.
    if (first >= size)
        return RangeResult::Unsatisfiable;
    // An end beyond the resource is clamped: "bytes=0-4999" with a size of 1000 gives length 1000.
    last = std::min(last, size - 1);
    range.first = first;
    range.length = last - first + 1;
    return RangeResult::Partial;
}

const char* ContentTypeFor(std::string_view name)
{
    struct Row {
        const char* ext;
        const char* type;
    };
    static const Row kTypes[] = {
        { "txt", "text/plain; charset=utf-8" },
        { "html", "text/html; charset=utf-8" },
        { "htm", "text/html; charset=utf-8" },
        { "css", "text/css" },
        { "js", "text/javascript" },
        { "json", "application/json" },
        { "xml", "application/xml" },
        { "csv", "text/csv" },
        { "md", "text/markdown; charset=utf-8" },
        { "pdf", "application/pdf" },
        { "png", "image/png" },
        { "jpg", "image/jpeg" },
        { "jpeg", "image/jpeg" },
        { "gif", "image/gif" },
        { "webp", "image/webp" },
        { "svg", "image/svg+xml" },
        { "ico", "image/x-icon" },
        { "mp3", "audio/mpeg" },
        { "ogg", "audio/ogg" },
        { "wav", "audio/wav" },
        { "mp4", "video/mp4" },
        { "webm", "video/webm" },
        { "zip", "application/zip" },
        { "gz", "application/gzip" },
        { "tar", "application/x-tar" },
    };
    // The dot must come after the last "/", so "dir.d/file" has no extension. A name that ends
    // with "." gives an empty extension, which matches no row.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos)
        return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    // The extension is lowercased before lookup, so "PHOTO.JPG" gives image/jpeg.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const Row& row : kTypes)
        if (ext == row.ext)
            return row.type;
    return "application/octet-stream";
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first, which also keeps std::equal from reading past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header)
{
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!header.empty() && blank(header.front()))
        header.remove_prefix(1);
    constexpr std::string_view kScheme = "basic";
    // The scheme must be followed by a blank, so "Basicx..." and a bare "Basic" are refused; the
    // scheme is matched in any case.
    if (header.size() <= kScheme.size() || !blank(header[kScheme.size()])
        || !EqualsIgnoringCase(header.substr(0, kScheme.size()), kScheme))
        return std::nullopt;
    header.remove_prefix(kScheme.size());
    while (!header.empty() && blank(header.front()))
        header.remove_prefix(1);
    while (!header.empty() && blank(header.back()))
        header.remove_suffix(1);

    // RFC 4648 base64, padding optional, nothing else allowed.
    std::string decoded;
    // bits collects decoded symbols. Each symbol adds 6 bits to count, and once 8 or more are
    // pending, the top 8 of them form the next byte. Older bits shifted out of the unsigned value
    // do not matter because of the 0xff mask.
    unsigned bits = 0;
    int count = 0;
    std::size_t padding = 0;
    for (const char c : header) {
        int value = -1;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else if (c == '=') {
            ++padding;
            continue;
        }
        // A symbol after any "=" is refused: padding may appear only at the end.
        if (value < 0 || padding > 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            decoded += static_cast<char>((bits >> count) & 0xff);
        }
    }
    const std::size_t symbols = header.size() - padding;
    // A remainder of one symbol cannot encode a whole byte. Padding, when present, must make the
    // total length a multiple of 4. For example "dXNlcjpwdw==" has 10 symbols and 2 padding
    // characters, making 12, and decodes to "user:pw".
    if (header.empty() || padding > 2 || symbols % 4 == 1 || (padding > 0 && header.size() % 4 != 0))
        return std::nullopt;
    // The split is at the first ":", so a user name can never contain one, while the password may.
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return BasicCredentials { decoded.substr(0, colon), decoded.substr(colon + 1) };
}

} // namespace quill::web
