// The mailer's pure parts: the "Send To" list, the invitation body, the
// message on the wire and the relay settings.
#include "MailAddressList.h"
#include "MailMessage.h"
#include "MailRelaySettings.h"
#include "MailTexts.h"

#include <QMap>

#include <gtest/gtest.h>

namespace quill {
namespace {

// Commas inside double quotes do not split. Entries are trimmed and empty ones dropped, and an
// unclosed quote keeps everything after it in one entry.
TEST(MailAddressList, SplitsAtCommasOutsideQuotes)
{
    const struct {
        const char* name;
        QString text;
        QStringList entries;
    } cases[] = {
        { "two addresses", "a@x, b@y", { "a@x", "b@y" } },
        { "comma in a quoted name", "\"Smith, Ann\" <ann@x>,bob@y", { "\"Smith, Ann\" <ann@x>", "bob@y" } },
        { "empty entries skipped", " , a@x,, ,b@y, ", { "a@x", "b@y" } },
        { "nothing", "   ", {} },
        { "unclosed quote runs to the end", "\"Ann, a@x", { "\"Ann, a@x" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitAddressList(c.text), c.entries);
    }
}

// Spaces inside the brackets are trimmed, as in "Ann < ann@x >" giving "ann@x". A bare address
// comes back as given.
TEST(MailAddressList, EnvelopeAddressAndItsSafety)
{
    EXPECT_EQ(EnvelopeAddress("\"Smith, Ann\" <ann@x>"), "ann@x");
    EXPECT_EQ(EnvelopeAddress("Ann < ann@x >"), "ann@x");
    EXPECT_EQ(EnvelopeAddress("bob@y"), "bob@y");
    EXPECT_EQ(EnvelopeAddress("Bob <bob@y"), "Bob <bob@y"); // no closing bracket: kept, and refused below

    // Non-ASCII letters pass. Empty text fails, as do CR LF, a '>', a space, a bracket that never
    // closes and U+0085 (NEL, a Unicode line break).
    const struct {
        QString address;
        bool safe;
    } cases[] = {
        { "ann@x", true },
        { "ann+tag@sub.example.org", true },
        { QString::fromUtf8("jörg@example.de"), true },
        { "", false },
        { "ann@x\r\nRCPT TO:<eve@y>", false },
        { "ann@x>  SIZE=1", false },
        { "Bob <bob@y", false },
        { "ann @x", false },
        { QString("ann@x") + QChar(0x85), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        EXPECT_EQ(IsSafeEnvelopeAddress(c.address), c.safe);
    }
}

// The cases demand one '@' between a non-empty local part and a non-empty domain, no empty domain
// label (".." or a trailing dot) and no space. A one-label domain such as localhost passes.
TEST(MailAddressList, OnlyAddressesThatCanReachSomeone)
{
    const struct {
        QString address;
        bool usable;
    } cases[] = {
        { "ann@example.org", true },
        { "ann+tag@sub.example.org", true },
        { "bob@localhost", true },
        { QString::fromUtf8("jörg@example.de"), true },
        { "not-an-address", false },
        { "ann@", false },
        { "@example.org", false },
        { "ann@@example.org", false },
        { "ann@b@example.org", false },
        { "ann@example..org", false },
        { "ann@example.org.", false },
        { "ann @example.org", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        EXPECT_EQ(IsMailAddress(c.address), c.usable);
    }
    // A quoted name with a bracketed address counts as usable. Only the first failing entry is
    // returned: "x" after "not-an-address" is never reached.
    EXPECT_EQ(FirstUnusableEntry("ann@example.org, \"Smith, Bob\" <bob@example.org>"), "");
    EXPECT_EQ(FirstUnusableEntry(" , "), ""); // nothing named: nothing wrong either
    EXPECT_EQ(FirstUnusableEntry("ann@example.org, not-an-address, x"), "not-an-address");
    EXPECT_EQ(FirstUnusableEntry("Bob <bob>"), "Bob <bob>");
}

// Content sits on the even indexes 0 to 12 and the odd ones are blank. The password's own '"' is
// not escaped inside the quotes.
TEST(InvitationBody, ThirteenLinesWithLinkAndQuotedPassword)
{
    const QStringList lines = ComposeInvitationBody("Ann", "ftp://192.0.2.7", "pa ss\"x").split('\n');
    ASSERT_EQ(lines.size(), 13);
    EXPECT_EQ(lines[0], "Ann has requested that we forward the following link to you");
    EXPECT_EQ(lines[2], "ftp://192.0.2.7 may be accessed with the password \"pa ss\"x\"");
    EXPECT_EQ(lines[4], "This link will allow you to view and copy files that Ann has shared for you.");
    // Browsers no longer open ftp:// links: without web access, an FTP program does.
    EXPECT_EQ(lines[6],
        "If you can click on the link your FTP program should open and will ask for the above password.");
    EXPECT_EQ(lines[8],
        "If you can not click on the link copy and paste it into your FTP program or type it in manually.");
    EXPECT_EQ(lines[10],
        "If you cannot connect then Ann may no longer be online or may have changed the password.");
    EXPECT_EQ(lines[12],
        QString("To get your own Quillshare Server or for additional support visit ")
            + kQuillshareWebAddress);
    for (int i : { 1, 3, 5, 7, 9, 11 })
        EXPECT_TRUE(lines[i].isEmpty()) << "line " << i + 1;
}

TEST(InvitationBody, TheWebLinkLeads)
{
    const QStringList lines
        = ComposeInvitationBody("Ann", "ftp://192.0.2.7", "pw", "http://192.0.2.7:8080/").split('\n');
    ASSERT_EQ(lines.size(), 15);
    EXPECT_EQ(lines[2], "http://192.0.2.7:8080/ may be accessed with the password \"pw\"");
    EXPECT_EQ(lines[3], kAnyUserNameSentence);
    EXPECT_EQ(lines[4], "With an FTP program: ftp://192.0.2.7");
    EXPECT_TRUE(lines[5].isEmpty());
    EXPECT_EQ(lines[8],
        "If you can click on the web link your web browser should open and will ask for the above password.");
    EXPECT_EQ(lines[10],
        "If you can not click on the web link copy and paste it into your web browser or type it in "
        "manually.");
    EXPECT_FALSE(lines.join('\n').contains(kCertificateWarningSentence)); // plain HTTP: no warning

    // Over HTTPS: what the browser's warning means, after the fingerprint
    // and how to check it.
    const QStringList https
        = ComposeInvitationBody("Ann", "ftp://192.0.2.7", "pw", "https://192.0.2.7:8443/", "AB:CD")
              .split('\n');
    // With HTTPS and a fingerprint, the fingerprint, the "About the certificate" line and the
    // warning each add a line and a blank after it: 21 lines.
    ASSERT_EQ(https.size(), 21);
    EXPECT_EQ(https[2], "https://192.0.2.7:8443/ may be accessed with the password \"pw\"");
    EXPECT_EQ(https[6], "Fingerprint of the server's certificate: AB:CD");
    EXPECT_TRUE(https[8].startsWith("About the certificate: "));
    EXPECT_EQ(https[10], kCertificateWarningSentence);
    EXPECT_EQ(https[12], "This link will allow you to view and copy files that Ann has shared for you.");
}

TEST(InvitationBody, SaysWhichLinksWorkOnlyAtHome)
{
    const struct {
        const char* name;
        QString link, webLink;
        InvitationReach reach;
        // linkLines runs from index 2 to just before the blank line. A plain body has one such
        // line, so the total is 13 + linkLines - 1; "only at home" has 4, giving 16.
        QStringList linkLines; // from the lead link to the empty line after the link block
    } cases[] = {
        { "nothing known: as before", "ftp://192.168.77.10", {}, {},
            { "ftp://192.168.77.10 may be accessed with the password \"pw\"" } },
        { "only at home", "ftp://192.168.77.10", "http://192.168.77.10:8080/", { true, {} },
            { "http://192.168.77.10:8080/ may be accessed with the password \"pw\"", kAnyUserNameSentence,
                "With an FTP program: ftp://192.168.77.10",
                "These links work only at home: on the same network as Ann's computer." } },
        { "the internet links lead, the home ones follow", "ftp://23.0.113.1:2121", "http://23.0.113.1:8080/",
            { false, { "http://192.168.77.10:8080/", "ftp://192.168.77.10:2121" } },
            { "http://23.0.113.1:8080/ may be accessed with the password \"pw\"", kAnyUserNameSentence,
                "With an FTP program: ftp://23.0.113.1:2121",
                "At home, on the same network as Ann's computer, these links work too:",
                "http://192.168.77.10:8080/", "ftp://192.168.77.10:2121" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList lines
            = ComposeInvitationBody("Ann", c.link, "pw", c.webLink, {}, c.reach).split('\n');
        // Keeps the indexes used below inside the list.
        ASSERT_GT(lines.size(), 3 + c.linkLines.size());
        EXPECT_EQ(lines.mid(2, c.linkLines.size()), c.linkLines);
        EXPECT_TRUE(lines[2 + c.linkLines.size()].isEmpty());
        // The sentences that follow stay as they are.
        EXPECT_EQ(lines[3 + c.linkLines.size()],
            "This link will allow you to view and copy files that Ann has shared for you.");
        EXPECT_EQ(lines.size(), 13 + c.linkLines.size() - 1);
    }
}

TEST(InvitationBody, FingerprintSentenceFollowsTheLink)
{
    const QStringList lines = ComposeInvitationBody("Ann", "ftp://192.0.2.7", "pw", {}, "AB:CD").split('\n');
    // A fingerprint without a web link adds four lines (the fingerprint, a blank, the about-line,
    // a blank) to the plain 13.
    ASSERT_EQ(lines.size(), 17);
    EXPECT_EQ(lines[2], "ftp://192.0.2.7 may be accessed with the password \"pw\"");
    EXPECT_EQ(lines[4], "Fingerprint of the server's certificate: AB:CD");
    EXPECT_TRUE(lines[5].isEmpty());
    // How to check it and accept the certificate, in the words of the web pages and the README.
    EXPECT_TRUE(lines[6].startsWith("About the certificate: "));
    for (const char* client : { "FileZilla", "lftp", "curl" })
        EXPECT_TRUE(lines[6].contains(client)) << client;
    EXPECT_TRUE(lines[7].isEmpty());
    EXPECT_EQ(lines[8], "This link will allow you to view and copy files that Ann has shared for you.");
}

// The message split into its header fields (unfolded) and its body.
struct ParsedMessage {
    // Keyed by header name, so a repeated header keeps only its last value.
    QMap<QString, QString> headers;
    // Header names in the order they appear, repeats kept. This list, not the map, is what shows
    // whether a Bcc was added.
    QStringList order;
    QByteArray body;
    // False as soon as a non-empty piece between '\n's does not end in '\r'.
    bool crlfOnly = true;
    // Measured on pieces split at '\n', so the count includes the line's '\r'.
    int longestLine = 0;
};

// Expects a blank line (CRLF CRLF) to end the headers; the body is everything after it. A header
// line starting with a space is appended, leading space included, to the value of the header
// before it; any other line is split at its first ':' and the value trimmed.
ParsedMessage Parse(const QByteArray& message)
{
    ParsedMessage parsed;
    const qsizetype end = message.indexOf("\r\n\r\n");
    parsed.body = message.mid(end + 4);
    for (const QByteArray& line : message.split('\n')) {
        parsed.longestLine = std::max(parsed.longestLine, int(line.size()));
        if (!line.isEmpty() && !line.endsWith('\r'))
            parsed.crlfOnly = false;
    }
    QString last;
    for (const QByteArray& raw : message.left(end).split('\n')) {
        const QString line = QString::fromUtf8(raw).chopped(raw.endsWith('\r') ? 1 : 0);
        if (line.startsWith(' ')) {
            parsed.headers[last] += line;
            continue;
        }
        last = line.section(':', 0, 0);
        parsed.order << last;
        parsed.headers[last] = line.section(':', 1).trimmed();
    }
    return parsed;
}

// The base mail of the message tests: two recipients, one with a comma inside a quoted name, and
// the 13-line plain invitation as body.
OutgoingMail Invitation()
{
    OutgoingMail mail;
    mail.From = "link@quillshare.example";
    mail.SenderName = "Ann";
    mail.To = { "a@x", "\"Smith, Bob\" <b@y>" };
    mail.Subject = kMailSubject;
    mail.Mailer = kMailAgent;
    mail.Body = ComposeInvitationBody("Ann", "ftp://192.0.2.7", "secret");
    return mail;
}

// A fixed UTC instant, so the Date header can be compared as exact text.
const QDateTime kDate = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);

// From carries the bare relay address, and Sender carries the display name quoted around that same
// address. The all-ASCII body goes out as 7bit, its '\n's turned into CRLF and a final CRLF added.
TEST(MailMessage, PlainInvitation)
{
    const ParsedMessage m = Parse(ComposeMailMessage(Invitation(), kDate, "id1@quillshare.example"));
    EXPECT_TRUE(m.crlfOnly);
    EXPECT_EQ(m.headers["From"], "link@quillshare.example");
    EXPECT_EQ(m.headers["Sender"], "\"Ann\" <link@quillshare.example>");
    EXPECT_EQ(m.headers["To"], "a@x, \"Smith, Bob\" <b@y>");
    EXPECT_EQ(m.headers["Subject"], "Quillshare Link");
    EXPECT_EQ(m.headers["X-Mailer"], "Quillshare");
    EXPECT_EQ(m.headers["Message-ID"], "<id1@quillshare.example>");
    EXPECT_EQ(m.headers["Date"], "14 Nov 2023 22:13:20 +0000");
    EXPECT_EQ(m.headers["Content-Transfer-Encoding"], "7bit");
    EXPECT_EQ(m.body,
        ComposeInvitationBody("Ann", "ftp://192.0.2.7", "secret").replace('\n', "\r\n").toUtf8() + "\r\n");
}

// CR and LF typed in the sender name become spaces, so "Eve\r\nBcc: spy@z" turns into "Eve  Bcc:
// spy@z" inside the quoted Sender value. The LF in To adds no header either, and a lone CR in the
// body becomes CRLF.
TEST(MailMessage, TypedTextCannotAddHeadersOrEndThem)
{
    OutgoingMail mail = Invitation();
    mail.SenderName = "Eve\r\nBcc: spy@z";
    mail.To = { "a@x\nBcc: spy2@z" };
    mail.Body = "line one\rline two\n\nBcc: not a header";
    const ParsedMessage m = Parse(ComposeMailMessage(mail, kDate, "id2@x"));
    EXPECT_TRUE(m.crlfOnly);
    EXPECT_FALSE(m.order.contains("Bcc"));
    EXPECT_EQ(m.headers["Sender"], "\"Eve  Bcc: spy@z\" <link@quillshare.example>");
    // "Bcc:" after a blank line in the body stays body text.
    EXPECT_EQ(m.body, "line one\r\nline two\r\n\r\nBcc: not a header\r\n");

    mail.SenderName = "  ";
    // A name of only spaces leaves out the Sender header entirely.
    EXPECT_FALSE(Parse(ComposeMailMessage(mail, kDate, "id3@x")).order.contains("Sender"));
    mail.SenderName = "Ann \"The Quill\" \\o/";
    // Quotes and backslashes in the name are each escaped with a backslash inside the quoted
    // string.
    EXPECT_EQ(Parse(ComposeMailMessage(mail, kDate, "id4@x")).headers["Sender"],
        "\"Ann \\\"The Quill\\\" \\\\o/\" <link@quillshare.example>");
}

// Decodes a header of RFC 2047 "B" words in UTF-8, the only kind we write.
QString DecodeWords(const QString& header)
{
    QString text;
    for (const QString& word : header.split(' ', Qt::SkipEmptyParts)) {
        // 75 characters is RFC 2047's longest encoded word.
        EXPECT_TRUE(word.startsWith("=?UTF-8?B?") && word.endsWith("?=")) << word.toStdString();
        EXPECT_LE(word.size(), 75);
        // Each word is decoded on its own, so the joined text equals the name only if no word
        // splits a UTF-8 sequence. The slice drops the 10-character prefix and the 2-character
        // "?=".
        text += QString::fromUtf8(QByteArray::fromBase64(word.mid(10, word.size() - 12).toLatin1()));
    }
    return text;
}

TEST(MailMessage, TextBeyondPlainAsciiIsEncoded)
{
    OutgoingMail mail = Invitation();
    const QString name = QString::fromUtf8("Zoë 😀 Ångström-Öztürk, and a long tail of more name words");
    mail.SenderName = name;
    mail.To = { QString::fromUtf8("Jörg <joerg@x>"), "b@y" };
    mail.Body = ComposeInvitationBody(name, "ftp://192.0.2.7", QString::fromUtf8("pässword"));
    const QByteArray message = ComposeMailMessage(mail, kDate, "id5@x");
    const ParsedMessage m = Parse(message);

    EXPECT_TRUE(m.crlfOnly);
    // 78 counts the line's '\r', so the folded encoded words must leave every line at 77
    // characters or fewer.
    EXPECT_LE(m.longestLine, 78);
    const QString sender = m.headers["Sender"];
    ASSERT_TRUE(sender.endsWith(" <link@quillshare.example>"));
    EXPECT_EQ(DecodeWords(sender.chopped(QString(" <link@quillshare.example>").size())), name);
    // The non-ASCII display name is dropped from To, leaving only the bracketed address.
    EXPECT_EQ(m.headers["To"], "<joerg@x>, b@y");
    EXPECT_EQ(m.headers["Content-Type"], "text/plain; charset=UTF-8");
    EXPECT_EQ(m.headers["Content-Transfer-Encoding"], "base64");
    EXPECT_EQ(QString::fromUtf8(QByteArray::fromBase64(m.body)), mail.Body.replace('\n', "\r\n") + "\r\n");

    mail.SenderName = "Ann";
    // 1500 ASCII characters on one line: the body goes out as base64 only for its length.
    mail.Body = QString(1500, 'x'); // too long for one SMTP line
    const ParsedMessage longBody = Parse(ComposeMailMessage(mail, kDate, "id6@x"));
    EXPECT_EQ(longBody.headers["Content-Transfer-Encoding"], "base64");
    EXPECT_LE(longBody.longestLine, 78);
}

TEST(MailRelaySettings, BuiltInValuesAndTheirOverrides)
{
    const MailRelaySettings builtIn;
    EXPECT_EQ(builtIn.Port, 25);
    EXPECT_EQ(builtIn.User, "Quillshare");
    EXPECT_EQ(builtIn.Security, MailRelaySecurity::Opportunistic);

    // The lookup returns the stored value for a key, or the default it was given. Each case lists
    // what section "mailrelay" holds.
    const struct {
        const char* name;
        QMap<QString, QString> stored; // keys of section "mailrelay"
        QString host;
        int port;
        QString user;
        QString from;
        MailRelaySecurity security;
    } cases[] = {
        { "nothing stored", {}, builtIn.Host, 25, "Quillshare", builtIn.From,
            MailRelaySecurity::Opportunistic },
        { "own relay",
            { { "Host", " smtp.example.net " }, { "Port", "587" }, { "User", "me" }, { "Password", "pw" },
                { "From", "me@example.net" }, { "Security", "STARTTLS" } },
            "smtp.example.net", 587, "me", "me@example.net", MailRelaySecurity::StartTls },
        { "implicit TLS and no login", { { "Port", "465" }, { "Security", "tls" }, { "User", "" } },
            builtIn.Host, 465, "", builtIn.From, MailRelaySecurity::ImplicitTls },
        { "port not a number", { { "Port", "smtp" } }, builtIn.Host, 25, "Quillshare", builtIn.From,
            MailRelaySecurity::Opportunistic },
        { "port out of range", { { "Port", "70000" }, { "Security", "sometimes" } }, builtIn.Host, 25,
            "Quillshare", builtIn.From, MailRelaySecurity::Opportunistic },
        { "blank host and sender keep ours", { { "Host", " " }, { "From", "" }, { "Port", "0" } },
            builtIn.Host, 25, "Quillshare", builtIn.From, MailRelaySecurity::Opportunistic },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList sections;
        const MailRelaySettings relay = ReadMailRelaySettings([&](QString section, QString key, QString def) {
            sections << section;
            return c.stored.value(key, def);
        });
        EXPECT_EQ(relay.Host, c.host);
        EXPECT_EQ(relay.Port, c.port);
        EXPECT_EQ(relay.User, c.user);
        EXPECT_EQ(relay.From, c.from);
        EXPECT_EQ(relay.Security, c.security);
        EXPECT_EQ(sections.removeDuplicates(), sections.size() - 1);
        // Every lookup asked for section "mailrelay" and no other.
        EXPECT_EQ(sections, QStringList { "mailrelay" });
    }
    // With no lookup at all, the built-in values are used.
    EXPECT_EQ(ReadMailRelaySettings(nullptr).Host, builtIn.Host);
}

} // namespace
} // namespace quill
