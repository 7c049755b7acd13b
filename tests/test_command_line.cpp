/*
 * Checks the two steps of reading a command line. CleanTelnet drops Telnet sequences, where 255
 * (IAC) together with the byte after it is removed and IAC IAC stands for one 255 byte, and it
 * caps the result at a limit. SplitCommand then takes an upper-cased keyword of ASCII letters and
 * digits, with the rest of the line as parameters. Each table row is named through SCOPED_TRACE so
 * a failure shows which row it was.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>

using namespace quill;

TEST(CommandLine, TelnetSequencesAreCleaned)
{
    struct Case {
        const char* name;
        std::string line;
        std::string cleaned;
    };
    const Case cases[] = {
        { "plain", "NOOP", "NOOP" },
        { "interrupt and data mark before ABOR",
            "\xff\xf4\xff\xf2"
            "ABOR",
            "ABOR" },
        { "escaped 255 is one byte",
            "A\xff\xff"
            "B",
            "A\xff"
            "B" },
        { "lone IAC at the end is dropped", "NOOP\xff", "NOOP" },
        { "IAC and any byte vanish",
            "NO\xff"
            "xOP",
            "NOOP" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CleanTelnet(c.line, 255), c.cleaned);
    }
}

// The output is cut to the limit and tooLong is set to true. The same flag is set back to false by
// a call whose output fits, so each call sets it.
TEST(CommandLine, CleaningKeepsAtMostTheLimitAndSaysSo)
{
    bool tooLong = false;
    EXPECT_EQ(CleanTelnet(std::string(300, 'a'), 255, &tooLong), std::string(255, 'a'));
    EXPECT_TRUE(tooLong);
    EXPECT_EQ(CleanTelnet(std::string(255, 'a'), 255, &tooLong).size(), 255u);
    EXPECT_FALSE(tooLong);
    // Telnet bytes do not count against the limit.
    EXPECT_EQ(CleanTelnet("\xff\xf4" + std::string(255, 'a'), 255, &tooLong).size(), 255u);
    EXPECT_FALSE(tooLong);
}

TEST(CommandLine, KeywordAndParametersSplit)
{
    struct Case {
        const char* name;
        std::string cleaned;
        std::string keyword;
        std::string params;
        std::string argument; // after exactly one blank
    };
    // The params field skips all the blanks after the keyword, but argument drops only one. For
    // "NOOP   x  ", params is "x  " and argument is "  x  ". With no blank after the keyword, as
    // in "LIST-la", both take the rest of the line.
    const Case cases[] = {
        { "lower case keyword", "noop", "NOOP", "", "" },
        { "leading blanks and tabs", " \t noop", "NOOP", "", "" },
        { "keyword ends at a non-alphanumeric", "LIST-la", "LIST", "-la", "-la" },
        { "trailing blanks stay in params", "NOOP   x  ", "NOOP", "x  ", "  x  " },
        { "digits belong to the keyword", "X2Y z", "X2Y", "z", "z" },
        { "no keyword", "?", "", "?", "?" },
        { "empty line", "", "", "", "" },
        { "high bytes end the keyword", "US\xe9R a", "US", "\xe9R a", "\xe9R a" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandParts parts = SplitCommand(c.cleaned);
        EXPECT_EQ(parts.keyword, c.keyword);
        EXPECT_EQ(parts.params, c.params);
        EXPECT_EQ(parts.argument, c.argument);
    }
}
