// What a hostile visitor may try: uploads that would leave huge files of holes.
#include "FtpReplies.h"
#include "ServerFixture.h"

#include <QFileInfo>

using namespace quill;
using namespace quill::test;

namespace {

class Hostile : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        MakeShare();
    }

    bool Exists(const std::string& relative) const
    {
        return QFileInfo::exists(QString::fromStdString(SharePath(relative)));
    }
};

} // namespace

TEST_F(Hostile, UploadAloneNeverDestroysWhatIsThere)
{
    // Writing over a file's bytes, or over its time, is deleting them: with
    // Upload and not DeleteFiles it is refused; new files, APPE and a
    // restart at the very end of a file still work.
    bool mayDelete = false;
    server->OnValidateDele = [&](TFtpServer&, TFtpCtrlSocket&, std::string&, bool& ok) { ok = mayDelete; };
    FtpTestClient& c = NewClient();
    ASSERT_EQ(c.Login(), "230 User visitor logged in.");
    WriteFile("ten.txt", "0123456789");
    WriteFile("empty.txt", "");
    const auto upload = [&](const char* rest, const std::string& command, std::string_view bytes) {
        if (*rest) {
            EXPECT_EQ(c.Command(rest).substr(0, 4), "350 ");
        }
        const int port = c.Pasv();
        const std::string answer = c.Command(command);
        if (answer.substr(0, 4) != "150 ")
            return answer;
        auto d = DataChannel::ConnectTo(port);
        d->Send(bytes);
        d->Close();
        return c.ReadLine();
    };
    const struct {
        const char* rest;
        const char* command;
        const char* answer;
    } cases[] = {
        { "", "STOR ten.txt", reply::kStorReplaceRefused },
        { "REST 4", "STOR ten.txt", reply::kStorReplaceRefused },
        { "", "STOR new.txt", reply::kFileReceived },
        { "", "STOR empty.txt", reply::kFileReceived }, // nothing there to lose
        { "REST 10", "STOR ten.txt", reply::kFileReceived },
        { "", "APPE ten.txt", reply::kFileReceived },
    };
    for (const auto& step : cases) {
        SCOPED_TRACE(std::string(step.rest) + " " + step.command);
        EXPECT_EQ(upload(step.rest, step.command, "ab"), step.answer);
    }
    EXPECT_EQ(ReadFile("ten.txt"), "0123456789abab");
    EXPECT_EQ(ReadFile("new.txt"), "ab");
    EXPECT_EQ(c.Command("MFMT 20200101000000 ten.txt"), reply::kMfmtRefused);

    // With the right to delete, replacing is fine.
    mayDelete = true;
    EXPECT_EQ(upload("", "STOR ten.txt", "new"), reply::kFileReceived);
    EXPECT_EQ(ReadFile("ten.txt"), "new");
    EXPECT_EQ(c.Command("MFMT 20200101000000 ten.txt").substr(0, 4), "213 ");
}

TEST_F(Hostile, NamesTheOwnerHidesAreNeitherListedNorUsed)
{
    // As a web upload's file in the making is hidden from FTP visitors.
    server->HiddenNamePrefix = ".in-the-making-";
    WriteFile(".in-the-making-1", "half");
    WriteFile("shown.txt", "x");
    FtpTestClient& c = NewClient();
    ASSERT_EQ(c.Login(), "230 User visitor logged in.");
    for (const char* listing : { "NLST -a", "LIST -a", "MLSD" }) {
        SCOPED_TRACE(listing);
        const int port = c.Pasv();
        ASSERT_EQ(c.Command(listing).substr(0, 4), "150 ");
        const std::string text = DataChannel::ConnectTo(port)->ReadAll();
        EXPECT_EQ(c.ReadLine().substr(0, 4), "226 ");
        EXPECT_NE(text.find("shown.txt"), std::string::npos);
        EXPECT_EQ(text.find("in-the-making"), std::string::npos);
    }
    for (const char* command : { "SIZE .in-the-making-1", "DELE .in-the-making-1", "RNFR .in-the-making-1",
             "MLST .in-the-making-1", "MDTM /.in-the-making-1", "STOR .in-the-making-2" }) {
        SCOPED_TRACE(command);
        EXPECT_EQ(c.Command(command).substr(0, 1), "5"); // as a name outside the share
    }
    EXPECT_EQ(ReadFile(".in-the-making-1"), "half");
}

TEST_F(Hostile, RestartedUploadCannotStartPastTheEndOfTheFile)
{
    FtpTestClient& c = NewClient();
    ASSERT_EQ(c.Login(), "230 User visitor logged in.");
    WriteFile("ten.txt", "0123456789");
    const std::pair<const char*, const char*> cases[] = {
        { "REST 4611686018427387904", "STOR new.bin" }, // a new file has nothing to continue
        { "REST 1", "STOR new.bin" },
        { "REST 11", "STOR ten.txt" },
    };
    for (const auto& [rest, stor] : cases) {
        SCOPED_TRACE(rest);
        ASSERT_EQ(c.Command(rest).substr(0, 4), "350 ");
        EXPECT_EQ(c.Command(stor), reply::kRestBeyondEnd);
    }
    EXPECT_FALSE(Exists("new.bin"));
    EXPECT_EQ(ReadFile("ten.txt"), "0123456789");

    // The refused offset is spent (a plain upload follows), and the end of
    // the file itself is a fine place to go on from.
    const std::pair<const char*, const char*> uploads[] = { { "", "0123456789" }, { "REST 10", "ab" } };
    for (const auto& [rest, bytes] : uploads) {
        SCOPED_TRACE(rest);
        if (*rest) {
            ASSERT_EQ(c.Command(rest).substr(0, 4), "350 ");
        }
        const int port = c.Pasv();
        ASSERT_NE(port, 0);
        EXPECT_EQ(c.Command("STOR ten.txt"), "150 Opening data connection for ten.txt.");
        auto d = DataChannel::ConnectTo(port);
        d->Send(bytes);
        d->Close();
        EXPECT_EQ(c.ReadLine(), reply::kFileReceived);
    }
    EXPECT_EQ(ReadFile("ten.txt"), "0123456789ab");
}

// --- Visitors who hold a connection and do nothing with it

TEST_F(Hostile, VisitorWhoNeverLogsInIsClosed)
{
    server->LoginTimeout = std::chrono::milliseconds(200);
    FtpTestClient& idle = NewClient();
    FtpTestClient& busy = NewClient(); // commands before login do not keep it
    for (int i = 0; i < 3; ++i)
        busy.Command("NOOP");
    FtpTestClient& quick = NewClient();
    ASSERT_EQ(quick.Login(), "230 User visitor logged in.");
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_TRUE(busy.WaitClosed());
    // The visitor who logged in stays (no reply comes within the wait).
    EXPECT_EQ(quick.ReadLine(std::chrono::milliseconds(400)), "<timeout>");
    EXPECT_EQ(quick.Command("NOOP").substr(0, 4), "200 ");
}

TEST_F(Hostile, IdleVisitorIsToldAndClosed)
{
    server->IdleTimeout = std::chrono::milliseconds(200);
    FtpTestClient& c = NewClient();
    ASSERT_EQ(c.Login(), "230 User visitor logged in.");
    EXPECT_EQ(c.ReadLine(), reply::kTimeout);
    EXPECT_TRUE(c.WaitClosed());

    // Nor does a download whose passive connection never comes hold one.
    WriteFile("f.txt", "x");
    FtpTestClient& waiting = NewClient();
    ASSERT_EQ(waiting.Login(), "230 User visitor logged in.");
    ASSERT_NE(waiting.Pasv(), 0);
    EXPECT_EQ(waiting.Command("RETR f.txt"), "150 Opening data connection for f.txt.");
    EXPECT_TRUE(waiting.WaitClosed());
}

TEST_F(Hostile, PassivePortNobodyUsesIsClosed)
{
    server->PassiveTimeout = std::chrono::milliseconds(200);
    FtpTestClient& c = NewClient();
    ASSERT_EQ(c.Login(), "230 User visitor logged in.");
    const int port = c.Pasv();
    ASSERT_NE(port, 0);
    ASSERT_EQ(server->ClientCount(), 1);
    TFtpCtrlSocket& client = *server->Client(0);
    EXPECT_TRUE(WaitUntil([&] { return client.Data().Current() != DataState::PassiveListening; }));
    EXPECT_FALSE(client.PassiveRequested);
    EXPECT_EQ(DataChannel::ConnectTo(port), nullptr);
    // The control connection goes on.
    EXPECT_EQ(c.Command("NOOP").substr(0, 4), "200 ");
}

TEST_F(Hostile, StalledUploadIsAborted)
{
    server->StalledDataTimeout = std::chrono::milliseconds(200);
    FtpTestClient& c = NewClient();
    ASSERT_EQ(c.Login(), "230 User visitor logged in.");
    const int port = c.Pasv();
    ASSERT_EQ(c.Command("STOR slow.bin"), "150 Opening data connection for slow.bin.");
    auto d = DataChannel::ConnectTo(port);
    ASSERT_NE(d, nullptr);
    d->Send("a few bytes, then nothing");
    EXPECT_EQ(c.ReadLine(), reply::TransferAborted("Timeout"));
    EXPECT_EQ(c.Command("NOOP").substr(0, 4), "200 ");
}

// --- Guessing passwords, and crowding in from one address

TEST_F(Hostile, PasswordGuessersAreClosedThenTurnedAway)
{
    FtpTestClient& owner = NewClient(); // connected before the guessing starts
    int failures = 0;
    for (int connection = 0; failures <= server->AddressLoginFailures && connection < 10; ++connection) {
        FtpTestClient& c = NewClient();
        for (int i = 0; i < server->MaxLoginFailures && failures <= server->AddressLoginFailures;
             ++i, ++failures) {
            // The guess that blocks the address is answered as blocked.
            ASSERT_EQ(c.Login("visitor", "wrong"),
                failures < server->AddressLoginFailures ? reply::kLoginIncorrect
                                                        : reply::kTooManyFailedLogins);
        }
        if (failures % server->MaxLoginFailures == 0) {
            EXPECT_TRUE(c.WaitClosed()); // its last guess was its third
        }
    }
    ASSERT_GT(failures, server->AddressLoginFailures);

    // New connections from the address are refused, and so is a login on
    // one it opened before the block, right password and all.
    FtpTestClient& late = NewClient(false);
    EXPECT_EQ(late.ReadLine(), reply::kTooManyFailedLogins);
    EXPECT_TRUE(late.WaitClosed());
    EXPECT_EQ(owner.Login(), reply::kTooManyFailedLogins);
    EXPECT_TRUE(owner.WaitClosed());
}

TEST_F(Hostile, ConnectionsOpenedBeforeGuessingGetNoMoreGuesses)
{
    // Many connections first, then one guess on each at once: the guesses
    // past the address's allowance are not tried, and every connection
    // still waiting for its answer is closed with the block.
    server->LoginFailureDelay = std::chrono::milliseconds(300);
    const int connections = server->AddressLoginFailures + 10;
    std::vector<FtpTestClient*> guessers;
    for (int i = 0; i < connections; ++i) {
        guessers.push_back(&NewClient());
        ASSERT_EQ(guessers.back()->Command("USER visitor").substr(0, 4), "331 ");
    }
    for (FtpTestClient* c : guessers)
        c->SendLine("PASS wrong");
    int tried = 0;
    int refused = 0;
    for (FtpTestClient* c : guessers) {
        const std::string answer = c->ReadLine();
        tried += answer == reply::kLoginIncorrect;
        refused += answer == reply::kTooManyFailedLogins;
        EXPECT_TRUE(c->WaitClosed()) << answer;
    }
    EXPECT_EQ(tried + refused, connections);
    EXPECT_EQ(tried, 0) << "every answer came after the block";
}

TEST_F(Hostile, FailuresElsewhereCountForTheAddress)
{
    // Another front end sharing the throttle (the web server) counts its failed
    // logins there; the FTP server then refuses the address too, and the
    // block is told once however many failures follow.
    int blocked = 0;
    server->Throttle->OnBlocked = [&](const std::string& addr) {
        EXPECT_EQ(addr, "127.0.0.1");
        ++blocked;
    };
    for (int i = 0; i < server->AddressLoginFailures + 3; ++i)
        server->Throttle->RecordFailure(
            "127.0.0.1", server->AddressLoginFailures, server->LoginFailureWindow);
    EXPECT_EQ(blocked, 1);
    EXPECT_FALSE(server->Throttle->Refused("127.0.0.2", server->LoginFailureWindow));

    FtpTestClient& late = NewClient(false);
    EXPECT_EQ(late.ReadLine(), reply::kTooManyFailedLogins);
    EXPECT_TRUE(late.WaitClosed());
}

TEST_F(Hostile, ConnectionsFromOneAddressAreLimited)
{
    server->MaxPerAddress = 2;
    FtpTestClient& first = NewClient();
    NewClient();
    FtpTestClient& third = NewClient(false);
    EXPECT_EQ(third.ReadLine(), reply::kTooManyFromAddress);
    EXPECT_TRUE(third.WaitClosed());
    first.Close();
    ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 1; }));
    NewClient(); // room again
}

TEST_F(Hostile, SilentSocketsGiveWayToAVisitorWhoLogsIn)
{
    server->Budget = ConnectionBudget::Make();
    server->Budget->MaxTotal = 3;
    FtpTestClient& oldest = NewClient();
    NewClient();
    NewClient();
    // The budget is full of connections that never log in: a newcomer still
    // gets in, and the oldest of them goes.
    FtpTestClient& visitor = NewClient();
    EXPECT_TRUE(oldest.WaitClosed());
    ASSERT_EQ(visitor.Login(), "230 User visitor logged in.");
    // Visitors who logged in keep their places.
    ASSERT_EQ(NewClient().Login(), "230 User visitor logged in.");
    ASSERT_EQ(NewClient().Login(), "230 User visitor logged in.");
    FtpTestClient& late = NewClient(false);
    EXPECT_EQ(late.ReadLine(), reply::kTooManyUsers);
    EXPECT_TRUE(late.WaitClosed());
    EXPECT_EQ(visitor.Command("NOOP").substr(0, 4), "200 ");
    EXPECT_EQ(server->Budget->Count(), 3);
}

TEST_F(Hostile, FailedLoginIsAnsweredLaterWithoutHoldingOthers)
{
    server->LoginFailureDelay = std::chrono::milliseconds(300);
    FtpTestClient& guesser = NewClient();
    // Sent in one go: what follows the failed PASS waits for its reply.
    guesser.SendRaw("USER visitor\r\nPASS wrong\r\nNOOP\r\nUSER visitor\r\n");
    EXPECT_EQ(guesser.ReadLine(), "331 Password required for visitor.");
    // Meanwhile another visitor is served at once.
    FtpTestClient& other = NewClient();
    EXPECT_EQ(other.Login(), "230 User visitor logged in.");
    EXPECT_EQ(guesser.ReadLine(), reply::kLoginIncorrect);
    EXPECT_EQ(guesser.ReadLine().substr(0, 4), "200 ");
    EXPECT_EQ(guesser.ReadLine(), "331 Password required for visitor.");
    EXPECT_EQ(guesser.Command("PASS secret"), "230 User visitor logged in.");
}
