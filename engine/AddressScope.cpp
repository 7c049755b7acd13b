/*
 * Sorts a numeric IP address text into an AddressScope. ScopeOf strips brackets and an IPv6 zone,
 * turns the text into bytes, and judges four bytes through ScopeOf4 and sixteen through ordered
 * prefix tests, sending IPv4-mapped addresses back to ScopeOf4. FromOutside treats Public and
 * Reserved as outside.
 */
#include "AddressScope.h"

#include "SocketApi.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quill {

namespace {

AddressScope ScopeOf4(uint32_t a)
{
    auto in = [a](uint32_t net, int bits) { return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits)); };
    if (a == 0)
        return AddressScope::Unspecified;
    if (in(0x7f000000, 8))
        return AddressScope::Loopback;
    if (in(0xa9fe0000, 16))
        return AddressScope::LinkLocal;
    if (in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16))
        return AddressScope::Private;
    if (in(0x64400000, 10))
        return AddressScope::Shared;
    if (in(0x00000000, 8) || in(0xc0000000, 24) || in(0xc0000200, 24) || in(0xc6120000, 15)
        || in(0xc6336400, 24) || in(0xcb007100, 24) || in(0xe0000000, 4) || in(0xf0000000, 4))
        return AddressScope::Reserved; // this network, protocol assignments, TEST-NETs, benchmarking,
                                       // multicast, 240/4
    return AddressScope::Public;
}

} // namespace

AddressScope ScopeOf(std::string_view address)
{
    std::string text(address);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // The zone is cut only when a colon shows the text is IPv6.
    if (auto zone = text.find('%'); zone != std::string::npos && text.find(':') != std::string::npos)
        text.erase(zone); // a zone index names the link, not the address
    const std::vector<unsigned char> bytes = sockapi::NumericAddressBytes(text);
    if (bytes.size() == 4)
        return ScopeOf4(
            uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3]);
    // Any byte count other than 4 or 16 is Invalid.
    if (bytes.size() != 16)
        return AddressScope::Invalid;
    const uint8_t* b = bytes.data();
    static constexpr std::array<uint8_t, 12> kMapped { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    bool mapped = std::equal(kMapped.begin(), kMapped.end(), b);
    if (mapped)
        return ScopeOf4(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]);
    // The first 15 bytes are zero. The cases of :: and ::1 are taken out first, so any other
    // address of this form ends up Reserved below.
    bool zeroHead = std::all_of(b, b + 15, [](uint8_t x) { return x == 0; });
    if (zeroHead && b[15] == 0)
        return AddressScope::Unspecified;
    if (zeroHead && b[15] == 1)
        return AddressScope::Loopback;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
        return AddressScope::LinkLocal;
    if ((b[0] & 0xfe) == 0xfc)
        return AddressScope::Private;
    if (b[0] == 0xff || (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) || zeroHead)
        return AddressScope::Reserved; // multicast, documentation, the old IPv4-compatible form
    if ((b[0] & 0xe0) != 0x20)
        return AddressScope::Reserved; // outside 2000::/3, the only global unicast space handed out
    return AddressScope::Public;
}

bool FromOutside(std::string_view address)
{
    switch (ScopeOf(address)) {
    case AddressScope::Public:
    // A Reserved address counts as outside too, since it is not in any private range.
    case AddressScope::Reserved:
        return true;
    default:
        return false;
    }
}

} // namespace quill
