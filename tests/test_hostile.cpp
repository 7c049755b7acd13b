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
