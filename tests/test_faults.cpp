// Failures of the file layer during transfers: the reply names the failure,
// what was written stays, nothing stays open and the server keeps serving.
#include "FailingStream.h"
#include "Limits.h"
#include "ServerFixture.h"

using namespace quill;
using namespace quill::test;

namespace {

class Faults : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        MakeShare();
    }
    void FailAt(int write, int read)
    {
        server->OpenFile
            = [write, read](const std::string& path, TFileOpenMode mode) -> std::unique_ptr<TStream> {
            return std::make_unique<FailingStream>(OpenFileStream(path, mode), write, read);
        };
    }
};

} // namespace

TEST_F(Faults, AWriteFailureAbortsTheUploadAndKeepsWhatWasWritten)
{
    FailAt(4, 0);
    FtpTestClient& c = NewClient();
    c.Login();
    const int before = OpenDescriptorCount();
    auto d = DataChannel::ConnectTo(c.Pasv());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(c.Command("STOR up.bin"), "150 Opening data connection for up.bin.");
    // Enough for more than four blocks of an upload, however the system
    // splits it.
    std::string content(4 * limits::BulkBlockBytes + 1, 'u');
    for (std::size_t i = 0; i < content.size(); i += 4096)
        content[i] = static_cast<char>('a' + (i / 4096) % 26);
    d->Send(content);
    EXPECT_EQ(c.ReadLine(), "426 Connection closed; Stream write error.");
    d.reset();
    DrainEvents();
    // The three blocks before the failure, and nothing after them.
    const std::string kept = ReadFile("up.bin");
    EXPECT_GE(kept.size(), 3u);
    EXPECT_LT(kept.size(), content.size());
    EXPECT_TRUE(kept == content.substr(0, kept.size()));
    EXPECT_EQ(OpenDescriptorCount(), before); // the file and both ends of the data connection are closed

    server->OpenFile = OpenFileStream;
    d = DataChannel::ConnectTo(c.Pasv());
    EXPECT_EQ(c.Command("STOR up.bin"), "150 Opening data connection for up.bin.");
    d->Send("whole");
    d->Close();
    EXPECT_EQ(c.ReadLine(), reply::kFileReceived);
    EXPECT_EQ(ReadFile("up.bin"), "whole");
}

TEST_F(Faults, AReadFailureAbortsTheDownload)
{
    WriteFile("down.bin", std::string(10 * 2048, 'd'));
    FailAt(0, 3);
    FtpTestClient& c = NewClient();
    c.Login();
    auto d = DataChannel::ConnectTo(c.Pasv());
    EXPECT_EQ(c.Command("RETR down.bin"), "150 Opening data connection for down.bin.");
    EXPECT_EQ(d->ReadAll().size(), 2u * 2048); // what was read before the failure
    EXPECT_EQ(c.ReadLine(), "501 Cannot RETR. Stream read error");
    EXPECT_TRUE(server->Listening());
    EXPECT_EQ(c.Command("NOOP"), "200 Ok. Parameter was ''.");
}
