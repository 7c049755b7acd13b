// What a visitor's bytes can do to the activity log: nothing to a terminal,
// and no flood from one line sent over and over.
#include "ActivityLog.h"
#include "ServerFixture.h"
#include "ServerWiring.h"
#include "SharingPolicy.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace quill;
using namespace quill::test;

TEST(LogSafeText, EscapesControlsAndBrokenUtf8AndPassesTheRest)
{
    const std::pair<std::string, std::string> cases[] = {
        { "plain text", "plain text" },
        { std::string("nul\0end", 7), "nul\\x00end" },
        { "\x1b[2J\r\n\t", "\\x1b[2J\\x0d\\x0a\\x09" },
        { "del\x7f", "del\\x7f" },
        { "raw C1 \x85\x9b", "raw C1 \\x85\\x9b" },
        { "UTF-8 C1 \xc2\x85\xc2\x9b", "UTF-8 C1 \\xc2\\x85\\xc2\\x9b" },
        { "just past C1 \xc2\xa0 caf\xc3\xa9", "just past C1 \xc2\xa0 caf\xc3\xa9" },
        { "\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80" }, // three and four bytes
        { "overlong \xc0\xaf", "overlong \\xc0\\xaf" },
        { "surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80" },
        { "above U+10FFFF \xf4\x90\x80\x80", "above U+10FFFF \\xf4\\x90\\x80\\x80" },
        { "truncated \xe2\x82", "truncated \\xe2\\x82" },
        { "lone continuation \x80x", "lone continuation \\x80x" },
        { "bidi evil\xe2\x80\xaetxt.exe", "bidi evil\\u202Etxt.exe" },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(LogSafeText(in), out) << out;
}

TEST(LogSafeText, CutsLongTextsAtACharacterBoundary)
{
    EXPECT_EQ(LogSafeText(std::string(kLogTextLimit, 'a')), std::string(kLogTextLimit, 'a'));
    EXPECT_EQ(LogSafeText(std::string(100000, 'a')), std::string(kLogTextLimit, 'a') + kLogCutMarker);
    // A two-byte character across the limit goes whole.
    EXPECT_EQ(LogSafeText("abc\xc3\xa9", 4), std::string("abc") + kLogCutMarker);
    // An escaped byte counts as the one byte it was.
    EXPECT_EQ(LogSafeText("\x01\x02\x03", 2), std::string("\\x01\\x02") + kLogCutMarker);
}

namespace {

class LogFlood : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        const std::string shared = MakeShare();
        log = std::make_unique<ActivityLog>([this](const std::string& line) { lines.push_back(line); });
        policy
            = std::make_unique<SharingPolicy>(SharingPolicy::Settings { [] { return std::string("secret"); },
                                                  [shared] { return shared; }, nullptr },
                *log);
        WireServer(*server, *log, *policy, {});
    }

    std::size_t LoggedBytes() const
    {
        std::size_t n = 0;
        for (const auto& l : lines)
            n += l.size() + 1;
        return n;
    }
    int Count(const std::string& line) const
    {
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    std::ptrdiff_t Position(const std::string& line) const
    {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    }

    std::vector<std::string> lines;
    std::unique_ptr<ActivityLog> log;
    std::unique_ptr<SharingPolicy> policy;
};

} // namespace

TEST_F(LogFlood, RepeatedLinesBeforeLoginAreCounted)
{
    const std::string noop = "NOOP " + std::string(233, 'x'); // 240 bytes with its line end
    const std::string noopLine = "< 127.0.0.1 " + noop;
    constexpr int kRepeats = 200;

    FtpTestClient& c = NewClient();
    const std::size_t before = LoggedBytes();
    std::string firstReply;
    for (int i = 0; i < kRepeats; ++i) {
        const std::string reply = c.Command(noop);
        if (i == 0)
            firstReply = reply;
        ASSERT_EQ(reply, firstReply); // every one is still answered
    }
    // A constant: the first few lines, then nothing more however many come.
    EXPECT_LT(LoggedBytes() - before, 4u * kLogRepeatsShown * 260u);
    EXPECT_EQ(Count(noopLine), kLogRepeatsShown);

    // Another line ends the run with its count, then appears itself.
    c.Command("USER bob");
    const std::string counted
        = "! 127.0.0.1 last line repeated " + std::to_string(kRepeats - kLogRepeatsShown) + " times";
    ASSERT_EQ(Count(counted), 1);
    EXPECT_EQ(Position(counted) + 1, Position("< 127.0.0.1 USER bob"));

    // A run cut short by the connection's end is counted too.
    for (int i = 0; i < kLogRepeatsShown + 2; ++i)
        c.Command("USER bob");
    c.Close();
    ASSERT_TRUE(WaitUntil([&] { return Count("! 127.0.0.1 disconnected") == 1; }));
    const std::string twice = "! 127.0.0.1 last line repeated 3 times";
    ASSERT_EQ(Count(twice), 1);
    EXPECT_LT(Position(twice), Position("! 127.0.0.1 disconnected"));
}

TEST_F(LogFlood, LinesThatDifferButSayNothingNewAreCounted)
{
    // Junk before login: different lines, one refusal.
    FtpTestClient& c = NewClient();
    const std::size_t before = LoggedBytes();
    for (const char* line : { "X", "Y", "X", "Y", "X", "Y", "X", "Y" })
        c.Command(line);
    EXPECT_EQ(Count("! 127.0.0.1 5 similar lines not shown"), 0); // the run goes on
    c.Command("USER bob");
    EXPECT_EQ(Count("! 127.0.0.1 5 similar lines not shown"), 1);
    EXPECT_LT(LoggedBytes() - before, 500u);

    // After login: every operation is written, chatter and refusals are counted.
    ASSERT_EQ(c.Command("PASS secret"), "230 User bob logged in.");
    for (const char* line : { "TYPE I", "TYPE A", "TYPE I", "TYPE A", "PWD" })
        c.Command(line);
    EXPECT_EQ(Count("< 127.0.0.1 TYPE I"), 2);
    EXPECT_EQ(Count("< 127.0.0.1 TYPE A"), 2);
    const std::size_t loggedIn = LoggedBytes();
    for (int i = 0; i < 50; ++i) {
        c.Command("NOOP " + std::to_string(i));
        c.Command("");
        c.Command("\x01\x02");
    }
    c.Command("PWD");
    EXPECT_LT(LoggedBytes() - loggedIn, 600u);
    EXPECT_EQ(Count("! 127.0.0.1 148 similar lines not shown"), 1);
}
