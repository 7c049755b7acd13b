// The settings layer: the profile format, the settings file's keys, the
// placement rules and the names of the files.
#include "ConsolePaths.h"
#include "ConsoleSettings.h"
#include "ProfileFile.h"
#include "WindowPlacement.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace quill;

namespace {

// Returns the file's bytes, or the marker "<missing>" when it cannot be opened, so a missing file
// fails a comparison visibly instead of reading as empty text.
std::string ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("<missing>");
}

// A failed ASSERT_TRUE here returns only from this helper, not from the calling test, which then
// goes on with whatever the file holds.
void WriteAll(const QString& path, const std::string& text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.data(), static_cast<qint64>(text.size()));
}

} // namespace

TEST(ProfileText, LookupFindsKeysOfTheirSectionOnly)
{
    // Mixes CRLF and LF endings and has an indented header with blanks inside the brackets, so
    // "access" must still find "[ Access ]"; a line with no '=' is never a key.
    const std::string file = "; a comment\r\n"
                             "[config]\r\n"
                             "HomeDir = /srv/share  \r\n"
                             "Password=a=b\r\n"
                             "Empty=\r\n"
                             "  [ Access ]\n"
                             "Upload=1\n"
                             "upload=0\n"
                             "[Window]\n"
                             "no equals sign here\n";
    struct Case {
        const char* section;
        const char* key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        { "config", "HomeDir", "/srv/share" }, // blanks around the value go
        { "CONFIG", "homedir", "/srv/share" }, // names in any case
        { "config", "Password", "a=b" }, // the first '=' splits
        { "config", "Empty", "" },
        { "access", "Upload", "1" }, // the first of two wins
        { "config", "Upload", std::nullopt }, // another section's key
        { "Window", "no equals sign here", std::nullopt },
        { "missing", "HomeDir", std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        // std::nullopt marks a key that is not there, which the "Empty" case separates from a key
        // whose value is the empty string.
        EXPECT_EQ(profile::Lookup(file, c.section, c.key), c.value);
    }
}

TEST(ProfileText, AssignReplacesAddsAndKeepsTheRest)
{
    struct Case {
        const char* name;
        const char* before;
        const char* section;
        const char* key;
        const char* value;
        const char* after;
    };
    // "replace in place" keeps the line's position but writes the key as the caller spelled it
    // ("homedir"). "new section at the end" shows a last line without a newline getting one before
    // the new header is appended.
    const Case cases[] = {
        { "empty file", "", "config", "HomeDir", "/a", "[config]\nHomeDir=/a\n" },
        { "replace in place", "[config]\nHomeDir=/old\nPassword=x\n", "config", "homedir", "/new",
            "[config]\nhomedir=/new\nPassword=x\n" },
        { "add to its section", "[config]\nHomeDir=/a\n\n[Window]\nTop=1\n", "CONFIG", "Password", "pw",
            "[config]\nHomeDir=/a\nPassword=pw\n\n[Window]\nTop=1\n" },
        { "new section at the end", "; keep me\n[config]\nHomeDir=/a", "Data", "Port", "ftp",
            "; keep me\n[config]\nHomeDir=/a\n[Data]\nPort=ftp\n" },
        { "same key in another section untouched", "[a]\nK=1\n[b]\nK=2\n", "b", "K", "3",
            "[a]\nK=1\n[b]\nK=3\n" },
        { "value stored as given", "", "config", "Password", "Pa ss;#", "[config]\nPassword=Pa ss;#\n" },
        { "outer blanks kept in quotes", "", "config", "Password", "  Pa ss;#",
            "[config]\nPassword=\"  Pa ss;#\"\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(profile::Assign(c.before, c.section, c.key, c.value), c.after);
    }
}

TEST(ProfileText, AValueCannotAddLinesOfItsOwn)
{
    // The value carries CR and LF characters that would otherwise start a new section and key.
    const std::string file = profile::Assign("", "config", "Password", "x\r\n[access]\nUpload=1");
    EXPECT_EQ(profile::Lookup(file, "access", "Upload"), std::nullopt);
    // Each CR or LF becomes one blank, so "\r\n" yields two blanks after "x" and the lone "\n"
    // one, and the text stays inside Password.
    EXPECT_EQ(profile::Lookup(file, "config", "Password"), "x  [access] Upload=1");
}

// What is written reads back the same, outer blanks and quotes included.
TEST(ProfileText, ValuesRoundTripWithTheirOuterBlanks)
{
    // Lookup strips outer blanks and one pair of quotes, so values such as " secret" or
    // "\"quoted\"" read back unchanged only if Assign wraps them in quotes of their own.
    for (const std::string value :
        { " secret", "secret ", "\tboth\t", "\"quoted\"", "plain", "", "a \"b\" c" }) {
        SCOPED_TRACE(value);
        const std::string file = profile::Assign("", "config", "Password", value);
        EXPECT_EQ(profile::Lookup(file, "config", "Password"), value);
    }
    // A hand-written value in quotes loses them, as the system's own reader does.
    EXPECT_EQ(profile::Lookup("[config]\nPassword= \" pw \" \n", "config", "Password"), " pw ");
}

TEST(ProfileText, ParseInteger)
{
    struct Case {
        const char* text;
        int value;
    };
    // Hex may be written "0x", "0X" or "$": "$10" is 16. Hex text is read as 32 unsigned bits, so
    // "0xFFFFFFFF" wraps to -1, while decimal beyond the int range, such as "2147483648", and hex
    // wider than 32 bits give the default.
    const Case cases[] = {
        { "0", 0 },
        { "147", 147 },
        { "-400", -400 },
        { "+12", 12 },
        { " 42 ", 42 },
        { "0x1F", 31 },
        { "0XfF", 255 },
        { "$10", 16 },
        { "0xFFFFFFFF", -1 },
        { "-0x10", -16 },
        { "2147483647", 2147483647 },
        { "-2147483648", -2147483647 - 1 },
        // Anything else gives the default.
        { "", -7 },
        { "abc", -7 },
        { "12px", -7 },
        { "1.5", -7 },
        { "0x", -7 },
        { "-", -7 },
        { "2147483648", -7 },
        { "0x100000000", -7 },
        { "99999999999999999999", -7 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(profile::ParseInteger(c.text, -7), c.value);
    }
}

TEST(ProfileFile, ReadsDefaultsWritesAndCapsValues)
{
    QTemporaryDir dir;
    // The folders in the path do not exist yet; before any write, each read returns the default it
    // was given.
    ProfileFile file(dir.filePath(QStringLiteral("sub/folder/Test.ini")));
    EXPECT_EQ(file.ReadString("config", "HomeDir", "dflt"), "dflt");
    EXPECT_EQ(file.ReadInteger("Window", "Top", 147), 147);
    EXPECT_TRUE(file.ReadBool("access", "Upload", true));

    // The first write makes the folders and the file.
    file.WriteString("config", "HomeDir", QString::fromUtf8("/home/jos\xC3\xA9/Share"));
    file.WriteBool("access", "Upload", false);
    file.WriteInteger("Window", "Top", -5);
    EXPECT_EQ(file.ReadString("config", "HomeDir", ""), QString::fromUtf8("/home/jos\xC3\xA9/Share"));
    EXPECT_FALSE(file.ReadBool("access", "Upload", true));
    EXPECT_EQ(file.ReadInteger("Window", "Top", 0), -5);
    // Sections appear in the order of their first write, and each key goes under its own section.
    EXPECT_EQ(ReadAll(file.Path()),
        "[config]\nHomeDir=/home/jos\xC3\xA9/Share\n[access]\nUpload=0\n[Window]\nTop=-5\n");

    // Any integer but 0 is true; text that is no integer gives the default.
    file.WriteString("access", "Rename", "7");
    file.WriteString("access", "Upload", "yes");
    EXPECT_TRUE(file.ReadBool("access", "Rename", false));
    // "yes" is no integer, so ReadBool returns whichever default is passed, false here and true on
    // the next line.
    EXPECT_FALSE(file.ReadBool("access", "Upload", false));
    EXPECT_TRUE(file.ReadBool("access", "Upload", true));

    // A value comes back with at most 2047 characters.
    file.WriteString("config", "Long", QString(3000, QLatin1Char('x')));
    EXPECT_EQ(file.ReadString("config", "Long", "").size(), profile::MaxValueLength);
}

TEST(ProfileFile, AFailedWriteRaisesAndLeavesNothingHalfDone)
{
    QTemporaryDir dir;
    // The settings folder is a regular file: nothing can be written below it.
    WriteAll(dir.filePath("blocker"), "not a folder");
    // The path goes through a regular file, so creating the folder must fail.
    ProfileFile file(dir.filePath("blocker/Quillshare.ini"));
    EXPECT_THROW(file.WriteString("config", "HomeDir", "/a"), ProfileException);
    // The throw leaves the blocking file exactly as it was.
    EXPECT_EQ(ReadAll(dir.filePath("blocker")), "not a folder");
}

TEST(ConsoleSettingsNames, DerivedNameAndCaseInsensitiveFiles)
{
    // The name is the program's base name in lower case with its last extension replaced by
    // ".ini": "My.Share.Tool" loses only ".Tool".
    EXPECT_EQ(DerivedIniName("/usr/bin/Quillshare"), "quillshare.ini");
    EXPECT_EQ(DerivedIniName("C:/Programs/Quillshare.exe"), "quillshare.ini");
    EXPECT_EQ(DerivedIniName("/opt/q/My.Share.Tool"), "my.share.ini");

    QTemporaryDir dir;
    // A new file takes the name as given...
    EXPECT_EQ(ResolveProfileName(dir.path(), "Quillshare.ini"), dir.filePath("Quillshare.ini"));
    // ...an existing one is found whatever the case of either name.
    WriteAll(dir.filePath("QUILLSHARE.INI"), "[Data]\nPort=2121\n");
    // The requested name and the file on disk differ only in case; the file's own spelling is
    // returned.
    EXPECT_EQ(ResolveProfileName(dir.path(), "quillshare.ini"), dir.filePath("QUILLSHARE.INI"));

    ConsoleSettings settings(dir.path(), "/usr/bin/Quillshare");
    // The derived "quillshare.ini" resolves to the existing "QUILLSHARE.INI" written above, so the
    // port comes from that file's [Data] section.
    EXPECT_EQ(settings.FilePath(), settings.DerivedFilePath());
    EXPECT_EQ(settings.ReadPortSetting(), "2121");
}

TEST(ConsoleSettings, FirstRunWritesPortUnderTheProductName)
{
    QTemporaryDir dir;
    ConsoleSettings settings(dir.path(), "/usr/bin/Quillshare");
    // With no file, the port setting defaults to "ftp".
    EXPECT_EQ(settings.ReadPortSetting(), "ftp");
    settings.WritePortSetting("ftp");
    // The created file takes the product's spelling "Quillshare.ini", not the lower-case derived
    // name, and it is the only file in the folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList { "Quillshare.ini" });
}

TEST(ConsoleSettings, ReadKeepsEveryValueTheFileLacksOrCannotGive)
{
    QTemporaryDir dir;
    WriteAll(dir.filePath("Quillshare.ini"),
        "[config]\nPassword=Secret Word\n"
        "[access]\nUpload=1\nRename=maybe\n"
        "[Window]\nTop=20\nWidth=wide\nHeight=0x200\nRunMinimized=1\n");
    ConsoleSettings settings(dir.path(), "/usr/bin/Quillshare");
    ConsoleSettingsValues v;
    v.homeDir = "/kept";
    v.rights.rename = true;
    // Read overwrites only the fields whose keys are present and parse: HomeDir is absent, so
    // "/kept" stays, and "Rename=maybe" keeps true.
    settings.Read(v);
    EXPECT_EQ(v.homeDir, "/kept");
    EXPECT_EQ(v.password, "Secret Word");
    EXPECT_TRUE(v.rights.upload);
    EXPECT_TRUE(v.rights.rename); // "maybe" is no integer: the value it had
    EXPECT_FALSE(v.rights.createDir);
    // Top 20 is read and Height "0x200" parses as 512; Left is absent and Width "wide" does not
    // parse, so both keep the values v already had.
    EXPECT_EQ(v.placement, (WindowPlacement { 20, -400, 400, 512 }));
}

TEST(ConsoleSettings, FallbackPortIsAPortNumberOr2121)
{
    struct Case {
        const char* file;
        const char* port;
    };
    // Only [config] Port counts, and only in 1..65535 after trimming blanks; "0", "70000", "-21"
    // and "ftp" all give "2121".
    const Case cases[] = {
        { "", "2121" }, { "[config]\nPort=2100\n", "2100" }, { "[config]\nPort= 65535 \n", "65535" },
        { "[config]\nPort=ftp\n", "2121" }, { "[config]\nPort=0\n", "2121" },
        { "[config]\nPort=70000\n", "2121" }, { "[config]\nPort=-21\n", "2121" },
        { "[Data]\nPort=2100\n", "2121" }, // the carried value is another key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        QTemporaryDir dir;
        WriteAll(dir.filePath("Quillshare.ini"), c.file);
        ConsoleSettingsValues v;
        ConsoleSettings(dir.path(), "/usr/bin/Quillshare").Read(v);
        EXPECT_EQ(v.fallbackPort, c.port);
    }
}

TEST(ConsoleSettings, WriteStoresEveryKeyAsTyped)
{
    QTemporaryDir dir;
    ConsoleSettings settings(dir.path(), "/usr/bin/Quillshare");
    ConsoleSettingsValues v { "/srv/share", "Pa55 word", "Ann", "bob@example.org", {}, { 10, 20, 640, 480 } };
    v.rights.createDir = true;
    v.rights.deleteFiles = true;
    v.webEnabled = true;
    v.webPort = 8443;
    v.webHttps = true;
    // The second argument is written as [Data] Port. Since writePorts is left unset, the expected
    // text has no PassivePorts key.
    settings.Write(v, "2121");
    EXPECT_EQ(ReadAll(settings.FilePath()),
        "[config]\nHomeDir=/srv/share\nPassword=Pa55 word\nFrom=Ann\n"
        "Address=bob@example.org\nInternet=0\n"
        "[access]\nCreateDir=1\nDeleteDir=0\nUpload=0\nDeleteFiles=1\nRename=0\n"
        "[Window]\nTop=10\nLeft=20\nWidth=640\nHeight=480\nRunMinimized=0\n"
        "[web]\nEnabled=1\nPort=8443\nHttps=1\n"
        "[Data]\nPort=2121\n");
    ConsoleSettingsValues back;
    settings.Read(back);
    EXPECT_EQ(back.homeDir, v.homeDir);
    EXPECT_EQ(back.password, v.password);
    EXPECT_EQ(back.mailFrom, v.mailFrom);
    EXPECT_EQ(back.mailAddress, v.mailAddress);
    EXPECT_TRUE(back.rights.createDir && back.rights.deleteFiles && !back.rights.upload);
    EXPECT_EQ(back.placement, v.placement);
    EXPECT_TRUE(back.webEnabled);
    EXPECT_EQ(back.webPort, 8443);
    EXPECT_TRUE(back.webHttps);
}

TEST(ConsoleSettings, TheInternetSwitchAndThePassivePortsAreKept)
{
    QTemporaryDir dir;
    ConsoleSettings settings(dir.path(), "/usr/bin/Quillshare");
    ConsoleSettingsValues v;
    v.internet = true;
    v.passiveLow = 50000;
    v.passiveHigh = 50099;
    // With writePorts set, Write adds PassivePorts as "low-high" under [config].
    v.writePorts = true;
    settings.Write(v, "ftp");
    const std::string text = ReadAll(settings.FilePath());
    EXPECT_NE(text.find("Internet=1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("PassivePorts=50000-50099\n"), std::string::npos) << text;
    ConsoleSettingsValues back;
    settings.Read(back);
    EXPECT_TRUE(back.internet);
    EXPECT_EQ(std::make_pair(back.passiveLow, back.passiveHigh), std::make_pair(50000, 50099));

    // Anything but a range of ports leaves the server's own range.
    const struct {
        const char* text;
        std::optional<std::pair<int, int>> range;
    } cases[] = {
        { "50000-50099", std::make_pair(50000, 50099) },
        { " 6000 - 6000 ", std::make_pair(6000, 6000) },
        { "", std::nullopt },
        { "50099-50000", std::nullopt },
        { "0-10", std::nullopt },
        { "1-70000", std::nullopt },
        { "50000", std::nullopt },
        { "a-b", std::nullopt },
        { "1-2-3", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A range needs exactly one '-', two integers in 1..65535 with low not above high, and
        // blanks around each part are allowed.
        EXPECT_EQ(ParsePortRange(c.text), c.range);
    }
}

TEST(WindowPlacement, Clamp)
{
    struct Case {
        const char* name;
        WindowPlacement stored;
        QSize screen;
        WindowPlacement placed;
    };
    // Placements are {top, left, width, height}. Width and height are raised to at least 400, then
    // capped by the screen. "Past the right edge" sets left to 1024 - 400 = 624, and "past the
    // bottom" sets top to 768 - 401 = 367. On a 683x360 screen the height is capped at 360, which
    // pulls the default top down to 360 - 360 = 0.
    const Case cases[] = {
        { "first run", {}, { 1024, 768 }, { 147, 0, 400, 400 } },
        { "narrow and short", { 10, 10, 300, 400 }, { 1024, 768 }, { 10, 10, 400, 400 } },
        { "past the right edge", { 10, 1500, 400, 500 }, { 1024, 768 }, { 10, 624, 400, 500 } },
        { "past the bottom", { 700, 5, 500, 401 }, { 1024, 768 }, { 367, 5, 500, 401 } },
        { "negative top", { -30, 5, 500, 500 }, { 1024, 768 }, { 0, 5, 500, 500 } },
        // Nothing runs off a screen smaller than the window.
        { "larger than the screen", { 0, 0, 1200, 900 }, { 1024, 768 }, { 0, 0, 1024, 768 } },
        { "huge values", { 2147483647, 2147483647, 2147483647, 2147483647 }, { 1024, 768 },
            { 0, 0, 1024, 768 } },
        { "2x scale on 1366x768, under a panel", {}, { 683, 360 }, { 0, 0, 400, 360 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "Huge values" must come out inside the screen, so the arithmetic cannot be allowed to
        // overflow.
        EXPECT_EQ(ClampPlacement(c.stored, c.screen), c.placed);
    }
}
