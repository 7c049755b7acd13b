// Where a numeric IP address can be reached from: the same machine, the
// same link, a private network, a carrier's shared space, or the internet.
// Used to name the right address to a visitor (a friend outside is given
// the public one) and to refuse an "external" address a router reports
// that no friend outside could reach.
#pragma once

#include <string_view>

namespace quill {

enum class AddressScope {
    Invalid, // not a numeric IPv4 or IPv6 address
    Unspecified, // 0.0.0.0, ::
    Loopback, // 127.0.0.0/8, ::1
    LinkLocal, // 169.254.0.0/16, fe80::/10
    Private, // 10/8, 172.16/12, 192.168/16, fc00::/7 (unique local)
    Shared, // 100.64.0.0/10: a carrier's NAT
    Reserved, // documentation, benchmarking, multicast, 0/8, 240/4 and the like
    Public,
};

// The scope of `address` (dotted IPv4, or IPv6 with or without brackets;
// an IPv4-mapped IPv6 address is judged as its IPv4 address).
AddressScope ScopeOf(std::string_view address);

// Whether a visitor from `address` comes from outside the private networks
// (not loopback, link-local, private, shared or unspecified).
bool FromOutside(std::string_view address);

} // namespace quill
