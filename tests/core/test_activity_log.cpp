// The activity log's lines from real sessions, the client list and the user count.
#include "ActivityLog.h"
#include "ServerFixture.h"
#include "ServerWiring.h"
#include "SharingPolicy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace quill;
using namespace quill::test;

namespace {

// A bare control connection from a chosen loopback address; knows its own port.
class RawConnection {
public:
    RawConnection(const std::string& serverPort, const std::string& fromAddr)
    {
        // Non-blocking, so connect returns at once and the poll below is the only wait.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, fromAddr.c_str(), &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in sa {};
        sa.sin_family = AF_INET;
        // The fixture keeps the port as a string; std::stoi throws if it is not a number.
        sa.sin_port = htons(static_cast<uint16_t>(std::stoi(serverPort)));
        ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        pollfd p { fd_, POLLOUT, 0 };
        // connected_ is true only when poll reports the one descriptor ready before the timeout.
        connected_ = ::poll(&p, 1, 5000) == 1;
        // local is reused to receive the bound address; len must hold its size on entry.
        socklen_t len = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
        port_ = ntohs(local.sin_port);
    }
    ~RawConnection() { Close(); }
    // Copies are deleted because two copies would close the same descriptor.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Connected() const { return connected_; }
    int Port() const { return port_; }
    // Close can be called more than once: fd_ becomes -1, so a connection closed early is not
    // closed again by the destructor.
    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    bool connected_ = false;
};

// Each test gets ServerFixture's server, a shared folder and a fresh ActivityLog whose every line
// is appended to lines, so tests compare the log as a vector.
class Log : public ServerFixture {
protected:
    void SetUp() override
    {
        // The base SetUp runs first because Wire needs the server it creates.
        ServerFixture::SetUp();
        // The policy's folder lambda reads sharedFolder each time it is called, so a test may
        // change it after wiring without rewiring.
        sharedFolder = MakeShare();
        Wire(false);
    }

    // A fresh log (and a policy writing through it) on the server.
    void Wire(bool maskPasswords, ServerObserver observer = {})
    {
        // maskPasswords decides whether the PASS argument is written as *** (see SessionLines).
        auto newLog = std::make_unique<ActivityLog>(
            [this](const std::string& line) { lines.push_back(line); }, maskPasswords);
        // The password is always "secret", and rights are read live from the rights member, so
        // setting rights.upload inside a test takes effect at once.
        auto newPolicy = std::make_unique<SharingPolicy>(
            SharingPolicy::Settings { [] { return std::string("secret"); }, [this] { return sharedFolder; },
                [this](AccessRight right) { return rights.Has(right); } },
            *newLog);
        // Turned on for VirtualFolderLines, which goes into /VIRTUAL.
        newPolicy->ShowVirtualFolder(true);
        WiringSetup setup;
        setup.observer = std::move(observer);
        WireServer(*server, *newLog, *newPolicy, std::move(setup));
        // The members are reassigned only after WireServer, so the previous log and policy are
        // destroyed after the server has been wired to the new ones.
        policy = std::move(newPolicy);
        log = std::move(newLog);
    }

    // Whole-line match; CountContaining matches substrings instead.
    bool Logged(const std::string& line) const
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool WaitLogged(const std::string& line)
    {
        // The lines come from server events, so this polls until the line appears or WaitUntil
        // gives up.
        return WaitUntil([&] { return Logged(line); });
    }
    int CountContaining(const std::string& text) const
    {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
            [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    FtpTestClient& LoggedIn()
    {
        FtpTestClient& c = NewClient();
        // "bob" with the password the policy accepts; any other reply is reported as a failure but
        // the client is still returned.
        EXPECT_EQ(c.Login("bob", "secret"), "230 User bob logged in.");
        return c;
    }

    std::string sharedFolder;
    AccessRights rights;
    std::vector<std::string> lines;
    std::unique_ptr<ActivityLog> log;
    std::unique_ptr<SharingPolicy> policy;
};

} // namespace

TEST_F(Log, SessionLines)
{
    struct Case {
        const char* name;
        bool mask;
        std::string passCommand;
        std::string passLine;
        bool accepted;
    };
    // The same login is logged with and without masking; "pass" in lower case is still written as
    // PASS and masked.
    const Case cases[] = {
        { "password shown", false, "PASS secret", "< 127.0.0.1 PASS secret", true },
        { "wrong password shown", false, "PASS Secret", "< 127.0.0.1 PASS Secret", false },
        { "password masked", true, "PASS secret", "< 127.0.0.1 PASS ***", true },
        { "lower-case keyword masked too", true, "pass secret", "< 127.0.0.1 PASS ***", true },
        { "wrong password masked", true, "PASS Secret", "< 127.0.0.1 PASS ***", false },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Rewired for each case so the mask setting changes; lines are cleared after Wire so the
        // previous case's lines do not remain.
        Wire(k.mask);
        lines.clear();
        FtpTestClient& c = NewClient();
        c.Command("USER bob");
        c.Command(k.passCommand);
        // Worked example: "noop  a b " is logged as "NOOP a b ": the keyword is upper-cased and
        // one separating space is dropped, while the parameter keeps its trailing space; a bare
        // QUIT is logged as "QUIT " too.
        c.Command("noop  a b ");
        EXPECT_EQ(c.Command("QUIT"), reply::kGoodbye);
        // The disconnect line comes after the 221 reply, so the test waits for it before
        // comparing.
        EXPECT_TRUE(WaitLogged("! 127.0.0.1 disconnected"));

        std::vector<std::string> expected = {
            "! 127.0.0.1 connected",
            "< 127.0.0.1 USER bob",
            "> 127.0.0.1 331 Password required for bob.",
            k.passLine,
        };
        // On success the authentication line comes between the PASS line and the 230 reply.
        if (k.accepted) {
            expected.insert(expected.end(),
                { "! 127.0.0.1 User 'bob' is authenticated", "> 127.0.0.1 230 User bob logged in." });
        } else {
            expected.push_back("> 127.0.0.1 530 Login incorrect.");
        }
        expected.insert(expected.end(),
            {
                "< 127.0.0.1 NOOP a b ",
                "> 127.0.0.1 200 Ok. Parameter was 'a b '.",
                "< 127.0.0.1 QUIT ",
                "> 127.0.0.1 221 Goodbye.",
                "! 127.0.0.1 disconnected",
            });
        // An exact comparison, so both the order and the absence of any other line are checked.
        EXPECT_EQ(lines, expected);
    }
}

// Stopping and starting write exactly two lines; the port is read again afterwards for any later
// client.
TEST_F(Log, ServerStartAndStop)
{
    lines.clear();
    server->Stop();
    EXPECT_TRUE(WaitUntil([&] { return !server->Listening(); }));
    server->Start();
    EXPECT_TRUE(WaitUntil([&] { return server->Listening(); }));
    port = server->ListenPort();
    EXPECT_EQ(lines, (std::vector<std::string> { "! Server stopped", "! Server started" }));
}

// One handler per engine event fans out to the log, the policy (whose login
// line goes through the log) and the front end, in that order; the start
// reaches the front end first, so an announced address precedes its line.
TEST_F(Log, EventsReachTheLogThePolicyAndTheFrontEndInOrder)
{
    // Each observer callback writes a "front end:" line into the same vector, so the expected list
    // shows where the front end runs relative to the log.
    ServerObserver observer;
    observer.started
        = [this](TFtpServer& s) { lines.push_back("front end: listening on " + s.ListenPort()); };
    observer.stopped = [this](TFtpServer&) { lines.push_back("front end: stopped"); };
    observer.clientConnected = [this](TFtpServer& s, TFtpCtrlSocket& c) {
        lines.push_back(
            "front end: " + c.GetPeerAddr() + ", " + std::to_string(s.ClientCount()) + " client(s)");
    };
    observer.clientDisconnected = [this](TFtpServer&, TFtpCtrlSocket& c) {
        lines.push_back("front end: " + c.GetPeerAddr() + " gone");
    };
    Wire(false, std::move(observer));

    lines.clear();
    server->Stop();
    ASSERT_TRUE(WaitUntil([&] { return !server->Listening(); }));
    server->Start();
    ASSERT_TRUE(WaitUntil([&] { return server->Listening(); }));
    port = server->ListenPort();
    FtpTestClient& c = NewClient();
    EXPECT_EQ(c.Login("bob", "secret"), "230 User bob logged in.");
    EXPECT_EQ(c.Command("QUIT"), "221 Goodbye.");
    ASSERT_TRUE(WaitLogged("front end: 127.0.0.1 gone"));

    // Stopping: the log's line comes before the front end's. Starting: the front end comes first,
    // so its listening address comes before "Server started". On connect the front end already
    // counts 1 client.
    EXPECT_EQ(lines,
        (std::vector<std::string> {
            "! Server stopped",
            "front end: stopped",
            "front end: listening on " + port,
            "! Server started",
            "! 127.0.0.1 connected",
            "front end: 127.0.0.1, 1 client(s)",
            "< 127.0.0.1 USER bob",
            "> 127.0.0.1 331 Password required for bob.",
            "< 127.0.0.1 PASS secret",
            "! 127.0.0.1 User 'bob' is authenticated",
            "> 127.0.0.1 230 User bob logged in.",
            "< 127.0.0.1 QUIT ",
            "> 127.0.0.1 221 Goodbye.",
            "! 127.0.0.1 disconnected",
            "front end: 127.0.0.1 gone",
        }));
}

TEST_F(Log, FailedDataConnectionsAreLoggedWithTheirError)
{
    struct Case {
        const char* name;
        std::string command;
        std::string line;
        std::string closing;
    };
    // The error line differs by direction: a download reports "connected" with the error, an
    // upload reports "failed to open".
    const Case cases[] = {
        { "download", "RETR f.txt", "! 127.0.0.1 Data session connected. Error #111",
            "501 Cannot RETR. Client data socket connection error: 111" },
        { "upload", "STOR g.txt", "! 127.0.0.1 Data session failed to open. Error #111",
            "426 Connection closed; Client data socket connection error: 111." },
    };
    rights.upload = true;
    WriteFile("f.txt", "content");
    FtpTestClient& c = LoggedIn();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A port that was just closed: the active connection is refused.
        const std::string closedPort = DataChannel::Listen()->PortArgument();
        // PORT points the next transfer at the closed port, so the server's active connection is
        // refused.
        EXPECT_EQ(c.Command("PORT " + closedPort), reply::kPortOk);
        lines.clear();
        // The 150 reply comes first; the closing error reply is read separately.
        const std::string first = c.Command(k.command);
        EXPECT_EQ(first.substr(0, 4), "150 ");
        EXPECT_EQ(c.ReadLine(), k.closing);
        // Lets the error's log lines be delivered before the comparison.
        DrainEvents();
        EXPECT_EQ(lines,
            (std::vector<std::string> {
                "< 127.0.0.1 " + k.command, "> 127.0.0.1 " + first, k.line, "> 127.0.0.1 " + k.closing }));
    }
}

// For passive RETR, LIST, NLST and STOR that finish normally, no line containing "Data s" or
// "Error #" is written.
TEST_F(Log, TransfersThatEndNormallyWriteNoDataLine)
{
    rights.upload = true;
    WriteFile("f.txt", "content");
    FtpTestClient& c = LoggedIn();
    lines.clear();
    for (const std::string command : { "RETR f.txt", "LIST", "NLST" }) {
        SCOPED_TRACE(command);
        // Each transfer needs its own PASV port before the command.
        const int port = c.Pasv();
        EXPECT_EQ(c.Command(command).substr(0, 4), "150 ");
        auto data = DataChannel::ConnectTo(port);
        ASSERT_TRUE(data);
        EXPECT_NE(data->ReadAll(), "");
        EXPECT_EQ(c.ReadLine(), reply::kFileSent);
    }
    const int port = c.Pasv();
    EXPECT_EQ(c.Command("STOR g.txt").substr(0, 4), "150 ");
    auto data = DataChannel::ConnectTo(port);
    ASSERT_TRUE(data);
    data->Send("uploaded");
    // Closing the data connection ends the upload, which triggers the 226-style kFileReceived
    // reply.
    data->Close();
    EXPECT_EQ(c.ReadLine(), reply::kFileReceived);
    EXPECT_EQ(ReadFile("g.txt"), "uploaded");
    DrainEvents();
    EXPECT_EQ(CountContaining("Data s"), 0);
    EXPECT_EQ(CountContaining("Error #"), 0);
}

TEST_F(Log, VirtualFolderLines)
{
    // Takes effect without rewiring because the policy reads sharedFolder when called.
    sharedFolder = "/";
    FtpTestClient& c = LoggedIn();
    EXPECT_EQ(c.Command("CWD /VIRTUAL").substr(0, 4), "250 ");
    for (const std::string command : { "NLST", "RETR TEST" }) {
        const int port = c.Pasv();
        EXPECT_EQ(c.Command(command).substr(0, 4), "150 ");
        auto data = DataChannel::ConnectTo(port);
        ASSERT_TRUE(data);
        data->ReadAll();
        EXPECT_EQ(c.ReadLine(), reply::kFileSent);
    }
    // The NLST and RETR TEST inside /VIRTUAL each write one marker line.
    const auto dir = std::find(lines.begin(), lines.end(), "! VIRTUAL DIR");
    const auto file = std::find(lines.begin(), lines.end(), "! VIRTUAL FILE");
    ASSERT_NE(dir, lines.end());
    ASSERT_NE(file, lines.end());
    // Each is written while its command is handled, before its reply.
    EXPECT_EQ(*(dir - 1), "< 127.0.0.1 NLST ");
    EXPECT_EQ(*(dir + 1), "> 127.0.0.1 150 Opening data connection for directory list.");
    // The directory line comes before the file line, matching command order.
    EXPECT_LT(dir, file);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "! VIRTUAL DIR"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "! VIRTUAL FILE"), 1);
}

// With no clients ListClients writes "No client" and the count text is " With No users", with its
// leading space and capital.
TEST_F(Log, ClientListAndUserCountFollowTheServer)
{
    lines.clear();
    log->ListClients(*server);
    EXPECT_EQ(lines, std::vector<std::string> { "No client" });
    EXPECT_EQ(UserCountText(*server), " With No users");

    // Addresses A, B, A: three users; without B the two A's follow each other: one.
    std::vector<std::unique_ptr<RawConnection>> connections;
    // Waiting after each connect keeps the server's client order equal to the connect order, so
    // Client 1..3 map onto connections[0..2].
    for (const char* from : { "127.0.0.1", "127.0.0.2", "127.0.0.1" }) {
        connections.push_back(std::make_unique<RawConnection>(port, from));
        ASSERT_TRUE(connections.back()->Connected()) << from;
        const int expected = static_cast<int>(connections.size());
        ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == expected; }));
    }
    lines.clear();
    log->ListClients(*server);
    EXPECT_EQ(lines,
        (std::vector<std::string> {
            "Client 1: 127.0.0.1/" + std::to_string(connections[0]->Port()),
            "Client 2: 127.0.0.2/" + std::to_string(connections[1]->Port()),
            "Client 3: 127.0.0.1/" + std::to_string(connections[2]->Port()),
        }));
    EXPECT_EQ(UserCountText(*server), "with 3 users");

    // Closing B leaves A, A next to each other, which counts as one user.
    connections[1]->Close();
    ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 2; }));
    EXPECT_EQ(UserCountText(*server), "with 1 user");
    lines.clear();
    log->ListClients(*server);
    EXPECT_EQ(lines,
        (std::vector<std::string> {
            "Client 1: 127.0.0.1/" + std::to_string(connections[0]->Port()),
            "Client 2: 127.0.0.1/" + std::to_string(connections[2]->Port()),
        }));

    // Destroying the RawConnections closes them, so the count returns to zero.
    connections.clear();
    ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 0; }));
    EXPECT_EQ(UserCountText(*server), " With No users");
    lines.clear();
    log->ListClients(*server);
    EXPECT_EQ(lines, std::vector<std::string> { "No client" });
}

// The count is the number of runs of equal adjacent addresses. Worked example: A, A, B, B, A gives
// runs A | B | A, so 3 users.
TEST(UserCount, RunsOfOneAddressCountOnce)
{
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        std::string text;
    };
    const Case cases[] = {
        { "nobody", {}, " With No users" },
        { "one client", { "10.0.0.5" }, "with 1 user" },
        { "two in a row from one address", { "10.0.0.5", "10.0.0.5" }, "with 1 user" },
        { "two addresses", { "10.0.0.5", "10.0.0.7" }, "with 2 users" },
        { "two in a row, then another", { "10.0.0.5", "10.0.0.5", "10.0.0.7" }, "with 2 users" },
        { "A, B, A", { "10.0.0.5", "10.0.0.7", "10.0.0.5" }, "with 3 users" },
        { "A, A, B, B, A", { "10.0.0.5", "10.0.0.5", "10.0.0.7", "10.0.0.7", "10.0.0.5" }, "with 3 users" },
        { "ten different", { "1", "2", "3", "4", "5", "6", "7", "8", "9", "10" }, "with 10 users" },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(UserCountText(k.addresses), k.text);
    }
}
