/*
 * Turns the text arguments of PORT, REST, EPRT and EPSV into plain values, and answers an empty
 * optional when the text is malformed. Small helpers test blanks and digits and read bounded digit
 * runs. Addresses go through inet_pton and inet_ntop, so the same address written two ways comes
 * out as one string.
 */
#include "DataArguments.h"

#include <arpa/inet.h>

#include <limits>

namespace quill {

namespace {
bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A non-empty run of at most `maxDigits` decimal digits and nothing else.
std::optional<long> SmallNumber(std::string_view text, std::size_t maxDigits)
{
    // Bounding the length bounds the value: three digits stay under 1000 and five under 100000, so
    // the long cannot overflow.
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    long value = 0;
    for (const char c : text) {
        if (!IsDigit(c))
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The system's own reading and writing of the address, so "::0001" and
// "::1" are the same visitor; nothing when it is not an address of `af`.
std::optional<std::string> NormalisedAddress(int af, const std::string& text)
{
    unsigned char bytes[16];
    char out[INET6_ADDRSTRLEN];
    // inet_pton answers 1 only for a valid text of that family; the 16-byte buffer fits an IPv4 or
    // an IPv6 address.
    if (inet_pton(af, text.c_str(), bytes) != 1 || inet_ntop(af, bytes, out, sizeof out) == nullptr)
        return std::nullopt;
    return std::string(out);
}
} // namespace

std::optional<PortArgument> ParsePortArgument(std::string_view text)
{
    // The values are capped while they are read, so a long run of digits
    // cannot overflow; anything above 255 is refused afterwards anyway.
    constexpr long Cap = 100000;
    long numbers[6] = {};
    std::size_t i = 0;
    for (long& number : numbers) {
        while (i < text.size() && IsBlank(text[i]))
            ++i;
        while (i < text.size() && IsDigit(text[i])) {
            number = std::min(Cap, number * 10 + (text[i] - '0'));
            ++i;
        }
        while (i < text.size() && IsBlank(text[i]))
            ++i;
        // After the sixth number a comma is consumed and the loop ends, so whatever follows it is
        // never read.
        if (i < text.size()) {
            if (text[i] != ',')
                return std::nullopt;
            ++i;
        }
        if (number > 255)
            return std::nullopt;
    }
    PortArgument out;
    out.addr = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "."
        + std::to_string(numbers[2]) + "." + std::to_string(numbers[3]);
    out.port = static_cast<int>(numbers[4] * 256 + numbers[5]);
    return out;
}

std::optional<qint64> ParseRestOffset(std::string_view text)
{
    std::size_t i = 0;
    // Only leading blanks are skipped: a trailing blank is not a digit and refuses the text.
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // A bare sign, or a text of blanks only, is refused here.
    if (i >= text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        if (!IsDigit(text[i]))
            return std::nullopt;
        const int digit = text[i] - '0';
        // The check runs before the multiply: with the 64-bit maximum 9223372036854775807, a value
        // of 922337203685477580 takes a last digit of 7 but refuses 8.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

std::optional<EprtArgument> ParseEprtArgument(std::string_view text)
{
    // RFC 2428: the delimiter is any character in the ASCII range 33-126.
    if (text.size() < 4 || text[0] < 33 || text[0] > 126)
        return std::nullopt;
    const char d = text[0];
    // Exactly three fields between four delimiters; the start check below refuses anything after
    // the fourth delimiter.
    std::string_view fields[3];
    std::size_t start = 1;
    for (std::string_view& field : fields) {
        const std::size_t end = text.find(d, start);
        if (end == std::string_view::npos)
            return std::nullopt;
        field = text.substr(start, end - start);
        start = end + 1;
    }
    if (start != text.size())
        return std::nullopt;

    const std::optional<long> family = SmallNumber(fields[0], 3);
    if (!family)
        return std::nullopt;
    EprtArgument out;
    // An unknown family returns early with Other, before the port or address is checked, so
    // "|3|x|0|" still parses.
    if (*family != 1 && *family != 2)
        return out;
    out.family = static_cast<NetFamily>(*family);
    // For example, "|2|::1|2121|" gives Ipv6, address "::1" and port 2121.
    const std::optional<long> port = SmallNumber(fields[2], 5);
    if (!port || *port < 1 || *port > 65535)
        return std::nullopt;
    // Security: a text with a NUL would be read only up to it.
    if (fields[1].find('\0') != std::string_view::npos)
        return std::nullopt;
    const auto addr = NormalisedAddress(*family == 1 ? AF_INET : AF_INET6, std::string(fields[1]));
    if (!addr)
        return std::nullopt;
    out.addr = *addr;
    out.port = static_cast<int>(*port);
    return out;
}

std::optional<EpsvRequest> ParseEpsvArgument(std::string_view text)
{
    if (text.empty())
        return EpsvRequest::AnyFamily;
    // Or-ing 0x20 folds an upper-case ASCII letter to lower case, so "ALL", "all" and "aLl" all
    // match.
    if (text.size() == 3 && (text[0] | 0x20) == 'a' && (text[1] | 0x20) == 'l' && (text[2] | 0x20) == 'l')
        return EpsvRequest::All;
    // Any other run of up to three digits, 0 included, is a family this code does not know.
    const std::optional<long> family = SmallNumber(text, 3);
    if (!family)
        return std::nullopt;
    if (*family == 1)
        return EpsvRequest::Ipv4;
    if (*family == 2)
        return EpsvRequest::Ipv6;
    return EpsvRequest::OtherFamily;
}

std::string FormatEpsvReply(int port)
{
    // The family and address fields stay empty: only the port is given.
    return "229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)";
}

} // namespace quill
