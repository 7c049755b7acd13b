// Names and texts as a person reads them: which characters would disguise a
// name on screen, and the visible escapes that stand for them. The listing,
// the web pages and the activity log show names through these; the forms a
// program reads (NLST, MLSD, links) keep the exact bytes. Pure functions
// over UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quill {

// The length of the well-formed UTF-8 sequence at the start of `text` (no
// overlong forms, no surrogates, nothing above U+10FFFF), with its
// character in `c`; 0 when the bytes there are not one (or `text` is empty).
std::size_t DecodeUtf8(std::string_view text, char32_t& c);

// Security: the bidirectional formatting characters reorder the text after
// them on screen, so "evil<U+202E>txt.exe" reads as "evilexe.txt": U+061C,
// U+200E, U+200F, U+202A..U+202E and U+2066..U+2069.
bool IsBidiControl(char32_t c);

// Whether `text` holds a bidi control (as UTF-8). Such a name is refused as
// the name of anything a visitor makes.
bool HoldsBidiControl(std::string_view text);

// Appends the visible stand-in of a character, "\u202E" (four hex digits,
// upper case, as Unicode writes them).
void AppendCharacterEscape(std::string& out, char32_t c);

// Appends `text` for a person to read: control characters (C0, DEL and C1,
// as raw bytes or as their UTF-8 encodings) and bytes that are not UTF-8 as
// "\xNN" per byte, bidi controls as "\u202E"; other UTF-8 untouched. Takes
// whole characters of `text` while they stay within `limit` bytes of it and
// returns how many bytes it took.
std::size_t AppendShownText(
    std::string& out, std::string_view text, std::size_t limit = std::string_view::npos);
std::string ShownText(std::string_view text);

} // namespace quill
