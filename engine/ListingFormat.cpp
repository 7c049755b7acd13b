#include "ListingFormat.h"

#include "ShownText.h"

#include <QChar>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <vector>

namespace quill {

namespace {

// Stand-in for a byte that is not part of valid UTF-8: a lone surrogate, which
// no decoded character can be, so such a byte matches only the same byte.
constexpr char32_t StrayByteBase = 0xDC00;

// Length of the valid UTF-8 sequence at text[i] (a byte below 0x80 is one),
// with its character in `cp`; 0 when the bytes there are no valid sequence.
std::size_t DecodeOne(std::string_view text, std::size_t i, char32_t& cp)
{
    return DecodeUtf8(text.substr(i), cp);
}

std::u32string DecodeName(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t length = DecodeOne(text, i, cp);
        if (length > 0) {
            out.push_back(cp);
            i += length;
        } else {
            out.push_back(StrayByteBase + static_cast<unsigned char>(text[i]));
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

// Bit sets over the positions 0..n of a name, 64 to a word.
using Word = uint64_t;
constexpr std::size_t kWordBits = 64;

// Bit k of the set shifted one position down: bit k+1 of `bits`.
Word NextBits(const Word* bits, std::size_t w, std::size_t words)
{
    return (bits[w] >> 1) | (w + 1 < words ? bits[w + 1] << (kWordBits - 1) : 0);
}

// The highest set bit at or below `limit`; false when there is none.
bool HighestBit(const Word* bits, std::size_t limit, std::size_t& found)
{
    std::size_t w = limit / kWordBits;
    Word word = bits[w];
    const std::size_t top = limit % kWordBits;
    if (top + 1 < kWordBits)
        word &= (Word { 1 } << (top + 1)) - 1;
    while (true) {
        if (word != 0) {
            found = w * kWordBits + kWordBits - 1 - static_cast<std::size_t>(std::countl_zero(word));
            return true;
        }
        if (w == 0)
            return false;
        word = bits[--w];
    }
}

// Sets the bits lo..hi (lo <= hi).
void SetRange(Word* bits, std::size_t lo, std::size_t hi)
{
    for (std::size_t w = lo / kWordBits; w <= hi / kWordBits; ++w) {
        Word word = ~Word { 0 };
        if (w == lo / kWordBits)
            word &= ~Word { 0 } << (lo % kWordBits);
        if (w == hi / kWordBits && hi % kWordBits + 1 < kWordBits)
            word &= (Word { 1 } << (hi % kWordBits + 1)) - 1;
        bits[w] |= word;
    }
}

} // namespace

enum class NameMask::Token { Literal, Star, StarBeforeDot, QuestionMark, Dot };

NameMask::NameMask(std::string_view mask)
    : everything_(mask == "*.*")
{
    if (everything_)
        return;
    const std::u32string text = DecodeName(mask);
    items_.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (c == U'*') {
            // A run of stars matches what one unrestricted star matches;
            // only a lone star before a "." keeps that star's rule.
            std::size_t last = i;
            while (last + 1 < text.size() && text[last + 1] == U'*')
                ++last;
            const bool beforeDot = last == i && i + 1 < text.size() && text[i + 1] == U'.';
            items_.push_back({ beforeDot ? Token::StarBeforeDot : Token::Star, c, 0 });
            i = last;
            continue;
        }
        const char32_t next = i + 1 < text.size() ? text[i + 1] : 0;
        if (c == U'?')
            items_.push_back({ Token::QuestionMark, c, 0 });
        else if (c == U'.' && (next == U'*' || next == U'?' || next == 0))
            items_.push_back({ Token::Dot, c, 0 });
        else
            items_.push_back({ Token::Literal, Fold(c), 0 });
    }
    for (const Item& item : items_) {
        if (item.token == Token::Literal)
            literals_.push_back(item.c);
    }
    std::sort(literals_.begin(), literals_.end());
    literals_.erase(std::unique(literals_.begin(), literals_.end()), literals_.end());
    for (Item& item : items_) {
        if (item.token == Token::Literal)
            item.literal = static_cast<std::size_t>(
                std::lower_bound(literals_.begin(), literals_.end(), item.c) - literals_.begin());
    }
}

namespace {

const char* const MonthNames[]
    = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

// Appends `value` right-aligned in `width` columns. A ' ' fill pads as
// "%*lld" does; a '0' fill as "%.*lld" does, the sign going before the zeros.
void AppendNumber(std::string& out, long long value, int width, char fill)
{
    char digits[24];
    const bool negative = value < 0;
    const unsigned long long magnitude
        = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    const char* const end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    const int length = static_cast<int>(end - digits);
    if (fill == '0') {
        if (negative)
            out += '-';
        if (length < width)
            out.append(static_cast<std::size_t>(width - length), '0');
    } else {
        const int total = length + (negative ? 1 : 0);
        if (total < width)
            out.append(static_cast<std::size_t>(width - total), ' ');
        if (negative)
            out += '-';
    }
    out.append(digits, static_cast<std::size_t>(length));
}

bool IsProgramName(const std::string& name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || name.size() - dot != 4)
        return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return ext == "EXE" || ext == "COM" || ext == "BAT";
}

} // namespace

bool NameMask::Matches(std::string_view name, std::size_t* steps) const
{
    if (steps)
        *steps = 0;
    if (everything_)
        return true;
    const std::u32string text = DecodeName(name);
    const std::size_t n = text.size();
    const std::size_t words = n / kWordBits + 1; // positions 0..n

    // matches[p] as a bit set: bit k is set when the mask items from p on
    // match the name from k on. Each item's set follows from the one after
    // it (`below`) a word at a time, so the work is items x words.
    std::vector<Word> store((3 + literals_.size()) * words, 0);
    Word* below = store.data();
    Word* row = below + words;
    Word* dots = row + words; // positions of "."
    Word* literalAt = dots + words; // per distinct literal, where the name has it
    std::size_t lastDot = n; // n: the name has no "."
    for (std::size_t k = 0; k < n; ++k) {
        const char32_t c = Fold(text[k]);
        if (text[k] == U'.') {
            dots[k / kWordBits] |= Word { 1 } << (k % kWordBits);
            lastDot = k;
        }
        const auto it = std::lower_bound(literals_.begin(), literals_.end(), c);
        if (it != literals_.end() && *it == c) {
            const auto index = static_cast<std::size_t>(it - literals_.begin());
            literalAt[index * words + k / kWordBits] |= Word { 1 } << (k % kWordBits);
        }
    }
    const std::size_t endWord = n / kWordBits;
    const Word endBit = Word { 1 } << (n % kWordBits);
    below[endWord] = endBit; // the empty mask matches only the rest of an empty name
    std::size_t work = n + store.size();

    for (std::size_t p = items_.size(); p-- > 0;) {
        const Item& item = items_[p];
        work += words;
        switch (item.token) {
        case Token::Literal: {
            const Word* at = literalAt + item.literal * words;
            for (std::size_t w = 0; w < words; ++w)
                row[w] = at[w] & NextBits(below, w, words);
            break;
        }
        case Token::Star:
        case Token::StarBeforeDot: {
            std::fill(row, row + words, 0);
            std::size_t top = 0;
            if (!HighestBit(below, n, top))
                break;
            if (item.token == Token::Star || lastDot == n || top < lastDot) {
                SetRange(row, 0, top);
                break;
            }
            // This star cannot take in the name's last ".": positions after
            // it reach what lies after it, positions up to it only what lies
            // up to it.
            if (top > lastDot)
                SetRange(row, lastDot + 1, top);
            std::size_t upToDot = 0;
            if (HighestBit(below, lastDot, upToDot))
                SetRange(row, 0, upToDot);
            break;
        }
        case Token::QuestionMark:
            // At a "." or at the end "?" matches nothing, else one character.
            for (std::size_t w = 0; w < words; ++w) {
                const Word stop = dots[w] | (w == endWord ? endBit : 0);
                row[w] = (stop & below[w]) | (~stop & NextBits(below, w, words));
            }
            break;
        case Token::Dot:
            for (std::size_t w = 0; w < words; ++w)
                row[w] = (dots[w] & NextBits(below, w, words)) | (w == endWord ? below[w] & endBit : 0);
            break;
        }
        std::swap(below, row);
        if (std::all_of(below, below + words, [](Word word) { return word == 0; })) {
            if (steps)
                *steps = work;
            return false;
        }
    }
    if (steps)
        *steps = work;
    return (below[0] & 1) != 0;
}

bool MaskMatches(std::string_view mask, std::string_view name)
{
    return NameMask(mask).Matches(name);
}

void AppendListingLine(
    std::string& out, const FileEntry& entry, int currentYear, const CalendarFields& lastWriteLocal)
{
    if (entry.hidden || entry.volumeLabel)
        return;

    char mode[] = "-rw-rw-rw-";
    if (entry.directory)
        mode[0] = 'd';
    if (entry.readOnly)
        mode[2] = mode[5] = mode[8] = '-';
    if (IsProgramName(entry.name))
        mode[3] = mode[6] = mode[9] = 'x';

    const int month = lastWriteLocal.month;
    const char* monthName = month >= 1 && month <= 12 ? MonthNames[month - 1] : "???";
    const long long size = entry.directory ? 0 : static_cast<long long>(entry.size);

    out.append(mode, sizeof mode - 1);
    out += "   1 ftp      ftp  ";
    AppendNumber(out, size, 11, ' ');
    out += ' ';
    out += monthName;
    out += ' ';
    AppendNumber(out, lastWriteLocal.day, 2, '0');
    out += ' ';
    if (lastWriteLocal.year == currentYear) {
        AppendNumber(out, lastWriteLocal.hour, 2, '0');
        out += ':';
        AppendNumber(out, lastWriteLocal.minute, 2, '0');
    } else {
        AppendNumber(out, lastWriteLocal.year, 5, ' ');
    }
    out += ' ';
    AppendShownName(out, entry.name);
    out += "\r\n";
}

std::string FormatListingLine(const FileEntry& entry, int currentYear, const CalendarFields& lastWriteLocal)
{
    std::string line;
    AppendListingLine(line, entry, currentYear, lastWriteLocal);
    return line;
}

std::string FormatNameLine(const FileEntry& entry)
{
    std::string line;
    AppendSafeName(line, entry.name);
    line += "\r\n";
    return line;
}

ListArguments SplitListArguments(std::string_view params)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    ListArguments out;
    std::size_t pos = 0;
    bool anyOption = false;
    while (true) {
        std::size_t start = pos;
        while (start < params.size() && isBlank(params[start]))
            ++start;
        std::size_t end = start;
        while (end < params.size() && !isBlank(params[end]))
            ++end;
        const std::string_view word = params.substr(start, end - start);
        if (word.size() < 2 || word[0] != '-')
            break;
        anyOption = true;
        pos = end;
        if (word == "--")
            break;
        out.options.append(word.substr(1));
    }
    if (anyOption) {
        while (pos < params.size() && isBlank(params[pos]))
            ++pos;
    }
    out.path.assign(params.substr(pos));
    return out;
}

namespace {

void AppendName(std::string& out, std::string_view name, bool escapeBidi)
{
    std::size_t i = 0;
    while (i < name.size()) {
        const auto byte = static_cast<unsigned char>(name[i]);
        char32_t cp = 0;
        const std::size_t length = DecodeOne(name, i, cp);
        if (length == 0) {
            // Security: a stray 0x80..0x9F is a C1 control to an 8-bit
            // terminal (0x9B starts a command sequence).
            out += byte <= 0x9F ? '?' : static_cast<char>(byte);
            ++i;
            continue;
        }
        // Security: a control character in a name could end the line or
        // drive the visitor's terminal (ESC ] ... BEL retitles it).
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            out += '?';
        else if (escapeBidi && IsBidiControl(cp))
            AppendCharacterEscape(out, cp);
        else
            out.append(name.substr(i, length));
        i += length;
    }
}

} // namespace

void AppendSafeName(std::string& out, std::string_view name)
{
    AppendName(out, name, false);
}

void AppendShownName(std::string& out, std::string_view name)
{
    AppendName(out, name, true);
}

std::string PermFacts(bool isDir, const EntryRights& rights)
{
    std::string perm;
    if (isDir) {
        if (rights.upload)
            perm += 'c';
        if (rights.deleteDirs)
            perm += 'd';
        perm += 'e';
        if (rights.rename)
            perm += 'f';
        perm += 'l';
        if (rights.createDirs)
            perm += 'm';
        if (rights.deleteFiles || rights.deleteDirs)
            perm += 'p';
        return perm;
    }
    if (rights.upload)
        perm += 'a';
    if (rights.deleteFiles)
        perm += 'd';
    if (rights.rename)
        perm += 'f';
    perm += 'r';
    if (rights.upload)
        perm += 'w';
    return perm;
}

void AppendFactsLine(
    std::string& out, const FileEntry& entry, std::string_view perm, const CalendarFields& modifyUtc)
{
    out += "type=";
    if (!entry.directory)
        out += "file";
    else if (entry.name == ".")
        out += "cdir";
    else if (entry.name == "..")
        out += "pdir";
    else
        out += "dir";
    if (!entry.directory) {
        out += ";size=";
        AppendNumber(out, entry.size, 0, ' ');
    }
    const CalendarFields& f = modifyUtc;
    out += ";modify=";
    AppendNumber(out, f.year, 4, '0');
    AppendNumber(out, f.month, 2, '0');
    AppendNumber(out, f.day, 2, '0');
    AppendNumber(out, f.hour, 2, '0');
    AppendNumber(out, f.minute, 2, '0');
    AppendNumber(out, f.second, 2, '0');
    out += ';';
    if (!perm.empty()) {
        out += "perm=";
        out += perm;
        out += ';';
    }
    if (entry.device != 0 || entry.inode != 0) {
        char hex[40];
        char* end = std::to_chars(hex, hex + sizeof hex, entry.device, 16).ptr;
        *end++ = 'g';
        end = std::to_chars(end, hex + sizeof hex, entry.inode, 16).ptr;
        out += "unique=";
        out.append(hex, static_cast<std::size_t>(end - hex));
        out += ';';
    }
    out += ' ';
    out += entry.name;
    out += "\r\n";
}

std::string MdtmText(int64_t utcSeconds)
{
    const CalendarFields f = UtcFields(utcSeconds);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.000", f.year, f.month, f.day, f.hour, f.minute,
        f.second);
    return text;
}

} // namespace quill
