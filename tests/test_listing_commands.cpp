// LIST, NLST and MLSD through real connections, passive and active, on a real
// folder: the lines sent, the refusals that come before any data connection,
// names that cannot forge lines, large folders, and the owner's two ways of
// taking part (its own stream, or lines added to the engine's).
#include "ServerFixture.h"
#include "Steps.h"

#include "Limits.h"
#include "Stream.h"

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quill;
using namespace quill::test;

namespace {

// The 150 reply that opens a listing. List stops reading when any other first reply comes back, so
// after a refusal only `opening` is filled and data and closing stay empty.
const char* const Opening = reply::kOpeningListing;
// The reply that ends a completed transfer. Every row of LinesSent expects it, including the rows
// whose listings are empty.
const char* const Sent = reply::kFileSent;

// Takes the year from local time, as SetLocalTime does. readme.txt is dated this year, so its
// expected line shows an hour and minute (09:07). notes.txt is dated next year, so its line shows
// the year instead.
int ThisYear()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

// Gives `path` a last-write time in local time; listings show local time.
void SetLocalTime(const std::string& path, int year, int month, int day, int hour, int minute)
{
    std::tm local {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    // A DST flag of -1 lets mktime decide whether summer time applies on that date. That way 09:07
    // set here is 09:07 in the listing, whatever the season.
    local.tm_isdst = -1;
    const std::time_t when = std::mktime(&local);
    // The access and modification times both get the same value. Flags 0 means a symbolic link
    // would be followed.
    const timespec times[2] = { { when, 0 }, { when, 0 } };
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void MakeDir(const std::string& path)
{
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

// True for a line that is exactly "." or "..", as a name listing gives, or that ends in " ." or "
// ..", as a LIST line does. "sub/." and "a.b" do not count. For HomeDotDot, the tail " .."
// matches.
bool IsDotEntry(const std::string& line)
{
    for (const char* dots : { ".", ".." }) {
        const std::string tail = std::string(" ") + dots;
        if (line == dots
            || (line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0))
            return true;
    }
    return false;
}

// The lines of a listing in a comparable order: the directory search's order
// is the system's, so everything after the leading "." and ".." is sorted.
std::vector<std::string> Comparable(std::vector<std::string> lines)
{
    // At most the first two lines stay in place, and only while they are dot entries. For a name
    // listing with no dot lines, the whole vector is sorted. Both sides of each comparison go
    // through here, so expected tables may give names in any order.
    auto rest = lines.begin();
    while (rest != lines.end() && rest - lines.begin() < 2 && IsDotEntry(*rest))
        ++rest;
    std::sort(rest, lines.end());
    return lines;
}

enum class Mode { Passive, Active };

// One listing command and what came back: the first reply, the bytes of the
// data connection and the reply that ends the transfer.
struct Exchange {
    std::string opening;
    std::string data;
    std::string closing;
};

// Runs `command` over a fresh data connection.
Exchange List(FtpTestClient& c, const std::string& command, Mode mode = Mode::Passive)
{
    Exchange out;
    std::unique_ptr<DataChannel> d;
    // In passive mode the test connects to the PASV port before the command. In active mode the
    // test listens and sends PORT, and the server connects only after answering the command; this
    // is why Accept comes after the 150.
    if (mode == Mode::Passive) {
        const int port = c.Pasv();
        EXPECT_NE(port, 0) << c.lastReply;
        d = DataChannel::ConnectTo(port);
    } else {
        d = DataChannel::Listen();
        EXPECT_EQ(c.Command("PORT " + d->PortArgument()), reply::kPortOk);
    }
    if (!d) {
        ADD_FAILURE() << "no data connection";
        return out;
    }
    out.opening = c.Command(command);
    if (out.opening != Opening)
        return out;
    if (mode == Mode::Active && !d->Accept()) {
        ADD_FAILURE() << "the server did not connect";
        return out;
    }
    out.data = d->ReadAll();
    out.closing = c.ReadLine();
    return out;
}

// A stream the test owns, which tells when it is destroyed.
class OwnerStream : public TMemoryStream {
public:
    // `destroyed` is held by reference, so the flag must outlive the stream.
    // TheOwnersStreamIsSentAsItIs keeps it in the test's own scope.
    OwnerStream(std::string text, bool& destroyed)
        : TMemoryStream(std::move(text))
        , destroyed_(destroyed)
    {
    }
    ~OwnerStream() override { destroyed_ = true; }

private:
    bool& destroyed_;
};

class ListingCommands : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        ASSERT_TRUE(outer.isValid());
        // The share is a folder of its own so that its ".." has a known time.
        home = outer.path().toStdString() + "/home";
        homeDir = home;
        nextYear = std::to_string(ThisYear() + 1);
        placeholders
            = { { "~", home }, { "NEXT", nextYear } }; // "~" stands for the share, "NEXT" for next year
        // Each folder's time is set only after its entries are written, because creating an entry
        // changes the folder's modification time. sub gets its time after a.txt, b.log and .hid;
        // home gets its time last but one; outer comes last, since making home changed it.
        MakeDir(home);
        WriteFile("readme.txt", std::string(1234, 'r'));
        SetLocalTime(home + "/readme.txt", ThisYear(), 1, 5, 9, 7);
        MakeDir(home + "/Old Stuff");
        SetLocalTime(home + "/Old Stuff", 1999, 12, 31, 23, 59);
        WriteFile("SETUP.EXE", std::string(40960, 'x'));
        SetLocalTime(home + "/SETUP.EXE", 2001, 3, 14, 8, 0);
        // SETUP.EXE and notes.txt are both made 0444. Even so, the expected Setup line carries x
        // bits that the Notes line lacks.
        ASSERT_EQ(chmod((home + "/SETUP.EXE").c_str(), 0444), 0);
        WriteFile("notes.txt", "7 bytes");
        SetLocalTime(home + "/notes.txt", ThisYear() + 1, 7, 4, 12, 0);
        ASSERT_EQ(chmod((home + "/notes.txt").c_str(), 0444), 0);
        // The leading dot hides .secret.txt: LIST rows leave it out and NLST rows include it.
        WriteFile(".secret.txt", "hidden");
        MakeDir(home + "/sub");
        WriteFile("sub/a.txt", "abc");
        SetLocalTime(home + "/sub/a.txt", 2001, 3, 2, 13, 5);
        WriteFile("sub/b.log", "");
        SetLocalTime(home + "/sub/b.log", 2010, 10, 10, 10, 10);
        WriteFile("sub/.hid", "h");
        SetLocalTime(home + "/sub", 2001, 3, 14, 10, 0);
        MakeDir(home + "/onlyhidden");
        WriteFile("onlyhidden/.one.txt", "1");
        WriteFile("onlyhidden/.two.txt", "2");
        SetLocalTime(home + "/onlyhidden", 2005, 5, 5, 5, 5);
        SetLocalTime(home, 2002, 6, 1, 12, 0);
        SetLocalTime(outer.path().toStdString(), 2003, 2, 2, 12, 0);

        // Records each build as "<dir> detailed" or "<dir> names" before the hook runs. A hook
        // that throws or rewrites `dir` therefore still leaves the name as the engine first passed
        // it.
        server->OnBuildDirectory = [this](TFtpServer&, TFtpCtrlSocket& c, TFtpString& dir, bool detailed) {
            built.push_back(dir.str() + (detailed ? " detailed" : " names"));
            if (buildHook)
                buildHook(c, dir);
        };
        // Runs after the engine's lines are written. Anything in `appended` goes to the same data
        // stream, after those lines.
        server->OnAlterDirectory = [this](TFtpServer&, TFtpCtrlSocket& c, TFtpString& dir, bool detailed) {
            altered.push_back(dir.str() + (detailed ? " detailed" : " names"));
            if (!appended.empty())
                c.DataStream->Write(appended.data(), static_cast<qint64>(appended.size()));
        };
        server->OnRetrSessionClosed = [this](TFtpServer&, TFtpCtrlSocket&, TAsyncSocket&, quint16) {
            events.push_back("retr closed");
        };
    }

    FtpTestClient& Visitor()
    {
        FtpTestClient& c = NewClient();
        EXPECT_EQ(c.Login(), "230 User visitor logged in.");
        return c;
    }

    QTemporaryDir outer;
    std::string home;
    std::string nextYear;
    std::vector<std::string> built; // "<Directory> detailed|names" per OnBuildDirectory
    std::vector<std::string> altered; // the same per OnAlterDirectory
    // Set by a test to throw, to rewrite the folder being listed, or to give the engine a
    // DataStream of its own.
    std::function<void(TFtpCtrlSocket&, TFtpString&)> buildHook;
    std::string appended; // what OnAlterDirectory writes
};

// The lines of the share's folders, as LIST shows them.
const std::string HomeDot = "drw-rw-rw-   1 ftp      ftp            0 Jun 01  2002 .";
// Expected LIST lines. Folders show size 0, and sizes are right-aligned so the dates line up. A
// date in another year shows the year in place of the time. NEXT in Notes becomes next year's
// number through Expand.
const std::string HomeDotDot = "drw-rw-rw-   1 ftp      ftp            0 Feb 02  2003 ..";
const std::string Readme = "-rw-rw-rw-   1 ftp      ftp         1234 Jan 05 09:07 readme.txt";
const std::string OldStuff = "drw-rw-rw-   1 ftp      ftp            0 Dec 31  1999 Old Stuff";
const std::string Setup = "-r-xr-xr-x   1 ftp      ftp        40960 Mar 14  2001 SETUP.EXE";
const std::string Notes = "-r--r--r--   1 ftp      ftp            7 Jul 04  NEXT notes.txt";
const std::string Sub = "drw-rw-rw-   1 ftp      ftp            0 Mar 14  2001 sub";
const std::string OnlyHidden = "drw-rw-rw-   1 ftp      ftp            0 May 05  2005 onlyhidden";
const std::string SubDot = "drw-rw-rw-   1 ftp      ftp            0 Mar 14  2001 .";
const std::string SubDotDot = "drw-rw-rw-   1 ftp      ftp            0 Jun 01  2002 ..";
const std::string SubA = "-rw-rw-rw-   1 ftp      ftp            3 Mar 02  2001 a.txt";
const std::string SubB = "-rw-rw-rw-   1 ftp      ftp            0 Oct 10  2010 b.log";
// Old Stuff is empty, so LIST of it gives this line plus a ".." that is home. That ".." has the
// same text as SubDotDot.
const std::string OldStuffDot = "drw-rw-rw-   1 ftp      ftp            0 Dec 31  1999 .";
const std::vector<std::string> HomeLines
    = { HomeDot, HomeDotDot, Readme, OldStuff, Setup, Notes, Sub, OnlyHidden };
const std::vector<std::string> SubLines = { SubDot, SubDotDot, SubA, SubB };

struct ListCase {
    const char* name;
    std::string command;
    std::vector<std::string> lines; // "~" is the share; after "." and "..", in any order
};

// The rows run in order on one connection. Masks ignore case (*.TXT finds readme.txt), and a
// leading "-" word is taken as options. NLST in a folder prefixes each name with the folder as
// typed. A listing with no match still opens and closes, with no data bytes.
const ListCase ListCases[] = {
    { "LIST: the current folder, hidden files left out", "LIST", HomeLines },
    { "NLST: bare names, hidden ones too, no dot folders", "NLST",
        { "readme.txt", "Old Stuff", "SETUP.EXE", "notes.txt", "sub", "onlyhidden", ".secret.txt" } },
    { "a mask", "LIST *.txt", { Readme, Notes } },
    { "a mask, names", "NLST *.TXT", { "readme.txt", "notes.txt", ".secret.txt" } },
    { "a folder is its contents", "LIST sub", SubLines },
    { "a folder with a separator", "LIST sub/", SubLines },
    { "a backslash is a separator", "LIST sub\\", SubLines },
    { "names in a folder come as they can be fetched", "NLST sub", { "sub/a.txt", "sub/b.log", "sub/.hid" } },
    { "the folder as typed", "NLST sub/", { "sub/a.txt", "sub/b.log", "sub/.hid" } },
    { "a mask in a folder", "NLST sub/*.txt", { "sub/a.txt" } },
    { "a file", "LIST sub/a.txt", { SubA } },
    { "a file, by name", "NLST sub/b.log", { "sub/b.log" } },
    { "an absolute name", "LIST ~/sub/a.txt", { SubA } },
    { "a name with a blank", "LIST Old Stuff", { OldStuffDot, SubDotDot } },
    { "options are left out", "LIST -la", HomeLines },
    { "options before a folder", "LIST -la sub", SubLines },
    { "one option word", "LIST -a", HomeLines },
    { "options of a name listing", "NLST -CF sub", { "sub/a.txt", "sub/b.log", "sub/.hid" } },
    { "nothing matches: nothing is sent", "NLST *.zip", {} },
    { "only hidden entries match", "LIST onlyhidden/*.txt", {} },
    { "names are not filtered", "NLST onlyhidden/*.txt", { "onlyhidden/.one.txt", "onlyhidden/.two.txt" } },
};

class ListingModes : public ListingCommands, public ::testing::WithParamInterface<Mode> { };

TEST_P(ListingModes, LinesSent)
{
    FtpTestClient& c = Visitor();
    for (const ListCase& row : ListCases) {
        SCOPED_TRACE(row.name);
        // Each row gets its own data connection, in the mode this suite instance was built with.
        const Exchange x = List(c, Expand(row.command), GetParam());
        EXPECT_EQ(x.opening, Opening);
        EXPECT_EQ(x.closing, Sent);
        // Only a listing that has lines must end in CRLF. The ternary keeps substr from running on
        // data shorter than two bytes.
        if (!row.lines.empty()) {
            EXPECT_EQ(x.data.size() >= 2 ? x.data.substr(x.data.size() - 2) : x.data, "\r\n");
        }
        EXPECT_EQ(Comparable(SplitLines(x.data)), Comparable(Expand(row.lines)));
    }
    // The send path's events are those of a download.
    EXPECT_EQ(CountEvents("retr closed"), static_cast<int>(std::size(ListCases)));
}

// Gives the two instances readable names: ListingModes.LinesSent/Passive and /Active.
INSTANTIATE_TEST_SUITE_P(Modes, ListingModes, ::testing::Values(Mode::Passive, Mode::Active),
    [](const ::testing::TestParamInfo<Mode>& info) {
        return info.param == Mode::Passive ? "Passive" : "Active";
    });

TEST_F(ListingCommands, ListingFollowsTheCurrentFolder)
{
    FtpTestClient& c = Visitor();
    // After the CWD, LIST with no argument lists sub. "../on*" is resolved from sub, and NLST
    // keeps the "../" prefix as typed.
    ASSERT_EQ(c.Command("CWD sub"), Expand("250 CWD command successful. \"~/sub/\" is current directory."));
    EXPECT_EQ(Comparable(SplitLines(List(c, "LIST").data)), Comparable({ SubDot, SubDotDot, SubA, SubB }));
    EXPECT_EQ(Comparable(SplitLines(List(c, "NLST ../on*").data)), Comparable({ "../onlyhidden" }));
}

TEST_F(ListingCommands, SentInBlocksToALateConnection)
{
    // Five-byte blocks make the listing take many writes. The 150 comes back before any data
    // connection exists, so the server must hold the listing until the visitor connects.
    server->TransferBlockSize = 5;
    FtpTestClient& c = Visitor();
    // The visitor connects only after the 150 reply.
    const int port = c.Pasv();
    ASSERT_NE(port, 0) << c.lastReply;
    ASSERT_EQ(c.Command("LIST sub/"), Opening);
    const auto d = DataChannel::ConnectTo(port);
    ASSERT_TRUE(d);
    EXPECT_EQ(Comparable(SplitLines(d->ReadAll())), Comparable({ SubDot, SubDotDot, SubA, SubB }));
    EXPECT_EQ(c.ReadLine(), Sent);
}

TEST_F(ListingCommands, RefusedBeforeLogin)
{
    FtpTestClient& c = NewClient();
    // Both commands are refused before anything is built, so `built` stays empty.
    EXPECT_EQ(c.Command("LIST"), reply::kNotLoggedIn);
    EXPECT_EQ(c.Command("NLST sub"), reply::kNotLoggedIn);
    EXPECT_TRUE(built.empty());
}

TEST_F(ListingCommands, FailuresAnswer451)
{
    // Names on another drive cannot be resolved against the current folder.
    server->PathRules = PathStyle::Windows;
    // With Windows rules and a share on C:, "d:x" names drive D:, which has no current folder. The
    // reply shows the drive in upper case.
    homeDir = "C:\\Shared";
    FtpTestClient& c = Visitor();
    EXPECT_EQ(c.Command("LIST d:x"), "451 Failed: No current dir for 'D:'.");
    EXPECT_EQ(c.Command("NLST d:x"), "451 Failed: No current dir for 'D:'.");
    // An owner's handler that raises.
    buildHook = [](TFtpCtrlSocket&, TFtpString&) { throw std::runtime_error("catalogue offline"); };
    // The exception's text becomes the 451 reply with a period added. OnAlterDirectory is never
    // reached.
    EXPECT_EQ(c.Command("LIST"), "451 Failed: catalogue offline.");
    EXPECT_TRUE(altered.empty());
    // The connection carries on.
    EXPECT_EQ(c.Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(ListingCommands, TheOwnersStreamIsSentAsItIs)
{
    bool destroyed = false;
    // The stream begins with "skip:", five bytes. Seek(5) leaves "virtual.txt\r\nfolder\r\n",
    // which is exactly the data the visitor must receive.
    auto own = std::make_unique<OwnerStream>("skip:virtual.txt\r\nfolder\r\n", destroyed);
    own->Seek(5); // sending starts where the owner left the stream
    bool supply = true;
    buildHook = [&](TFtpCtrlSocket& c, TFtpString&) {
        if (supply)
            c.DataStream = own.get();
    };
    FtpTestClient& c = Visitor();

    const Exchange x = List(c, "NLST virtual\\folder");
    EXPECT_EQ(x.opening, Opening);
    EXPECT_EQ(x.data, "virtual.txt\r\nfolder\r\n");
    EXPECT_EQ(x.closing, Sent);
    // The backslash typed in the command reaches the hook as a slash.
    EXPECT_EQ(built, std::vector<std::string> { "virtual/folder names" });
    EXPECT_TRUE(altered.empty()) << "the engine adds nothing to the owner's listing";
    ASSERT_FALSE(destroyed) << "the owner's stream was freed by the engine";
    ASSERT_EQ(server->ClientCount(), 1);
    EXPECT_EQ(server->Client(0)->DataStream, own.get()) << "stays attached until the next listing";
    EXPECT_FALSE(server->Client(0)->DataStreamOpened);

    // The next listing lets go of it and builds its own, also when the
    // visitor's data connection is there before the command, as most
    // clients do it.
    supply = false;
    const auto d = DataChannel::ConnectTo(c.Pasv());
    ASSERT_TRUE(d);
    // Waiting for PassiveAccepted makes sure the data connection is accepted before LIST is sent,
    // an order the first half of the test did not cover.
    ASSERT_TRUE(WaitUntil([&] { return server->Client(0)->PassiveAccepted; }));
    EXPECT_EQ(c.Command("LIST sub/a.txt"), Opening);
    EXPECT_EQ(d->ReadAll(), SubA + "\r\n");
    EXPECT_EQ(c.ReadLine(), Sent);
    EXPECT_FALSE(destroyed);
    EXPECT_NE(server->Client(0)->DataStream, own.get());
    if (destroyed)
        own.release(); // already gone; the failure above says so
}

TEST_F(ListingCommands, TheOwnerChoosesWhatIsListed)
{
    buildHook = [](TFtpCtrlSocket&, TFtpString& dir) {
        // Rewriting `dir` changes what is listed: the engine lists sub/a.txt and reports that name
        // to OnAlterDirectory.
        if (dir == "virtual")
            dir = "sub/a.txt";
    };
    FtpTestClient& c = Visitor();
    EXPECT_EQ(List(c, "LIST virtual").data, SubA + "\r\n");
    EXPECT_EQ(altered, std::vector<std::string> { "sub/a.txt detailed" });
}

TEST_F(ListingCommands, OwnerLinesFollowTheEngines)
{
    // One detailed line that the owner adds to every listing in this test, name listings included.
    appended = "-rw-rw-rw-   1 ftp      ftp            9 Jan 01  2000 extra.txt\r\n";
    struct Row {
        const char* name;
        std::string command;
        std::string before; // the engine's part, "~" for the share
        std::string event;
    };
    // The "*.zip" row shows two things: the options word is removed from the name passed to the
    // hooks, and the owner's line is sent even when the engine found nothing.
    const Row rows[] = {
        { "after a line", "LIST sub/a.txt", SubA + "\r\n", "sub/a.txt detailed" },
        { "after an empty listing", "LIST -la *.zip", "", "*.zip detailed" },
        { "in a name listing", "NLST sub/b.log", "sub/b.log\r\n", "sub/b.log names" },
    };
    FtpTestClient& c = Visitor();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so that each row sees exactly one alter event.
        altered.clear();
        const Exchange x = List(c, row.command);
        EXPECT_EQ(x.data, Expand(row.before) + appended);
        EXPECT_EQ(x.closing, Sent);
        EXPECT_EQ(altered, std::vector<std::string> { row.event });
    }
}

TEST_F(ListingCommands, WhatCannotBeListedIsRefusedBeforeAnyDataConnection)
{
    // A real folder named "st*r". The refusals below show that a star in a folder part never
    // matches it; the last two listings show it is found when spelled in full.
    MakeDir(home + "/st*r");
    WriteFile("st*r/in-star.txt", "s");
    struct Row {
        const char* name;
        std::string command;
        std::string reply;
    };
    // Each refusal is the first reply to the command, with no 150 before it. MLSD answers
    // differently from LIST and NLST, and its argument is never a mask.
    const Row rows[] = {
        { "a missing folder", "LIST nothing/", reply::NothingToList("nothing/") },
        { "a missing name", "NLST nothing", reply::NothingToList("nothing") },
        { "options, then a missing name", "LIST -la nothing", reply::NothingToList("nothing") },
        { "a mask in a missing folder", "LIST nothing/*.txt", reply::NothingToList("nothing/*.txt") },
        { "a mask in a file", "NLST readme.txt/*", reply::NothingToList("readme.txt/*") },
        // Only the last component is a mask: a folder is never searched for.
        { "a mask as a folder", "LIST s?b/a.txt", reply::NothingToList("s?b/a.txt") },
        { "a star as a folder", "NLST s*/", reply::NothingToList("s*/") },
        { "a star in a real folder's name does not search", "NLST st*/", reply::NothingToList("st*/") },
        { "MLSD of a missing folder", "MLSD nothing", reply::NoSuchDirectory("nothing") },
        { "MLSD takes no masks", "MLSD s*", reply::NoSuchDirectory("s*") },
        { "MLSD of a file", "MLSD sub/a.txt", reply::NotAFolderToList("sub/a.txt") },
    };
    FtpTestClient& c = Visitor();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Active, so that a connection the server made would be seen.
        const auto d = DataChannel::Listen();
        ASSERT_TRUE(d);
        ASSERT_EQ(c.Command("PORT " + d->PortArgument()), reply::kPortOk);
        EXPECT_EQ(c.Command(row.command), row.reply);
        // 100 ms is how long the test waits for a connection the server must not make.
        EXPECT_FALSE(d->Accept(std::chrono::milliseconds(100))) << "a data connection was opened";
    }
    // No transfer ran, so no download close event fired and no owner lines were asked for.
    EXPECT_EQ(CountEvents("retr closed"), 0);
    EXPECT_TRUE(altered.empty());
    // A folder whose name holds a star is taken as it is spelled.
    EXPECT_EQ(List(c, "NLST st*r/").data, "st*r/in-star.txt\r\n");
    // Only the last part is a mask: st*r is taken literally, and *.txt matches inside it.
    EXPECT_EQ(List(c, "NLST st*r/*.txt").data, "st*r/in-star.txt\r\n");
}

TEST_F(ListingCommands, NamesCannotForgeLinesOrDriveTheTerminal)
{
    // A CR inside a file name, followed by text shaped like a LIST line, would start a second line
    // if sent raw.
    const std::string forged = "fake\r-rw-r--r-- 1 ftp ftp 99999 Jan 01 2020 totally-legit.exe";
    // A name holding ESC and BEL bytes.
    const std::string retitle = "\x1b]0;x\x07";
    MakeDir(home + "/odd");
    WriteFile("odd/" + forged, "f");
    WriteFile("odd/" + retitle, "t");
    FtpTestClient& c = Visitor();
    for (const std::string command :
        { "LIST odd", "NLST odd", "MLSD odd", "LIST odd/*legit*", "NLST odd/?]0*" }) {
        // The five commands cover each listing form, plus masks that match the odd names, where
        // "?" stands for the ESC byte.
        SCOPED_TRACE(command);
        const std::string data = List(c, command).data;
        ASSERT_FALSE(data.empty());
        // Every CR must begin a CRLF and every LF must end one, so no line break can come from a
        // name. ESC and BEL must not appear anywhere.
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (data[i] == '\r') {
                EXPECT_EQ(data.substr(i, 2), "\r\n") << "a CR inside a line at " << i;
            } else if (data[i] == '\n') {
                EXPECT_TRUE(i > 0 && data[i - 1] == '\r') << "a bare LF at " << i;
            }
            EXPECT_NE(data[i], '\x1b');
            EXPECT_NE(data[i], '\x07');
        }
        EXPECT_EQ(data.find("\r\n-rw-r--r-- 1 ftp ftp 99999"), std::string::npos);
    }
    // NLST shows each control byte in these names as "?", so each name stays on a single line.
    EXPECT_EQ(Comparable(SplitLines(List(c, "NLST odd").data)),
        Comparable({ "odd/fake?-rw-r--r-- 1 ftp ftp 99999 Jan 01 2020 totally-legit.exe", "odd/?]0;x?" }));
}

TEST_F(ListingCommands, DisguisedNamesShowTheirControlsToPeopleAndStayExactForPrograms)
{
    const std::string name = "evil\xE2\x80\xAEtxt.exe"; // U+202E: reads "evilexe.txt"
    MakeDir(home + "/bidi");
    WriteFile("bidi/" + name, "payload");
    FtpTestClient& c = Visitor();
    // LIST is read by people: the control shows.
    const std::string detailed = List(c, "LIST bidi").data;
    EXPECT_NE(detailed.find(" evil\\u202Etxt.exe\r\n"), std::string::npos) << detailed;
    EXPECT_EQ(detailed.find("\xE2\x80\xAE"), std::string::npos);
    // NLST and MLSD are read by programs, which fetch by the exact name.
    EXPECT_EQ(List(c, "NLST bidi").data, "bidi/" + name + "\r\n");
    const std::string facts = List(c, "MLSD bidi").data;
    // An MLSD line ends in "; " and the raw name, so a program can fetch the file by it.
    EXPECT_NE(facts.find("; " + name + "\r\n"), std::string::npos) << facts;
    std::unique_ptr<DataChannel> d = DataChannel::ConnectTo(c.Pasv());
    ASSERT_TRUE(d);
    // Fetching by the exact NLST name returns the file's contents, so the unescaped name is
    // usable.
    EXPECT_EQ(c.Command("RETR bidi/" + name), reply::OpeningDataConnection("bidi/" + name));
    EXPECT_EQ(d->ReadAll(), "payload");
    EXPECT_EQ(c.ReadLine(), reply::kFileSent);
}

// A folder of 20,000 files, made once for the suite.
class LargeFolderListing : public ServerFixture {
protected:
    static constexpr int kFiles = 20'000;

    static void SetUpTestSuite()
    {
        folder_ = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(folder_->isValid());
        // Creates 20,000 empty files named file-0.dat through file-19999.dat. An ASSERT failing
        // here ends only SetUpTestSuite.
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = folder_->path().toStdString() + "/file-" + std::to_string(i) + ".dat";
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(fd, 0) << path;
            ::close(fd);
        }
        // One name that a mask finds among all the others.
        const std::string odd = folder_->path().toStdString() + "/zz-only.txt";
        // zz-only.txt is the only name that matches zz*.
        const int fd = ::open(odd.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    static void TearDownTestSuite() { folder_.reset(); }

    void SetUp() override
    {
        ServerFixture::SetUp();
        // Each test's share is the suite's folder, which outlives every test and is removed in
        // TearDownTestSuite.
        homeDir = folder_->path().toStdString();
    }

    // The listing's bytes and its closing reply; `slowly`: the visitor takes
    // a few hundred bytes per turn of the loop from small blocks.
    Exchange Fetch(FtpTestClient& c, const std::string& command, bool slowly)
    {
        Exchange out;
        // Slow mode sends 333-byte blocks while the visitor reads 512 bytes per turn, so block
        // edges and read edges rarely line up. Fast mode uses the default block size.
        server->TransferBlockSize = slowly ? 333 : limits::DefaultRcvSize;
        const auto d = DataChannel::ConnectTo(c.Pasv());
        if (!d) {
            ADD_FAILURE() << "no data connection";
            return out;
        }
        out.opening = c.Command(command);
        if (out.opening != Opening)
            return out;
        out.data = slowly ? d->ReadAllSlowly(512) : d->ReadAll();
        out.closing = c.ReadLine();
        return out;
    }

    static std::unique_ptr<QTemporaryDir> folder_;
};

std::unique_ptr<QTemporaryDir> LargeFolderListing::folder_;

TEST_F(LargeFolderListing, ListedWholeAndAlikeForFastAndSlowReaders)
{
    FtpTestClient& c = NewClient();
    ASSERT_EQ(c.Login(), "230 User visitor logged in.");
    for (const std::string command : { "NLST", "LIST", "MLSD" }) {
        SCOPED_TRACE(command);
        const Exchange fast = Fetch(c, command, false);
        const Exchange slow = Fetch(c, command, true);
        EXPECT_EQ(fast.closing, Sent);
        EXPECT_EQ(slow.closing, Sent);
        std::vector<std::string> lines = SplitLines(fast.data);
        // The fast and slow fetches must split into the same lines in the same order; block size
        // may change only the timing.
        EXPECT_EQ(lines, SplitLines(slow.data)) << "the same lines in the same order";
        // Every name once: the files, the odd one, and LIST's "." and "..".
        const std::size_t dots = command == "LIST" ? 2 : 0;
        // 20,000 files plus zz-only.txt, plus "." and ".." for LIST. That gives 20,003 lines for
        // LIST and 20,001 for NLST and MLSD.
        EXPECT_EQ(lines.size(), kFiles + 1 + dots);
        std::sort(lines.begin(), lines.end());
        // After sorting, adjacent_find finds no equal neighbours, so no name was sent twice.
        EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end());
    }
}

TEST_F(LargeFolderListing, AMaskThatFindsOneNameAmongThousands)
{
    FtpTestClient& c = NewClient();
    ASSERT_EQ(c.Login(), "230 User visitor logged in.");
    // At both block sizes, the single match must be found among 20,001 names and followed by the
    // closing reply.
    for (const bool slowly : { false, true }) {
        const Exchange x = Fetch(c, "NLST zz*", slowly);
        EXPECT_EQ(x.data, "zz-only.txt\r\n");
        EXPECT_EQ(x.closing, Sent);
    }
}

} // namespace

TEST(TextBufferSpare, ADroppedStreamLeavesItsBufferEmptyForTheNextOne)
{
    // 4096 is the spare's limit: a buffer up to that capacity is kept for the next stream, and a
    // larger one is not.
    auto spare = std::make_shared<TTextBufferSpare>(4096);
    {
        // Destroying the stream hands its 1000-byte buffer back to the spare, emptied.
        TMemoryStream listing(std::string(1000, 'x'), spare);
    }
    std::string reused = spare->Take();
    EXPECT_TRUE(reused.empty());
    EXPECT_GE(reused.capacity(), 1000u);
    // This second Take comes after the kept buffer was already taken, so it gets a new, smaller
    // one.
    EXPECT_LT(spare->Take().capacity(), 1000u) << "a buffer serves one stream at a time";

    {
        // 8192 bytes is above the 4096 limit, so this buffer is not kept.
        TMemoryStream huge(std::string(8192, 'x'), spare);
    }
    EXPECT_LT(spare->Take().capacity(), 8192u) << "a buffer above the limit is given back";

    // A stream that outlives its spare frees its own buffer.
    auto orphan = std::make_unique<TMemoryStream>(std::string(100, 'x'), spare);
    // The spare is dropped first, so the stream's destructor runs with no spare to give its buffer
    // back to.
    spare.reset();
    orphan.reset();
}
