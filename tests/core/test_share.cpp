// The share: which host the links name, and one start that brings up FTP and
// web access together, with the fallback port and a certificate that
// cannot be had.
#include "ActivityLog.h"
#include "Descriptors.h"
#include "FtpTestClient.h"
#include "RouterReports.h"
#include "Share.h"
#include "SharingPolicy.h"
#include "TestLoop.h"
#include "WebServer.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

using namespace quill;
using namespace quill::test;

TEST(ShareLinks, OneRuleForTheHost)
{
    // listen is what the server binds, machine the machine's addresses in the order they are
    // found, and host the link host expected from them.
    const struct {
        std::string listen;
        std::vector<std::string> machine;
        const char* host;
    } cases[] = {
        { "0.0.0.0", { "192.0.2.7", "198.51.100.3", "127.0.0.1" }, "198.51.100.3" }, // the last not loopback
        { "::", { "192.0.2.7", "127.0.0.1" }, "192.0.2.7" },
        { "0.0.0.0", { "127.0.0.1" }, "127.0.0.1" }, // loopback only when nothing else
        { "0.0.0.0", {}, "" },
        { "0.0.0.0", { "2001:db8::7", "127.0.0.1" }, "[2001:db8::7]" },
        { "192.0.2.9", { "192.0.2.7", "127.0.0.1" }, "192.0.2.9" }, // one address listened on: that one
        { "::1", { "192.0.2.7" }, "[::1]" },
    };
    for (const auto& c : cases) {
        // All cases share one assertion, so the trace tags any failure with its listen address and
        // expected host.
        SCOPED_TRACE(c.listen + " " + c.host);
        EXPECT_EQ(LinkHost(c.listen, c.machine), c.host);
    }
    // Port 21 is the FTP default, so it is left out of the link. Any other port is appended, and
    // an empty host still gives the bare scheme.
    EXPECT_EQ(FtpLink("192.0.2.7", "21"), "ftp://192.0.2.7");
    EXPECT_EQ(FtpLink("192.0.2.7", "2121"), "ftp://192.0.2.7:2121");
    EXPECT_EQ(FtpLink("", "2121"), "ftp://");
}

// LinksOf puts the internet links in sets: the router's mapped external address first, then a
// global IPv6 address when the listener is "::". A router that is only working or has failed adds
// no set. An external address that is carrier NAT, private or for documentation adds no set and
// gives a notice instead. homeOnly turns false only when the machine itself has a public IPv4
// address.
TEST(ShareLinks, TheInternetLinksAreThoseAFriendOutsideCanReach)
{
    using State = Share::RouterReach::State;
    const std::vector<std::string> home { "192.168.77.10", "127.0.0.1" };
    // Link-local fe80 and unique-local fd00 are passed over, and the expected links use
    // 2a01:4f8::7, the first global address of the two.
    const std::vector<std::string> v6 { "fe80::1", "fd00::2", "2a01:4f8::7", "2a01:4f8::8" };
    const struct {
        const char* name;
        std::string listen;
        std::vector<std::string> ipv4;
        std::vector<std::string> ipv6;
        Share::RouterReach reach;
        bool homeOnly;
        // These are the sets flattened in order, so with both a mapping and IPv6 the four links
        // read router FTP, router web, IPv6 FTP, IPv6 web.
        std::vector<std::string> internet; // each set's links, FTP first
        // The notice is checked by substring only, so a case can pin its start and leave the rest
        // of the wording free.
        const char* notice; // a part of it; nullptr: none
        const char* friendLink;
    } cases[] = {
        { "at home, nothing asked", "0.0.0.0", home, v6, {}, true, {}, nullptr,
            "http://192.168.77.10:8080/" },
        { "a public address of its own", "0.0.0.0", { "23.0.113.9", "127.0.0.1" }, {}, {}, false, {}, nullptr,
            "http://23.0.113.9:8080/" },
        { "mapped", "0.0.0.0", home, {}, RouterReport(State::Mapped, "23.0.113.1", 2121, 8080), true,
            { "ftp://23.0.113.1:2121", "http://23.0.113.1:8080/" }, nullptr, "http://23.0.113.1:8080/" },
        { "mapped to other external ports", "0.0.0.0", home, {},
            RouterReport(State::Mapped, "23.0.113.1", 2122, 0), true, { "ftp://23.0.113.1:2122" }, nullptr,
            "ftp://23.0.113.1:2122" },
        { "still mapping", "0.0.0.0", home, {}, RouterReport(State::Working, "", 0, 0), true, {}, nullptr,
            "http://192.168.77.10:8080/" },
        { "no router", "0.0.0.0", home, {}, RouterReport(State::Failed, "", 0, 0), true, {}, nullptr,
            "http://192.168.77.10:8080/" },
        { "a carrier's NAT", "0.0.0.0", home, {}, RouterReport(State::NotPublic, "100.64.3.4", 2121, 8080),
            true, {},
            "cannot reach this share through this router: its address on the internet side (100.64.3.4)",
            "http://192.168.77.10:8080/" },
        { "a router that calls a private address mapped", "0.0.0.0", home, {},
            RouterReport(State::Mapped, "10.0.0.1", 2121, 8080), true, {}, "cannot reach this share",
            "http://192.168.77.10:8080/" },
        { "a router that calls a documentation address mapped", "0.0.0.0", home, {},
            RouterReport(State::Mapped, "192.0.2.1", 2121, 8080), true, {}, "cannot reach this share",
            "http://192.168.77.10:8080/" },
        { "a global IPv6 address on a dual-stack listener", "::", home, v6, {}, true,
            { "ftp://[2a01:4f8::7]:2121", "http://[2a01:4f8::7]:8080/" }, nullptr,
            "http://[2a01:4f8::7]:8080/" },
        { "IPv6 not listened on", "0.0.0.0", home, v6, {}, true, {}, nullptr, "http://192.168.77.10:8080/" },
        { "mapped, and IPv6 as well", "::", home, v6, RouterReport(State::Mapped, "23.0.113.1", 2121, 8080),
            true,
            { "ftp://23.0.113.1:2121", "http://23.0.113.1:8080/", "ftp://[2a01:4f8::7]:2121",
                "http://[2a01:4f8::7]:8080/" },
            nullptr, "http://23.0.113.1:8080/" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Share::LinkFacts facts;
        facts.listenAddress = c.listen;
        facts.ipv4 = c.ipv4;
        facts.ipv6 = c.ipv6;
        facts.ftpPort = "2121";
        facts.httpPort = 8080;
        facts.reach = c.reach;
        const Share::Links links = Share::LinksOf(facts);
        EXPECT_EQ(links.homeOnly, c.homeOnly);
        std::vector<std::string> internet;
        // Empty members are skipped, so a set without HTTPS adds just its FTP and HTTP links.
        for (const Share::LinkSet& set : links.internet) {
            for (const std::string& link : { set.ftp, set.http, set.https }) {
                if (!link.empty())
                    internet.push_back(link);
            }
        }
        EXPECT_EQ(internet, c.internet);
        if (c.notice)
            EXPECT_NE(links.notice.find(c.notice), std::string::npos) << links.notice;
        else
            EXPECT_EQ(links.notice, "");
        EXPECT_EQ(links.Friend(), c.friendLink);
    }
}

// Friend prefers HTTPS, then HTTP, then FTP, taking the first that is not empty.
TEST(ShareLinks, TheFriendIsGivenTheWebLinkFirst)
{
    EXPECT_EQ((Share::LinkSet { "ftp://h", "http://h:1/", "https://h:2/" }.Friend()), "https://h:2/");
    EXPECT_EQ((Share::LinkSet { "ftp://h", "http://h:1/", "" }.Friend()), "http://h:1/");
    EXPECT_EQ((Share::LinkSet { "ftp://h", "", "" }.Friend()), "ftp://h");
}

namespace {

// Each test builds one Share on loopback with port "0", so the system picks any free port. Its
// settings folder sits in a temporary directory. The policy answers "pw" as the password and
// serves the temporary directory, and every AccessRight it is asked about is refused.
class ShareTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EnsureApplication();
        // Process-wide descriptors are opened before the snapshot so they are not counted later as
        // leaks.
        OpenProcessWideDescriptors();
        before_ = SettledDescriptors();
        ASSERT_TRUE(dir_.isValid());
        settings.address = "127.0.0.1";
        settings.port = "0";
        settings.settingsFolder = dir_.path().toStdString() + "/settings";
    }
    void TearDown() override
    {
        // The share is destroyed before the check so that its sockets and files are closed by
        // then.
        share.reset();
        ExpectNoDescriptorLeft(before_);
    }
    bool Logged(const std::string& part) const
    {
        return std::any_of(lines.begin(), lines.end(),
            [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    std::vector<std::string> lines;
    // Each log line is appended to lines, and Logged searches those lines by substring.
    ActivityLog log { [this](const std::string& line) { lines.push_back(line); } };
    QTemporaryDir dir_;
    SharingPolicy policy { { [] { return std::string("pw"); }, [this] { return dir_.path().toStdString(); },
                               [](AccessRight) { return false; } },
        log };
    Share::Settings settings;
    // Members are built in declaration order, so lines, log, dir_ and policy all exist before the
    // Share that takes log and policy.
    std::unique_ptr<Share> share = std::make_unique<Share>(log, policy, WiringSetup {});

private:
    Descriptors before_;
};

} // namespace

TEST_F(ShareTest, OneStartServesFtpAndBothWebSidesAndOneStopEndsThem)
{
    // Port 0 turns on each web side on a free port.
    settings.httpPort = 0;
    settings.httpsPort = 0;
    std::vector<std::string> heard;
    // started fires once FTP listens. At that point the web ports must already be known, or the
    // expected links below would hold wrong ports.
    share->Observer.started = [&](TFtpServer&) {
        // Every link is known when FTP reports its start.
        const Share::Links links = share->LinksFor({ "192.0.2.7", "127.0.0.1" });
        heard = { links.ftp, links.http, links.https };
    };
    share->Start(settings);
    ASSERT_TRUE(share->Running());
    ASSERT_TRUE(share->Http() && share->Http()->Listening());
    ASSERT_TRUE(share->Https() && share->Https()->Listening());
    ASSERT_TRUE(share->Identity());
    EXPECT_EQ(heard,
        (std::vector<std::string> { "ftp://127.0.0.1:" + share->Ftp().ListenPort(),
            "http://127.0.0.1:" + std::to_string(share->Http()->ListenPort()) + "/",
            "https://127.0.0.1:" + std::to_string(share->Https()->ListenPort()) + "/" }));
    EXPECT_TRUE(Logged("Fingerprint of the server's certificate: " + share->Identity()->fingerprint));

    // A visitor on each side counts once, FTP first.
    FtpTestClient ftp;
    ASSERT_TRUE(ftp.Connect(share->Ftp().ListenPort()));
    auto web = DataChannel::ConnectTo(share->Http()->ListenPort());
    // Visitors are registered as their connections arrive, so the count is polled. One FTP client
    // and one web connection make 2.
    ASSERT_TRUE(WaitUntil([&] { return share->VisitorAddresses().size() == 2; }));

    share->Stop();
    EXPECT_FALSE(share->Running());
    EXPECT_FALSE(share->Http()->Listening());
    EXPECT_FALSE(share->Https()->Listening());
    // Visitors leave the list after Stop, not during it, so this is polled too.
    EXPECT_TRUE(WaitUntil([&] { return share->VisitorAddresses().empty(); }));
}

TEST_F(ShareTest, APortForPrivilegedProgramsGivesWayToTheFallbackPort)
{
    settings.port = "21";
    settings.fallbackPort = "0";
    // The listening step is replaced so that port 21 fails with EACCES, as an unprivileged bind
    // would. Share then logs the refusal and listens on fallbackPort "0".
    share->StartListening = [](TFtpServer& server) {
        if (server.Port == "21")
            throw ESocketException("bind", EACCES);
        server.Start();
    };
    share->Start(settings);
    EXPECT_TRUE(share->Running());
    EXPECT_EQ(share->Ftp().Port, "21"); // the next start tries it again
    EXPECT_TRUE(
        Logged("Port 21 may only be used by privileged programs on this system, so the server listens on "
               "port 0 instead"));

    // Any other refusal is the caller's, and no web server is left running.
    share->Stop();
    settings.httpPort = 0;
    // EADDRINUSE is not turned into a fallback: it reaches the caller, and the web server started
    // for httpPort 0 must not stay listening.
    share->StartListening = [](TFtpServer&) { throw ESocketException("bind", EADDRINUSE); };
    EXPECT_THROW(share->Start(settings), ESocketException);
    EXPECT_FALSE(share->Http() && share->Http()->Listening());
}

TEST_F(ShareTest, WithoutItsCertificateTheShareStopsOrServesInClearAsItsFrontEndAsks)
{
    // A settings folder under /proc cannot be created, so no certificate can be made. With HTTPS
    // asked for and the stop flags left at their defaults, Start throws ShareException and nothing
    // runs.
    settings.settingsFolder = "/proc/no-such-place/settings";
    settings.httpsPort = 0;
    EXPECT_THROW(share->Start(settings), ShareException);
    EXPECT_FALSE(share->Running());

    // With both flags false, the same failure leaves FTP without TLS and no HTTPS server, and each
    // omission is logged.
    settings.tlsFailureStops = false;
    settings.webFailureStops = false;
    share->Start(settings);
    EXPECT_TRUE(share->Running());
    EXPECT_FALSE(share->Ftp().TlsCertificate);
    EXPECT_FALSE(share->Https());
    EXPECT_TRUE(Logged("! TLS not offered: "));
    EXPECT_TRUE(Logged("Web access could not start: HTTPS needs the server's certificate"));
}
