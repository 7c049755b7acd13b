// Listening, the client registry and the deferred requests.
#include "ServerFixture.h"

using namespace quill;
using namespace quill::test;

using ServerRegistry = ServerFixture;

// Connection numbers go on counting for the server's life: after ClientSocket1 leaves, the next
// visitor is ClientSocket2.
TEST_F(ServerRegistry, NamesConnectionsInOrderAndNeverReusesANumber)
{
    FtpTestClient& first = NewClient();
    ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 1; }));
    EXPECT_EQ(server->Client(0)->Name(), "ClientSocket1");
    EXPECT_EQ(server->Client(0)->DataSocket().objectName(), "DataSocket1");
    first.Close();
    ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 0; }));

    NewClient();
    ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 1; }));
    EXPECT_EQ(server->Client(0)->Name(), "ClientSocket2");
    // An index out of range at either end gives nullptr rather than throwing.
    EXPECT_EQ(server->Client(-1), nullptr);
    EXPECT_EQ(server->Client(server->ClientCount()), nullptr);
    EXPECT_EQ(events,
        (std::vector<std::string> {
            "start", "connect ClientSocket1", "disconnect ClientSocket1", "connect ClientSocket2" }));
}

// With MaxClients set to 1, the second visitor is still accepted, so it counts as a connect and
// later a disconnect. It gets the too-many-users reply and is closed, while the first visitor goes
// on being served.
TEST_F(ServerRegistry, MaxClientsRefusesTheExtraVisitorOnly)
{
    server->MaxClients = 1;
    FtpTestClient& first = NewClient();
    FtpTestClient& second = NewClient(false);
    EXPECT_EQ(second.ReadLine(), reply::kTooManyUsers);
    EXPECT_TRUE(second.WaitClosed());
    ASSERT_TRUE(WaitUntil([&] { return CountEvents("disconnect") == 1; }));
    EXPECT_EQ(CountEvents("connect"), 2);
    EXPECT_EQ(first.Command("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_EQ(server->ClientCount(), 1);
}

TEST_F(ServerRegistry, NoLimitWhenMaxClientsIsZeroOrLess)
{
    // Both zero and a negative limit let two visitors in at once and serve each of them.
    for (int limit : { 0, -1 }) {
        server->MaxClients = limit;
        FtpTestClient& a = NewClient();
        FtpTestClient& b = NewClient();
        EXPECT_EQ(a.Command("NOOP"), "200 Ok. Parameter was ''.");
        EXPECT_EQ(b.Command("NOOP"), "200 Ok. Parameter was ''.");
    }
}

TEST_F(ServerRegistry, StartTwiceIsOneStartAndStopLeavesVisitorsConnected)
{
    // The fixture has already started the server, so this second Start adds no "start" event.
    server->Start();
    EXPECT_EQ(CountEvents("start"), 1);
    FtpTestClient& a = NewClient();
    FtpTestClient& b = NewClient();
    ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 2; }));

    // Stop only ends listening; visitors already connected are still answered.
    server->Stop();
    EXPECT_FALSE(server->Listening());
    EXPECT_EQ(CountEvents("stop"), 1);
    EXPECT_EQ(a.Command("NOOP"), "200 Ok. Parameter was ''.");

    // CloseAllClients empties the registry at once, even though the closing itself finishes later.
    server->CloseAllClients();
    EXPECT_EQ(server->ClientCount(), 0);
    EXPECT_EQ(CountEvents("disconnect"), 0); // they come later, from the loop
    ASSERT_TRUE(WaitUntil([&] { return CountEvents("disconnect") == 2; }));
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(b.WaitClosed());

    server->Start();
    EXPECT_EQ(CountEvents("start"), 2);
    // A later connection must go to the port of the new listener.
    port = server->ListenPort(); // port 0: the system chose anew
    NewClient();
}

TEST_F(ServerRegistry, DestroyingTheServerFreesLiveVisitorsWithoutEvents)
{
    FtpTestClient& a = NewClient();
    ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 1; }));
    events.clear();
    // Destroying the server closes the live connection without raising any event.
    server.reset();
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(a.WaitClosed());
    // Runs what the loop still holds after the server is gone, so anything queued for it runs
    // within this test.
    DrainEvents();
}

TEST_F(ServerRegistry, AbruptDisconnectsAndGarbageLeaveTheServerListening)
{
    for (int i = 0; i < 20; ++i) {
        FtpTestClient& c = NewClient(i % 2 == 0);
        // Each visitor sends non-command bytes and a long run of one repeated byte, then leaves,
        // and every one must end in a disconnect event.
        c.SendRaw(std::string("\0\xff\xff\xfe garbage", 12));
        c.SendRaw(std::string(3000, static_cast<char>(i)));
        c.Close();
    }
    ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 0 && CountEvents("disconnect") == 20; }));
    EXPECT_TRUE(server->Listening());
    EXPECT_EQ(NewClient().Command("NOOP ok"), "200 Ok. Parameter was 'ok'.");
}

TEST_F(ServerRegistry, TheCommandTableHoldsItsLimitOfEntries)
{
    // An existing handler is borrowed so the filler entries are valid ones.
    const TFtpCommandHandler handler = server->CommandTable().front().Handler;
    // Filling exactly up to limits::CommandTableSize must succeed; one entry more throws, and the
    // table keeps its limit.
    const int room = limits::CommandTableSize - static_cast<int>(server->CommandTable().size());
    for (int i = 0; i < room; ++i)
        server->RegisterCommand("X" + std::to_string(i), handler, true);
    EXPECT_THROW(server->RegisterCommand("ONEMORE", handler, true), FtpServerException);
    EXPECT_EQ(server->CommandTable().size(), static_cast<std::size_t>(limits::CommandTableSize));
}

TEST_F(ServerRegistry, ACommandWithoutAHandlerIsRefusedAtRegistration)
{
    const std::size_t before = server->CommandTable().size();
    // A null handler is refused without changing the table, so the command stays unknown to
    // visitors.
    EXPECT_THROW(server->RegisterCommand("NULL", nullptr, false), FtpServerException);
    EXPECT_EQ(server->CommandTable().size(), before);
    EXPECT_EQ(NewClient().Command("NULL"), "500 'NULL': command not understood.");
}

TEST_F(ServerRegistry, AConnectionClassThatMakesNothingTurnsVisitorsAwayNotTheServer)
{
    // A factory that returns an empty pointer only closes the visitor: there is no connect event,
    // and listening goes on.
    server->ConnectionClass = [] { return std::unique_ptr<TFtpCtrlSocket>(); };
    FtpTestClient& turnedAway = NewClient(false);
    EXPECT_TRUE(turnedAway.WaitClosed());
    EXPECT_TRUE(server->Listening());
    EXPECT_EQ(server->ClientCount(), 0);
    EXPECT_EQ(CountEvents("connect"), 0);

    server->ConnectionClass = [] { return std::make_unique<TFtpCtrlSocket>(); };
    EXPECT_EQ(NewClient().Command("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_EQ(server->Client(0)->Name(), "ClientSocket1");

    // Without any class the server does not start at all.
    server->Stop();
    server->ConnectionClass = nullptr;
    EXPECT_THROW(server->Start(), FtpServerException);
    EXPECT_FALSE(server->Listening());
}

namespace {
// Exposes the deferred requests to the test.
class RequestingServer : public TFtpServer {
public:
    // Gives the test access to PostRequest for a client's data socket.
    void PostCloseData(TFtpCtrlSocket& client) { PostRequest(Request::CloseData, client.DataSocket()); }
};
} // namespace

TEST(ServerRequests, ARequestForAFreedConnectionIsDropped)
{
    EnsureApplication();
    RequestingServer server;
    server.Addr = "127.0.0.1";
    server.Port = "0";
    server.Start();
    FtpTestClient c;
    ASSERT_TRUE(c.Connect(server.ListenPort()));
    ASSERT_TRUE(WaitUntil([&] { return server.ClientCount() == 1; }));
    TFtpCtrlSocket& client = *server.Client(0);
    client.Close(); // posts the free request first...
    server.PostCloseData(client); // ...so this one finds its socket gone
    // Runs both queued requests in order; the closing request frees the connection first, so the
    // later one must be dropped without acting on the freed socket.
    DrainEvents();
    EXPECT_EQ(server.ClientCount(), 0);
}
