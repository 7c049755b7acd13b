/*
 * Strips Telnet commands from a received line and splits it into a keyword and its rest.
 * CleanTelnet's result is what SplitCommand expects.
 */
#include "CommandLine.h"

namespace quill {

namespace {
constexpr unsigned char TelnetIAC = 255;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}
bool IsKeywordChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
} // namespace

std::string CleanTelnet(std::string_view line, std::size_t max, bool* tooLong)
{
    std::string out;
    out.reserve(line.size() < max ? line.size() : max);
    bool overflow = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // A doubled IAC (255 255) keeps one byte 255, while IAC followed by any other byte drops
        // both bytes.
        if (static_cast<unsigned char>(c) == TelnetIAC) {
            if (i + 1 >= line.size())
                break; // a lone IAC at the end
            ++i;
            if (static_cast<unsigned char>(line[i]) != TelnetIAC)
                continue; // a Telnet command: dropped with its IAC
        }
        // Overflow is set only when one more byte would be kept, so a line of exactly max bytes is
        // not too long.
        if (out.size() >= max) {
            overflow = true;
            break;
        }
        out.push_back(c);
    }
    if (tooLong)
        *tooLong = overflow;
    return out;
}

CommandParts SplitCommand(std::string_view cleaned)
{
    std::size_t i = 0;
    while (i < cleaned.size() && IsBlank(cleaned[i]))
        ++i;
    CommandParts parts;
    while (i < cleaned.size() && IsKeywordChar(cleaned[i])) {
        char c = cleaned[i++];
        // Only ASCII lowercase letters are uppercased, so "stor" gives "STOR".
        parts.keyword.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    const std::size_t afterKeyword = i;
    while (i < cleaned.size() && IsBlank(cleaned[i]))
        ++i;
    parts.params.assign(cleaned.substr(i));
    // Argument drops just one blank after the keyword, while params drops them all. For "stor  a
    // b", params is "a b" and argument is " a b".
    const bool separated = afterKeyword < cleaned.size() && IsBlank(cleaned[afterKeyword]);
    parts.argument.assign(cleaned.substr(afterKeyword + (separated ? 1 : 0)));
    return parts;
}

} // namespace quill
