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
             ++i, ++failures)
            ASSERT_EQ(c.Login("visitor", "wrong"), reply::kLoginIncorrect);
        if (failures % server->MaxLoginFailures == 0) {
            EXPECT_TRUE(c.WaitClosed()); // its last guess was its third
        }
    }
    ASSERT_GT(failures, server->AddressLoginFailures);

    // New connections from the address are refused; the one already there still logs in.
    FtpTestClient& late = NewClient(false);
    EXPECT_EQ(late.ReadLine(), reply::kTooManyFailedLogins);
    EXPECT_TRUE(late.WaitClosed());
    EXPECT_EQ(owner.Login(), "230 User visitor logged in.");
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
