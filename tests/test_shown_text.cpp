// Names as people read them: which characters disguise a name, and the
// escapes that stand for them.
#include "ShownText.h"

#include <gtest/gtest.h>

#include <string>

using namespace quill;

TEST(ShownText, BidiControlsAreTheFormattingCharactersAndNothingNextToThem)
{
    struct Row {
        char32_t c;
        bool bidi;
    };
    const Row rows[] = {
        { 0x061C, true }, // ARABIC LETTER MARK
        { 0x200E, true }, // LEFT-TO-RIGHT MARK
        { 0x200F, true }, // RIGHT-TO-LEFT MARK
        { 0x202A, true }, // LEFT-TO-RIGHT EMBEDDING
        { 0x202B, true },
        { 0x202C, true }, // POP DIRECTIONAL FORMATTING
        { 0x202D, true },
        { 0x202E, true }, // RIGHT-TO-LEFT OVERRIDE
        { 0x2066, true }, // LEFT-TO-RIGHT ISOLATE
        { 0x2067, true },
        { 0x2068, true },
        { 0x2069, true }, // POP DIRECTIONAL ISOLATE
        { 0x061B, false },
        { 0x061D, false },
        { 0x200D, false }, // ZERO WIDTH JOINER: emoji sequences need it
        { 0x2010, false },
        { 0x2029, false },
        { 0x202F, false },
        { 0x2065, false },
        { 0x206A, false },
        { 'a', false },
        { 0x05D0, false }, // a Hebrew letter is text, not a control
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<unsigned>(row.c));
        EXPECT_EQ(IsBidiControl(row.c), row.bidi);
    }
}

TEST(ShownText, NamesHoldingBidiControls)
{
    struct Row {
        const char* name;
        bool holds;
    };
    const Row rows[] = {
        { "evil\xE2\x80\xAEtxt.exe", true }, // U+202E
        { "\xE2\x81\xA6x", true }, // U+2066 first
        { "x\xD8\x9C", true }, // U+061C last
        { "plain.txt", false },
        { "caf\xC3\xA9 \xD7\x90", false },
        { "cut \xE2\x80", false }, // the start of U+202E, not the character
        { "overlong \xF0\x82\x80\xAE", false }, // not UTF-8, and shown as bytes
        { "latin-1 \xE9\xE2\x80\xAE", true }, // a stray byte before it hides nothing
        { "", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(HoldsBidiControl(row.name), row.holds);
    }
}

TEST(ShownText, ControlsBidiAndStrayBytesBecomeVisibleEscapes)
{
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        { "plain.txt", "plain.txt" },
        { "evil\xE2\x80\xAEtxt.exe", "evil\\u202Etxt.exe" },
        { "\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C", "\\u2066\\u2069\\u200F\\u061C" },
        { "\x1B]0;x\x07", "\\x1b]0;x\\x07" },
        { "a\0b"s, "a\\x00b" },
        { "C1 \xC2\x9B raw \x9B", "C1 \\xc2\\x9b raw \\x9b" },
        { "caf\xE9", "caf\\xe9" },
        { "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80" },
        { "a\\u202Eb", "a\\u202Eb" }, // typed out, it is text
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(out);
        EXPECT_EQ(ShownText(in), out);
    }
    // A limit takes whole characters: the three bytes of U+202E or none.
    std::string out;
    EXPECT_EQ(AppendShownText(out, "ab\xE2\x80\xAE", 4), 2u);
    EXPECT_EQ(out, "ab");
    EXPECT_EQ(AppendShownText(out, "\xE2\x80\xAE", 3), 3u);
    EXPECT_EQ(out, "ab\\u202E");
}
