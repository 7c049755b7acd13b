// Listing lines, name masks and the modification-time text.
#include "ListingFormat.h"
#include "LocalTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>

using namespace quill;

namespace {

// Builds a plain file entry; the time it leaves unset is what the facts rows below print as
// 19700101000000.
FileEntry Entry(std::string name, int64_t size = 0)
{
    FileEntry e;
    e.name = std::move(name);
    e.size = size;
    return e;
}

// Only the directory flag changes, so the size stays 0 unless it is set afterwards.
FileEntry Dir(std::string name)
{
    FileEntry e = Entry(std::move(name));
    e.directory = true;
    return e;
}

// Takes the entry by value and returns the changed copy, so it can wrap Entry(...) inside a table
// row.
FileEntry ReadOnly(FileEntry e)
{
    e.readOnly = true;
    return e;
}

} // namespace

// Each row passes the current year and fields already converted, so the expected text does not
// depend on the clock or the zone.
TEST(ListingLine, DetailedLines)
{
    struct Row {
        const char* what;
        FileEntry entry;
        int currentYear;
        CalendarFields local;
        std::string expected;
    };
    // As these rows show, the time replaces the year only when the entry's year equals the current
    // one; 1999 and 2031 against 2024 both show the year. The x bits follow the last extension
    // alone (.EXE, .bat, even .com on a directory), read-only clears every w, and the size is
    // right-aligned in its column, pushing the name right when it is wider.
    const Row rows[] = {
        { "file of this year shows the time", Entry("readme.txt", 1234), 2024, { 2024, 1, 5, 9, 7, 0 },
            "-rw-rw-rw-   1 ftp      ftp         1234 Jan 05 09:07 readme.txt\r\n" },
        { "directory of another year shows the year", Dir("Old Stuff"), 2024, { 1999, 12, 31, 23, 59, 0 },
            "drw-rw-rw-   1 ftp      ftp            0 Dec 31  1999 Old Stuff\r\n" },
        { "read-only program", ReadOnly(Entry("SETUP.EXE", 40960)), 2024, { 2001, 3, 14, 8, 0, 0 },
            "-r-xr-xr-x   1 ftp      ftp        40960 Mar 14  2001 SETUP.EXE\r\n" },
        { "directory named like a program", Dir("Tools.com"), 2024, { 2024, 10, 3, 17, 45, 0 },
            "drwxrwxrwx   1 ftp      ftp            0 Oct 03 17:45 Tools.com\r\n" },
        { "lower-case batch file", Entry("run.bat", 12), 2024, { 2024, 6, 30, 0, 0, 0 },
            "-rwxrwxrwx   1 ftp      ftp           12 Jun 30 00:00 run.bat\r\n" },
        { "program extension not last", Entry("setup.exe.txt", 1), 2024, { 2024, 2, 29, 12, 1, 0 },
            "-rw-rw-rw-   1 ftp      ftp            1 Feb 29 12:01 setup.exe.txt\r\n" },
        { "later year shows the year", Entry("future.dat", 7), 2024, { 2031, 8, 9, 10, 11, 0 },
            "-rw-rw-rw-   1 ftp      ftp            7 Aug 09  2031 future.dat\r\n" },
        { "directory size is never shown",
            [] {
                // A directory given a size of 4096 still prints 0.
                FileEntry e = Dir("sub");
                e.size = 4096;
                return e;
            }(),
            2024, { 2024, 11, 12, 1, 2, 0 },
            "drw-rw-rw-   1 ftp      ftp            0 Nov 12 01:02 sub\r\n" },
        { "5 GiB file", Entry("disk.img", 5LL << 30), 2024, { 2023, 4, 1, 0, 0, 0 },
            "-rw-rw-rw-   1 ftp      ftp   5368709120 Apr 01  2023 disk.img\r\n" },
        { "size wider than its column widens the line", Entry("huge.bin", 123456789012345LL), 2024,
            { 2024, 5, 1, 9, 30, 0 },
            "-rw-rw-rw-   1 ftp      ftp  123456789012345 May 01 09:30 huge.bin\r\n" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(FormatListingLine(row.entry, row.currentYear, row.local), row.expected);
    }
}

TEST(ListingLine, HiddenAndVolumeEntriesAreLeftOutOfDetailedListingsOnly)
{
    // A hidden entry and a volume label are both left out of the detailed line, yet the hidden one
    // still gets a name line.
    FileEntry hidden = Entry(".profile", 10);
    hidden.hidden = true;
    FileEntry volume = Entry("DISK1");
    volume.volumeLabel = true;
    const CalendarFields when { 2024, 1, 1, 0, 0, 0 };

    // An empty string is how an entry is left out of a detailed listing.
    EXPECT_EQ(FormatListingLine(hidden, 2024, when), "");
    EXPECT_EQ(FormatListingLine(volume, 2024, when), "");
    EXPECT_EQ(FormatNameLine(hidden), ".profile\r\n");
    EXPECT_EQ(FormatNameLine(Dir("Old Stuff")), "Old Stuff\r\n");
}

TEST(MaskMatching, Table)
{
    struct Row {
        const char* mask;
        const char* name;
        bool matches;
    };
    // Beyond ASCII, ? takes a whole UTF-8 character (é is two bytes), case folds one character to
    // one character so ß never equals SS, and a byte that does not begin valid UTF-8 counts as one
    // character that matches itself or ?.
    const Row rows[] = {
        // "*.*" and "*"
        { "*.*", "readme.txt", true },
        { "*.*", "noext", true },
        { "*.*", ".profile", true },
        { "*.*", "a.b.c", true },
        { "*", "anything.at.all", true },
        // extensions
        { "*.txt", "readme.txt", true },
        { "*.txt", "README.TXT", true },
        { "*.txt", "a.b.txt", true },
        { "*.txt", "data.txt.bak", false },
        { "*.txt", "txt", false },
        { "*.txt", ".txt", true },
        // exact names, case-insensitively
        { "ReadMe.Txt", "readme.txt", true },
        { "readme.txt", "readme.txt2", false },
        { "noext", "noext", true },
        { "noext", "noext.", false },
        { "-l", "-l", true },
        // "?": one character, never a dot; nothing at a dot or the end
        { "?.txt", "a.txt", true },
        { "?.txt", "ab.txt", false },
        { "a?c", "abc", true },
        { "a?c", "a.c", false },
        { "ab?", "ab", true },
        { "ab??.x", "ab.x", true },
        { "ab?", "abcd", false },
        // "*." lists names without an extension
        { "*.", "noext", true },
        { "*.", "a.b", false },
        // "*" elsewhere
        { "a*b*c", "aXXbYYc", true },
        { "a*b*c", "abcb", false },
        { "*b", "abb", true },
        { "a*", "A.B.C", true },
        // beyond ASCII: one "?" per character, case folded per character
        { "?.txt", "\xC3\xA9.txt", true }, // é
        { "\xC3\x84PFEL*", "\xC3\xA4pfel.txt", true }, // Ä vs ä
        { "stra\xC3\x9F"
          "e",
            "STRASSE", false }, // ß is not SS
        { "\xCE\xA3*", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1", true }, // Σ vs σοφία
        // bytes that are not UTF-8 match only themselves
        { "\xFF?",
            "\xFF"
            "a",
            true },
        { "\xFF", "\xFE", false },
        { "?", "\xFF", true },
        { "", "a", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("mask '") + row.mask + "' name '" + row.name + "'");
        EXPECT_EQ(MaskMatches(row.mask, row.name), row.matches);
    }
}

TEST(MaskMatching, LongNamesAndRunsOfStars)
{
    // Names across the 64-character words of the matcher, dots on both sides
    // of a word boundary, and runs of stars (which lift the "*." rule).
    const std::string a63(63, 'a');
    const std::string a64(64, 'a');
    const std::string a200(200, 'a');
    struct Row {
        std::string mask;
        std::string name;
        bool matches;
    };
    // a63 ends one byte short of a 64-character word and a64 fills one, so the dot lands on either
    // side of the boundary. A run of stars, or stars around ?, before a final dot no longer
    // restricts the name to having no extension: **., *.*. and *?*. all take a.b. A mask of stars
    // alone, and *., match the empty name.
    const Row rows[] = {
        { "*.txt", a63 + ".txt", true },
        { "*.txt", a64 + ".txt", true },
        { "*.txt", a200 + ".txt.bak", false },
        { "*.", a64, true },
        { "*.", a63 + ".b", false },
        { "*.", a64 + ".b", false },
        { "*.?", a64 + ".b", true },
        { "*.?", a64 + ".bc", false },
        { "a*a", a200, true },
        { "a*b", a200, false },
        { a64 + "?", a64, true },
        { "?" + a63, "b" + a63, true },
        { "?" + a64, "b" + a63, false },
        { "**.", "a.b", true },
        { "*.*.", "a.b", true },
        { "*?*.", "a.b", true },
        { "***", "", true },
        { "*.", "", true },
        { "*x*.y", "axb.c.y", true },
        { "*x*.y", "ab.c.y", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("mask '" + row.mask + "' name '" + row.name + "'");
        EXPECT_EQ(MaskMatches(row.mask, row.name), row.matches);
    }
}

TEST(ListArguments, OptionsOnlyAtTheStart)
{
    struct Row {
        const char* params;
        const char* options;
        const char* path;
    };
    // Options come only from leading words that start with - and have more letters, with their
    // letters joined in order (-l -a gives la). The first other word and everything after it form
    // the path, inner spaces kept; -- ends the options and is dropped; a lone - is a path; leading
    // blanks are skipped and a tab separates like a space.
    const Row rows[] = {
        { "", "", "" },
        { "sub", "", "sub" },
        { "-a", "a", "" },
        { "-la", "la", "" },
        { "-CF", "CF", "" },
        { "-l -a sub", "la", "sub" },
        { "-la  My Folder", "la", "My Folder" },
        { "sub -l", "", "sub -l" },
        { "My -la", "", "My -la" },
        { "-l -- -file", "l", "-file" },
        { "-- -la", "", "-la" },
        { "-", "", "-" },
        { "- -l", "", "- -l" },
        { "-l -", "l", "-" },
        { " -l\tsub", "l", "sub" },
        { "*.txt", "", "*.txt" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("params '") + row.params + "'");
        const ListArguments split = SplitListArguments(row.params);
        EXPECT_EQ(split.options, row.options);
        EXPECT_EQ(split.path, row.path);
    }
}

TEST(SafeName, ControlCharactersBecomeQuestionMarks)
{
    struct Row {
        const char* what;
        std::string name;
        std::string shown;
    };
    using namespace std::string_literals;
    // Each C0 control, DEL and C1 control becomes one ?, so a name cannot end its line and forge a
    // reply such as 226. A C1 control written in UTF-8 (C2 80 to C2 9F) gives one ?, as does a
    // lone byte from 80 to 9F. Other high bytes pass even when they are not valid UTF-8, so the
    // cut sequence E6 97 keeps E6 and loses 97, which lies in the C1 range.
    const Row rows[] = {
        { "plain", "readme.txt", "readme.txt" },
        { "line end", "a\r\n226 Done", "a??226 Done" },
        { "NUL", "a\0b"s, "a?b" },
        { "terminal title", "x\x1B]0;owned\x07y", "x?]0;owned?y" },
        { "DEL", "a\x7F", "a?" },
        { "C1 control as UTF-8",
            "a\xC2\x9B"
            "1m",
            "a?1m" },
        { "C1 range ends", "\xC2\x80\xC2\x9F\xC2\xA0", "??\xC2\xA0" },
        { "raw C1 byte",
            "a\x9B"
            "1m",
            "a?1m" },
        { "raw high bytes pass", "\xA0\xFF\xC3", "\xA0\xFF\xC3" },
        { "accent", "caf\xC3\xA9", "caf\xC3\xA9" },
        { "CJK", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC" },
        { "four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" },
        { "cut sequence",
            "\xE6\x97"
            "a",
            "\xE6?a" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Starting from "> " checks that the name is appended to what the string holds rather than
        // written over it.
        std::string out = "> ";
        AppendSafeName(out, row.name);
        EXPECT_EQ(out, "> " + row.shown);
    }
}

TEST(Facts, PermLetters)
{
    struct Row {
        bool isDir;
        EntryRights rights;
        const char* perm;
    };
    // A file starts with r and a directory with el. By position in EntryRights, the first right
    // adds arw to a file and c to a directory, the second d to a file and p to a directory, the
    // third f to both, the fourth m to a directory only, and the fifth d and p to a directory
    // only. Letters come out in alphabetical order, each at most once.
    const Row rows[] = {
        { false, {}, "r" },
        { false, { true, false, false, false, false }, "arw" },
        { false, { false, true, false, false, false }, "dr" },
        { false, { false, false, true, false, false }, "fr" },
        { false, { true, true, true, true, true }, "adfrw" },
        { true, {}, "el" },
        { true, { true, false, false, false, false }, "cel" },
        { true, { false, false, false, true, false }, "elm" },
        { true, { false, true, false, false, false }, "elp" },
        { true, { false, false, false, false, true }, "delp" },
        { true, { false, false, true, false, false }, "efl" },
        { true, { true, true, true, true, true }, "cdeflmp" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.perm);
        EXPECT_EQ(PermFacts(row.isDir, row.rights), row.perm);
    }
}

TEST(Facts, Lines)
{
    FileEntry file = Entry("read me;x.txt", 1234);
    file.lastWriteUtc = 1704445620; // 2024-01-05 09:07:00 UTC
    // Device and inode are printed in hex joined by g, giving unique=803g1a2b; only this row sets
    // them, and only this row has a unique fact.
    file.device = 0x803;
    file.inode = 0x1a2b;
    FileEntry dir = Dir("Old Stuff");
    dir.lastWriteUtc = 946684799; // 1999-12-31 23:59:59 UTC
    FileEntry cur = Dir(".");
    FileEntry parent = Dir("..");
    FileEntry empty = Entry("empty");
    FileEntry hidden = Entry(".profile", 7);
    hidden.hidden = true;
    struct Row {
        FileEntry entry;
        const char* perm;
        const char* line;
    };
    // Directories carry no size fact, . is cdir and .. is pdir, an empty perm string drops the
    // perm fact, and a hidden file still gets a line. The name follows "; " unchanged, so spaces
    // and semicolons in it need no escaping.
    const Row rows[] = {
        { file, "adfrw",
            "type=file;size=1234;modify=20240105090700;perm=adfrw;unique=803g1a2b; read me;x.txt\r\n" },
        { dir, "el", "type=dir;modify=19991231235959;perm=el; Old Stuff\r\n" },
        { cur, "el", "type=cdir;modify=19700101000000;perm=el; .\r\n" },
        { parent, "el", "type=pdir;modify=19700101000000;perm=el; ..\r\n" },
        { empty, "", "type=file;size=0;modify=19700101000000; empty\r\n" },
        { hidden, "r", "type=file;size=7;modify=19700101000000;perm=r; .profile\r\n" },
    };
    std::string all;
    std::string expected;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Starting from "x" checks that the line is appended, and building every row into one
        // string checks that a line does not depend on what precedes it.
        std::string line = "x";
        // Entries with no time set convert from 0, giving 1970-01-01 00:00:00.
        const CalendarFields modify = UtcFields(row.entry.lastWriteUtc);
        AppendFactsLine(line, row.entry, row.perm, modify);
        EXPECT_EQ(line, std::string("x") + row.line);
        AppendFactsLine(all, row.entry, row.perm, modify);
        expected += row.line;
    }
    EXPECT_EQ(all, expected);
}

TEST(MdtmText, Table)
{
    struct Row {
        int64_t utc;
        const char* expected;
    };
    // The text is the UTC time as year, month, day, hour, minute, second plus a fixed .000.
    // Negative times work, -1 giving the last second of 1969, and 253402300800 falls in year
    // 10000, whose five digits widen the text.
    const Row rows[] = {
        { 0, "19700101000000.000" }, { 983538306, "20010302130506.000" }, { 951868799, "20000229235959.000" },
        { -1, "19691231235959.000" }, { 4102444800, "21000101000000.000" }, // past 2038
        { 253402300800, "100000101000000.000" }, // a 5-digit year is not cut
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.utc);
        EXPECT_EQ(MdtmText(row.utc), row.expected);
    }
}

// Runs each test in a known time zone and puts the process's zone back after.
class LocalTimeZone : public ::testing::Test {
protected:
    // Puts back the TZ that was there before the first UseZone, or unsets it if there was none,
    // and calls tzset so later tests convert in that zone.
    void TearDown() override
    {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // Only the first call records the original TZ; taken_ records that this was done even when TZ
    // was unset, so a second call does not save the test's own zone as the one to restore. With
    // reread false, TZ changes but tzset is not called.
    void UseZone(const char* tz, bool reread = true)
    {
        if (!saved_ && !taken_) {
            if (const char* old = std::getenv("TZ"))
                saved_ = old;
            taken_ = true;
        }
        setenv("TZ", tz, 1);
        if (reread)
            tzset();
    }

    // POSIX TZ form: CET one hour east of UTC, and CEST one hour more from the last Sunday of
    // March at 02:00 until the last Sunday of October at 03:00 local.
    static constexpr const char* CentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

private:
    std::optional<std::string> saved_;
    bool taken_ = false;
};

TEST_F(LocalTimeZone, LocalTimeUsesTheOffsetOfTheDateItself)
{
    UseZone(CentralEurope);
    const CalendarFields winter = LocalFields(979560000); // 2001-01-15 12:00 UTC
    const CalendarFields summer = LocalFields(995198400); // 2001-07-15 12:00 UTC
    // 12:00 UTC is 13:00 under CET in January and 14:00 under CEST in July, while UtcFields
    // ignores the zone and stays at 12.
    EXPECT_EQ(winter.hour, 13);
    EXPECT_EQ(summer.hour, 14);
    EXPECT_EQ(UtcFields(995198400).hour, 12);
}

TEST_F(LocalTimeZone, ListingIsLocalWhileMdtmIsUtc)
{
    UseZone(CentralEurope);
    // Written at 23:30 local time on 31 December 2001, 22:30 UTC.
    const int64_t written = 1009837800;
    const CalendarFields local = LocalFields(written);
    // Local year 2001 equals the current year, so the time shows; MDTM of the same instant stays
    // at 22:30 UTC.
    EXPECT_EQ(FormatListingLine(Entry("readme.txt", 5), 2001, local),
        "-rw-rw-rw-   1 ftp      ftp            5 Dec 31 23:30 readme.txt\r\n");
    EXPECT_EQ(MdtmText(written), "20011231223000.000");

    // One hour later it is already next year locally.
    const CalendarFields newYear = LocalFields(written + 3600);
    // Local year 2002 now differs from the current year 2001, so the year takes the place of the
    // time.
    EXPECT_EQ(FormatListingLine(Entry("readme.txt", 5), 2001, newYear),
        "-rw-rw-rw-   1 ftp      ftp            5 Jan 01  2002 readme.txt\r\n");
}

// A listing converts its times through the cache: each answer must be the
// conversion's own, the first one (time 0, the fields' default) included.
TEST_F(LocalTimeZone, ACachedConversionAnswersAsTheConversionDoes)
{
    UseZone(CentralEurope);
    // Repeated times, a return to an earlier time and a negative time are each compared with a
    // direct conversion.
    const int64_t times[] = { 0, 0, 995198400, 995198400, 979560000, 0, -1 };
    // The same sequence runs through a cache over each conversion, local and UTC.
    for (const CalendarCache::Convert convert : { &LocalFields, &UtcFields }) {
        CalendarCache cache(convert);
        for (const int64_t t : times) {
            SCOPED_TRACE(t);
            const CalendarFields want = convert(t);
            const CalendarFields& got = cache.Fields(t);
            // The six fields are compared together as tuples.
            EXPECT_EQ(std::tie(got.year, got.month, got.day, got.hour, got.minute, got.second),
                std::tie(want.year, want.month, want.day, want.hour, want.minute, want.second));
        }
    }
}

TEST_F(LocalTimeZone, CurrentLocalFieldsFollowsAChangeOfZone)
{
    // Calling it once under UTC0, then changing TZ without tzset, means the next call gives the
    // new zone only if it rereads TZ itself.
    UseZone("UTC0");
    (void)CurrentLocalFields();
    // XYZ-5 is five hours east of UTC in POSIX form, an offset of 300 minutes.
    UseZone("XYZ-5", /*reread=*/false); // changed behind the process's back

    const CalendarFields utc = UtcFields(static_cast<int64_t>(std::time(nullptr)));
    const CalendarFields local = CurrentLocalFields();
    const int minutes = (local.hour * 60 + local.minute) - (utc.hour * 60 + utc.minute);
    // Taken modulo a day so that crossing midnight does not matter: UTC 23:58 and local 04:58 give
    // 298 - 1438 = -1140, which becomes 300.
    const int offset = ((minutes % 1440) + 1440) % 1440;
    // 301 allows for the minute turning between the UTC reading and the later local one.
    EXPECT_TRUE(offset == 300 || offset == 301) << offset;
}
