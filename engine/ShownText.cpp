#include "ShownText.h"

namespace quill {

namespace {

void AppendByteEscape(std::string& out, unsigned char c)
{
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
}

bool IsControl(char32_t c)
{
    // C0 below 0x20, DEL at 0x7F and C1 up to 0x9F. The test runs on a decoded code point, so a C1
    // character sent as two bytes (C2 80 to C2 9F) is caught here too.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

} // namespace

std::size_t DecodeUtf8(std::string_view text, char32_t& c)
{
    if (text.empty())
        return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        c = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0; // else overlong
        else if (lead == 0xED)
            high = 0x9F; // else a surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        c = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90; // else overlong
        else if (lead == 0xF4)
            high = 0x8F; // else above U+10FFFF
    } else {
        return 0;
    }
    // Only the second byte's range depends on the lead. For E0 it must be A0..BF, so E0 80 80 (an
    // overlong U+0000) returns 0; the loop holds later bytes to plain 80..BF.
    if (text.size() < n || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
        // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        c = (c << 6) | (byte(i) & 0x3F);
    }
    return n;
}

bool IsBidiControl(char32_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E)
        || (c >= 0x2066 && c <= 0x2069);
}

bool HoldsBidiControl(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        const std::size_t n = DecodeUtf8(text.substr(i), c);
        if (n > 0 && IsBidiControl(c))
            return true;
        // A rejected byte advances by one, so a stray byte never hides a valid sequence that
        // follows it.
        i += n == 0 ? 1 : n;
    }
    return false;
}

void AppendCharacterEscape(std::string& out, char32_t c)
{
    static const char hex[] = "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += hex[(c >> shift) & 15];
}

std::size_t AppendShownText(std::string& out, std::string_view text, std::size_t limit)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        char32_t c = 0;
        const std::size_t n = DecodeUtf8(rest, c);
        const std::size_t taken = n == 0 ? 1 : n;
        // Example: with limit 5, i at 3 and a three-byte character, 3 > 2, so the loop stops and
        // returns 3.
        if (taken > limit - i) // (i never passes limit)
            break; // a character is taken whole or not at all
        if (n == 0) // not UTF-8 (a raw C1 byte among them)
            AppendByteEscape(out, static_cast<unsigned char>(rest[0]));
        else if (IsControl(c))
            for (std::size_t k = 0; k < n; ++k)
                AppendByteEscape(out, static_cast<unsigned char>(rest[k]));
        else if (IsBidiControl(c))
            AppendCharacterEscape(out, c);
        else
            out.append(rest.substr(0, n));
        i += taken;
    }
    return i;
}

std::string ShownText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    AppendShownText(out, text);
    return out;
}

} // namespace quill
