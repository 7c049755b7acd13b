// The life of a data connection as a state machine, apart from any socket:
// which steps each state allows, the one end of a send, and that a step the
// state does not allow changes nothing.
#include "DataConnection.h"
#include "FtpCtrlSocket.h"
#include "ServerFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quill;
using namespace quill::test;

namespace {

// Each Op stands for one DataLink call, which Apply makes, so the tables below can write a
// transfer's life as a list of steps.
enum class Op { Port, Pasv, PasvLost, PassiveStart, ActiveStart, Accept, Connected, End, Closed, Abor };

struct DataStep {
    Op op;
    // This is the answer the call must give; it defaults to true so that rows only mark the steps
    // that must be refused.
    bool allowed = true;
    bool runsConnectedStep = false; // for Accept: whether a waiting command gets its connected step now
};

// Apply makes the step's DataLink call and returns its answer. PassivePortLost gives no answer, so
// it always counts as allowed. ranConnectedStep is cleared first, so only PassiveConnected can set
// it.
bool Apply(DataLink& link, const DataStep& step, bool& ranConnectedStep)
{
    ranConnectedStep = false;
    switch (step.op) {
    case Op::Port:
        return link.PortAccepted();
    case Op::Pasv:
        return link.PassiveOpened();
    case Op::PasvLost:
        link.PassivePortLost();
        return true;
    case Op::PassiveStart:
        return link.PassiveTransferStarts();
    case Op::ActiveStart:
        return link.ActiveTransferStarts();
    case Op::Accept:
        return link.PassiveConnected(ranConnectedStep);
    case Op::Connected:
        return link.ConnectedStep();
    case Op::End:
        return link.EndRequested();
    case Op::Closed:
        return link.ClosedStep();
    case Op::Abor:
        return link.AbortRequested();
    }
    // Reached only by an Op value outside the listed ones.
    return false;
}

// Brings `link` to a table row's state by its steps, whatever each answers.
void Reach(DataLink& link, const std::vector<Op>& steps)
{
    for (const Op op : steps) {
        bool ran = false;
        // Only op is used here; the step's expectations keep their defaults and are never checked.
        Apply(link, { op }, ran);
    }
}

} // namespace

// Each case starts from a new DataLink and checks every step's answer, then the end state and the
// three passive flags. For "passive, command first", Pasv listens, PassiveStart sets pending, and
// Accept reports that the waiting command's connected step ran. The state stays PassiveWaiting
// until Connected moves it to Transferring and clears all three flags.
TEST(DataState, StepsAllowedAndRefusedByState)
{
    struct Case {
        const char* name;
        std::vector<DataStep> steps;
        DataState end;
        bool requested, pending, accepted;
    };
    // Tracing "a PORT during a transfer is kept for the next": the second Port is accepted while
    // Transferring. Closed ends the first transfer, and ActiveStart then uses the kept PORT and
    // reaches Connecting.
    const Case cases[] = {
        { "active download to its end",
            { { Op::Port }, { Op::ActiveStart }, { Op::Connected }, { Op::End }, { Op::Closed } },
            DataState::Closed, false, false, false },
        { "no active transfer without PORT", { { Op::ActiveStart, false } }, DataState::Idle, false, false,
            false },
        { "no second active transfer on a spent PORT",
            { { Op::Port }, { Op::ActiveStart }, { Op::Connected }, { Op::Closed },
                { Op::ActiveStart, false } },
            DataState::Closed, false, false, false },
        { "a PORT during a transfer is kept for the next",
            { { Op::Port }, { Op::ActiveStart }, { Op::Connected }, { Op::Port }, { Op::Closed },
                { Op::ActiveStart } },
            DataState::Connecting, false, false, false },
        { "PASV after a PORT kept for later wins",
            { { Op::Port }, { Op::ActiveStart }, { Op::Port }, { Op::Closed }, { Op::Pasv } },
            DataState::PassiveListening, true, false, false },
        { "passive, command first", { { Op::Pasv }, { Op::PassiveStart }, { Op::Accept, true, true } },
            DataState::PassiveWaiting, true, true, false },
        { "passive, command first, connected",
            { { Op::Pasv }, { Op::PassiveStart }, { Op::Accept, true, true }, { Op::Connected } },
            DataState::Transferring, false, false, false },
        { "passive, connection first", { { Op::Pasv }, { Op::Accept } }, DataState::PassiveAccepted, true,
            false, true },
        { "passive, connection first, then the command",
            { { Op::Pasv }, { Op::Accept }, { Op::PassiveStart }, { Op::Connected } },
            DataState::Transferring, false, false, false },
        { "PORT after PASV once the port is given up", { { Op::Pasv }, { Op::PasvLost }, { Op::Port } },
            DataState::PortGiven, false, false, false },
        { "no PORT while the passive port is still there",
            { { Op::Pasv }, { Op::Accept }, { Op::Port, false } }, DataState::PassiveAccepted, true, false,
            true },
        { "a second command while waiting replaces the first",
            { { Op::Pasv }, { Op::PassiveStart }, { Op::PassiveStart } }, DataState::PassiveWaiting, true,
            true, false },
        { "PASV again after the waiting transfer's closed step",
            { { Op::Pasv }, { Op::PassiveStart }, { Op::Closed }, { Op::Pasv } }, DataState::PassiveListening,
            true, false, false },
        { "PASV again over an early connection", { { Op::Pasv }, { Op::Accept }, { Op::Pasv } },
            DataState::PassiveListening, true, false, false },
        { "a failed PASV leaves nothing passive", { { Op::Pasv }, { Op::PasvLost } }, DataState::Closed,
            false, false, false },
        { "a lost port changes nothing while active", { { Op::Port }, { Op::PasvLost } },
            DataState::PortGiven, false, false, false },

        { "no passive start without PASV", { { Op::Port }, { Op::PassiveStart, false } },
            DataState::PortGiven, false, false, false },
        { "no active start over a running transfer",
            { { Op::Port }, { Op::ActiveStart }, { Op::Connected }, { Op::Port },
                { Op::ActiveStart, false } },
            DataState::Transferring, false, false, false },
        { "no PASV over a running transfer",
            { { Op::Port }, { Op::ActiveStart }, { Op::Connected }, { Op::Pasv, false } },
            DataState::Transferring, false, false, false },
        { "no connected step without a connection", { { Op::Connected, false } }, DataState::Idle, false,
            false, false },
        { "no passive connection without a passive port", { { Op::Port }, { Op::Accept, false } },
            DataState::PortGiven, false, false, false },
        { "no second passive connection", { { Op::Pasv }, { Op::Accept }, { Op::Accept, false } },
            DataState::PassiveAccepted, true, false, true },
        { "no closed step for a bare passive port", { { Op::Pasv }, { Op::Closed, false } },
            DataState::PassiveListening, true, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataLink link;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            // Kept so that a refused step can be shown to leave the state as it was.
            const DataState before = link.Current();
            bool ran = false;
            EXPECT_EQ(Apply(link, c.steps[i], ran), c.steps[i].allowed);
            // For every step except an Accept row marked true, the connected step must not have
            // run.
            EXPECT_EQ(ran, c.steps[i].runsConnectedStep);
            if (!c.steps[i].allowed) {
                EXPECT_EQ(link.Current(), before) << "a refused step changes nothing";
            }
        }
        // The states are compared through their names, so a mismatch prints readable names on both
        // sides.
        EXPECT_STREQ(DataLink::StateName(link.Current()), DataLink::StateName(c.end));
        // Each flag is turned into a bool so that it compares directly with the row's bool.
        EXPECT_EQ(bool(link.PassiveRequested), c.requested);
        EXPECT_EQ(bool(link.PassivePending), c.pending);
        EXPECT_EQ(bool(link.PassiveAccepted), c.accepted);
    }
}

// One active transfer: EndRequested is true only once and only while Transferring, false before
// the connection and false after the close. The outcome (EndOfData, TransferAborted,
// TransferStatus) outlasts ClosedStep and a refused start. Only a new transfer resets it.
TEST(DataState, ASendEndsOnceAndTheOutcomeLastsUntilTheNextTransfer)
{
    DataLink link;
    EXPECT_FALSE(link.EndRequested()) << "nothing to end yet";
    ASSERT_TRUE(link.PortAccepted());
    ASSERT_TRUE(link.ActiveTransferStarts());
    EXPECT_FALSE(link.EndRequested()) << "still connecting";
    ASSERT_TRUE(link.ConnectedStep());
    EXPECT_TRUE(link.EndRequested());
    // The second caller gets false even though EndOfData is now true, so only one caller runs the
    // end of the send.
    EXPECT_FALSE(link.EndRequested()) << "the second caller finds it ending";
    EXPECT_TRUE(link.EndOfData);
    // The abort is recorded after the end was requested but before the close, and it still counts.
    link.RecordAbort("ABORT requested by client");
    ASSERT_TRUE(link.ClosedStep());
    EXPECT_FALSE(link.EndRequested()) << "a late caller after the close";
    EXPECT_TRUE(link.EndOfData);
    EXPECT_TRUE(link.TransferAborted);
    EXPECT_EQ(link.TransferStatus, "ABORT requested by client");

    // A refused start keeps the last outcome; a new transfer clears it.
    EXPECT_FALSE(link.PassiveTransferStarts());
    // The refused PassiveTransferStarts left the recorded abort in place.
    EXPECT_TRUE(link.TransferAborted);
    ASSERT_TRUE(link.PortAccepted());
    ASSERT_TRUE(link.ActiveTransferStarts());
    // Starting a transfer resets all three outcome fields: not aborted, no end of data, and
    // "Transfer Ok" as the status.
    EXPECT_FALSE(link.TransferAborted);
    EXPECT_FALSE(link.EndOfData);
    EXPECT_EQ(link.TransferStatus, "Transfer Ok");
}

// Every transfer uses up its PORT or PASV; a transfer command without one
// has nothing to connect to (and is refused before it changes anything).
TEST(DataState, ATransferCommandNeedsAPortOrPasvSinceTheLastTransfer)
{
    // Each case reaches a state through Reach and then compares TargetGiven with targetGiven.
    struct Case {
        const char* name;
        std::vector<Op> steps;
        bool targetGiven;
    };
    // In "a failed PASV", PasvLost after Pasv leaves the link Closed, as the earlier table shows,
    // so no target is left. In the last case, ABOR followed by the lost port likewise leaves
    // nothing to connect to.
    const Case cases[] = {
        { "nothing given", {}, false },
        { "PORT", { Op::Port }, true },
        { "PASV", { Op::Pasv }, true },
        { "PASV, connected early", { Op::Pasv, Op::Accept }, true },
        { "PASV, a command waiting (a second one replaces it)", { Op::Pasv, Op::PassiveStart }, true },
        { "a failed PASV", { Op::Pasv, Op::PasvLost }, false },
        { "after an active transfer", { Op::Port, Op::ActiveStart, Op::Connected, Op::End, Op::Closed },
            false },
        { "after a passive transfer", { Op::Pasv, Op::Accept, Op::PassiveStart, Op::Connected, Op::Closed },
            false },
        { "while a transfer runs", { Op::Port, Op::ActiveStart, Op::Connected }, false },
        { "a PORT while a transfer runs", { Op::Port, Op::ActiveStart, Op::Connected, Op::Port }, true },
        { "... and after that transfer", { Op::Port, Op::ActiveStart, Op::Connected, Op::Port, Op::Closed },
            true },
        { "PASV, connected early, ABOR", { Op::Pasv, Op::Accept, Op::Abor, Op::PasvLost }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataLink link;
        Reach(link, c.steps);
        EXPECT_EQ(link.TargetGiven(), c.targetGiven);
    }
}

// ABOR aborts a transfer whose connection is made, awaited or carrying
// data; there is nothing to abort before a transfer command or after its end.
TEST(DataState, AborAbortsOnlyATransferInProgress)
{
    // Each case reaches a state, then asks for an abort and checks the answer, the state and the
    // abort flags.
    struct Case {
        const char* name;
        std::vector<Op> steps;
        bool aborts;
    };
    const Case cases[] = {
        { "idle", {}, false },
        { "PORT given", { Op::Port }, false },
        { "passive port, no command", { Op::Pasv }, false },
        { "passive connection, no command", { Op::Pasv, Op::Accept }, false },
        { "command waits for the passive connection", { Op::Pasv, Op::PassiveStart }, true },
        { "active connection being made", { Op::Port, Op::ActiveStart }, true },
        { "data flowing", { Op::Port, Op::ActiveStart, Op::Connected }, true },
        { "the send read its end", { Op::Port, Op::ActiveStart, Op::Connected, Op::End }, false },
        { "after the transfer", { Op::Port, Op::ActiveStart, Op::Connected, Op::Closed }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataLink link;
        Reach(link, c.steps);
        const DataState before = link.Current();
        // The answer is whether a transfer was in progress to abort; for "the send read its end",
        // EndRequested has already run, so there is nothing left to abort.
        EXPECT_EQ(link.AbortRequested(), c.aborts);
        EXPECT_EQ(link.Current(), before) << "the close that follows moves the state";
        // AbortedByVisitor and TransferAborted are set exactly when the call aborts, and stay
        // clear otherwise.
        EXPECT_EQ(bool(link.AbortedByVisitor), c.aborts);
        EXPECT_EQ(bool(link.TransferAborted), c.aborts);
        if (c.aborts) {
            EXPECT_EQ(link.TransferStatus, "ABORT requested by client");
        }
    }
}

// A new control socket has serial 0, no data connection and no data socket. The second half
// checks, through destructor flags, when an adopted stream is destroyed.
TEST(DataState, AnIdleConnectionHasNoDataSocketAndOwnsTheOwnersStream)
{
    TFtpCtrlSocket client;
    EXPECT_EQ(client.DataSerial(), 0u);
    EXPECT_FALSE(client.DataConnected());
    EXPECT_FALSE(client.Data().HasSocket()) << "an idle session makes no data socket";

    // A stream handed over is the transfer's stream until it is released,
    // and goes with the connection at the latest.
    struct Watched : TMemoryStream {
        // A memory stream whose destructor sets the caller's flag, so the test can see the moment
        // the stream is destroyed.
        explicit Watched(bool& gone)
            : TMemoryStream("text")
            , gone_(gone)
        {
        }
        ~Watched() override { gone_ = true; }
        bool& gone_;
    };
    bool firstGone = false, secondGone = false;
    client.AdoptOwnerStream(std::make_unique<Watched>(firstGone));
    // The adopted stream becomes the data stream, but it is not marked as opened.
    EXPECT_EQ(client.DataStream, client.OwnerStream());
    EXPECT_FALSE(client.DataStreamOpened);
    client.AdoptOwnerStream(std::make_unique<Watched>(secondGone));
    EXPECT_TRUE(firstGone) << "a second stream replaces the first";
    // Releasing destroys the second stream and clears DataStream.
    client.ReleaseOwnerStream();
    EXPECT_TRUE(secondGone);
    EXPECT_EQ(client.DataStream, nullptr);

    bool lastGone = false;
    {
        // The socket lives only in this block, so leaving the block destroys it along with the
        // stream it adopted.
        TFtpCtrlSocket other;
        other.AdoptOwnerStream(std::make_unique<Watched>(lastGone));
    }
    EXPECT_TRUE(lastGone);
}

// --- On a real server ----------------------------------------------------------------

namespace {

// The fixture runs a server with a share made ready; LoggedIn gives a client that the test has
// already checked is logged in as visitor.
class DataStateServer : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        MakeShare();
    }

    FtpTestClient& LoggedIn()
    {
        FtpTestClient& c = NewClient();
        EXPECT_EQ(c.Login(), "230 User visitor logged in.");
        return c;
    }
};

} // namespace

// The OnBuildDirectory hook hands the client a stream during LIST, so the listing sent is that
// stream's text. After the transfer the stream must be destroyed and DataStream left null.
TEST_F(DataStateServer, TheOwnersStreamGoesWhenItsDataConnectionCloses)
{
    bool gone = false;
    struct Watched : TMemoryStream {
        explicit Watched(bool& flag)
            : TMemoryStream("owner's line\r\n")
            , flag_(flag)
        {
        }
        ~Watched() override { flag_ = true; }
        bool& flag_;
    };
    server->OnBuildDirectory = [&](TFtpServer&, TFtpCtrlSocket& client, TFtpString&, bool) {
        client.AdoptOwnerStream(std::make_unique<Watched>(gone));
    };
    FtpTestClient& c = LoggedIn();
    const int port = c.Pasv();
    EXPECT_EQ(c.Command("LIST"), "150 Opening data connection for directory list.");
    auto d = DataChannel::ConnectTo(port);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ReadAll(), "owner's line\r\n");
    EXPECT_EQ(c.ReadLine(), "226 File sent ok");
    // Polled, since the 226 reply can reach the client before the server has dropped the stream.
    EXPECT_TRUE(WaitUntil([&] { return gone; }));
    ASSERT_EQ(server->ClientCount(), 1);
    EXPECT_EQ(server->Client(0)->DataStream, nullptr);
}

// An early passive connection that ABOR closes leaves no passive port behind:
// the next transfer connects actively instead of waiting on a closed socket.
TEST_F(DataStateServer, AborOfAnEarlyPassiveConnectionLeavesNothingPassive)
{
    // An early passive connection is made and ABOR is sent; PORT and RETR must then connect
    // actively to the listener.
    WriteFile("f.txt", "contents");
    FtpTestClient& c = LoggedIn();
    auto early = DataChannel::ConnectTo(c.Pasv());
    ASSERT_TRUE(early);
    // The test waits until the server has recorded the accepted connection, so that ABOR meets the
    // accepted state and not a bare listening port.
    ASSERT_TRUE(WaitUntil([&] { return server->Client(0)->PassiveAccepted; }));
    EXPECT_EQ(c.Command("ABOR"), "225 ABOR command successful.");
    // PassiveRequested is now clear, which lets the PORT below be accepted.
    EXPECT_FALSE(server->Client(0)->PassiveRequested);

    auto d = DataChannel::Listen();
    EXPECT_EQ(c.Command("PORT " + d->PortArgument()), "200 Port command successful.");
    EXPECT_EQ(c.Command("RETR f.txt"), "150 Opening data connection for f.txt.");
    // The server connects to the test's listener, which shows the transfer went out actively.
    ASSERT_TRUE(d->Accept());
    EXPECT_EQ(d->ReadAll(), "contents");
    EXPECT_EQ(c.ReadLine(), "226 File sent ok");
}
