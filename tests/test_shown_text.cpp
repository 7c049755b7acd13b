// Names as people read them: which characters disguise a name, and the
// escapes that stand for them.
#include "ShownText.h"

#include <gtest/gtest.h>

#include <string>

using namespace quill;

TEST(ShownText, BidiControlsAreTheFormattingCharactersAndNothingNextToThem)
{
    // U+061C ARABIC LETTER MARK, U+200E and U+200F the marks, U+202A..U+202E
    // embeddings and overrides, U+2066..U+2069 isolates.
    for (const char32_t c :
        { 0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069 })
        EXPECT_TRUE(IsBidiControl(c)) << std::hex << static_cast<unsigned>(c);
    // Their neighbours; U+200D ZERO WIDTH JOINER holds emoji sequences
    // together, and "a" and a Hebrew letter are text.
    for (const char32_t c : { 0x061B, 0x061D, 0x200D, 0x2010, 0x2029, 0x202F, 0x2065, 0x206A, 0x61, 0x05D0 })
        EXPECT_FALSE(IsBidiControl(c)) << std::hex << static_cast<unsigned>(c);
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
        { "plain.txt", "plain.txt" }, // untouched
        { "evil\xE2\x80\xAEtxt.exe", "evil\\u202Etxt.exe" }, // bidi controls
        { "\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C", "\\u2066\\u2069\\u200F\\u061C" },
        { "\x1B]0;x\x07", "\\x1b]0;x\\x07" }, // C0 controls
        { "a\0b"s, "a\\x00b" },
        { "C1 \xC2\x9B raw \x9B", "C1 \\xc2\\x9b raw \\x9b" }, // C1 controls, encoded or raw
        { "caf\xE9", "caf\\xe9" }, // a stray byte
        { "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80" }, // text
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
