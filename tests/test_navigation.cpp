// CWD, CDUP, PWD and XPWD in both path styles, through a real connection.
#include "ServerFixture.h"

using namespace quill;
using namespace quill::test;

namespace {

// One step: first a plain CWD to `from`, which must succeed; then `command`; then PWD and XPWD
// must both report `after`.
struct NavCase {
    const char* name;
    std::string from; // current folder before the command (display form)
    std::string command;
    std::string reply;
    std::string after; // current folder afterwards (display form)
};

// For example, Cwd("/tmp/") gives 250 CWD command successful. "/tmp/" is current directory.
std::string Cwd(const std::string& dir)
{
    return "250 CWD command successful. \"" + dir + "\" is current directory.";
}

// Given for "./" or "../" at the start of a path, or "/../" inside it. A lone "." or "..", and a
// trailing "x/..", are accepted in both styles.
const std::string Dots = "501 CWD failed. Cannot accept relative path using dot notation";

// One path style with its home folder and cases. The name becomes the suffix of the generated test
// name.
struct StyleCase {
    const char* name;
    PathStyle style;
    std::string home;
    std::vector<NavCase> cases;
};

// Windows cases: "/" goes to the drive root, "D:" to another drive's root, and "C:" alone keeps
// the folder. Backslashes become slashes. "D:Docs" and colons elsewhere in a name are refused. In
// POSIX style, colons are ordinary characters and "//x" is refused like a UNC name.
const StyleCase Styles[] = {
    { "Windows", PathStyle::Windows, "C:\\Shared",
        {
            { "into a sub-folder", "C:/Shared/", "CWD Music", Cwd("C:/Shared/Music/"), "C:/Shared/Music/" },
            { "up one", "C:/Shared/Music/", "CWD ..", Cwd("C:/Shared/"), "C:/Shared/" },
            { "CDUP is CWD ..", "C:/Shared/Music/", "CDUP", Cwd("C:/Shared/"), "C:/Shared/" },
            { "up from the root stays", "C:/", "CWD ..", Cwd("C:/"), "C:/" },
            { "root of the drive", "C:/Shared/", "CWD /", Cwd("C:/"), "C:/" },
            { "absolute", "C:/Shared/", "CWD /Docs", Cwd("C:/Docs/"), "C:/Docs/" },
            { "other drive", "C:/Shared/", "CWD D:", Cwd("D:/"), "D:/" },
            { "same drive alone", "C:/Shared/", "CWD C:", Cwd("C:/Shared/"), "C:/Shared/" },
            { "drive in a slash path", "C:/Shared/", "CWD /C:/Music", Cwd("C:/Music/"), "C:/Music/" },
            { "backslashes too", "C:/Shared/", "CWD a\\b", Cwd("C:/Shared/a/b/"), "C:/Shared/a/b/" },
            { "dot stays", "C:/Shared/", "CWD .", Cwd("C:/Shared/"), "C:/Shared/" },
            { "nothing stays", "C:/Shared/", "CWD", Cwd("C:/Shared/"), "C:/Shared/" },
            { "trailing dots pass", "C:/Shared/", "CWD x/..", Cwd("C:/Shared/x/../"), "C:/Shared/x/../" },
            { "lower-case drive kept", "C:/Shared/", "CWD d:\\x", Cwd("d:/x/"), "d:/x/" },
            { "missing folder", "C:/Shared/", "CWD NoSuchFolder",
                "550 C:/Shared/NoSuchFolder/: No such directory.", "C:/Shared/" },
            { "a file is no folder", "C:/Shared/", "CWD notes.txt",
                "550 C:/Shared/notes.txt/: No such directory.", "C:/Shared/" },
            { "dot notation ../", "C:/Shared/", "CWD ../x", Dots, "C:/Shared/" },
            { "dot notation ..\\", "C:/Shared/", "CWD ..\\x", Dots, "C:/Shared/" },
            { "dot notation ./", "C:/Shared/", "CWD ./x", Dots, "C:/Shared/" },
            { "dot notation inside", "C:/Shared/", "CWD x/../y", Dots, "C:/Shared/" },
            { "relative on another drive", "C:/Shared/", "CWD D:Docs",
                "501 CWD failed. Cannot accept path not relative to current directory", "C:/Shared/" },
            { "UNC", "C:/Shared/", "CWD //server/share", "501 CWD failed. Cannot accept UNC path",
                "C:/Shared/" },
            { "colons", "C:/Shared/", "CWD a:b:c", "501 CWD failed. Invalid directory name syntax",
                "C:/Shared/" },
            { "vetoed by the owner", "C:/Shared/", "CWD Private", reply::kCwdNoPermission, "C:/Shared/" },
        } },
    { "POSIX", PathStyle::Posix, "/srv/share",
        {
            { "into a sub-folder", "/srv/share/", "CWD music", Cwd("/srv/share/music/"),
                "/srv/share/music/" },
            { "up one", "/srv/share/music/", "CWD ..", Cwd("/srv/share/"), "/srv/share/" },
            { "CDUP is CWD ..", "/srv/share/music/", "CDUP", Cwd("/srv/share/"), "/srv/share/" },
            { "up from the root stays", "/", "CDUP", Cwd("/"), "/" },
            { "absolute", "/srv/share/", "CWD /tmp", Cwd("/tmp/"), "/tmp/" },
            { "backslash is a separator", "/srv/share/", "CWD a\\b", Cwd("/srv/share/a/b/"),
                "/srv/share/a/b/" },
            { "dot stays", "/srv/share/", "CWD .", Cwd("/srv/share/"), "/srv/share/" },
            { "nothing stays", "/srv/share/", "CWD  ", Cwd("/srv/share/"), "/srv/share/" },
            { "colons are names", "/srv/share/", "CWD a:b", Cwd("/srv/share/a:b/"), "/srv/share/a:b/" },
            { "dot notation ../", "/srv/share/", "CWD ../x", Dots, "/srv/share/" },
            { "dot notation ./", "/srv/share/", "CWD ./x", Dots, "/srv/share/" },
            { "dot notation inside", "/srv/share/", "CWD x/../y", Dots, "/srv/share/" },
            { "two separators", "/srv/share/", "CWD //x", "501 CWD failed. Cannot accept UNC path",
                "/srv/share/" },
            { "vetoed by the owner", "/srv/share/", "CWD Private", reply::kCwdNoPermission, "/srv/share/" },
            { "missing folder", "/srv/share/", "CWD NoSuchFolder",
                "550 /srv/share/NoSuchFolder/: No such directory.", "/srv/share/" },
            { "XCWD checks too", "/srv/share/", "XCWD NoSuchFolder",
                "550 /srv/share/NoSuchFolder/: No such directory.", "/srv/share/" },
            { "a file is no folder", "/srv/share/", "CWD notes.txt",
                "550 /srv/share/notes.txt/: No such directory.", "/srv/share/" },
        } },
};

class Navigation : public ServerFixture, public ::testing::WithParamInterface<StyleCase> { };

} // namespace

TEST_P(Navigation, ChangesOrKeepsTheCurrentFolder)
{
    const StyleCase& style = GetParam();
    server->Stop();
    // PathRules is set while the server is stopped; the restart gives a new port.
    server->PathRules = style.style;
    server->Start();
    port = server->ListenPort();
    homeDir = style.home;
    // Any path containing "Private" is vetoed, which gives the kCwdNoPermission cases.
    server->OnChangeDirectory = [](TFtpServer&, TFtpCtrlSocket&, const std::string& dir, bool& allowed) {
        allowed = dir.find("Private") == std::string::npos;
    };
    // A made-up disk: every folder is there but "NoSuchFolder"; "notes.txt" is a file.
    server->StatFile = [](const std::string& path) -> std::optional<FileEntry> {
        if (path.find("NoSuchFolder") != std::string::npos)
            return std::nullopt;
        FileEntry entry;
        // Everything found is a folder except paths containing "notes.txt". So "CWD notes.txt"
        // gets the same 550 as a missing folder.
        entry.directory = path.find("notes.txt") == std::string::npos;
        return entry;
    };
    FtpTestClient& c = NewClient();
    ASSERT_EQ(c.Login(), "230 User visitor logged in.");
    for (const NavCase& k : style.cases) {
        SCOPED_TRACE(k.name);
        // ASSERT, because a failed move to the starting folder would make the later checks
        // meaningless.
        ASSERT_EQ(c.Command("CWD " + k.from), Cwd(k.from));
        EXPECT_EQ(c.Command(k.command), k.reply);
        EXPECT_EQ(c.Command("PWD"), "257 \"" + k.after + "\" is current directory.");
        EXPECT_EQ(c.Command("XPWD"), "257 \"" + k.after + "\" is current directory.");
    }
}

// The lambda names each instance by its style, "Windows" or "POSIX".
INSTANTIATE_TEST_SUITE_P(BothStyles, Navigation, ::testing::ValuesIn(Styles),
    [](const auto& info) { return std::string(info.param.name); });

// Without a login, all four commands give the same not-logged-in reply.
TEST_F(ServerFixture, NavigationNeedsALogin)
{
    FtpTestClient& c = NewClient();
    for (const char* command : { "CWD /", "CDUP", "PWD", "XPWD" })
        EXPECT_EQ(c.Command(command), reply::kNotLoggedIn) << command;
}
