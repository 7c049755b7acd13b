// The sharing policy: the password, the folder fence, the five rights and the
// virtual folder, through the policy's own calls and over real connections.
#include "ActivityLog.h"
#include "ServerFixture.h"
#include "ServerWiring.h"
#include "SharingPolicy.h"

#include <QPointer>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace quill;
using namespace quill::test;

namespace {

// The exact bytes a listing inside the virtual folder must carry: three fixed entries, each ending
// in CR LF, the last one included, so a test can compare the whole data stream with this text.
const char* const VirtualList = "-rwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 FORBIDEN\r\n"
                                "-rwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 TEST\r\n"
                                "drwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 SOME DIR\r\n";
// A name listing of the virtual folder yields only the two file entries, not the directory entry
// SOME DIR that the detailed listing shows.
const char* const VirtualNames = "FORBIDEN\r\nTEST\r\n";
// The one detailed entry a root listing gains; it has no line end, because the connection tests
// compare it with lines already split by Lines, and the unit test below appends CR LF itself when
// it builds the expected stream.
const char* const VirtualRootLine = "drwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 VIRTUAL";
// The closing reply of a refused virtual download, compared byte for byte, its spelling included.
const char* const Prohibited = "501 Cannot RETR. Access prohibed !";

// The text the policy serves for any virtual file, with the requested path echoed back. For
// example, GeneratedFile("/VIRTUAL/TEST") ends with "The request was: '/VIRTUAL/TEST'" and CR LF,
// so a test can tell which path the server resolved.
std::string GeneratedFile(const std::string& requested)
{
    return "This is a file created on the fly by the FTP server\r\n"
           "It could result of a query to a database or anything else.\r\n"
           "The request was: '"
        + requested + "'\r\n";
}

// Splits text on CR LF into lines without their ends. A last line with no CR LF is still kept, and
// empty text gives no lines, so "a\r\nb" and "a\r\nb\r\n" both give {"a", "b"}.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find("\r\n", start);
        // No further CR LF, so the rest of the text is the last line.
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        // Steps past both bytes of the CR LF. After an unterminated last line, start lands two
        // bytes past the end and the loop stops.
        start = end + 2;
    }
    return out;
}

// What lies at a path: "<none>", "<dir>" or a file's content.
std::string DiskState(const std::string& path)
{
    struct stat st { };
    if (lstat(path.c_str(), &st) != 0)
        return "<none>";
    if (S_ISDIR(st.st_mode))
        return "<dir>";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A server wired to a policy that reads the password, the shared folder and the rights from this
// fixture's fields through lambdas. A test changes the policy's answers mid-session just by
// assigning a field, and every log line lands in logLines.
class Policy : public ServerFixture {
protected:
    void SetUp() override
    {
        // The base setup runs first, because the server must exist before WireServer attaches the
        // log and the policy to it.
        ServerFixture::SetUp();
        sharedFolder = MakeShare();
        // The sink captures this, so the log must not outlive the fixture whose vector it fills.
        log = std::make_unique<ActivityLog>([this](const std::string& line) { logLines.push_back(line); });
        // The getters capture this instead of copying the values, so each call reads the field as
        // it stands at that moment. That is what lets the tests change the password, the folder or
        // a right without building a new policy.
        policy = std::make_unique<SharingPolicy>(
            SharingPolicy::Settings { [this] { return password; }, [this] { return sharedFolder; },
                [this](AccessRight right) { return rights.Has(right); } },
            *log);
        // Tests that need the folder hidden switch it off again after setup, before any login.
        policy->ShowVirtualFolder(true); // as the console has it
        // The log and the policy are handed over by reference, so they must live as long as the
        // server. Both are fields of this fixture.
        WireServer(*server, *log, *policy, {});
    }

    // Opens a new connection and logs in with the current password. A failed login is reported
    // with EXPECT rather than ASSERT, so the caller still gets the client and its later checks
    // fail visibly.
    FtpTestClient& LoggedIn(const std::string& user = "visitor")
    {
        FtpTestClient& c = NewClient();
        EXPECT_EQ(c.Login(user, password), "230 User " + user + " logged in.");
        return c;
    }

    // The server's side of the newest connection.
    TFtpCtrlSocket& Newest() const { return *server->Client(server->ClientCount() - 1); }

    // True only when a collected line equals the text exactly. A line that merely contains the
    // text does not count.
    bool Logged(const std::string& line) const
    {
        return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
    }

    // A passive download (or listing): the bytes, with its first and closing replies.
    std::string Download(
        FtpTestClient& c, const std::string& command, std::string& first, std::string& closing)
    {
        // Passive mode comes first, because the returned port is where the data connection must go
        // once the command is accepted.
        const int port = c.Pasv();
        first = c.Command(command);
        // Any reply other than 150 means no transfer starts, so no data connection is tried and
        // closing keeps whatever value the caller passed in.
        if (first.rfind("150 ", 0) != 0)
            return "";
        // A failed connect comes back as the text "<no data connection>" rather than aborting the
        // test, so the byte comparison shows what went wrong.
        auto data = DataChannel::ConnectTo(port);
        const std::string bytes = data ? data->ReadAll() : "<no data connection>";
        // The closing reply is read from the control channel only after the data has been read to
        // its end.
        closing = c.ReadLine();
        return bytes;
    }

    // A listing must open with the usual listing reply and close with the file-sent reply. The
    // bytes are returned for the test to compare.
    std::string Listing(FtpTestClient& c, const std::string& command)
    {
        std::string first, closing;
        const std::string bytes = Download(c, command, first, closing);
        EXPECT_EQ(first, reply::kOpeningListing);
        EXPECT_EQ(closing, reply::kFileSent);
        return bytes;
    }

    // A passive upload of `bytes` after a first reply of 150; returns the closing reply.
    std::string FinishUpload(FtpTestClient& c, int port, const std::string& bytes)
    {
        // The connect happens only after the caller has already seen the 150 reply to STOR or APPE
        // on the port it passes in.
        auto data = DataChannel::ConnectTo(port);
        if (!data)
            return "<no data connection>";
        data->Send(bytes);
        // Closing the data connection is how an upload marks its end. The closing reply read next
        // follows it.
        data->Close();
        return c.ReadLine();
    }

    // Read at each login through the policy's getter. Assigning a new value changes the password
    // for the next login, not for sessions already open.
    std::string password = "secret";
    // SetUp fills this with a fresh share. The policy reads it at each login for the home folder
    // and at each request for the fence.
    std::string sharedFolder;
    // Asked through Has at each request, so a change takes effect on the visitor's next command.
    // The default value refuses uploads, as the first STOR in
    // ARightChangedDuringASessionAppliesToTheNextRequest shows.
    AccessRights rights;
    // Every line the log wrote, in order. Tests clear it before a case when they want to count
    // only that case's lines.
    std::vector<std::string> logLines;
    std::unique_ptr<ActivityLog> log;
    std::unique_ptr<SharingPolicy> policy;
};

} // namespace

// --- Password --------------------------------------------------------------------------

TEST_F(Policy, OnePasswordForAnyUserName)
{
    struct Case {
        const char* name;
        std::string user;
        // The whole PASS line as sent, so each case can place blanks around the password exactly.
        std::string passCommand;
        bool accepted;
    };
    const Case cases[] = {
        { "exact password", "bob", "PASS secret", true },
        { "another user name", "Alice.Smith", "PASS secret", true },
        // The password as typed: a blank before or after it makes another
        // password (only the one blank after the keyword separates).
        { "a blank before the password", "carol", "PASS  secret", false },
        { "a blank after the password", "carol", "PASS secret ", false },
        { "case differs", "bob", "PASS Secret", false },
        { "all upper case", "bob", "PASS SECRET", false },
        { "prefix of the password", "bob", "PASS secre", false },
        { "password with more after it", "bob", "PASS secrets", false },
        { "empty password", "bob", "PASS", false },
    };
    // Each case runs on a new connection, so one case's failed login cannot affect the next.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Cleared for each case, so the authenticated line is counted for this login alone.
        logLines.clear();
        FtpTestClient& c = NewClient();
        EXPECT_EQ(c.Command("USER " + k.user), "331 Password required for " + k.user + ".");
        // The log quotes the user name exactly as USER gave it.
        const std::string authenticated = "! 127.0.0.1 User '" + k.user + "' is authenticated";
        if (k.accepted) {
            EXPECT_EQ(c.Command(k.passCommand), "230 User " + k.user + " logged in.");
            EXPECT_EQ(std::count(logLines.begin(), logLines.end(), authenticated), 1);
            // A successful login sets the connection's home to the shared folder as it reads at
            // that moment.
            EXPECT_EQ(Newest().HomeDir, sharedFolder);
            EXPECT_EQ(c.Command("PWD"), "257 \"" + sharedFolder + "/\" is current directory.");
        } else {
            // A wrong password leaves the connection logged out, so even PWD is refused
            // afterwards.
            EXPECT_EQ(c.Command(k.passCommand), reply::kLoginIncorrect);
            EXPECT_FALSE(Logged(authenticated));
            EXPECT_EQ(c.Command("PWD"), reply::kNotLoggedIn);
        }
        EXPECT_EQ(c.Command("QUIT"), reply::kGoodbye);
    }
}

TEST_F(Policy, PasswordAndSharedFolderAreReadAtEachLogin)
{
    const std::string first = sharedFolder;
    // Logs in while the first folder and password are still in force.
    FtpTestClient& early = LoggedIn("early");

    // The second share exists only for the late login, and QTemporaryDir removes it when the test
    // ends.
    QTemporaryDir second;
    sharedFolder = second.path().toStdString();
    password = "changed";
    FtpTestClient& late = NewClient();
    // Once the field has changed, the old password is refused, even for a user name that never
    // logged in before.
    EXPECT_EQ(late.Login("late", "secret"), reply::kLoginIncorrect);
    EXPECT_EQ(late.Login("late", "changed"), "230 User late logged in.");
    EXPECT_EQ(late.Command("PWD"), "257 \"" + sharedFolder + "/\" is current directory.");
    // A visitor already in keeps the home it logged in with.
    EXPECT_EQ(early.Command("PWD"), "257 \"" + first + "/\" is current directory.");

    // An owner's password emptied while the server runs lets nobody in.
    password.clear();
    FtpTestClient& none = NewClient();
    EXPECT_EQ(none.Login("none", ""), "530 Login incorrect.");
}

// --- Folder fence ----------------------------------------------------------------------

TEST(PolicyFence, AdmitsTheSharedFolderAndWhatLiesInsideIt)
{
    // Each case carries its own path style, so the Windows and POSIX rules are both tested on any
    // host.
    struct Case {
        const char* name;
        PathStyle style;
        std::string shared;
        std::string directory;
        bool allowed;
    };
    const PathStyle W = PathStyle::Windows;
    const PathStyle P = PathStyle::Posix;
    // Dots are resolved and whole folder names compared before the fence decides. "D:\\Share2\\"
    // begins with the text "D:\\Share" and is still refused. "D:\\Share\\..\\Share\\Photos\\"
    // resolves back inside and is admitted.
    const Case cases[] = {
        { "win: inside", W, "D:\\Share", "D:\\Share\\Photos\\", true },
        { "win: deeper inside", W, "D:\\Share", "D:\\Share\\Photos\\2023\\", true },
        { "win: the folder itself", W, "D:\\Share", "D:\\Share\\", true },
        { "win: shared folder with a separator at its end", W, "D:\\Share\\", "D:\\Share\\Photos\\", true },
        { "win: shared folder written with slashes", W, "D:/Share", "D:\\Share\\Photos\\", true },
        { "win: other case", W, "D:\\Share", "d:\\SHARE\\photos\\", true },
        { "win: parent", W, "D:\\Share", "D:\\", false },
        { "win: sibling with the same prefix", W, "D:\\Share", "D:\\Share2\\", false },
        { "win: shared name further down", W, "D:\\Share", "D:\\Other\\Share\\", false },
        { "win: other drive", W, "D:\\Share", "C:\\Share\\", false },
        { "win: dots climbing out", W, "D:\\Share", "D:\\Share\\..\\Other\\", false },
        { "win: dots climbing out and back", W, "D:\\Share", "D:\\Share\\..\\Share\\Photos\\", true },
        { "win: dots staying inside", W, "D:\\Share", "D:\\Share\\Photos\\..\\", true },
        { "win: empty shared folder", W, "", "D:\\Share\\", false },
        { "posix: inside", P, "/home/me/Share", "/home/me/Share/Photos/", true },
        { "posix: the folder itself", P, "/home/me/Share", "/home/me/Share/", true },
        { "posix: shared folder with a separator at its end", P, "/home/me/Share/", "/home/me/Share/a/",
            true },
        { "posix: parent", P, "/home/me/Share", "/home/me/", false },
        { "posix: root", P, "/home/me/Share", "/", false },
        { "posix: sibling with the same prefix", P, "/home/me/Share", "/home/me/Share2/", false },
        { "posix: shared folder's text further down", P, "/home/me/Share", "/tmp/x/home/me/Share/", false },
        { "posix: other case", P, "/home/me/Share", "/home/me/share/", false },
        { "posix: dots climbing out", P, "/home/me/Share", "/home/me/Share/../Other/", false },
        { "posix: dots far above the root and back", P, "/home/me/Share",
            "/home/me/Share/../../../../home/me/Share/x/", true },
        { "posix: dots staying inside", P, "/home/me/Share", "/home/me/Share/a/../b/", true },
        { "posix: relative", P, "/home/me/Share", "home/me/Share/", false },
        { "posix: root shared", P, "/", "/anything/at/all/", true },
        { "posix: empty shared folder", P, "", "/home/me/Share/", false },
        { "posix: empty shared folder, root", P, "", "/", false },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Built with nullptr in place of a line sink, since nothing in this test reads the log.
        ActivityLog log(nullptr);
        // Only the shared-folder getter is supplied; the password and rights getters are nullptr,
        // because MayEnter is the only call made here.
        SharingPolicy policy({ nullptr, [&] { return k.shared; }, nullptr }, log, k.style);
        EXPECT_EQ(policy.MayEnter(k.directory), k.allowed) << k.directory;
    }
}

TEST_F(Policy, FenceDecidesEveryChangeOfFolder)
{
    // Two real folders inside the share, so that moving into them reaches the fence instead of
    // failing for lack of a folder.
    ASSERT_EQ(mkdir(SharePath("Photos").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(SharePath("Music").c_str(), 0755), 0);
    FtpTestClient& c = LoggedIn();
    // A relative CWD resolves against the current folder, and the reply shows the result with a
    // trailing slash.
    EXPECT_EQ(c.Command("CWD Photos"),
        "250 CWD command successful. \"" + sharedFolder + "/Photos/\" is current directory.");
    EXPECT_EQ(
        c.Command("CDUP"), "250 CWD command successful. \"" + sharedFolder + "/\" is current directory.");
    // Above the shared folder, and into a sibling sharing its name's start.
    EXPECT_EQ(c.Command("CDUP").rfind("501 CWD failed. ", 0), 0u);
    // The name is the shared folder's text followed by "2", a sibling whose name begins the same
    // way. Only the reply's start is compared.
    EXPECT_EQ(c.Command("CWD " + sharedFolder + "2").rfind("501 CWD failed. ", 0), 0u);
    // Neither refused move changed the current folder.
    EXPECT_EQ(c.Command("PWD"), "257 \"" + sharedFolder + "/\" is current directory.");

    // The fence reads the shared folder at each request, after the login.
    sharedFolder = SharePath("Photos");
    // The share is now the Photos folder, so Music is refused with the no-permission reply,
    // although the visitor is still inside the old share.
    EXPECT_EQ(c.Command("CWD Music"), reply::kCwdNoPermission);
    // Photos is now the shared folder itself, which the fence admits, just as in the unit test's
    // "the folder itself" cases.
    EXPECT_EQ(c.Command("CWD Photos"),
        "250 CWD command successful. \"" + sharedFolder + "/\" is current directory.");
    // With the setting emptied, the fence admits nothing, matching the unit test's empty-folder
    // cases.
    sharedFolder.clear();
    EXPECT_EQ(c.Command("CDUP"), reply::kCwdNoPermission);
    // Even the folder the visitor is already in is refused once the setting is empty.
    EXPECT_EQ(c.Command("CWD " + SharePath("Photos")), reply::kCwdNoPermission);
    // Refused moves leave the current folder where the last admitted move put it.
    EXPECT_EQ(c.Command("PWD"), "257 \"" + SharePath("Photos") + "/\" is current directory.");
}

TEST_F(Policy, VisitorsNameNothingOutsideTheSharedFolder)
{
    // A folder outside the share, removed when the test ends.
    QTemporaryDir outside;
    const std::string secret = outside.path().toStdString() + "/secret.txt";
    // The temporary stream writes and closes the file before the server is asked about it.
    std::ofstream(secret) << "keep out";
    // Every right is on, so each refusal below comes from the fence and not from a missing right.
    rights = AccessRights::All();
    FtpTestClient& c = LoggedIn();
    EXPECT_EQ(c.Command("RETR " + secret), "501 Cannot RETR. Permission denied");
    // section('/', -1) takes the last name of the outside folder's path, and the relative path
    // climbs out with "..". It is still refused, because the path is resolved before the fence
    // judges it.
    EXPECT_EQ(c.Command("RETR ../" + outside.path().section('/', -1).toStdString() + "/secret.txt"),
        "501 Cannot RETR. Permission denied");
    EXPECT_EQ(
        c.Command("STOR " + outside.path().toStdString() + "/new.txt"), "501 Cannot STOR. Permission denied");
    EXPECT_EQ(c.Command("DELE " + secret), "501 Permission denied");
    EXPECT_EQ(c.Command("CDUP"), "501 CWD failed. Permission denied");
    // The file outside the share is untouched after the refused DELE.
    EXPECT_EQ(DiskState(secret), "keep out");
}

// --- Rights ----------------------------------------------------------------------------

TEST_F(Policy, PermFactsFollowTheLiveRights)
{
    FtpTestClient& c = LoggedIn();
    WriteFile("f.txt", "ab");
    // Sends MLST and reads three lines: the opening reply, the facts line and the end reply. The
    // perm fact is the text between "perm=" and the next ';', so "perm=r;" gives "r". A line
    // without "perm=" comes back whole, so a mismatch shows it.
    const auto perm = [&] {
        c.SendLine("MLST f.txt");
        c.ReadLine();
        const std::string facts = c.ReadLine();
        EXPECT_EQ(c.ReadLine(), reply::kListingEnd);
        const std::size_t at = facts.find("perm=");
        return at == std::string::npos ? facts : facts.substr(at + 5, facts.find(';', at) - at - 5);
    };
    // With no rights at all, only reading is granted.
    rights = {};
    EXPECT_EQ(perm(), "r");
    rights.Set(AccessRight::Upload, true);
    rights.Set(AccessRight::Rename, true);
    // The expected text comes from PermFacts for the two rights set, so the test does not spell
    // out the letters or their order itself.
    EntryRights expected;
    expected.upload = expected.rename = true;
    EXPECT_EQ(perm(), PermFacts(false, expected));
}

TEST_F(Policy, EachRightGuardsItsCommands)
{
    struct Case {
        const char* name;
        AccessRight right;
        std::string command;
        std::string refused; // "~" is the shared folder
        std::string allowed;
        std::string probe; // the name whose state the command changes
        std::string before;
        std::string after;
        // Only RNTO uses this, because a rename target needs an accepted RNFR before it.
        std::string prelude = {}; // run first, with every right on
    };
    const Case cases[] = {
        { "MKD", AccessRight::CreateDir, "MKD new", "550 '~/new': can't create directory.",
            "257 \"~/new\" directory created.", "new", "<none>", "<dir>" },
        { "XMKD", AccessRight::CreateDir, "XMKD new", "550 '~/new': can't create directory.",
            "257 \"~/new\" directory created.", "new", "<none>", "<dir>" },
        { "RMD", AccessRight::DeleteDir, "RMD old", reply::kRmdRefused, "250 '~/old': directory removed.",
            "old", "<dir>", "<none>" },
        { "XRMD", AccessRight::DeleteDir, "XRMD old", reply::kRmdRefused, "250 '~/old': directory removed.",
            "old", "<dir>", "<none>" },
        { "STOR", AccessRight::Upload, "STOR up.txt", reply::kStorRefused,
            "150 Opening data connection for up.txt.", "up.txt", "<none>", "cd" },
        { "APPE", AccessRight::Upload, "APPE f.txt", reply::kAppeRefused,
            "150 APPE supported.  Ready to append file \"f.txt\" at offset 2.", "f.txt", "ab", "abcd" },
        { "DELE", AccessRight::DeleteFiles, "DELE f.txt", reply::kDeleRefused, "250 File '~/f.txt' deleted.",
            "f.txt", "ab", "<none>" },
        { "RNFR", AccessRight::Rename, "RNFR f.txt", reply::kRnfrRefused, reply::kRenameReady, "f.txt", "ab",
            "ab" },
        { "RNTO", AccessRight::Rename, "RNTO g.txt", reply::kRntoRefused,
            "250 File '~/f.txt' renamed to '~/g.txt'.", "g.txt", "<none>", "ab", "RNFR f.txt" },
    };
    for (const Case& k : cases) {
        for (const bool on : { false, true }) {
            SCOPED_TRACE(std::string(k.name) + (on ? " allowed" : " refused"));
            // Each run gets a fresh share, so one run's change cannot alter the next run's
            // starting state. LoggedIn picks up the new folder at login.
            sharedFolder = MakeShare();
            // f.txt holding "ab" and the folder old are what DELE, APPE, RNFR, RNTO and RMD act
            // on.
            WriteFile("f.txt", "ab");
            ASSERT_EQ(mkdir(SharePath("old").c_str(), 0755), 0);
            FtpTestClient& c = LoggedIn();
            if (!k.prelude.empty()) {
                // The prelude runs with every right on, so RNFR is accepted with 350 in both the
                // refused and the allowed run.
                rights = AccessRights::All();
                EXPECT_EQ(c.Command(k.prelude).substr(0, 4), "350 ");
            }
            // Only the guarding right decides: the other four are set the other way.
            rights = on ? AccessRights() : AccessRights::All();
            // For the refused STOR run, CreateDir, DeleteDir, DeleteFiles and Rename stay on and
            // only Upload is off.
            rights.Set(k.right, on);
            const bool upload = k.right == AccessRight::Upload;
            // Uploads need a passive port before STOR or APPE is sent. The other commands open no
            // data connection, so the port stays 0.
            const int port = upload ? c.Pasv() : 0;
            const std::string reply = c.Command(k.command);
            if (on) {
                // Expand puts the shared folder where "~" stands, so "257 \"~/new\" directory
                // created." names the real path.
                EXPECT_EQ(reply, test::Expand(k.allowed, { { "~", sharedFolder } }));
                if (upload) {
                    // The data sent is "cd": STOR creates up.txt holding "cd", and APPE at offset
                    // 2 turns "ab" into "abcd".
                    EXPECT_EQ(FinishUpload(c, port, "cd"), reply::kFileReceived);
                }
            } else {
                EXPECT_EQ(reply, test::Expand(k.refused, { { "~", sharedFolder } }));
            }
            EXPECT_EQ(DiskState(SharePath(k.probe)), on ? k.after : k.before);
            // QUIT closes each run's connection before the next run makes a new share.
            EXPECT_EQ(c.Command("QUIT"), reply::kGoodbye);
        }
    }
}

TEST_F(Policy, DownloadsAndListingsNeedNoRight)
{
    WriteFile("f.txt", "hello");
    FtpTestClient& c = LoggedIn();
    std::string first, closing;
    // Downloaded with the default rights, which include none of the five.
    EXPECT_EQ(Download(c, "RETR f.txt", first, closing), "hello");
    EXPECT_EQ(first, "150 Opening data connection for f.txt.");
    EXPECT_EQ(closing, reply::kFileSent);
    // A detailed listing line ends with the name and CR LF.
    EXPECT_NE(Listing(c, "LIST").find(" f.txt\r\n"), std::string::npos);
    const std::vector<std::string> names = Lines(Listing(c, "NLST"));
    // The name listing must name the file exactly once.
    EXPECT_EQ(std::count(names.begin(), names.end(), "f.txt"), 1);
}

TEST_F(Policy, ARightChangedDuringASessionAppliesToTheNextRequest)
{
    // Logged in with the default rights, which refuse uploads.
    FtpTestClient& c = LoggedIn();
    EXPECT_EQ(c.Command("STOR a.txt"), reply::kStorRefused);
    // Set on the live field. The passive port is taken only afterwards, since the refused STOR
    // before it opened no transfer.
    rights.upload = true;
    const int port = c.Pasv();
    EXPECT_EQ(c.Command("STOR a.txt"), "150 Opening data connection for a.txt.");
    EXPECT_EQ(FinishUpload(c, port, "fresh"), reply::kFileReceived);
    EXPECT_EQ(ReadFile("a.txt"), "fresh");
    rights.upload = false;
    // Turning the right off again refuses the next STOR, and the file keeps the content of the
    // last upload.
    EXPECT_EQ(c.Command("STOR a.txt"), reply::kStorRefused);
    EXPECT_EQ(ReadFile("a.txt"), "fresh");
}

TEST(PolicyRights, ParseAccessRights)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<AccessRight> expected; // when parsed
        // A non-empty badWord marks a case that must fail, and the error text must name that word
        // in any letter case.
        std::string badWord = {}; // when refused
    };
    const Case cases[] = {
        { "one right", "Upload", { AccessRight::Upload } },
        { "two rights", "CreateDir,Upload", { AccessRight::CreateDir, AccessRight::Upload } },
        { "any case", "cReAtEdIr,deletedir,RENAME",
            { AccessRight::CreateDir, AccessRight::DeleteDir, AccessRight::Rename } },
        { "blanks around the words", "  DeleteFiles ,  Rename  ",
            { AccessRight::DeleteFiles, AccessRight::Rename } },
        { "all", "all",
            { AccessRight::CreateDir, AccessRight::DeleteDir, AccessRight::Upload, AccessRight::DeleteFiles,
                AccessRight::Rename } },
        { "ALL", "ALL",
            { AccessRight::CreateDir, AccessRight::DeleteDir, AccessRight::Upload, AccessRight::DeleteFiles,
                AccessRight::Rename } },
        { "none", "none", {} },
        { "None", "None", {} },
        { "unknown word", "Upload,Bogus", {}, "bogus" },
        { "plural", "DeleteDirs", {}, "deletedirs" },
        { "blank inside a word", "Create Dir", {}, "create dir" },
        { "a word's prefix", "Del", {}, "del" },
    };
    // Every right is checked in each case, so a case also fails if an unlisted right comes out
    // set.
    const AccessRight all[] = { AccessRight::CreateDir, AccessRight::DeleteDir, AccessRight::Upload,
        AccessRight::DeleteFiles, AccessRight::Rename };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string error;
        const auto parsed = ParseAccessRights(k.text, error);
        if (!k.badWord.empty()) {
            EXPECT_FALSE(parsed.has_value());
            std::string lower = error;
            // Lowered so the check does not depend on the letter case the error uses.
            // "Upload,Bogus" must mention "bogus".
            std::transform(
                lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
            EXPECT_NE(lower.find(k.badWord), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << error;
        for (const AccessRight right : all) {
            // Each right must be set exactly when it is listed: "none" gives all five off, "all"
            // all five on.
            const bool expected = std::find(k.expected.begin(), k.expected.end(), right) != k.expected.end();
            EXPECT_EQ(parsed->Has(right), expected) << static_cast<int>(right);
        }
    }
}

// --- Virtual folder --------------------------------------------------------------------

namespace {

// The whole disk shared, so that the virtual folder lies inside it.
class VirtualFolder : public Policy {
protected:
    void SetUp() override
    {
        Policy::SetUp();
        // Set after the base setup but before any login, so LoggedIn homes visitors at "/", which
        // the fence admits anywhere, as in the "posix: root shared" case.
        sharedFolder = "/";
    }

    // After each transfer the single connection must have UserData back at 0 and no data stream
    // left. ASSERT stops the check if the connection count is not one.
    void ExpectReleased()
    {
        ASSERT_EQ(server->ClientCount(), 1);
        EXPECT_EQ(Newest().UserData, 0);
        EXPECT_EQ(Newest().DataStream, nullptr);
    }
};

} // namespace

TEST_F(VirtualFolder, ListsTheFixedEntriesWhateverTheArgument)
{
    struct Case {
        const char* name;
        std::string folder;
        std::string command;
        std::string expected;
    };
    const Case cases[] = {
        { "LIST", "/VIRTUAL", "LIST", VirtualList },
        { "LIST with options", "/VIRTUAL", "LIST -la", VirtualList },
        { "NLST", "/VIRTUAL", "NLST", VirtualNames },
        { "lower case folder, LIST of elsewhere", "/virtual", "LIST /etc", VirtualList },
        { "lower case folder, NLST with a pattern", "/virtual/", "NLST *.txt", VirtualNames },
        { "mixed case folder, NLST of a name", "/Virtual", "NLST TEST", VirtualNames },
    };
    FtpTestClient& c = LoggedIn();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        logLines.clear();
        // The reply shows the folder with exactly one trailing slash, added only when it is
        // missing.
        std::string shown = k.folder;
        if (shown.back() != '/')
            shown += '/';
        EXPECT_EQ(c.Command("CWD " + k.folder),
            "250 CWD command successful. \"" + shown + "\" is current directory.");
        // The listing is the fixed text whatever the argument, so "LIST /etc" still gives
        // VirtualList.
        EXPECT_EQ(Listing(c, k.command), k.expected);
        // Each virtual listing writes exactly one log line.
        EXPECT_EQ(std::count(logLines.begin(), logLines.end(), "! VIRTUAL DIR"), 1);
        ExpectReleased();
    }
}

TEST_F(VirtualFolder, RootListingShowsTheVirtualFolderInDetailOnly)
{
    FtpTestClient& c = LoggedIn();
    // The real entries of the disk root come first and the virtual entry is last, so the root must
    // list at least one real entry besides it.
    const std::vector<std::string> detailed = Lines(Listing(c, "LIST"));
    ASSERT_GE(detailed.size(), 2u); // the real entries come first
    EXPECT_EQ(detailed.back(), VirtualRootLine);
    EXPECT_EQ(std::count(detailed.begin(), detailed.end(), VirtualRootLine), 1);
    const std::vector<std::string> names = Lines(Listing(c, "NLST"));
    EXPECT_FALSE(names.empty());
    EXPECT_EQ(std::count(names.begin(), names.end(), "VIRTUAL"), 0);
    ExpectReleased();

    // Only the root gets the entry.
    EXPECT_EQ(c.Command("CWD /tmp"), "250 CWD command successful. \"/tmp/\" is current directory.");
    const std::string tmp = Listing(c, "LIST");
    EXPECT_EQ(tmp.find(" VIRTUAL\r\n"), std::string::npos);
    // logLines is not cleared in this test, so the zero covers both root listings and the /tmp
    // one. Adding the root entry is not logged as a virtual listing.
    EXPECT_EQ(std::count(logLines.begin(), logLines.end(), "! VIRTUAL DIR"), 0);
}

TEST_F(VirtualFolder, ServesMadeUpFilesAndRefusesTheForbiddenOne)
{
    struct Case {
        const char* name;
        std::string folder;
        std::string file;
        std::string served; // the path the text names; empty when refused
    };
    const Case cases[] = {
        { "TEST", "/VIRTUAL", "TEST", "/VIRTUAL/TEST" },
        { "case kept in the text", "/virtual", "test", "/virtual/test" },
        { "any name, at any depth", "/", "/VIRTUAL/SOME DIR/deep/file.txt",
            "/VIRTUAL/SOME DIR/deep/file.txt" },
        { "climbing into it", "/tmp", "../VIRTUAL/TEST", "/VIRTUAL/TEST" },
        { "FORBIDEN", "/VIRTUAL", "FORBIDEN", "" },
        { "a name beginning with FORBIDEN", "/VIRTUAL", "FORBIDENx", "" },
        { "forbiden in lower case", "/virtual", "forbiden", "" },
        { "below FORBIDEN", "/", "/VIRTUAL/FORBIDEN/x", "" },
        { "FORBIDEN behind a dot", "/", "/VIRTUAL/./FORBIDEN", "" },
        { "FORBIDEN behind a doubled separator", "/", "/VIRTUAL//FORBIDEN", "" },
    };
    FtpTestClient& c = LoggedIn();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        logLines.clear();
        // Only the 250 start is checked, because the folder shown varies from case to case.
        EXPECT_EQ(c.Command("CWD " + k.folder).substr(0, 4), "250 ");
        std::string first, closing;
        const std::string bytes = Download(c, "RETR " + k.file, first, closing);
        // Served and refused downloads alike first get 150. A refusal arrives as the closing
        // reply, after the data connection.
        EXPECT_EQ(first, "150 Opening data connection for " + k.file + ".");
        if (k.served.empty()) {
            EXPECT_EQ(bytes, "");
            EXPECT_EQ(closing, Prohibited);
            EXPECT_EQ(std::count(logLines.begin(), logLines.end(), "! VIRTUAL FILE"), 0);
        } else {
            // The served text names the path resolved from the current folder, with its case as
            // typed. "../VIRTUAL/TEST" from /tmp gives "/VIRTUAL/TEST".
            EXPECT_EQ(bytes, GeneratedFile(k.served));
            EXPECT_EQ(closing, reply::kFileSent);
            EXPECT_EQ(std::count(logLines.begin(), logLines.end(), "! VIRTUAL FILE"), 1);
        }
        ExpectReleased();
    }
}

TEST_F(VirtualFolder, HiddenUnlessTheFrontEndShowsIt)
{
    // Switched off after setup and before the login.
    policy->ShowVirtualFolder(false);
    FtpTestClient& c = LoggedIn();
    EXPECT_EQ(Listing(c, "LIST").find(" VIRTUAL\r\n"), std::string::npos);
    // Hidden, the made-up folder and its files are simply not there.
    EXPECT_EQ(c.Command("CWD /VIRTUAL"), "550 /VIRTUAL/: No such directory.");
    std::string first, closing;
    // The name listing of the current folder is only checked not to be the virtual names.
    EXPECT_NE(Download(c, "NLST", first, closing), VirtualNames);
    // The first reply is 550, so Download tries no data connection and returns "".
    EXPECT_EQ(Download(c, "RETR /VIRTUAL/TEST", first, closing), "");
    EXPECT_EQ(first, "550 /VIRTUAL/TEST: No such file.");
    EXPECT_EQ(std::count(logLines.begin(), logLines.end(), "! VIRTUAL DIR"), 0);
    EXPECT_EQ(std::count(logLines.begin(), logLines.end(), "! VIRTUAL FILE"), 0);
    ExpectReleased();
}

TEST_F(VirtualFolder, RealFilesAreServedAgainAfterVirtualContent)
{
    WriteFile("real.txt", "real bytes");
    FtpTestClient& c = LoggedIn();
    EXPECT_EQ(c.Command("CWD /VIRTUAL").substr(0, 4), "250 ");
    EXPECT_EQ(Listing(c, "NLST"), VirtualNames);
    std::string first, closing;
    // A real file by its full path, from inside the virtual folder.
    EXPECT_EQ(Download(c, "RETR " + SharePath("real.txt"), first, closing), "real bytes");
    EXPECT_EQ(closing, reply::kFileSent);
    EXPECT_EQ(Download(c, "RETR TEST", first, closing), GeneratedFile("/VIRTUAL/TEST"));
    // The real file again after a virtual one, so the virtual stream does not linger into later
    // downloads.
    EXPECT_EQ(Download(c, "RETR " + SharePath("real.txt"), first, closing), "real bytes");
    EXPECT_EQ(closing, reply::kFileSent);
    ExpectReleased();
}

TEST_F(VirtualFolder, VisitorLeavingMidTransferLeavesNothingBehind)
{
    // A listing whose data connection never comes.
    {
        FtpTestClient& c = LoggedIn();
        EXPECT_EQ(c.Command("CWD /VIRTUAL").substr(0, 4), "250 ");
        EXPECT_NE(c.Pasv(), 0);
        EXPECT_EQ(c.Command("LIST"), reply::kOpeningListing);
        // UserData is 1 while the virtual listing waits for a data connection that never arrives.
        EXPECT_EQ(Newest().UserData, 1);
        c.Close();
        // Success means the server removed the connection even though the data connection never
        // came.
        EXPECT_TRUE(WaitUntil([&] { return server->ClientCount() == 0; }));
    }
    // A download whose visitor goes with its data connection open.
    {
        FtpTestClient& c = LoggedIn();
        EXPECT_EQ(c.Command("CWD /VIRTUAL").substr(0, 4), "250 ");
        auto data = DataChannel::ConnectTo(c.Pasv());
        ASSERT_TRUE(data);
        // Waits until the server has accepted the data connection, so RETR finds it already
        // connected.
        EXPECT_TRUE(WaitUntil([&] { return Newest().PassiveAccepted; }));
        c.SendLine("RETR TEST");
        c.Close();
        // Reset drops the data connection abruptly, after the control connection is gone.
        data->Reset();
        EXPECT_TRUE(WaitUntil([&] { return server->ClientCount() == 0; }));
    }
    // Logged looks over the lines of both sessions.
    EXPECT_TRUE(Logged("! VIRTUAL DIR"));
}

// The policy's stream is its own child of the connection; whatever else the
// owner hangs on the connection is not the policy's to free.
// FAILS: RetrieveClosed looks its stream up with findChild<PolicyStream*>, but
// PolicyStream has no Q_OBJECT, so the lookup matches the connection's first
// child of any kind and deletes the owner's object instead (the sanitizer
// build stops here on the bad downcast).
TEST_F(VirtualFolder, ReleasingTheStreamSparesTheOwnersObjects)
{
    QPointer<QObject> ownersObject;
    const auto logConnect = server->OnClientConnect;
    server->OnClientConnect = [&](TFtpServer& s, TFtpCtrlSocket& client, quint16 error) {
        logConnect(s, client, error);
        ownersObject = new QObject(&client);
    };
    FtpTestClient& c = LoggedIn();
    ASSERT_FALSE(ownersObject.isNull());
    EXPECT_EQ(c.Command("CWD /VIRTUAL").substr(0, 4), "250 ");
    EXPECT_EQ(Listing(c, "LIST"), VirtualList);
    EXPECT_FALSE(ownersObject.isNull());
    EXPECT_EQ(Newest().findChildren<QObject*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
}

TEST(PolicyVirtualFolder, RecognisesItsPathsInBothStyles)
{
    struct Case {
        const char* name;
        PathStyle style;
        std::string currentDir; // for the listings
        std::string filePath; // for the download
        bool virtualListing;
        bool rootEntry;
        const char* file; // "served", "refused" or "disk"
    };
    const PathStyle W = PathStyle::Windows;
    const PathStyle P = PathStyle::Posix;
    const Case cases[] = {
        { "win: the folder", W, "C:\\VIRTUAL\\", "C:\\VIRTUAL\\TEST", true, false, "served" },
        { "win: lower case", W, "c:\\virtual\\", "c:\\virtual\\test", true, false, "served" },
        { "win: below it", W, "C:\\VIRTUAL\\SOME DIR\\", "C:\\VIRTUAL\\SOME DIR\\x.txt", false, false,
            "served" },
        { "win: forbidden entry", W, "C:\\", "C:\\VIRTUAL\\FORBIDEN", false, true, "refused" },
        { "win: forbidden prefix", W, "c:\\", "c:\\virtual\\forbiden.txt", false, true, "refused" },
        { "win: other drive", W, "D:\\VIRTUAL\\", "D:\\VIRTUAL\\TEST", false, false, "disk" },
        { "win: longer name", W, "C:\\VIRTUALX\\", "C:\\VIRTUALX\\TEST", false, false, "disk" },
        { "win: deeper down", W, "C:\\x\\VIRTUAL\\", "C:\\x\\VIRTUAL\\TEST", false, false, "disk" },
        { "win: listing", W, "D:\\", "", false, false, "disk" },
        { "posix: the folder", P, "/VIRTUAL/", "/VIRTUAL/TEST", true, false, "served" },
        { "posix: lower case", P, "/virtual/", "/virtual/test", true, false, "served" },
        { "posix: forbidden entry", P, "/", "/VIRTUAL/FORBIDEN", false, true, "refused" },
        { "posix: forbidden prefix", P, "/", "/VIRTUAL/FORBIDENx", false, true, "refused" },
        { "posix: longer name", P, "/VIRTUALX/", "/VIRTUALX/TEST", false, false, "disk" },
        { "posix: deeper down", P, "/tmp/VIRTUAL/", "/tmp/VIRTUAL/TEST", false, false, "disk" },
        { "posix: windows name", P, "C:\\VIRTUAL\\", "C:\\VIRTUAL\\TEST", false, false, "disk" },
    };
    // Reads the stream in 512-byte blocks until Read returns 0 or less. A null stream reads as "".
    auto contents = [](TStream* stream) {
        std::string text;
        char buf[512];
        for (qint64 n; stream && (n = stream->Read(buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        return text;
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> lines;
        ActivityLog log([&](const std::string& line) { lines.push_back(line); });
        // No getters at all; the virtual folder calls here need none of them.
        SharingPolicy policy({ nullptr, nullptr, nullptr }, log, k.style);
        policy.ShowVirtualFolder(true);
        // A bare control socket with no network behind it. The policy reads CurrentDir and
        // FilePath from it.
        TFtpCtrlSocket client;
        client.CurrentDir = k.currentDir;

        // A name listing of the folder.
        policy.BuildDirectory(client, false);
        // Outside the virtual folder the result reads as "", whether no stream was made or an
        // empty one.
        EXPECT_EQ(contents(client.DataStream), k.virtualListing ? VirtualNames : "");
        // RetrieveClosed must leave DataStream null even when BuildDirectory made a stream.
        policy.RetrieveClosed(client);
        EXPECT_EQ(client.DataStream, nullptr);

        // A detailed listing from disk, to which the root adds its entry.
        TMemoryStream disk("real entry\r\n");
        // "real entry" plus CR LF is 12 bytes, so the position sits at the end and anything the
        // policy adds follows the disk entry.
        disk.Seek(12);
        client.DataStream = &disk;
        policy.AlterDirectory(client, false);
        // Called once with false and once with true. Across both calls the root entry is added at
        // most once, and only for "/" and "C:\\"; "D:\\" gets nothing.
        policy.AlterDirectory(client, true);
        EXPECT_EQ(disk.Data(), "real entry\r\n" + (k.rootEntry ? std::string(VirtualRootLine) + "\r\n" : ""));
        // Cleared before the download, so later calls never see the stack-owned disk stream.
        client.DataStream = nullptr;

        // A download.
        client.FilePath = k.filePath;
        const std::string file = k.file;
        if (file == "refused") {
            try {
                policy.RetrieveConnected(client);
                ADD_FAILURE() << "not refused";
            } catch (const std::exception& e) {
                // A refusal is thrown with this exact text.
                EXPECT_STREQ(e.what(), "Access prohibed !");
            }
            // A refused download leaves UserData at 0.
            EXPECT_EQ(client.UserData, 0);
        } else {
            policy.RetrieveConnected(client);
            // UserData becomes 1 only when a virtual file is served. A disk path leaves it 0 and
            // no generated text.
            EXPECT_EQ(client.UserData, file == "served" ? 1 : 0);
            EXPECT_EQ(contents(client.DataStream), file == "served" ? GeneratedFile(k.filePath) : "");
        }
        policy.RetrieveClosed(client);
        // RetrieveClosed resets UserData and DataStream in every case.
        EXPECT_EQ(client.UserData, 0);
        EXPECT_EQ(client.DataStream, nullptr);
        std::vector<std::string> expectedLines;
        if (k.virtualListing)
            expectedLines.push_back("! VIRTUAL DIR");
        if (file == "served")
            expectedLines.push_back("! VIRTUAL FILE");
        // The log must hold exactly these lines in this order: the listing's line first, then the
        // file's.
        EXPECT_EQ(lines, expectedLines);
    }
}
