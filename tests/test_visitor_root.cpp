// Visitors who see the shared folder as "/": navigation in both path styles,
// replies that name only visitors' paths, a shared folder whose own name is
// taken literally (never searched for), and long paths.
#include "ServerFixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace quill;
using namespace quill::test;

namespace {

bool Exists(const std::string& path)
{
    struct stat st { };
    // lstat doesn't follow a symbolic link, so a link counts as present even when its target is
    // gone.
    return lstat(path.c_str(), &st) == 0;
}

std::string Quoted(const std::string& dir)
{
    // The expected success reply to CWD, given the visitor's path of the new folder.
    return reply::CwdOk(dir);
}

// --- Navigation, both styles, on a made-up disk ------------------------------------

struct NavStep {
    std::string command;
    std::string reply;
    // The expected local current folder is built from this: it is joined to the style's home, and
    // its '/' is swapped for the style's separator.
    std::string after; // the visitor's current folder afterwards
};

struct NavStyle {
    const char* name;
    PathStyle style;
    // Written without a trailing separator, so that home + after gives exactly one separator. For
    // example, "C:\\Shared" + "/sub/" becomes "C:\\Shared\\sub\\".
    std::string home;
};

const NavStyle NavStyles[] = {
    { "Windows", PathStyle::Windows, "C:\\Shared" },
    { "POSIX", PathStyle::Posix, "/srv/share" },
};

// The steps run in order on one session, and each starts from the folder the step before left.
// Climbing "../../../../.." stops at "/". A failed CWD names the visitor's path and leaves the
// folder as it was. "Private" is refused by the owner's handler. A quote in a folder name comes
// back doubled in PWD.
const std::vector<NavStep> NavSteps = {
    { "PWD", reply::CurrentDirectory("/"), "/" },
    { "CWD /", Quoted("/"), "/" },
    { "CWD ..", Quoted("/"), "/" },
    { "CDUP", Quoted("/"), "/" },
    { "CWD", Quoted("/"), "/" },
    { "CWD sub", Quoted("/sub/"), "/sub/" },
    { "XPWD", reply::CurrentDirectory("/sub/"), "/sub/" },
    { "CWD deeper/x", Quoted("/sub/deeper/x/"), "/sub/deeper/x/" },
    { "CWD ../../../../..", Quoted("/"), "/" },
    { "CWD /sub/./deeper/../", Quoted("/sub/"), "/sub/" },
    { "CWD \\sub\\deeper", Quoted("/sub/deeper/"), "/sub/deeper/" },
    { "CDUP", Quoted("/sub/"), "/sub/" },
    { "CWD missing", "550 /sub/missing/: No such directory.", "/sub/" },
    { "XCWD /missing/x", "550 /missing/x/: No such directory.", "/sub/" },
    { "CWD /notes.txt", "550 /notes.txt/: No such directory.", "/sub/" },
    { "CWD Private", reply::kCwdNoPermission, "/sub/" },
    { "CWD a\"b", Quoted("/sub/a\"b/"), "/sub/a\"b/" },
    { "PWD", "257 \"/sub/a\"\"b/\" is current directory.", "/sub/a\"b/" },
};

class VisitorNavigation : public ServerFixture, public ::testing::WithParamInterface<NavStyle> { };

} // namespace

TEST_P(VisitorNavigation, TheSharedFolderIsTheRoot)
{
    const NavStyle& style = GetParam();
    const char sep = style.style == PathStyle::Windows ? '\\' : '/';
    // The settings are changed while the server is stopped, and the port is read again after
    // Start, so the client connects to the restarted listener.
    server->Stop();
    server->PathRules = style.style;
    server->VisitorRoot = true;
    server->ConfineToHomeDir = true;
    server->Start();
    port = server->ListenPort();
    homeDir = style.home;
    std::vector<std::string> entered; // what the owner was asked about
    // Records each folder the owner is asked about, and refuses any whose path contains "Private".
    // This is how the "CWD Private" step gets its no-permission reply.
    server->OnChangeDirectory = [&](TFtpServer&, TFtpCtrlSocket&, const std::string& dir, bool& allowed) {
        entered.push_back(dir);
        allowed = dir.find("Private") == std::string::npos;
    };
    // Every folder is there but those named "missing"; "notes.txt" is a file.
    server->StatFile = [](const std::string& path) -> std::optional<FileEntry> {
        if (path.find("missing") != std::string::npos)
            return std::nullopt;
        FileEntry entry;
        entry.directory = path.find("notes.txt") == std::string::npos;
        return entry;
    };
    FtpTestClient& c = NewClient();
    ASSERT_EQ(c.Login(), "230 User visitor logged in.");
    for (const NavStep& k : NavSteps) {
        SCOPED_TRACE(k.command);
        // Cleared on each step, so the prefix check below covers only the folders asked about by
        // this command.
        entered.clear();
        EXPECT_EQ(c.Command(k.command), k.reply);
        std::string local = style.home + k.after;
        std::replace(local.begin(), local.end(), '/', sep);
        // Client(0) below is the only session, so a count other than one would make the CurrentDir
        // check meaningless.
        ASSERT_EQ(server->ClientCount(), 1);
        EXPECT_EQ(server->Client(0)->CurrentDir, local);
        // The owner hears of the local folder, never the visitor's name for it.
        for (const std::string& dir : entered)
            EXPECT_EQ(dir.rfind(style.home + sep, 0), 0u) << dir;
        // A PWD after every step shows that the visitor's view agrees with the local CurrentDir
        // just checked.
        EXPECT_EQ(c.Command("PWD"), reply::CurrentDirectory(k.after));
    }
}

// The style's name becomes the suffix of each instance's test name.
INSTANTIATE_TEST_SUITE_P(BothStyles, VisitorNavigation, ::testing::ValuesIn(NavStyles),
    [](const auto& info) { return std::string(info.param.name); });

// --- On disk --------------------------------------------------------------------------

namespace {

// The front ends' settings: confined, and the shared folder shown as "/".
// The shared folder is a folder of a fresh temporary folder, named as each
// test wants, so its siblings can be placed beside it.
class VisitorRootOnDisk : public ServerFixture {
protected:
    void Share(const std::string& name, bool visitorRoot = true)
    {
        // Each call makes a fresh temporary parent, so tests that call Share once per case start
        // every case with an empty share and no leftover siblings.
        base = MakeShare();
        homeDir = base + "/" + name;
        ASSERT_EQ(mkdir(homeDir.c_str(), 0755), 0);
        server->VisitorRoot = visitorRoot;
        server->ConfineToHomeDir = true;
    }

    // The lines of a multi-line reply, up to and with its last line ("250 End").
    std::vector<std::string> MultiLine(FtpTestClient& c, const std::string& command)
    {
        std::vector<std::string> lines { c.Command(command) };
        // A continuation line starts with "250-" or a space. Reading stops at the first line that
        // is neither, such as "250 End". The cap of 20 extra lines stops a reply with no final
        // line from looping forever.
        for (int i = 0; i < 20 && (lines.back().rfind("250-", 0) == 0 || lines.back().rfind(" ", 0) == 0);
             ++i)
            lines.push_back(c.ReadLine());
        return lines;
    }

    // The temporary parent of the share. Replies are checked never to contain it, because it would
    // reveal local paths above "/".
    std::string base;
};

} // namespace

TEST_F(VisitorRootOnDisk, RepliesNameTheVisitorsPathsAndEventsTheLocalOnes)
{
    Share("share");
    WriteFile("a.txt", "abc");
    ASSERT_EQ(mkdir(SharePath("sub").c_str(), 0755), 0);
    std::vector<std::string> asked;
    // The same recorder serves every validate hook. After the steps, each path it saw must be
    // local, beginning with homeDir and "/".
    const auto record
        = [&](TFtpServer&, TFtpCtrlSocket&, std::string& path, bool&) { asked.push_back(path); };
    server->OnValidateGet = record;
    server->OnValidateDele = record;
    server->OnValidateRnFr = record;
    server->OnValidateRnTo = record;
    server->OnValidateRmd = record;
    server->OnMakeDirectory
        = [&](TFtpServer&, TFtpCtrlSocket&, const std::string& path, bool&) { asked.push_back(path); };
    FtpTestClient& c = NewClient();
    ASSERT_EQ(c.Login(), "230 User visitor logged in.");
    // The steps share one session in order. The rename moves a.txt into sub, so the later RETR
    // a.txt fails. Inside sub, "/new" still resolves from the root. At "/", both "RMD .." and
    // "DELE /" would name the share itself and are refused.
    const std::vector<Step> steps = {
        { "SIZE a.txt", "213 3" },
        { "SIZE /sub/none", "550 Command failed: File not found." },
        { "MDTM none", "550 '/none': no such file or directory." },
        { "DELE /sub/none", "550 '/sub/none': no such file or directory." },
        { "RMD none", "550 '/none': no such directory." },
        { "MKD new", "257 \"/new\" directory created." },
        { "MKD /new", "550 '/new': can't create directory." },
        { "RNFR a.txt", reply::kRenameReady },
        { "RNTO sub/b.txt", "250 File '/a.txt' renamed to '/sub/b.txt'." },
        { "RETR a.txt", "550 /a.txt: No such file." },
        { "RETR sub", "550 /sub: Not a plain file." },
        { "CWD sub", Quoted("/sub/") },
        { "RNFR b.txt", reply::kRenameReady },
        { "RNTO b.txt", "553 '/sub/b.txt': file already exists." },
        { "DELE ../sub/b.txt", "250 File '/sub/b.txt' deleted." },
        { "RMD /new", "250 '/new': directory removed." },
        { "CDUP", Quoted("/") },
        { "RMD ..", "501 Permission denied" },
        { "DELE /", "501 Permission denied" },
    };
    Play(c, steps);
    // A file that cannot be made is named as the visitor named it.
    const int port = c.Pasv();
    ASSERT_NE(port, 0);
    EXPECT_EQ(c.Command("STOR nodir/x.txt"), "150 Opening data connection for nodir/x.txt.");
    // If the data connection can't be made, nothing is sent, but the 426 reply is still expected
    // on the control line.
    if (auto data = DataChannel::ConnectTo(port)) {
        data->Send("x");
        data->Close();
    }
    EXPECT_EQ(c.ReadLine(), "426 Connection closed; Cannot create file /nodir/x.txt.");
    for (const std::string& answer : answers)
        EXPECT_EQ(answer.find(base), std::string::npos) << answer;
    // Without this check, an empty list would pass the prefix loop below without testing anything.
    ASSERT_FALSE(asked.empty());
    for (const std::string& path : asked)
        EXPECT_EQ(path.rfind(homeDir + "/", 0), 0u) << path;
}

TEST_F(VisitorRootOnDisk, TheSharedFolderIsTakenLiterallyNeverSearchedFor)
{
    struct Case {
        const char* name;
        std::string share;
        // Each share name would match its sibling as a wildcard or when case is ignored. So a
        // server that searched for the name would find this six-byte file and answer "213 6" or
        // "size=6".
        std::string sibling; // a file of six bytes beside the share, which a search would find
        bool visitorRoot;
    };
    const Case cases[] = {
        { "a star, visitor paths", "pub*", "pub-secret", true },
        { "a star, local paths", "pub*", "pub-secret", false },
        { "a question mark", "pu?", "pub", true },
        { "case differs", "Public", "PUBLIC", true },
        { "case differs, local paths", "Public", "PUBLIC", false },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Share(k.share, k.visitorRoot);
        const std::string sibling = base + "/" + k.sibling;
        // The temporary stream writes the six bytes of "secret" and closes at the end of the
        // statement, before the client connects.
        std::ofstream(sibling, std::ios::binary) << "secret";
        FtpTestClient& c = NewClient();
        ASSERT_EQ(c.Login(), "230 User visitor logged in.");
        EXPECT_EQ(c.Command("SIZE ."), "550 Command failed: File not found.");
        EXPECT_EQ(c.Command("MDTM .").substr(0, 4), "550 ");
        const std::vector<std::string> mlst = MultiLine(c, "MLST .");
        // A correct MLST reply has three lines: the "250-" opening, one fact line about the share
        // folder itself, and the closing "250 End".
        ASSERT_EQ(mlst.size(), 3u);
        EXPECT_NE(mlst[1].find("type=cdir;"), std::string::npos) << mlst[1];
        EXPECT_EQ(mlst[1].find("size=6"), std::string::npos) << mlst[1];
        // These are three routes out of the share to the sibling. Each must fail: the first two
        // resolve inside the share, and the third is clamped at the root.
        for (const std::string& name : { "../" + k.sibling, "/" + k.sibling, "/../" + k.sibling })
            EXPECT_EQ(c.Command("RETR " + name).substr(0, 1), "5") << name;
        EXPECT_EQ(c.Command("DELE .").substr(0, 1), "5");
        EXPECT_TRUE(Exists(sibling));
        for (const std::string& answer : answers) {
            EXPECT_EQ(answer.find("213 6"), std::string::npos) << answer;
            // With local paths shown, replies may rightly contain base, so that check is made only
            // when the visitor sees "/".
            if (k.visitorRoot) {
                EXPECT_EQ(answer.find(base), std::string::npos) << answer;
            }
        }
        c.Close();
        // The session must close before the next case calls Share again. answers is cleared below
        // so that the next case checks only its own replies.
        EXPECT_TRUE(WaitUntil([&] { return server->ClientCount() == 0; }));
        answers.clear();
    }
}

TEST_F(VisitorRootOnDisk, ASharedFolderBelowNamesEndingWithDotsWorks)
{
    for (const bool visitorRoot : { true, false }) {
        SCOPED_TRACE(visitorRoot ? "visitor paths" : "local paths");
        base = MakeShare();
        ASSERT_EQ(mkdir((base + "/v1.").c_str(), 0755), 0);
        homeDir = base + "/v1./pub.";
        ASSERT_EQ(mkdir(homeDir.c_str(), 0755), 0);
        server->VisitorRoot = visitorRoot;
        server->ConfineToHomeDir = true;
        WriteFile("f.txt", "12345");
        FtpTestClient& c = NewClient();
        ASSERT_EQ(c.Login(), "230 User visitor logged in.");
        // With visitor paths, the root shows as "/". Otherwise it shows as the full local homeDir.
        // So "x." shows as "/x." or homeDir + "/x.".
        const std::string shown = visitorRoot ? "" : homeDir;
        EXPECT_EQ(c.Command("PWD"), reply::CurrentDirectory(shown + "/"));
        EXPECT_EQ(c.Command("SIZE f.txt"), "213 5");
        EXPECT_EQ(c.Command("MKD x."), reply::DirectoryCreated(shown + "/x."));
        EXPECT_EQ(c.Command("CWD x."), Quoted(shown + "/x./"));
        // Checks that the folder made on disk keeps its trailing dot, as named.
        EXPECT_TRUE(Exists(homeDir + "/x."));
        c.Close();
        EXPECT_TRUE(WaitUntil([&] { return server->ClientCount() == 0; }));
    }
}

TEST_F(VisitorRootOnDisk, LongPathsRoundTripAndTheCurrentFolderIsBounded)
{
    Share("share");
    FtpTestClient& c = NewClient();
    ASSERT_EQ(c.Login(), "230 User visitor logged in.");
    // Five folders of 200 bytes, each made by its full path: the last MKD,
    // CWD and PWD name a path of over 1,000 bytes.
    std::string path;
    // Letters 'a' to 'e' make five levels of 201 bytes each (slash and name), so the final path is
    // 1,005 bytes.
    for (char letter = 'a'; letter < 'f'; ++letter) {
        path += "/" + std::string(200, letter);
        // Each MKD uses the full absolute path, so it relies on the parent made by the iteration
        // before.
        ASSERT_EQ(c.Command("MKD " + path), "257 \"" + path + "\" directory created.");
    }
    EXPECT_EQ(c.Command("CWD " + path), Quoted(path + "/"));
    EXPECT_EQ(c.Command("PWD"), "257 \"" + path + "/\" is current directory.");

    // Deeper still, up to the current folder's limit: a name that would go
    // past it is refused and the folder stays.
    std::string relative;
    for (int i = 0; i < 9; ++i) {
        path += "/" + std::string(200, 'z');
        relative += std::string(200, 'z') + "/";
        // Nine more levels are made directly on disk under homeDir, which brings the visitor path
        // to 14 × 201 = 2,814 bytes.
        ASSERT_EQ(mkdir((homeDir + path).c_str(), 0755), 0);
    }
    // The 1,809-byte relative name takes the folder from 1,005 to 2,814 bytes. Repeating it would
    // reach 4,623 bytes, which is over the limit, so the reply is kPathTooLong and PWD still shows
    // 2,814.
    EXPECT_EQ(c.Command("CWD " + relative), Quoted(path + "/"));
    EXPECT_EQ(c.Command("CWD " + relative), reply::kPathTooLong);
    EXPECT_EQ(c.Command("PWD"), "257 \"" + path + "/\" is current directory.");
}
