// Arguments of the extended data commands: EPRT and EPSV.
#include "DataArguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace quill;

// Each row gives an EPRT argument and whether ParseEprtArgument accepts it; accepted rows must
// also match family, address and port. Addresses are compared in the parser's written form, so
// "0:0:0:0:0:0:0:1" must come back as "::1" and upper-case hex as lower case.
TEST(EprtArgument, Table)
{
    struct Row {
        const char* text;
        bool accepted;
        // These defaults let refused rows give only the text and false; the loop never compares
        // them, because it skips every refused row.
        NetFamily family = NetFamily::Other;
        const char* addr = "";
        int port = 0;
    };
    // The delimiter is whatever the first character is, as '|', '!' and '~' show. Leading zeros in
    // the port are read as a number ("00080" is 80), and family 3 is accepted with an empty
    // address and port 0.
    const Row rows[] = {
        { "|1|132.235.1.2|6275|", true, NetFamily::Ipv4, "132.235.1.2", 6275 },
        { "|2|::1|5282|", true, NetFamily::Ipv6, "::1", 5282 },
        { "|2|1080::8:800:200C:417A|5282|", true, NetFamily::Ipv6, "1080::8:800:200c:417a", 5282 },
        { "|2|0:0:0:0:0:0:0:1|21|", true, NetFamily::Ipv6, "::1", 21 },
        { "|2|::ffff:127.0.0.1|1|", true, NetFamily::Ipv6, "::ffff:127.0.0.1", 1 },
        { "!1!127.0.0.1!65535!", true, NetFamily::Ipv4, "127.0.0.1", 65535 },
        { "~1~127.0.0.1~00080~", true, NetFamily::Ipv4, "127.0.0.1", 80 },
        // an unknown family is told apart so the reply can name the known ones
        { "|3|whatever|1|", true, NetFamily::Other, "", 0 },
        // malformed
        { "", false },
        { "|1|127.0.0.1|21", false }, // no closing delimiter
        { "|1|127.0.0.1|21||", false }, // something after it
        { "|1|127.0.0.1|21| ", false },
        { " |1|127.0.0.1|21|", false }, // blank is no delimiter
        { "\x7F"
          "1\x7F"
          "127.0.0.1\x7F"
          "21\x7F",
            false },
        { "|1|127.0.0.1|0|", false },
        { "|1|127.0.0.1|65536|", false },
        { "|1|127.0.0.1|999999999999999999999|", false },
        { "|1|127.0.0.1|-21|", false },
        { "|1|127.0.0.1|+21|", false },
        { "|1|127.0.0.1||", false },
        { "|1|127.0.0.1| 21|", false },
        { "||127.0.0.1|21|", false },
        { "|x|127.0.0.1|21|", false },
        // address and family must agree
        { "|1|::1|21|", false },
        { "|2|127.0.0.1|21|", false },
        { "|1|127.0.0.256|21|", false },
        { "|1|127.0.0|21|", false },
        { "|1| 127.0.0.1|21|", false },
        { "|2|fe80::1%eth0|21|", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("EPRT ") + row.text);
        const auto parsed = ParseEprtArgument(row.text);
        // ASSERT ends the test on the first row whose acceptance differs, so the fields below are
        // only read where both sides agree that the text parsed.
        ASSERT_EQ(parsed.has_value(), row.accepted);
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->family, row.family);
        EXPECT_EQ(parsed->addr, row.addr);
        EXPECT_EQ(parsed->port, row.port);
    }
}

TEST(EprtArgument, NulInsideTheAddressIsRefused)
{
    using namespace std::string_literals;
    EXPECT_FALSE(ParseEprtArgument("|1|127.0.0.1\0.5|21|"s));
}

// Empty text means any family, "1" and "2" name a family, and "ALL" is matched in any letter case.
// Other numbers, even with leading zeros ("01"), give a family; blanks, signs, extra letters and
// overlong digit runs give nullopt.
TEST(EpsvArgument, Table)
{
    struct Row {
        const char* text;
        std::optional<EpsvRequest> expected;
    };
    const Row rows[] = {
        { "", EpsvRequest::AnyFamily },
        { "1", EpsvRequest::Ipv4 },
        { "2", EpsvRequest::Ipv6 },
        { "ALL", EpsvRequest::All },
        { "all", EpsvRequest::All },
        { "aLl", EpsvRequest::All },
        { "3", EpsvRequest::OtherFamily },
        { "01", EpsvRequest::Ipv4 },
        { "ALLE", std::nullopt },
        { "AL", std::nullopt },
        { " 1", std::nullopt },
        { "1 ", std::nullopt },
        { "-1", std::nullopt },
        { "x", std::nullopt },
        { "99999999999999999999", std::nullopt },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("EPSV '") + row.text + "'");
        // Comparing optionals checks both presence and value, so a refused row passes only if the
        // parser also returns nullopt.
        EXPECT_EQ(ParseEpsvArgument(row.text), row.expected);
    }
}

TEST(EpsvReply, Text)
{
    // The port is the only field filled: three empty fields come before it and a closing delimiter
    // follows.
    EXPECT_EQ(FormatEpsvReply(6446), "229 Entering Extended Passive Mode (|||6446|)");
    EXPECT_EQ(FormatEpsvReply(65535), "229 Entering Extended Passive Mode (|||65535|)");
}
