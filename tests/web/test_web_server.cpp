// The web server on loopback: what a visitor is answered when the file
// system refuses a step, when the connection budget is full, and when a
// request's head never ends. The pages and everyday requests are the
// end-to-end suite's (tests/e2e/test_web.py).
#include "ActivityLog.h"
#include "Descriptors.h"
#include "FailingStream.h"
#include "FtpTestClient.h"
#include "SharingPolicy.h"
#include "TestLoop.h"
#include "WebServer.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

using namespace quill;
using namespace quill::test;
namespace fs = std::filesystem;

namespace {

std::string BasicHeader(const std::string& credentials)
{
    // The raw credentials are base64-encoded as given, embedded NUL bytes included, and the
    // trailing CRLF lets the header be joined straight into a request head.
    return "Authorization: Basic " + QByteArray::fromStdString(credentials).toBase64().toStdString() + "\r\n";
}

class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EnsureApplication();
        // Descriptors the process opens once are opened before the snapshot, so they are not later
        // counted as leaks.
        OpenProcessWideDescriptors();
        before_ = SettledDescriptors();
        ASSERT_TRUE(dir_.isValid());
        // The trailing slash lets paths be formed as share plus a name.
        share = dir_.path().toStdString() + "/";
        server = std::make_unique<web::WebServer>(log, policy);
        server->Addr = "127.0.0.1";
        server->LoginFailureDelay = std::chrono::milliseconds(20);
    }

    void TearDown() override
    {
        // Client connections and then the server are closed before the descriptor count is
        // compared, so anything still open after that counts as a leak.
        clients_.clear();
        server.reset();
        ExpectNoDescriptorLeft(before_);
    }

    void Start()
    {
        server->Start();
        // A failed ASSERT here leaves only Start; the calling test has to notice that the server
        // is not listening.
        ASSERT_TRUE(server->Listening());
    }

    DataChannel& Connect(const std::string& from = "")
    {
        // The channels are owned through unique_ptr, so the returned reference stays valid as more
        // connections are added. A from address of the form 127.0.0.x makes each connection come
        // from a different visitor.
        clients_.push_back(DataChannel::ConnectTo(server->ListenPort(), "127.0.0.1", from));
        EXPECT_TRUE(clients_.back());
        return *clients_.back();
    }

    // A whole exchange on a new connection, which the server closes after it.
    std::string Ask(const std::string& head, const std::string& body = "")
    {
        DataChannel& c = Connect();
        // The head is given without its blank line, and Ask adds Connection: close and the blank
        // line, so ReadAll ends when the server closes.
        c.Send(head + "Connection: close\r\n\r\n" + body);
        return c.ReadAll();
    }

    std::string Put(const std::string& path, const std::string& body)
    {
        // The user name is arbitrary; only the password is taken from the fixture.
        return Ask("PUT " + path + " HTTP/1.1\r\nHost: t\r\n" + BasicHeader("any:" + password)
                + "Content-Length: " + std::to_string(body.size()) + "\r\n",
            body);
    }

    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        // Only the top level of the share is listed, temporary upload files included, which lets
        // tests see an upload under way.
        for (const auto& e : fs::directory_iterator(share))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string password = "s3cret-pw";
    std::vector<std::string> lines;
    ActivityLog log { [this](const std::string& line) { lines.push_back(line); } };
    // The policy reads the password and the share through lambdas each time it asks, and it grants
    // every access right.
    SharingPolicy policy {
        { [this] { return password; }, [this] { return share; }, [](AccessRight) { return true; } }, log
    };
    std::string share;
    std::unique_ptr<web::WebServer> server;

private:
    QTemporaryDir dir_;
    Descriptors before_;
    std::vector<std::unique_ptr<DataChannel>> clients_;
};

std::string StatusLine(const std::string& response)
{
    // Without a CRLF the whole response is returned.
    return response.substr(0, response.find("\r\n"));
}

} // namespace

// --- The file system says no ---------------------------------------------------------

struct UploadFault {
    const char* name;
    int createError; // the opener refuses with this (0: it opens)
    int failingWrite; // the file's nth write fails (0: never)
    // The status expected after "HTTP/1.1 ".
    const char* status;
};

void PrintTo(const UploadFault& fault, std::ostream* out)
{
    *out << fault.name;
}

class WebUploadFaults : public WebServerTest, public ::testing::WithParamInterface<UploadFault> { };

TEST_P(WebUploadFaults, AnswerTheStepThatFailedAndLeaveNothing)
{
    const UploadFault fault = GetParam();
    // A set create error makes the opener throw with that errno; otherwise the real file stream is
    // wrapped so that its failingWrite-th write fails.
    server->OpenFile = [fault](const std::string& path, TFileOpenMode mode) -> std::unique_ptr<TStream> {
        if (fault.createError)
            throw StreamException("Cannot create file " + path, fault.createError);
        return std::make_unique<FailingStream>(OpenFileStream(path, mode), fault.failingWrite);
    };
    Start();
    // Over one block, so that the failing write comes before the end.
    const std::string response = Put("/new.bin", std::string(300 * 1024, 'x'));
    EXPECT_EQ(StatusLine(response), std::string("HTTP/1.1 ") + fault.status);
    EXPECT_TRUE(Names().empty()); // neither the file nor its temporary
}

INSTANTIATE_TEST_SUITE_P(Steps, WebUploadFaults,
    ::testing::Values(UploadFault { "CreateRefused", EACCES, 0, "403 Forbidden" },
        UploadFault { "CreateOnAFullDisk", ENOSPC, 0, "507 Insufficient Storage" },
        UploadFault { "FirstBlockFails", 0, 1, "507 Insufficient Storage" },
        UploadFault { "LastBlockFails", 0, 2, "507 Insufficient Storage" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebServerTest, ANameTakenWhileAnUploadRunsIsAConflictAndTheUploadGoes)
{
    Start();
    DataChannel& c = Connect();
    // Only 5 of the 10 announced bytes are sent, so the upload waits in the middle of its body.
    c.Send("PUT /race.txt HTTP/1.1\r\nHost: t\r\n" + BasicHeader("any:" + password)
        + "Content-Length: 10\r\nConnection: close\r\n\r\nhello");
    ASSERT_TRUE(WaitUntil([&] { return Names().size() == 1; })); // its temporary file
    // Another writer takes the name while the upload is unfinished.
    std::ofstream(share + "race.txt") << "mine";
    c.Send("world");
    EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 409 Conflict");
    // The upload's temporary file is gone and the other writer's file is left untouched.
    EXPECT_EQ(Names(), std::vector<std::string> { "race.txt" });
    std::ifstream kept(share + "race.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
}

TEST_F(WebServerTest, AZipWhoseFileShrinksIsCutNeverEndedAsWhole)
{
    fs::create_directory(share + "big");
    {
        std::ofstream(share + "big/large.bin");
    }
    // The 64 MiB size is made by resizing rather than writing.
    fs::resize_file(share + "big/large.bin", 64 << 20);
    Start();
    DataChannel& c = Connect();
    c.Send("GET /big/?zip=1 HTTP/1.1\r\nHost: t\r\n" + BasicHeader("any:" + password)
        + "Connection: close\r\n\r\n");
    // The first MiB proves the zip is streaming before the file shrinks under it.
    const std::string first = c.ReadAtLeast(1 << 20);
    ASSERT_EQ(StatusLine(first), "HTTP/1.1 200 OK");
    fs::resize_file(share + "big/large.bin", 0);
    const std::string rest = c.ReadAll(std::chrono::seconds(30));
    // No "<timeout>" means the server closed the connection within 30 s instead of stalling.
    EXPECT_EQ(rest.find("<timeout>"), std::string::npos);
    // A chunked answer that ends without its last, empty chunk: every client sees the cut.
    EXPECT_NE((first + rest).substr((first + rest).size() - 5), "0\r\n\r\n");
    // The log line is waited for, since it need not be written before the connection closes.
    EXPECT_TRUE(WaitUntil([&] {
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("zip of /big/ cut: a file shrank while sent") != std::string::npos;
        });
    }));
}

// --- Who gets in -----------------------------------------------------------------------

TEST_F(WebServerTest, SilentConnectionsGiveWayToAVisitorWhenTheBudgetIsFull)
{
    server->Budget->MaxTotal = 4;
    Start();
    std::vector<DataChannel*> silent;
    for (int i = 0; i < 4; ++i)
        silent.push_back(&Connect("127.0.0." + std::to_string(10 + i)));
    // All four must be counted as visitors before the fifth arrives, or it would not find the
    // budget full.
    ASSERT_TRUE(WaitUntil([&] { return server->VisitorAddresses().size() == 4; }));
    const std::string response = Ask("GET / HTTP/1.1\r\nHost: t\r\n" + BasicHeader("any:" + password));
    EXPECT_EQ(StatusLine(response), "HTTP/1.1 200 OK");
    // The oldest silent one made the room.
    EXPECT_EQ(silent.front()->ReadAll(std::chrono::seconds(2)), "");
}

TEST_F(WebServerTest, WithEveryPlaceAtWorkANewcomerIsToldToComeBack)
{
    server->Budget->MaxTotal = 2;
    Start();
    // Two uploads under way hold their places.
    for (int i = 0; i < 2; ++i) {
        // Each PUT announces 100 bytes and sends 4, so both stay in the middle of a body.
        Connect().Send("PUT /up" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n"
            + BasicHeader("any:" + password) + "Content-Length: 100\r\n\r\nsome");
    }
    // Two temporary files mean both uploads were let in and are holding their places.
    ASSERT_TRUE(WaitUntil([&] { return Names().size() == 2; }));
    const std::string response = Ask("GET / HTTP/1.1\r\nHost: t\r\n" + BasicHeader("any:" + password));
    // Unlike the silent connections in the test above, connections in the middle of an upload are
    // not given up for the newcomer.
    EXPECT_EQ(StatusLine(response), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(response.find("Retry-After: 10\r\n"), std::string::npos);
}

TEST_F(WebServerTest, AHeadTrickledPastItsDeadlineIsCutOff)
{
    server->HeadTimeout = std::chrono::seconds(1);
    Start();
    DataChannel& slow = Connect();
    // The request line opens the head, which is then never finished.
    slow.Send("GET / HTTP/1.1\r\n");
    const auto start = std::chrono::steady_clock::now();
    bool cut = false;
    // A header line now and then keeps the connection busy, never its head whole.
    WaitUntil(
        [&] {
            slow.Send("X-a: b\r\n");
            // Each read waits 100 ms; a result without "<timeout>" means the server has closed.
            cut = slow.ReadAll(std::chrono::milliseconds(100)).find("<timeout>") == std::string::npos;
            return cut;
        },
        std::chrono::seconds(5));
    EXPECT_TRUE(cut);
    // The check is 900 ms rather than the full second to leave room for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(WebServerTest, ThePasswordIsEveryByteAndTheSchemeAnyCase)
{
    Start();
    const struct {
        std::string authorization;
        const char* status;
    } cases[] = {
        { BasicHeader("any:" + password), "HTTP/1.1 200 OK" },
        { "Authorization: bAsIc " + QByteArray("u:s3cret-pw").toBase64().toStdString() + "\r\n",
            "HTTP/1.1 200 OK" },
        { BasicHeader(std::string("any:s3cret-pw\0junk", 18)), "HTTP/1.1 401 Unauthorized" },
        { BasicHeader("any:s3cret-p"), "HTTP/1.1 401 Unauthorized" },
        { "Authorization: Basic not*base64\r\n", "HTTP/1.1 401 Unauthorized" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorization);
        EXPECT_EQ(StatusLine(Ask("GET / HTTP/1.1\r\nHost: t\r\n" + c.authorization)), c.status);
    }
}

TEST_F(WebServerTest, ALengthToldTwiceIsRefusedAndTheConnectionClosed)
{
    Start();
    // The two Content-Length values disagree.
    const std::string response = Ask("PUT /x HTTP/1.1\r\nHost: t\r\n" + BasicHeader("any:" + password)
            + "Content-Length: 3\r\nContent-Length: 4\r\n",
        "abcd");
    EXPECT_EQ(StatusLine(response), "HTTP/1.1 400 Bad Request");
    // No file is created for a refused request.
    EXPECT_TRUE(Names().empty());
}

// --- One connection, request after request -------------------------------------------

namespace {

std::vector<std::string> StatusLines(const std::string& responses)
{
    std::vector<std::string> out;
    // Every "HTTP/1.1 " in the stream counts, so a response body containing that text would add a
    // line; the bodies used here do not.
    for (std::size_t at = responses.find("HTTP/1.1 "); at != std::string::npos;
         at = responses.find("HTTP/1.1 ", at + 1))
        out.push_back(responses.substr(at, responses.find("\r\n", at) - at));
    return out;
}

} // namespace

TEST_F(WebServerTest, RequestsSentTogetherAreAnsweredInOrderHoweverTheyArrive)
{
    Start();
    std::ofstream(share + "a.txt") << "alpha";
    const std::string auth = BasicHeader("any:" + password);
    // The chunked PUT carries "bet" and "ah", stored as "betah"; only the last request asks to
    // close, which ends ReadAll.
    const std::string requests = "GET /a.txt HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n" //
        + "HEAD /a.txt HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n" //
        + "PUT /b.txt HTTP/1.1\r\nHost: t\r\n" + auth
        + "Transfer-Encoding: chunked\r\n\r\n3\r\nbet\r\n2\r\nah\r\n0\r\n\r\n" //
        + "GET /missing HTTP/1.1\r\nHost: t\r\n" + auth + "Connection: close\r\n\r\n";
    for (const bool byteByByte : { false, true }) {
        SCOPED_TRACE(byteByByte ? "one byte per turn of the loop" : "all at once");
        // The file is removed before each round, so the PUT creates it again and is answered 201
        // both times.
        fs::remove(share + "b.txt");
        DataChannel& c = Connect();
        if (byteByByte) {
            for (const char ch : requests) {
                c.Send(std::string_view(&ch, 1));
                // The events are drained after every byte, so the server handles each byte in its
                // own turn of the loop.
                DrainEvents();
            }
        } else {
            c.Send(requests);
        }
        const std::string responses = c.ReadAll();
        EXPECT_EQ(StatusLines(responses),
            (std::vector<std::string> {
                "HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 201 Created", "HTTP/1.1 404 Not Found" }));
        // The body once: HEAD tells the length and sends none.
        EXPECT_EQ(responses.find("alpha"), responses.rfind("alpha"));
        std::ifstream stored(share + "b.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), "betah");
    }
}

TEST_F(WebServerTest, ABodyWaitsForLeaveAndAnEarlyAnswerKeepsOrEndsTheConnection)
{
    Start();
    const std::string auth = BasicHeader("any:" + password);
    {
        SCOPED_TRACE("leave asked and given");
        DataChannel& c = Connect();
        c.Send("PUT /c.txt HTTP/1.1\r\nHost: t\r\n" + auth
            + "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n");
        // 25 bytes is the exact length of the interim answer, so nothing of the final answer is
        // read here.
        EXPECT_EQ(c.ReadAtLeast(25), "HTTP/1.1 100 Continue\r\n\r\n");
        c.Send("data");
        EXPECT_EQ(StatusLine(c.ReadAtLeast(20)), "HTTP/1.1 201 Created");
    }
    {
        SCOPED_TRACE("refused before the body: a small body is read past and the connection kept");
        DataChannel& c = Connect();
        // The PUT has no credentials; its 5-byte body must be read past so that the GET after it
        // is parsed as a request.
        c.Send("PUT /d.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
               "GET /c.txt HTTP/1.1\r\nHost: t\r\n"
            + auth + "Connection: close\r\n\r\n");
        const std::string responses = c.ReadAll();
        EXPECT_EQ(StatusLines(responses),
            (std::vector<std::string> { "HTTP/1.1 401 Unauthorized", "HTTP/1.1 200 OK" }));
        EXPECT_NE(responses.find("\r\n\r\ndata"), std::string::npos);
    }
    {
        SCOPED_TRACE("refused while leave was asked: no body can follow on this connection");
        DataChannel& c = Connect();
        // Leave was asked for and not given, so the client may never send the body; the server
        // closes the connection rather than reading on.
        c.Send("PUT /e.txt HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
        const std::string response = c.ReadAll();
        EXPECT_EQ(StatusLines(response), std::vector<std::string> { "HTTP/1.1 401 Unauthorized" });
        EXPECT_NE(response.find("Connection: close"), std::string::npos);
    }
    // Only the upload that was let in created a file.
    EXPECT_EQ(Names(), (std::vector<std::string> { "c.txt" }));
}

TEST_F(WebServerTest, OldClientsHeadsTooLargeAndUnknownMethods)
{
    Start();
    std::ofstream(share + "a.txt") << "alpha";
    const std::string auth = BasicHeader("any:" + password);
    {
        SCOPED_TRACE("HTTP/1.0 without keep-alive: closed after the answer");
        DataChannel& c = Connect();
        c.Send("GET /a.txt HTTP/1.0\r\n" + auth + "\r\n");
        const std::string response = c.ReadAll();
        EXPECT_EQ(StatusLine(response), "HTTP/1.1 200 OK");
        // The file is the body, so it ends the response.
        EXPECT_EQ(response.substr(response.size() - 5), "alpha");
    }
    {
        SCOPED_TRACE("HTTP/1.0 with keep-alive: kept, and told so");
        DataChannel& c = Connect();
        // The second request has no keep-alive, so the server closes after it and ReadAll ends.
        c.Send("GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n" + auth + "\r\nGET /a.txt HTTP/1.0\r\n"
            + auth + "\r\n");
        const std::string responses = c.ReadAll();
        EXPECT_EQ(StatusLines(responses).size(), 2u);
        EXPECT_NE(responses.find("Connection: keep-alive"), std::string::npos);
    }
    {
        SCOPED_TRACE("a head past the limit");
        const std::string response = Ask(
            "GET / HTTP/1.1\r\nHost: t\r\nX-Filler: " + std::string(server->HeaderMemoryLimit, 'x') + "\r\n");
        EXPECT_EQ(StatusLine(response), "HTTP/1.1 431 Request Header Fields Too Large");
    }
    {
        SCOPED_TRACE("a method nobody knows");
        const std::string response = Ask("BREW / HTTP/1.1\r\nHost: t\r\n" + auth);
        EXPECT_EQ(StatusLine(response), "HTTP/1.1 405 Method Not Allowed");
        EXPECT_NE(response.find("Allow: OPTIONS, GET, HEAD"), std::string::npos);
    }
}
