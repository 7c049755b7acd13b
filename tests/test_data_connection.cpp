// PORT, PASV, REST and ABOR, and how data connections are made.
#include "DataArguments.h"
#include "ServerFixture.h"

#include <algorithm>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quill;
using namespace quill::test;

TEST(DataArguments, PortArgumentsAreReadLikeTheNumberReader)
{
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        const char* addr;
        int port;
    };
    const Case cases[] = {
        { "plain", "1,2,3,4,5,6", true, "1.2.3.4", 1286 },
        { "blanks around numbers", "10 , 0 , 0 , 5 , 4 , 1", true, "10.0.0.5", 1025 },
        { "tabs", "\t127,0,0,1,\t0,21", true, "127.0.0.1", 21 },
        { "short list gives port 0", "10,0,0,5", true, "10.0.0.5", 0 },
        { "missing numbers are 0", "127,,,1,,", true, "127.0.0.1", 0 },
        { "text after the sixth comma ignored", "1,2,3,4,5,6,junk", true, "1.2.3.4", 1286 },
        { "junk after a number", "10,0,0,5,4,1x", false, "", 0 },
        { "junk instead of a number", "a,b,c,d,e,f", false, "", 0 },
        { "byte out of range", "300,1,1,1,1,1", false, "", 0 },
        { "port byte out of range", "1,2,3,4,256,0", false, "", 0 },
        { "endless digits", "99999999999999999999999,0,0,1,0,0", false, "", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = ParsePortArgument(c.text);
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(parsed->addr, c.addr);
            EXPECT_EQ(parsed->port, c.port);
        }
    }
}

using DataConnection = ServerFixture;

TEST_F(DataConnection, PortRepliesAndTheBounceRefusal)
{
    FtpTestClient& c = NewClient();
    EXPECT_EQ(c.Command("PORT 127,0,0,1,4,1"), reply::kNotLoggedIn);
    c.Login();
    const std::pair<const char*, const char*> cases[] = {
        { "PORT 127,0,0,1,4,1", reply::kPortOk }, { "PORT 127 , 0 , 0 , 1 , 4 , 1", reply::kPortOk },
        { "PORT 127,0,0,1,4,1x", reply::kInvalidPort },
        { "PORT 10,0,0,5,4,1", reply::kInvalidPort }, // another host
        { "PORT 127,0,0,2,4,1", reply::kInvalidPort }, // another loopback address is another host too
        { "PORT", reply::kInvalidPort },
        { "PORT 127,0,0,1,0,22", reply::kInvalidPort }, // a system service on the visitor's host
        { "PORT 127,0,0,1,3,255", reply::kInvalidPort }, // 1023, the last privileged port
    };
    for (const auto& [command, reply] : cases)
        EXPECT_EQ(c.Command(command), reply) << command;
    // A refused PORT left nothing behind: the last good one still holds.
    ASSERT_EQ(server->ClientCount(), 1);
    EXPECT_EQ(server->Client(0)->Rare().PeerDataAddr, "127.0.0.1");
    EXPECT_EQ(server->Client(0)->Rare().PeerDataPort, "1025");
}

TEST_F(DataConnection, RestReplies)
{
    FtpTestClient& c = NewClient();
    EXPECT_EQ(c.Command("REST 100"), reply::kNotLoggedIn);
    c.Login();
    const std::pair<const char*, const char*> cases[] = {
        { "REST 100", "350 REST supported. Ready to resume at byte offset 100." },
        { "REST 3000000000", "350 REST supported. Ready to resume at byte offset 3000000000." },
        { "REST 0", "350 REST supported. Ready to resume at byte offset 0." }, // clients restart at 0 too
        { "REST -5", reply::kRestBadOffset },
        { "REST abc", "501 Syntax error in parameter: 'abc' is not a valid integer value." },
        { "REST 99999999999999999999",
            "501 Syntax error in parameter: '99999999999999999999' is not a valid integer value." },
    };
    for (const auto& [command, reply] : cases)
        EXPECT_EQ(c.Command(command), reply) << command;
    EXPECT_EQ(server->Client(0)->RestartOffset, 0);
}

TEST_F(DataConnection, EachPasvOpensANewPortAndGivesUpTheOld)
{
    FtpTestClient& c = NewClient();
    EXPECT_EQ(c.Command("PASV"), reply::kNotLoggedIn);
    c.Login();
    const int first = c.Pasv();
    ASSERT_NE(first, 0);
    EXPECT_EQ(c.lastReply.substr(0, 37), "227 Entering Passive Mode (127,0,0,1,");
    const int second = c.Pasv();
    ASSERT_NE(second, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(DataChannel::ConnectTo(first), nullptr);
    EXPECT_NE(DataChannel::ConnectTo(second), nullptr);
}

TEST_F(DataConnection, APassiveConnectionFromAnotherAddressIsTurnedAway)
{
    MakeShare();
    WriteFile("a.txt", "content");
    FtpTestClient& c = NewClient();
    c.Login();
    const int port = c.Pasv();
    auto stranger = DataChannel::ConnectTo(port, "127.0.0.1", "127.0.0.2");
    ASSERT_NE(stranger, nullptr);
    EXPECT_EQ(stranger->ReadAll(), ""); // closed at once, nothing sent
    auto visitor = DataChannel::ConnectTo(port);
    ASSERT_NE(visitor, nullptr);
    EXPECT_EQ(c.Command("RETR a.txt"), "150 Opening data connection for a.txt.");
    EXPECT_EQ(visitor->ReadAll(), "content");
    EXPECT_EQ(c.ReadLine(), reply::kFileSent);
}

TEST_F(DataConnection, AborWithNothingRunningOnlyReplies)
{
    FtpTestClient& c = NewClient();
    EXPECT_EQ(c.Command("ABOR"), reply::kAborOk);
    c.Login();
    const int port = c.Pasv(); // a listening port is no transfer, and ABOR gives it up
    EXPECT_EQ(c.Command("ABOR"), reply::kAborOk);
    EXPECT_EQ(c.Command("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_EQ(DataChannel::ConnectTo(port), nullptr);
    EXPECT_EQ(c.Command("STOR a.txt"), reply::kUsePortOrPasv);
}

TEST_F(DataConnection, ClosingTheControlConnectionReleasesThePassivePort)
{
    FtpTestClient& c = NewClient();
    c.Login();
    const int port = c.Pasv();
    c.Close();
    ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 0; }));
    EXPECT_EQ(DataChannel::ConnectTo(port), nullptr);
}

TEST_F(DataConnection, ATransferWithoutPortOrPasvIsRefused)
{
    MakeShare();
    WriteFile("a.txt", "x");
    FtpTestClient& c = NewClient();
    c.Login();
    EXPECT_EQ(c.Command("RETR a.txt"), reply::kUsePortOrPasv);
    EXPECT_EQ(c.Command("NOOP"), "200 Ok. Parameter was ''.");
}

namespace {
// A listener on 127.0.0.1:port (port 0: one the system picks); -1 when refused.
int ListenOn(int port, int& chosen)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        ::close(fd);
        return -1;
    }
    chosen = ntohs(addr.sin_port);
    return fd;
}
} // namespace

// A router forwards a known range: PASV and EPSV listen inside it only,
// skip a port another program holds, and answer 425 once every port is
// taken; a port given up is free again. A visitor from this network is
// named the address it reached, never the router's public one.
TEST_F(DataConnection, PassivePortsComeFromTheRangeAnd425WhenAllAreTaken)
{
    // Three ports in a row, below the system's range for outgoing
    // connections (other tests' clients take ports there at any moment):
    // the middle one held by "another program", the outer two free.
    int low = 0;
    int other = -1;
    for (int tries = 0; tries < 200 && other < 0; ++tries) {
        low = 20000 + static_cast<int>((static_cast<unsigned>(::getpid()) * 7919u + tries * 37u) % 12000u);
        int held = 0;
        other = ListenOn(low + 1, held);
        if (other < 0)
            continue;
        for (const int port : { low, low + 2 }) {
            int chosen = 0;
            const int probe = ListenOn(port, chosen);
            if (probe < 0) {
                ::close(other);
                other = -1;
                break;
            }
            ::close(probe);
        }
    }
    ASSERT_GE(other, 0) << "no three free ports in a row between 20000 and 32002";
    server->PassivePortLow = low;
    server->PassivePortHigh = low + 2;
    server->PassiveAddress = "203.0.113.9";

    FtpTestClient& a = NewClient();
    FtpTestClient& b = NewClient();
    FtpTestClient& c = NewClient();
    for (FtpTestClient* client : { &a, &b, &c })
        client->Login();
    const int first = a.Pasv();
    EXPECT_EQ(a.lastReply.substr(0, 37), "227 Entering Passive Mode (127,0,0,1,");
    const int second = b.Pasv();
    const std::set<int> free { low, low + 2 };
    EXPECT_EQ((std::set<int> { first, second }), free);
    const std::string full = "425 No passive port free in " + std::to_string(low) + "-"
        + std::to_string(low + 2) + "; try again shortly.";
    EXPECT_EQ(c.Command("PASV"), full);
    EXPECT_EQ(c.Command("EPSV"), full);
    EXPECT_EQ(c.Command("NOOP"), "200 Ok. Parameter was ''."); // the visitor stays
    EXPECT_EQ(a.Command("ABOR"), reply::kAborOk);
    EXPECT_EQ(c.Command("EPSV"), "229 Entering Extended Passive Mode (|||" + std::to_string(first) + "|)");
    ::close(other);
}
