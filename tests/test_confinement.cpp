// Visitors confined to their home folder: every name that lies outside once
// "." and ".." are collapsed is refused through the command's own error
// reply, no data connection is made for it, and nothing outside changes.
// Names inside, and links the owner placed inside, keep working.
#include "ServerFixture.h"

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace quill;
using namespace quill::test;

namespace {

// Each command refuses through its own usual error reply, so the tests compare the exact text for
// each kind of command.
const char* const RetrDenied = "501 Cannot RETR. Permission denied";
const char* const StorDenied = "501 Cannot STOR. Permission denied";
const char* const AppeDenied = reply::kAppeFailed;
const char* const ListDenied = "451 Failed: Permission denied.";
const char* const CwdDenied = "501 CWD failed. Permission denied";
const char* const Denied = "501 Permission denied";

// lstat does not follow links, so a link counts as existing even when its target is missing.
bool Exists(const std::string& path)
{
    struct stat st { };
    return lstat(path.c_str(), &st) == 0;
}

std::string Read(const std::string& path)
{
    // A missing file reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

void Write(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

void MakeDir(const std::string& path)
{
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

// The home folder "%/home" sits next to what must stay out of reach:
//   %/x                 "outside"
//   %/home2/secret.txt  a sibling whose name begins with the home's name
//   %/target/file.txt   where the owner's link %/home/link points
//   %/home/a.txt, %/home/x ("inside"), %/home/sub/b.txt
class Confinement : public ServerFixture {
protected:
    // The fixture's own setup runs first because `server` is used below. Confinement is switched
    // on before any client logs in.
    void SetUp() override
    {
        ServerFixture::SetUp();
        ASSERT_TRUE(folder.isValid());
        outer = folder.path().toStdString();
        home = outer + "/home";
        // The keys do not overlap, so Expand gives the same result whatever their order. "~2"
        // expands to outer + "/home2", the sibling whose name begins with the home's name.
        placeholders = { { "~", home }, { "%", outer } }; // "~" is the home folder, "%" the folder around it
        homeDir = home;
        server->ConfineToHomeDir = true;
        Write(outer + "/x", "outside");
        MakeDir(outer + "/home2");
        Write(outer + "/home2/secret.txt", "sibling");
        MakeDir(outer + "/target");
        Write(outer + "/target/file.txt", "target");
        MakeDir(home);
        Write(home + "/a.txt", "inside a");
        Write(home + "/x", "inside");
        MakeDir(home + "/sub");
        Write(home + "/sub/b.txt", "b");
        // The link points outside the home folder, and the tests expect following it to be allowed
        // while ".." after it is collapsed as text.
        ASSERT_EQ(symlink((outer + "/target").c_str(), (home + "/link").c_str()), 0);

        // Each callback records that a data connection was made for a send or a store. The refusal
        // test expects CountEvents("data") to be zero.
        auto record = [this](const char* what) {
            return [this, what](
                       TFtpServer&, TFtpCtrlSocket&, TAsyncSocket&, quint16) { events.push_back(what); };
        };
        server->OnRetrSessionConnected = record("data send");
        server->OnStorSessionConnected = record("data store");
    }

    FtpTestClient& Visitor()
    {
        FtpTestClient& c = NewClient();
        // EXPECT rather than ASSERT means the client is returned even when the login reply
        // differs.
        EXPECT_EQ(c.Login(), "230 User visitor logged in.");
        return c;
    }

    // RETR or a listing in passive mode; the bytes received, or the refusal.
    std::string Fetch(FtpTestClient& c, const std::string& command)
    {
        const int port = c.Pasv();
        // The data connection is made before the command is sent. A refused command then returns
        // its reply text instead of bytes, so callers compare one string either way.
        const auto d = DataChannel::ConnectTo(port);
        if (!d)
            return "<no data connection>";
        const std::string opening = c.Command(Expand(command));
        if (opening.rfind("150 ", 0) != 0)
            return opening;
        const std::string data = d->ReadAll();
        // After the bytes, the control connection must report that the transfer finished.
        EXPECT_EQ(c.ReadLine(), reply::kFileSent);
        return data;
    }

    QTemporaryDir folder;
    std::string outer;
    std::string home;
};

TEST_F(Confinement, NamesOutsideAreRefused)
{
    FtpTestClient& c = Visitor();
    // Every refused command would have its data connection go here.
    const auto d = DataChannel::Listen();
    // All refused commands share this one PORT target. Any connection made to it would be seen by
    // the Accept check after the script.
    ASSERT_EQ(c.Command("PORT " + d->PortArgument()), reply::kPortOk);
    // Each name is outside after collapsing. For example, "link/../../x" collapses to "../x" from
    // the home folder, "..\\x" treats the backslash as a separator, and "LIST ../h*" would match
    // both home and home2.
    Play(c,
        {
            { "RETR /etc/passwd", RetrDenied },
            { "RETR ../x", RetrDenied },
            { "RETR ..\\x", RetrDenied },
            { "RETR sub/../../x", RetrDenied },
            { "RETR link/../../x", RetrDenied },
            { "RETR %/x", RetrDenied },
            { "RETR ~/../x", RetrDenied },
            { "RETR ../home2/secret.txt", RetrDenied },
            { "RETR %/home2/secret.txt", RetrDenied },
            { "LIST ../", ListDenied },
            { "LIST ..", ListDenied },
            { "LIST ../*", ListDenied },
            { "LIST ../h*", ListDenied },
            { "LIST /", ListDenied },
            { "NLST %/home*", ListDenied },
            { "NLST ../home2", ListDenied },
            { "NLST sub/../../home2/", ListDenied },
            { "STOR ../new.txt", StorDenied },
            { "STOR %/home2/new.txt", StorDenied },
            { "STOR sub/../../x", StorDenied },
            { "APPE ../x", AppeDenied },
            { "APPE %/home2/secret.txt", AppeDenied },
            { "SIZE ../x", Denied },
            { "SIZE /etc/passwd", Denied },
            { "MDTM ../home2/secret.txt", Denied },
            { "CWD ..", CwdDenied },
            { "CDUP", CwdDenied },
            { "CWD /", CwdDenied },
            { "CWD /etc", CwdDenied },
            { "CWD %/home2", CwdDenied },
            { "CWD ~2", CwdDenied },
            { "PWD", "257 \"~/\" is current directory." },
        });
    // The 300 ms wait gives a late data connection time to arrive before the test concludes that
    // none was made.
    EXPECT_FALSE(d->Accept(std::chrono::milliseconds(300))) << "a refused command made a data connection";
    EXPECT_EQ(CountEvents("data"), 0);
    EXPECT_EQ(Read(outer + "/x"), "outside");
    EXPECT_EQ(Read(outer + "/home2/secret.txt"), "sibling");
    EXPECT_FALSE(Exists(outer + "/new.txt"));
    EXPECT_FALSE(Exists(outer + "/home2/new.txt"));
    // The same PORT still serves a name inside.
    ASSERT_EQ(c.Command("RETR a.txt"), "150 Opening data connection for a.txt.");
    ASSERT_TRUE(d->Accept());
    EXPECT_EQ(d->ReadAll(), "inside a");
    EXPECT_EQ(c.ReadLine(), reply::kFileSent);
}

TEST_F(Confinement, NothingIsSentOnAPassiveConnectionForARefusal)
{
    FtpTestClient& c = Visitor();
    const int port = c.Pasv();
    const auto d = DataChannel::ConnectTo(port);
    ASSERT_TRUE(d);
    EXPECT_EQ(c.Command("RETR ../x"), RetrDenied);
    EXPECT_EQ(c.Command("NLST ../"), ListDenied);
    // The waiting connection carries the next accepted command, and only it.
    ASSERT_EQ(c.Command("RETR x"), "150 Opening data connection for x.");
    EXPECT_EQ(d->ReadAll(), "inside");
    EXPECT_EQ(c.ReadLine(), reply::kFileSent);
}

TEST_F(Confinement, NamesInsideWork)
{
    FtpTestClient& c = Visitor();
    struct Row {
        const char* name;
        std::string command;
        std::string bytes;
    };
    // Each row runs Fetch, which opens its own passive connection. Expected texts go through the
    // same placeholders, so "~/sub/b.txt\r\n" names the listed file by its full home path.
    const Row rows[] = {
        { "dots that stay inside", "RETR sub/../a.txt", "inside a" },
        { "an absolute name inside", "RETR ~/sub/b.txt", "b" },
        { "the owner's link is followed", "RETR link/file.txt", "target" },
        // Collapsed before use: the system would take link/.. to the target's parent.
        { "\"..\" after the link is the home folder", "RETR link/../x", "inside" },
        { "a listing through the link", "NLST link/file.txt", "link/file.txt\r\n" },
        { "a listing of the home folder by name", "NLST ~/sub/b*", "~/sub/b.txt\r\n" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Fetch(c, row.command), Expand(row.bytes));
    }
    // "SIZE link/../x" gives 6, the length of "inside", because the name collapses to the home's
    // own x. The ".." steps show that a visitor may leave sub or link again but never go above
    // "~/".
    Play(c,
        {
            { "SIZE link/../x", "213 6" },
            { "CWD sub", "250 CWD command successful. \"~/sub/\" is current directory." },
            { "RETR ../../x", RetrDenied },
            { "CDUP", "250 CWD command successful. \"~/\" is current directory." },
            { "CWD link", "250 CWD command successful. \"~/link/\" is current directory." },
            { "CWD ..", "250 CWD command successful. \"~/\" is current directory." },
            { "CWD ~/sub", "250 CWD command successful. \"~/sub/\" is current directory." },
            { "CWD ~", "250 CWD command successful. \"~/\" is current directory." },
        });
    const int port = c.Pasv();
    const auto d = DataChannel::ConnectTo(port);
    ASSERT_TRUE(d);
    // The stored name collapses to new.txt in the home folder, and the file must hold exactly the
    // bytes sent before Close.
    ASSERT_EQ(c.Command("STOR sub/../new.txt"), "150 Opening data connection for sub/../new.txt.");
    d->Send("stored");
    d->Close();
    EXPECT_EQ(c.ReadLine(), reply::kFileReceived);
    EXPECT_EQ(Read(home + "/new.txt"), "stored");
}

TEST_F(Confinement, BeforeLoginEveryNameIsRefused)
{
    FtpTestClient& c = NewClient();
    // Before login every name is refused, even one inside the home folder.
    Play(c, { { "MDTM ~/a.txt", Denied }, { "MDTM a.txt", Denied }, { "MDTM /etc/passwd", Denied } });
}

TEST_F(Confinement, SwitchingItOffKeepsTheCurrentVisitorConfined)
{
    FtpTestClient& c = Visitor();
    server->ConfineToHomeDir = false;
    // Switching confinement off does not free a visitor who is already logged in: ".." is still
    // refused until the next login.
    Play(c, { { "RETR ../x", RetrDenied }, { "CWD ..", CwdDenied } });
    // The next login is free.
    ASSERT_EQ(c.Login(), "230 User visitor logged in.");
    EXPECT_EQ(Fetch(c, "RETR ../x"), "outside");
}

TEST_F(Confinement, SwitchingItOnDoesNotFreeALoggedInVisitor)
{
    server->ConfineToHomeDir = false;
    FtpTestClient& c = Visitor();
    server->ConfineToHomeDir = true;
    // Switching confinement on takes effect at once for a visitor who logged in while it was off.
    Play(c, { { "RETR ../x", RetrDenied }, { "LIST /", ListDenied }, { "SIZE %/x", Denied } });
}

TEST_F(Confinement, WithoutItTheEngineConfinesNobody)
{
    server->ConfineToHomeDir = false;
    FtpTestClient& c = Visitor();
    EXPECT_EQ(Fetch(c, "RETR %/x"), "outside");
    EXPECT_EQ(Fetch(c, "RETR ../home2/secret.txt"), "sibling");
    EXPECT_EQ(Fetch(c, "NLST %/home2/*.txt"), Expand("%/home2/secret.txt\r\n"));
    Play(c,
        {
            { "SIZE /etc/passwd", "213 " + std::to_string(Read("/etc/passwd").size()) },
            { "CWD %/home2", "250 CWD command successful. \"%/home2/\" is current directory." },
        });
}

} // namespace
