// Pure parsing of the arguments of PORT (RFC 959 section 4.1.2), EPRT and
// EPSV (RFC 2428) and REST.
#pragma once

#include <QtGlobal>

#include <optional>
#include <string>
#include <string_view>

namespace quill {

struct PortArgument {
    std::string addr; // dotted decimal, as the visitor wrote the numbers
    int port = 0;
};

// Reads "h1,h2,h3,h4,p1,p2": blanks and tabs around the numbers are allowed,
// a missing number counts as 0 (a short list is accepted), and what follows
// the sixth number's comma is ignored. Nothing when a number is followed by
// anything but a comma, a number is out of its range (0-255) or the port
// is above 65535.
std::optional<PortArgument> ParsePortArgument(std::string_view text);

// Security: a port below 1024 belongs to the system's own services. A data connection
// never goes there: the server, often run by root, would connect from its
// port 20 into a local service and hand it whatever a visitor uploaded.
constexpr bool IsPrivilegedPort(int port)
{
    return port < 1024;
}

// A REST offset: optional blanks, an optional sign and decimal digits that
// fit in 64 bits. Nothing when the text is no such number.
std::optional<qint64> ParseRestOffset(std::string_view text);

// Network protocol numbers of RFC 2428; Other stands for any other number.
enum class NetFamily { Ipv4 = 1, Ipv6 = 2, Other = 0 };

struct EprtArgument {
    NetFamily family = NetFamily::Other;
    std::string addr; // normalised by the system's address conversion; empty for Other
    int port = 0; // 1..65535; 0 for Other
};

// Reads "<d>family<d>address<d>port<d>" where <d> is any printable ASCII
// character but a blank. Nothing when malformed, the port is 0 or above
// 65535, or the address is not one of the family; family Other (answer 522)
// when the family is a number other than 1 or 2.
std::optional<EprtArgument> ParseEprtArgument(std::string_view text);

// What an EPSV asks for: no argument, a family, "ALL" (case-insensitive, RFC
// 2428 section 4) or a family number we do not know (answer 522). Nothing when
// the argument is none of these.
enum class EpsvRequest { AnyFamily, Ipv4, Ipv6, All, OtherFamily };
std::optional<EpsvRequest> ParseEpsvArgument(std::string_view text);

// "229 Entering Extended Passive Mode (|||port|)", without the line end.
std::string FormatEpsvReply(int port);

} // namespace quill
