// Listing masks against a plain table-filling matcher: the same answer for
// every mask of at most kMaxMaskLength bytes and any name, with work bounded
// by a constant per byte of mask and name.
#include "Limits.h"
#include "ListingFormat.h"

#include <QChar>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Reference: decode as the matcher does, then fill the whole table
// matches[p][k] (mask items from p on match the name from k on).
std::u32string Decode(std::string_view text)
{
    std::u32string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1
            : (lead & 0xE0) == 0xC0      ? 2
            : (lead & 0xF0) == 0xE0      ? 3
            : (lead & 0xF8) == 0xF0      ? 4
                                         : 0;
        char32_t cp = length == 1 ? lead
            : length == 2         ? lead & 0x1F
            : length == 3         ? lead & 0x0F
                                  : lead & 0x07;
        const char32_t min = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        valid = valid && (length == 1 || (cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)));
        if (valid) {
            out.push_back(cp);
            i += length;
        } else {
            out.push_back(0xDC00 + lead);
            ++i;
        }
    }
    return out;
}

char32_t Fold(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
    return QChar::toUpper(c);
}

bool ReferenceMatches(std::string_view maskText, std::string_view nameText)
{
    if (maskText == "*.*")
        return true;
    const std::u32string mask = Decode(maskText);
    const std::u32string name = Decode(nameText);
    const std::size_t m = mask.size();
    const std::size_t n = name.size();
    std::size_t lastDot = n;
    for (std::size_t k = 0; k < n; ++k) {
        if (name[k] == U'.')
            lastDot = k;
    }
    std::vector<char> below(n + 1, 0);
    std::vector<char> row(n + 1, 0);
    below[n] = 1;
    for (std::size_t p = m; p-- > 0;) {
        const char32_t c = mask[p];
        const char32_t next = p + 1 < m ? mask[p + 1] : 0;
        for (std::size_t k = n + 1; k-- > 0;) {
            const bool atEnd = k == n;
            const char32_t x = atEnd ? 0 : name[k];
            bool ok = false;
            if (c == U'*')
                ok = below[k] || (!atEnd && (next != U'.' || k != lastDot) && row[k + 1]);
            else if (c == U'?')
                ok = (atEnd || x == U'.') ? below[k] : below[k + 1];
            else if (c == U'.' && (next == U'*' || next == U'?' || next == 0))
                ok = atEnd ? below[k] : (x == U'.' && below[k + 1]);
            else
                ok = !atEnd && Fold(x) == Fold(c) && below[k + 1];
            row[k] = ok ? 1 : 0;
        }
        below.swap(row);
    }
    return below[0] != 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    if (split == std::string_view::npos)
        return 0;
    const std::string_view mask = input.substr(0, split);
    const std::string_view name = input.substr(split + 1);
    if (quill::limits::MaskTooLong(mask))
        return 0;
    std::size_t steps = 0;
    const bool matches = quill::NameMask(mask).Matches(name, &steps);
    if (matches != ReferenceMatches(mask, name))
        std::abort();
    // Linear in the name for a mask within the limit: a word per 64 name
    // characters for each of at most 2 x 255 items and literals, plus a step
    // per name character.
    if (steps > 16 * (mask.size() + name.size()) + 1024)
        std::abort();
    return 0;
}
