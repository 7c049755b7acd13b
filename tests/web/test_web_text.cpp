// The web front end's text work: request paths, ranges, dates, escaping,
// and the order of the folder page.
#include "WebPages.h"
#include "WebText.h"

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::web;

// Each row gives a raw request target, the fault DecodeRequestPath must report and, only when that
// fault is None, the path it must produce. Every faulting row expects an empty path, so no
// half-decoded text may come back alongside a fault.
TEST(RequestPath, DecodesOnceAndRefusesEverySpellingOfElsewhere)
{
    struct Case {
        const char* raw;
        PathFault fault;
        const char* path;
    };
    // The accepted rows show the rules. The query after '?' is dropped, %20 becomes a blank, and a
    // doubled slash collapses. "%252e%252e" is decoded exactly once, to the name "%2e%2e", and
    // never again into a climb. Every spelling of "." or ".." as a segment, plain or escaped, is
    // DotSegment. An escaped slash or any backslash is refused rather than split on, and CR LF
    // reports Nul just as a zero byte does.
    const Case cases[] = {
        { "/", PathFault::None, "/" },
        { "/sub/a%20b.txt?sort=size", PathFault::None, "/sub/a b.txt" },
        { "/caf%C3%A9/", PathFault::None, "/caf\xC3\xA9/" },
        { "/a//b", PathFault::None, "/a/b" },
        { "/%252e%252e/", PathFault::None, "/%2e%2e/" }, // decoded once: a name, not a climb
        { "/../x", PathFault::DotSegment, "" },
        { "/a/..", PathFault::DotSegment, "" },
        { "/%2e%2e/x", PathFault::DotSegment, "" },
        { "/.%2E/x", PathFault::DotSegment, "" },
        { "/./x", PathFault::DotSegment, "" },
        { "/a%2f..%2f..%2fx", PathFault::EncodedSlash, "" },
        { "/a%2Fb", PathFault::EncodedSlash, "" },
        { "/a\\..\\x", PathFault::Backslash, "" },
        { "/a%5c..", PathFault::Backslash, "" },
        { "/a%00.txt", PathFault::Nul, "" },
        { "/a%0d%0aSet-Cookie", PathFault::Nul, "" },
        { "/a%zz", PathFault::BadEscape, "" },
        { "/a%4", PathFault::BadEscape, "" },
        { "a/b", PathFault::NotAbsolute, "" },
        { "", PathFault::NotAbsolute, "" },
        { "http://host/a", PathFault::NotAbsolute, "" },
    };
    for (const Case& c : cases) {
        // Tags any failure in this iteration with the raw input, so the broken row can be found in
        // the table.
        SCOPED_TRACE(c.raw);
        const DecodedPath d = DecodeRequestPath(c.raw);
        EXPECT_EQ(d.fault, c.fault);
        EXPECT_EQ(d.path, c.path);
    }
    // The name limit is inclusive: a single name of exactly kMaxNameBytes bytes passes, and one
    // byte more is TooLong.
    EXPECT_EQ(DecodeRequestPath("/" + std::string(kMaxNameBytes, 'n')).fault, PathFault::None);
    EXPECT_EQ(DecodeRequestPath("/" + std::string(kMaxNameBytes + 1, 'n')).fault, PathFault::TooLong);
    // Every name here is only three bytes, yet 2000 of them make 8000 bytes of path, and that path
    // must still be refused as TooLong.
    std::string deep;
    for (int i = 0; i < 2000; ++i)
        deep += "/abc";
    EXPECT_EQ(DecodeRequestPath(deep).fault, PathFault::TooLong);
}

// UrlEncodePath must leave none of the characters that would end an attribute or split a URL, and
// DecodeRequestPath must turn the link back into the exact name. "/100%/" shows that a literal
// percent is escaped, so it cannot be read as the start of an escape.
TEST(RequestPath, LinksReadBackAsTheName)
{
    for (const std::string name : { "/a b/c&d.txt", "/100%/", "/<x>\"'#?.txt", "/caf\xC3\xA9" }) {
        SCOPED_TRACE(name);
        const std::string link = UrlEncodePath(name);
        EXPECT_EQ(link.find_first_of(" <>\"'#?&"), std::string::npos);
        EXPECT_EQ(DecodeRequestPath(link).path, name);
    }
    // HtmlEscape replaces all five of <, >, double quote, single quote and &, writing the single
    // quote as the numeric &#39;.
    EXPECT_EQ(HtmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

// ParseRange returns Partial only for one satisfiable range, and it clamps the range to the size.
// With 100 bytes, "bytes=90-500" gives first 90 and length 10, "bytes=-10" is the last ten bytes
// (first 90), and "bytes=-500" shrinks to the whole file, first 0 and length 100. A well-formed
// range that starts at or past the end, a zero-length suffix, or any range on an empty file is
// Unsatisfiable. A reversed range, several ranges, another unit, non-digits or a number too big to
// hold all give Whole.
TEST(ByteRanges, OneRangeOrTheWholeFile)
{
    struct Case {
        const char* header;
        int64_t size;
        RangeResult result;
        int64_t first, length;
    };
    const Case cases[] = {
        { "bytes=0-9", 100, RangeResult::Partial, 0, 10 },
        { "bytes=90-", 100, RangeResult::Partial, 90, 10 },
        { "bytes=90-500", 100, RangeResult::Partial, 90, 10 },
        { "bytes=-10", 100, RangeResult::Partial, 90, 10 },
        { "bytes=-500", 100, RangeResult::Partial, 0, 100 },
        { "bytes=100-", 100, RangeResult::Unsatisfiable, 0, 0 },
        { "bytes=-0", 100, RangeResult::Unsatisfiable, 0, 0 },
        { "bytes=0-", 0, RangeResult::Unsatisfiable, 0, 0 },
        { "bytes=5-2", 100, RangeResult::Whole, 0, 0 },
        { "bytes=0-1,5-6", 100, RangeResult::Whole, 0, 0 },
        { "items=0-1", 100, RangeResult::Whole, 0, 0 },
        { "bytes=a-b", 100, RangeResult::Whole, 0, 0 },
        { "bytes=99999999999999999999-", 100, RangeResult::Whole, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        ByteRange range;
        EXPECT_EQ(ParseRange(c.header, c.size, range), c.result);
        // The range's fields are read only after Partial; for any other result the test expects
        // nothing of them.
        if (c.result == RangeResult::Partial) {
            EXPECT_EQ(range.first, c.first);
            EXPECT_EQ(range.length, c.length);
        }
    }
}

// 784111777 seconds since the epoch and this fixed-format date are checked in both directions. The
// rejected inputs show that ParseHttpDate checks the month name and the day's range, not just the
// shape, and returns an empty optional on failure.
TEST(HttpDates, WrittenAndReadBack)
{
    EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    for (const char* bad :
        { "", "yesterday", "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT" })
        EXPECT_FALSE(ParseHttpDate(bad).has_value()) << bad;
    // HumanSize keeps whole bytes below 1024 and uses binary units with one decimal above that.
    // 1536 / 1024 = 1.5 gives "1.5 KiB", and 5 << 30 is exactly 5 GiB, still written "5.0".
    EXPECT_EQ(HumanSize(1023), "1023 B");
    EXPECT_EQ(HumanSize(1536), "1.5 KiB");
    EXPECT_EQ(HumanSize(int64_t { 5 } << 30), "5.0 GiB");
    // ContentTypeFor matches the extension regardless of case and falls back to
    // application/octet-stream when there is no extension.
    EXPECT_STREQ(ContentTypeFor("Photo.JPG"), "image/jpeg");
    EXPECT_STREQ(ContentTypeFor("noext"), "application/octet-stream");
}

// The true in second place marks "z" and "a" as folders. The last two numbers are what size and
// date order by, as the expected orders show: sizes 30, 0, 10, 0 and dates 3, 1, 2, 9 in entry
// order.
TEST(FolderPage, FoldersFirstInEitherOrderAndNamesEscaped)
{
    std::vector<FileEntry> entries(4);
    entries[0] = { "b.txt", false, false, false, false, false, 30, 3 };
    entries[1] = { "z", true, false, false, false, false, 0, 1 };
    entries[2] = { "a.txt", false, false, false, false, false, 10, 2 };
    entries[3] = { "a", true, false, false, false, false, 0, 9 };
    // Reads entries by reference, so each call shows the order the last SortEntries left behind.
    auto names = [&] {
        std::string out;
        for (const FileEntry& e : entries)
            out += e.name + " ";
        return out;
    };
    // By name ascending, the folders a and z come before the files a.txt and b.txt.
    SortEntries(entries, "name", false);
    EXPECT_EQ(names(), "a z a.txt b.txt ");
    // With true the order is reversed, so b.txt (30) comes before a.txt (10), yet the folders
    // still lead.
    SortEntries(entries, "size", true);
    EXPECT_EQ(names(), "z a b.txt a.txt ");
    // Date ascending puts z (1) before a (9) and a.txt (2) before b.txt (3). Folder a stays ahead
    // of a.txt despite its later date, so folders are ordered apart from files.
    SortEntries(entries, "date", false);
    EXPECT_EQ(names(), "z a a.txt b.txt ");

    // Both the visitor path and the entry name carry markup. The page may show them only
    // HTML-escaped as text and percent-encoded in the href, which is relative to the folder.
    FolderView view;
    view.visitorPath = "/x<y>/";
    view.entries = { { "<script>.html", false, false, false, false, false, 1, 0 } };
    const std::string page = FolderPage(view);
    EXPECT_EQ(page.find("<script>.html"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;.html"), std::string::npos);
    EXPECT_NE(page.find("href=\"%3Cscript%3E.html\""), std::string::npos);
    EXPECT_EQ(page.find("type=\"file\""), std::string::npos); // no right, no form

    // With the rights, a row names its entry in the one delete form's
    // button and in its rename button's address, escaped there too.
    view.rights.deleteFiles = view.rights.rename = true;
    view.token = "t0k";
    // Turning the rights on adds forms, but the raw name must not come back in through their
    // attributes.
    const std::string changing = FolderPage(view);
    EXPECT_EQ(changing.find("<script>.html"), std::string::npos);
    EXPECT_NE(changing.find("<button form=\"del\" name=\"name\" value=\"&lt;script&gt;.html\">"),
        std::string::npos);
    // The rename button's formaction holds the percent-encoded name, spelled the same way as the
    // row's link.
    EXPECT_NE(
        changing.find("formaction=\"%3Cscript%3E.html\" name=\"rename\" value=\"1\""), std::string::npos);
    // RenamePage percent-encodes the folder path for the form's action, HTML-escapes the name
    // inside its value, and writes the token as a field value.
    const std::string rename = RenamePage("/x<y>/", "<b>\"q", "t0k");
    EXPECT_EQ(rename.find("<b>"), std::string::npos);
    EXPECT_NE(rename.find("action=\"/x%3Cy%3E/\""), std::string::npos);
    EXPECT_NE(rename.find("value=\"&lt;b&gt;&quot;q\""), std::string::npos);
    EXPECT_NE(rename.find("value=\"t0k\""), std::string::npos);
}

// ParseBasicAuthorization accepts the scheme in any case, extra blanks around the credentials, and
// missing padding. It splits user from password at the first ':' only and keeps every byte, a NUL
// included. It returns nullopt for no credentials, a scheme run into other text, another scheme, a
// blank inside the data, data after padding, a trailing group too short to make a byte, or decoded
// text without any ':'.
TEST(WebText, BasicCredentialsEveryByteOfThePasswordAndTheSchemeInAnyCase)
{
    using namespace std::string_literals;
    // "pw\0junk"s needs the string literal suffix, since a plain character pointer would stop at
    // the NUL and the row could not show that the NUL survives.
    const struct {
        const char* header;
        std::optional<BasicCredentials> expected;
    } cases[] = {
        { "Basic dTpwdw==", BasicCredentials { "u", "pw" } },
        { "bAsIc  dTpwdw==  ", BasicCredentials { "u", "pw" } },
        { "Basic dTpwdw", BasicCredentials { "u", "pw" } }, // padding left out
        { "Basic dTpwdzpt", BasicCredentials { "u", "pw:m" } }, // only the first ":" separates
        { "Basic OnB3AGp1bms=", BasicCredentials { "", "pw\0junk"s } }, // a NUL stays in
        { "Basic", std::nullopt }, { "Basic ", std::nullopt }, { "Basicx dTpwdw==", std::nullopt },
        { "Digest dTpwdw==", std::nullopt }, { "Basic dTpw dw==", std::nullopt }, // a blank inside
        { "Basic dTpwdw=x", std::nullopt }, // data after padding
        { "Basic dTpwd", std::nullopt }, // a lone sixth of a byte
        { "Basic cHc=", std::nullopt }, // no ":" at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const std::optional<BasicCredentials> got = ParseBasicAuthorization(c.header);
        // An ASSERT rather than an EXPECT, so that got-> and c.expected-> are never dereferenced
        // when exactly one of them is empty.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->user, c.expected->user);
            EXPECT_EQ(got->password, c.expected->password);
        }
    }
}

TEST(FolderPage, NamesShowTheirControlsAndLinksKeepTheExactName)
{
    const std::string bidi = "evil\xE2\x80\xAEtxt.exe"; // U+202E: reads "evilexe.txt"
    const std::string osc = "t\x1B]0;owned\x07.txt"; // retitles a terminal showing the page
    const std::string c1 = "c1\xC2\x9B"
                           "2J";
    FolderView view;
    view.visitorPath = "/in\xE2\x81\xA7side/";
    // The entries after the first set only the name and the folder flag, and their other members
    // are value-initialised. "caf\xE9" is a folder, so it is shown with a trailing slash.
    view.entries = { { bidi, false, false, false, false, false, 1, 0 }, { osc, false }, { c1, false },
        { "caf\xE9", true } };
    view.rights.deleteFiles = view.rights.deleteDir = view.rights.rename = true;
    view.token = "t0k";
    const std::string page = FolderPage(view);
    // U+202E is left out of this list because it legitimately appears once, in the delete button's
    // value.
    for (const char* raw : { "\xE2\x81\xA7", "\x1B", "\x07", "\xC2\x9B", "\xE9" })
        EXPECT_EQ(page.find(raw), std::string::npos) << "raw bytes " << testing::PrintToString(raw);
    // What a person reads: visible escapes, the breadcrumb and title too.
    for (const char* shown :
        { ">evil\\u202Etxt.exe</a>", ">t\\x1b]0;owned\\x07.txt</a>", ">c1\\xc2\\x9b2J</a>", ">caf\\xe9/</a>",
            ">in\\u2067side</a>", "<title>Index of /in\\u2067side/</title>" })
        EXPECT_NE(page.find(shown), std::string::npos) << shown;
    // What the browser fetches: the exact name.
    for (const char* exact : { "href=\"evil%E2%80%AEtxt.exe\"", "href=\"t%1B%5D0%3Bowned%07.txt\"",
             "href=\"c1%C2%9B2J\"", "href=\"caf%E9/\"" })
        EXPECT_NE(page.find(exact), std::string::npos) << exact;
    // What it posts back: the exact name, offered only where a form carries
    // it back as it is (the stray byte would come back as U+FFFD, another name).
    EXPECT_NE(
        page.find("value=\"" + bidi
            + "\">Delete</button> <button class=\"link\" form=\"ren\" formaction=\"evil%E2%80%AEtxt.exe\""),
        std::string::npos);
    // Counts matches that may overlap, stepping one byte past each hit.
    const auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = page.find(what); at != std::string::npos; at = page.find(what, at + 1))
            ++n;
        return n;
    };
    // Of the four rows only one offers Delete and Rename: the bidi name's row, whose exact bytes
    // the form can carry back.
    EXPECT_EQ(count(">Delete</button>"), 1u);
    EXPECT_EQ(count(">Rename</button>"), 1u);
    EXPECT_EQ(count("\xE2\x80\xAE"), 1u); // in that value alone, which no one reads

    // The rename form names the entry exactly and offers its shown name.
    const std::string rename = RenamePage("/", bidi, "t0k");
    EXPECT_NE(rename.find("name=\"name\" value=\"" + bidi + "\""), std::string::npos);
    EXPECT_NE(rename.find("name=\"to\" value=\"evil\\u202Etxt.exe\""), std::string::npos);
    EXPECT_NE(rename.find("<h1>Rename \u201cevil\\u202Etxt.exe\u201d</h1>"), std::string::npos);
    // A name with a stray byte gets no form at all, only a heading that writes the byte as \xe9,
    // and the raw byte appears nowhere on the page.
    const std::string stray = RenamePage("/", "caf\xE9", "t0k");
    EXPECT_EQ(stray.find("<form"), std::string::npos);
    EXPECT_NE(stray.find("<h1>Rename \u201ccaf\\xe9\u201d</h1>"), std::string::npos);
    EXPECT_EQ(stray.find('\xE9'), std::string::npos);
    // MessagePage applies both escapes to its message: quotes become &quot; and control bytes
    // become visible \x escapes.
    const std::string message = MessagePage("409 Conflict", "\"" + osc + "\" exists already.", "/");
    EXPECT_NE(message.find("&quot;t\\x1b]0;owned\\x07.txt&quot; exists already."), std::string::npos);
    EXPECT_EQ(message.find('\x1B'), std::string::npos);
}
