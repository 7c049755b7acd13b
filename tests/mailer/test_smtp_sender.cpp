// The SMTP sender alone, against a real relay on loopback.
#include "SmtpSender.h"

#include "SmtpTestServer.h"
#include "TestLoop.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace quill {
namespace {

using test::SmtpTestServer;
using test::WaitUntil;

// The line starting with a dot must be dot-stuffed on the way out and unstuffed by the relay; the
// first test compares the received data with this constant byte for byte.
const QByteArray kMessage = "Subject: test\r\n\r\n.a line that starts with a dot\r\nbye\r\n";

// Points the sender at the test relay on loopback with a fixed envelope sender; every other field
// keeps the defaults of MailRelaySettings unless a test sets it.
MailRelaySettings Loopback(int port)
{
    MailRelaySettings relay;
    relay.Host = "127.0.0.1";
    relay.Port = port;
    relay.From = "link@quillshare.test";
    return relay;
}

// Sends and waits (bounded) for the outcome.
std::optional<SmtpResult> SendAndWait(SmtpSender& sender, const QStringList& recipients)
{
    // Send must accept at once but report only later, from the event loop. If nothing arrives
    // within 20 seconds the result stays empty, and the caller's ASSERT_TRUE fails.
    std::optional<SmtpResult> outcome;
    EXPECT_TRUE(sender.Send(recipients, kMessage, [&](const SmtpResult& r) { outcome = r; }));
    EXPECT_FALSE(outcome) << "the outcome must come later, from the event loop";
    EXPECT_TRUE(WaitUntil([&] { return outcome.has_value(); }, std::chrono::seconds(20)));
    return outcome;
}

TEST(SmtpSender, LogsInByLoginAndDeliversToEveryRecipient)
{
    SmtpTestServer relay;
    ASSERT_TRUE(relay.Running());
    SmtpSender sender(Loopback(relay.Port()));
    const auto outcome = SendAndWait(sender, { "a@x", "b@y" });
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->Ok) << outcome->Detail.toStdString();
    EXPECT_FALSE(sender.Busy());

    // The relay logs one event per LOGIN exchange. The test expects exactly two, the user name
    // then the password, each recorded challenge ending in a NUL character.
    const auto steps = relay.Events("auth-step");
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0]["challenge"].toString(), QString("User Name") + QChar(0));
    EXPECT_EQ(steps[0]["answer"].toString(), "Quillshare");
    EXPECT_EQ(steps[1]["challenge"].toString(), QString("Password") + QChar(0));
    EXPECT_EQ(steps[1]["answer"].toString(), "quill");
    const auto auth = relay.Events("auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0]["mechanism"].toString(), "LOGIN");
    EXPECT_TRUE(auth[0]["success"].toBool());

    // A single mail event means both recipients went in one transaction with two RCPT TO commands.
    const auto mail = relay.Events("mail");
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0]["mail_from"].toString(), "link@quillshare.test");
    EXPECT_EQ(mail[0]["rcpt_tos"].toVariant().toStringList(), QStringList({ "a@x", "b@y" }));
    EXPECT_EQ(mail[0]["data"].toString().toUtf8(), kMessage); // a leading dot survives the transfer
    EXPECT_TRUE(mail[0]["authenticated"].toBool());
}

TEST(SmtpSender, FailuresAreReportedAsFailures)
{
    // An empty relayReply means the failure has no SMTP reply text, as when no server is listening
    // on the closed port.
    const struct {
        const char* name;
        QStringList refuse; // recipients the relay refuses
        bool serverRuns;
        QString password;
        QStringList recipients;
        QString relayReply; // the refusal in the relay's own words; empty: it refused nothing
    } cases[] = {
        { "refused login", {}, true, "wrong", { "a@x" }, "535 5.7.8 Authentication credentials invalid" },
        { "one refused recipient of two", { "b@y" }, true, "quill", { "a@x", "b@y" },
            "550 5.1.1 Mailbox unavailable" },
        { "nobody listening", {}, false, "quill", { "a@x" }, "" },
        { "no recipient", {}, true, "quill", {}, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a server, relay stays null and the sender aims at a port with no listener.
        std::unique_ptr<SmtpTestServer> relay;
        int port = test::ClosedLoopbackPort();
        if (c.serverRuns) {
            SmtpTestServer::Options options;
            options.RefuseRecipients = c.refuse;
            relay = std::make_unique<SmtpTestServer>(options);
            ASSERT_TRUE(relay->Running());
            port = relay->Port();
        }
        MailRelaySettings settings = Loopback(port);
        settings.Password = c.password;
        SmtpSender sender(settings);
        const auto outcome = SendAndWait(sender, c.recipients);
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->Ok);
        EXPECT_FALSE(outcome->Detail.isEmpty());
        // No case may produce a mail event, so a refusal of b@y keeps the message from a@x as
        // well.
        EXPECT_EQ(outcome->RelayReply, c.relayReply);
        if (relay) {
            EXPECT_TRUE(relay->Events("mail").empty());
        }
    }
}

TEST(SmtpSender, UsesStartTlsWhenOfferedAndCanInsistOnIt)
{
    // Opportunistic uses STARTTLS only when the relay offers it; StartTls fails when it is not
    // offered, before any login.
    const struct {
        const char* name;
        bool offer;
        MailRelaySecurity security;
        bool ok;
        bool tls;
    } cases[] = {
        { "offered, auto", true, MailRelaySecurity::Opportunistic, true, true },
        { "not offered, auto", false, MailRelaySecurity::Opportunistic, true, false },
        { "offered, required", true, MailRelaySecurity::StartTls, true, true },
        { "not offered, required", false, MailRelaySecurity::StartTls, false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpTestServer::Options options;
        options.OfferStartTls = c.offer;
        SmtpTestServer relay(options);
        ASSERT_TRUE(relay.Running());
        MailRelaySettings settings = Loopback(relay.Port());
        settings.Security = c.security;
        // The relay's own certificate serves as the CA, so the TLS handshake can verify it.
        settings.CaFile = relay.CertificateFile();
        SmtpSender sender(settings);
        const auto outcome = SendAndWait(sender, { "a@x" });
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->Ok, c.ok) << outcome->Detail.toStdString();
        const auto auth = relay.Events("auth");
        if (c.ok) {
            ASSERT_EQ(auth.size(), 1u);
            EXPECT_EQ(auth[0]["tls"].toBool(), c.tls);
            ASSERT_EQ(relay.Events("mail").size(), 1u);
            EXPECT_EQ(relay.Events("mail")[0]["tls"].toBool(), c.tls);
        } else {
            EXPECT_TRUE(auth.empty()) << "the password went out in clear";
        }
    }
}

TEST(SmtpSender, OneSendAtATimeAndAbandonedOnDestruction)
{
    SmtpTestServer::Options hold;
    // HoldData stalls the relay once DATA begins, keeping the send in progress for the checks
    // below.
    hold.HoldData = true;
    SmtpTestServer relay(hold);
    ASSERT_TRUE(relay.Running());
    bool called = false;
    auto sender = std::make_unique<SmtpSender>(Loopback(relay.Port()));
    ASSERT_TRUE(sender->Send({ "a@x" }, kMessage, [&](const SmtpResult&) { called = true; }));
    EXPECT_TRUE(sender->Busy());
    // While a send is running, a second one is refused with false, and its callback must never
    // run.
    EXPECT_FALSE(sender->Send({ "b@y" }, kMessage, [&](const SmtpResult&) { called = true; }));
    ASSERT_TRUE(relay.WaitForEvent("data-started"));

    QElapsedTimer timer;
    timer.start();
    // Destroying the sender mid-transfer must return quickly and drop the pending callback.
    sender.reset(); // the relay still holds the DATA
    EXPECT_LT(timer.elapsed(), 5000); // it is looked at once a second
    // Processes anything already queued, so a late callback would show up in called.
    test::DrainEvents();
    EXPECT_FALSE(called);
    // Lets the relay finish the held session before it is destroyed.
    relay.ReleaseData();
}

} // namespace
} // namespace quill
