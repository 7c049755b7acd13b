#include "AddressScope.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

TEST(AddressScope, EdgesOfEachRange)
{
    struct Case {
        const char* address;
        AddressScope scope;
    };
    // A zone suffix is accepted on IPv6 ("fe80::1%eth0") but makes an IPv4 address Invalid. An
    // address in "::ffff:" form takes the scope of the IPv4 address it embeds.
    const Case cases[] = {
        { "0.0.0.0", AddressScope::Unspecified },
        { "::", AddressScope::Unspecified },
        { "127.0.0.1", AddressScope::Loopback },
        { "127.255.255.254", AddressScope::Loopback },
        { "::1", AddressScope::Loopback },
        { "[::1]", AddressScope::Loopback },
        { "169.254.1.1", AddressScope::LinkLocal },
        { "fe80::1%eth0", AddressScope::LinkLocal },
        { "febf::1", AddressScope::LinkLocal },
        { "10.0.0.1", AddressScope::Private },
        { "172.16.0.1", AddressScope::Private },
        { "172.31.255.255", AddressScope::Private },
        { "172.32.0.1", AddressScope::Public },
        { "172.15.255.255", AddressScope::Public },
        { "192.168.77.10", AddressScope::Private },
        { "192.169.0.1", AddressScope::Public },
        { "fd12:3456::1", AddressScope::Private },
        { "fc00::1", AddressScope::Private },
        { "100.64.0.1", AddressScope::Shared },
        { "100.127.255.255", AddressScope::Shared },
        { "100.128.0.1", AddressScope::Public },
        { "100.63.255.255", AddressScope::Public },
        { "::ffff:192.168.1.2", AddressScope::Private },
        { "::ffff:8.8.8.8", AddressScope::Public },
        { "192.0.2.1", AddressScope::Reserved },
        { "203.0.113.9", AddressScope::Reserved },
        { "198.18.0.1", AddressScope::Reserved },
        { "224.0.0.251", AddressScope::Reserved },
        { "255.255.255.255", AddressScope::Reserved },
        { "2001:db8::1", AddressScope::Reserved },
        { "ff02::fb", AddressScope::Reserved },
        { "8.8.8.8", AddressScope::Public },
        { "23.0.113.1", AddressScope::Public },
        { "2a00:1450::1", AddressScope::Public },
        { "", AddressScope::Invalid },
        { "host.example", AddressScope::Invalid },
        { "192.168.1", AddressScope::Invalid },
        { "1.2.3.4%eth0", AddressScope::Invalid },
        { "[::1", AddressScope::Invalid },
    };
    // Streaming the address into the failure message shows which row failed.
    for (const Case& c : cases)
        EXPECT_EQ(ScopeOf(c.address), c.scope) << c.address;
}

TEST(AddressScope, OutsideMeansBeyondThePrivateNetworks)
{
    for (const char* inside : { "127.0.0.1", "10.1.2.3", "100.64.0.1", "fe80::1", "fd00::1", "::" })
        EXPECT_FALSE(FromOutside(inside)) << inside;
    for (const char* outside : { "23.0.113.1", "2a00:1450::1", "203.0.113.5" })
        EXPECT_TRUE(FromOutside(outside)) << outside;
}

} // namespace
} // namespace quill
