// The router's answers are believed only from the default gateway: the host
// a discovered description or control URL names is compared with it.
#include "PortMapper.h"

#include <gtest/gtest.h>

using namespace quill;

TEST(PortMapperUrlHost, NamesTheHostAndNothingThatOnlyLooksLikeIt)
{
    const std::pair<const char*, const char*> cases[] = {
        { "http://192.168.1.1:5000/rootDesc.xml", "192.168.1.1" },
        { "http://192.168.1.1/ctl/IPConn", "192.168.1.1" },
        { "HTTP://10.0.0.1:49152", "10.0.0.1" },
        { "http://192.168.1.1.attacker.example:80/x", "192.168.1.1.attacker.example" },
        { "http://192.168.1.1@10.9.9.9:80/x", "10.9.9.9" }, // a user part is no host
        { "http://[fe80::1]:5000/desc", "fe80::1" },
        { "http://[fe80::1/desc", "" },
        { "192.168.1.1:5000/rootDesc.xml", "" }, // no scheme
        { "", "" },
    };
    for (const auto& [url, host] : cases)
        EXPECT_EQ(PortMapper::UrlHost(url), host) << url;
}
