// The invitation wizard, headless: its page steps and what each stores, and
// sending from the mail page through a real relay on loopback.
#include "MailWizard.h"

#include "FtpServer.h"
#include "FtpTestClient.h"
#include "MailProgram.h"
#include "MailTexts.h"
#include "SmtpTestServer.h"
#include "TestLoop.h"

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

namespace quill {
namespace {

using test::SmtpTestServer;
using test::WaitUntil;

// Answers the wizard's boxes at once and remembers them.
class RecordingBoxes : public MailMessageBoxes {
public:
    // One record per box the wizard raised; kind is "information", "error" or "choose", and
    // parentVisible tells whether the box came while its parent page was still on screen, which
    // lets a test prove the box was shown before the page closed.
    struct Shown {
        QString kind;
        QString text;
        bool parentVisible;
    };
    void Information(QWidget* parent, const QString& text) override
    {
        shown.push_back({ "information", text, parent && parent->isVisible() });
    }
    void Error(QWidget* parent, const QString& text) override
    {
        shown.push_back({ "error", text, parent && parent->isVisible() });
    }
    // Presses the button captioned `answer`, else the last one.
    int Choose(QWidget* parent, const QString& text, const QStringList& buttons) override
    {
        shown.push_back({ "choose", text, parent && parent->isVisible() });
        offered = buttons;
        // indexOf gives -1 when answer is not among the captions, including while answer is still
        // empty, so the last button wins: for buttons {"Copy", "OK"} with no answer set, i is -1
        // and the call returns 1.
        const qsizetype i = buttons.indexOf(answer);
        return static_cast<int>(i >= 0 ? i : buttons.size() - 1);
    }
    // Grows across every box of a test; loops that expect exactly one box per round clear it
    // first.
    std::vector<Shown> shown;
    QStringList offered; // the last Choose's buttons
    QString answer;
};

class MailWizardTest : public ::testing::Test {
protected:
    // Widgets and the clipboard need the application object, so it must exist before Make builds
    // any page.
    void SetUp() override { test::EnsureApplication(); }

    // relay defaults to a loopback port where nothing listens.
    void Make(std::optional<MailRelaySettings> relay = std::nullopt)
    {
        // Only the absent argument gets this loopback default; passing MailRelaySettings {}
        // explicitly keeps empty settings, which the tests below use as "no relay set up".
        if (!relay) {
            relay = MailRelaySettings {};
            relay->Host = "127.0.0.1";
            relay->Port = test::ClosedLoopbackPort();
        }
        // The wizard takes ownership of the recorder; boxes is a borrowed pointer, valid only
        // while that wizard lives, and each Make call points it at the new recorder.
        auto recorder = std::make_unique<RecordingBoxes>();
        boxes = recorder.get();
        // The link and password lambdas capture this, so the wizard reads the fixture's current
        // values whenever it asks; a test that changes link or password later sees the new values
        // on the next showing.
        wizard = std::make_unique<MailWizard>(
            memory, [this] { return link; }, [this] { return password; }, *relay, std::move(recorder));
    }

    // The pages on screen, by caption.
    QStringList Visible()
    {
        // Captions come out in wizard order, sender, address, mail, so comparing with a
        // one-element list proves exactly that page and no other is on screen.
        QStringList pages;
        if (wizard->SenderPage().isVisible())
            pages << wizard->SenderPage().windowTitle();
        if (wizard->AddressPage().isVisible())
            pages << wizard->AddressPage().windowTitle();
        if (wizard->MailPage().isVisible())
            pages << wizard->MailPage().windowTitle();
        return pages;
    }

    // Start, NEXT, NEXT: the mail page as a user reaches it.
    void GoToMailPage()
    {
        wizard->Start();
        wizard->SenderPage().nextButton->click();
        wizard->AddressPage().nextButton->click();
        // The mail page's caption must match this string exactly, as spelled; an ASSERT here only
        // leaves the helper, so callers still run on.
        ASSERT_EQ(Visible(), QStringList { "Quillshare LInk" });
    }

    // Splitting on '\n' turns the 13-line invitation into 13 entries; a trailing line break would
    // add an empty last entry.
    QStringList BodyLines() { return wizard->MailPage().messageEdit->toPlainText().split('\n'); }

    // Stored sender and address that the wizard reads on each start; tests check these two values
    // stay as they are wherever the wizard must not store.
    MailMemory memory { "Ann", "bob@example.org" };
    // 192.0.2.x is a documentation address range, so nothing real is reached through it.
    QString link = "ftp://192.0.2.7";
    QString password = "s3cret";
    RecordingBoxes* boxes = nullptr;
    std::unique_ptr<MailWizard> wizard;
};

TEST_F(MailWizardTest, SenderPageShowsAndStoresTheName)
{
    Make();
    wizard->Start();
    EXPECT_EQ(Visible(), QStringList { "Sender" });
    EXPECT_EQ(wizard->SenderPage().senderEdit->text(), "Ann");

    // Cancel stores nothing, and the next start shows the stored name again.
    wizard->SenderPage().senderEdit->setText("Zed");
    // Cancel hides the sender page without writing "Zed" to memory.
    wizard->SenderPage().cancelButton->click();
    EXPECT_TRUE(Visible().isEmpty());
    EXPECT_EQ(memory.MailFrom, "Ann");
    wizard->Start();
    EXPECT_EQ(wizard->SenderPage().senderEdit->text(), "Ann");

    // NEXT stores the name and loads the stored address.
    wizard->SenderPage().senderEdit->setText("Carol");
    // NEXT is the step that writes the edit box to memory.MailFrom.
    wizard->SenderPage().nextButton->click();
    EXPECT_EQ(Visible(), QStringList { "Email Address" });
    EXPECT_EQ(memory.MailFrom, "Carol");
    EXPECT_EQ(wizard->AddressPage().addressEdit->text(), "bob@example.org");

    // Closing the address page by its close box ends the wizard.
    wizard->AddressPage().close();
    EXPECT_TRUE(Visible().isEmpty());
    wizard->Start();
    EXPECT_EQ(wizard->SenderPage().senderEdit->text(), "Carol");
}

TEST_F(MailWizardTest, AddressBackKeepsTheEditOutOfMemory)
{
    Make();
    wizard->Start();
    wizard->SenderPage().senderEdit->setText("Dan");
    wizard->SenderPage().nextButton->click();
    wizard->AddressPage().addressEdit->setText("eve@example.org");
    wizard->AddressPage().backButton->click();

    EXPECT_EQ(Visible(), QStringList { "Sender" });
    EXPECT_EQ(memory.MailAddress, "bob@example.org");
    EXPECT_EQ(wizard->SenderPage().senderEdit->text(), "Dan"); // Back does not reload the box

    wizard->SenderPage().nextButton->click();
    EXPECT_EQ(wizard->AddressPage().addressEdit->text(), "bob@example.org");
    wizard->AddressPage().addressEdit->setText("fay@example.org, gus@example.org");
    // Two comma-separated addresses pass the check and are stored exactly as typed, spaces
    // included.
    wizard->AddressPage().nextButton->click();
    EXPECT_EQ(Visible(), QStringList { "Quillshare LInk" });
    EXPECT_EQ(memory.MailAddress, "fay@example.org, gus@example.org");
}

TEST_F(MailWizardTest, MailPageIsLoadedFromMemoryAndTheLiveValues)
{
    Make();
    GoToMailPage();
    WizardMailPage& page = wizard->MailPage();
    EXPECT_EQ(page.toEdit->text(), "bob@example.org");
    EXPECT_EQ(page.senderEdit->text(), "Ann");
    // The sender shown on the mail page comes from the sender page and cannot be changed here.
    EXPECT_TRUE(page.senderEdit->isReadOnly());
    EXPECT_TRUE(page.sendButton->isEnabled());
    // The body must equal ComposeInvitationBody for the same name, link and password; with these
    // inputs it has 13 lines and the third carries the link and quoted password.
    EXPECT_EQ(page.messageEdit->toPlainText(), ComposeInvitationBody("Ann", link, password));
    ASSERT_EQ(BodyLines().size(), 13);
    EXPECT_EQ(BodyLines()[2], "ftp://192.0.2.7 may be accessed with the password \"s3cret\"");

    // Edits on the mail page are for this page only; Back leaves the address
    // box as it was, and coming forward again rebuilds everything with the
    // password of now.
    page.toEdit->setText("other@example.org");
    page.messageEdit->setPlainText("my own words");
    // Changed after the page was built, so the lines checked after Back and NEXT prove the body is
    // rebuilt from the getters, not cached.
    password = "n3w";
    link = "ftp://192.0.2.8";
    page.backButton->click();
    EXPECT_EQ(Visible(), QStringList { "Email Address" });
    EXPECT_EQ(wizard->AddressPage().addressEdit->text(), "bob@example.org");
    EXPECT_EQ(memory.MailAddress, "bob@example.org");
    wizard->AddressPage().nextButton->click();
    EXPECT_EQ(page.toEdit->text(), "bob@example.org");
    ASSERT_EQ(BodyLines().size(), 13);
    EXPECT_EQ(BodyLines()[2], "ftp://192.0.2.8 may be accessed with the password \"n3w\"");

    // Where the links work is read at each showing too.
    wizard->SetReach([] { return InvitationReach { true, {} }; });
    page.backButton->click();
    wizard->AddressPage().nextButton->click();
    ASSERT_EQ(BodyLines().size(), 14);
    EXPECT_EQ(BodyLines()[3], "These links work only at home: on the same network as Ann's computer.");

    // Cancel on the last page ends the wizard as on the first.
    page.cancelButton->click();
    EXPECT_TRUE(Visible().isEmpty());
}

TEST_F(MailWizardTest, StartingAgainShowsOnlyTheSenderPage)
{
    Make();
    GoToMailPage();
    wizard->MailPage().messageEdit->setPlainText("kept");
    // Start hides the mail page but leaves its widgets as they were.
    wizard->Start();
    EXPECT_EQ(Visible(), QStringList { "Sender" });
    EXPECT_EQ(wizard->MailPage().messageEdit->toPlainText(), "kept"); // hidden, not cleared
}

TEST_F(MailWizardTest, NothingToSendToGivesTheErrorBox)
{
    Make();
    GoToMailPage();
    // Three To entries that hold no sendable list: only separators, a broken address after a good
    // one, and a line break inside the text; each must give one error box and start no send.
    for (const QString& to :
        { QString(" , ,"), QString("bob@example.org, Ann <a@x"), QString("a@x\r\nDATA") }) {
        SCOPED_TRACE(to.toStdString());
        // Cleared per entry so the size check counts only this entry's boxes.
        boxes->shown.clear();
        wizard->MailPage().toEdit->setText(to);
        wizard->MailPage().sendButton->click();
        EXPECT_FALSE(wizard->Sending());
        ASSERT_EQ(boxes->shown.size(), 1u);
        EXPECT_EQ(boxes->shown[0].kind, "error");
        EXPECT_EQ(boxes->shown[0].text, kMailErrorText);
        EXPECT_EQ(Visible(), QStringList { "Quillshare LInk" });
    }
}

// --- Without a relay: the desktop's mail program

// A mailto: link taken apart as a mail program does (RFC 6068).
struct Mailto {
    // Recipients from the path part, and query fields by name, each percent-decoded.
    QStringList to;
    QMap<QString, QString> fields;
};
Mailto Decode(const QUrl& url)
{
    // Takes the encoded form, cuts "mailto:", splits the part before '?' on commas into recipients
    // and the part after it on '&' and then the first '=' into fields.
    const QByteArray text = url.toEncoded();
    EXPECT_TRUE(text.startsWith("mailto:")) << text.constData();
    const QByteArray rest = text.mid(7);
    const qsizetype question = rest.indexOf('?');
    Mailto m;
    for (const QByteArray& address : rest.left(question).split(','))
        m.to << QUrl::fromPercentEncoding(address);
    // This split is only right if '&', '=' and '%' inside values were percent-encoded, so a
    // correct body after decoding proves the wizard encoded them.
    for (const QByteArray& field : rest.mid(question + 1).split('&')) {
        const qsizetype eq = field.indexOf('=');
        m.fields[QString::fromLatin1(field.left(eq))] = QUrl::fromPercentEncoding(field.mid(eq + 1));
    }
    return m;
}

TEST_F(MailWizardTest, WithoutARelayTheMailProgramGetsTheSameMessage)
{
    // Explicitly empty settings: no relay, so the mail program bar is offered.
    Make(MailRelaySettings {}); // the built-in relay: none set up
    std::vector<QUrl> opened;
    bool opens = true;
    // The synchronous variant: the callback returns at once whether the program could be started.
    wizard->SetMailProgram([&](const QUrl& url) {
        opened.push_back(url);
        return opens;
    });
    GoToMailPage();
    WizardMailPage& page = wizard->MailPage();
    ASSERT_TRUE(page.mailProgramBar->isVisible());
    // The quoted display name holds a comma, yet the mailto: link must carry just the two bare
    // addresses.
    page.toEdit->setText("\"Smith, Ann\" <ann@example.org>, bob+x@example.org");
    // Adds text with '&', '?', '%', '#', '=' and non-ASCII letters, each needing encoding in a
    // mailto: link.
    page.messageEdit->appendPlainText("Grüße & ciao? 50% done #1\nzweite Zeile =é");
    const QString body = page.messageEdit->toPlainText();

    // A mail program that cannot be started: the page stays, with a box
    // that offers the clipboard, which takes the whole invitation.
    opens = false;
    // Cleared so the later comparison can pass only if the wizard itself copied the invitation.
    QGuiApplication::clipboard()->clear();
    boxes->answer = kCopyInvitationCaption;
    page.mailProgramButton->click();
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].kind, "choose");
    EXPECT_EQ(boxes->shown[0].text, kMailProgramErrorText);
    // Only two buttons here: copy the invitation, or OK; the recorder presses the copy button.
    EXPECT_EQ(boxes->offered, QStringList({ kCopyInvitationCaption, "OK" }));
    EXPECT_EQ(Visible(), QStringList { "Quillshare LInk" });
    EXPECT_EQ(QGuiApplication::clipboard()->text(), body);
    // A failed start leaves the button usable for another try.
    EXPECT_TRUE(page.mailProgramButton->isEnabled());

    opens = true;
    page.mailProgramButton->click();
    // Two calls reached the opener: the failed one and this one.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_TRUE(Visible().isEmpty());
    const Mailto m = Decode(opened.back());
    EXPECT_EQ(m.to, QStringList({ "ann@example.org", "bob+x@example.org" }));
    // QMap keeps keys sorted, so exactly a body and a subject, no other field.
    EXPECT_EQ(m.fields.keys(), QStringList({ "body", "subject" }));
    EXPECT_EQ(m.fields["subject"], kMailSubject);
    EXPECT_TRUE(m.fields["body"].contains("\r\n")); // line ends as mail has them
    // Turning CR LF back into '\n' must give the page text unchanged, non-ASCII and symbols
    // included.
    EXPECT_EQ(QString(m.fields["body"]).replace("\r\n", "\n"), body);
    EXPECT_FALSE(wizard->Sending()); // nothing went to a relay
}

TEST_F(MailWizardTest, TheMailProgramIsOfferedOnlyWhileNoRelayIsSetUp)
{
    Make(); // a relay on loopback
    wizard->SetMailProgram([](const QUrl&) { return true; });
    GoToMailPage();
    EXPECT_FALSE(wizard->MailPage().mailProgramBar->isVisible());
    // SetRelay changes the bar at once, without leaving and re-entering the page.
    wizard->SetRelay(MailRelaySettings {});
    EXPECT_TRUE(wizard->MailPage().mailProgramBar->isVisible());
    MailRelaySettings own;
    own.Host = "smtp.example.org";
    wizard->SetRelay(own);
    EXPECT_FALSE(wizard->MailPage().mailProgramBar->isVisible());
}

// The desktop's opener answers later: the page waits for it, stays when it
// failed, goes when it took the invitation, and an answer that comes after
// the wizard has gone is dropped.
TEST_F(MailWizardTest, AMailProgramThatAnswersLaterIsWaitedFor)
{
    Make(MailRelaySettings {});
    std::function<void(bool)> pending;
    wizard->SetMailProgramOpener(
        [&](const QUrl&, std::function<void(bool)> done) { pending = std::move(done); });
    GoToMailPage();
    WizardMailPage& page = wizard->MailPage();
    page.mailProgramButton->click();
    ASSERT_TRUE(pending);
    EXPECT_FALSE(page.mailProgramButton->isEnabled()); // one at a time
    EXPECT_EQ(Visible(), QStringList { "Quillshare LInk" });
    // std::exchange empties pending before calling it, so the next ASSERT on pending can only pass
    // if a new click stored a fresh callback.
    std::exchange(pending, nullptr)(false);
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, kMailProgramErrorText);
    EXPECT_EQ(Visible(), QStringList { "Quillshare LInk" });

    page.mailProgramButton->click();
    std::exchange(pending, nullptr)(true);
    EXPECT_TRUE(Visible().isEmpty());
    // Success closes the page without a box; the one box counted is still the earlier failure.
    EXPECT_EQ(boxes->shown.size(), 1u);

    GoToMailPage();
    page.mailProgramButton->click();
    auto late = std::exchange(pending, nullptr);
    // The wizard is destroyed while its opener still holds the done callback.
    wizard.reset();
    late(false); // nothing to tell any more
}

// The real opener: how the program ends decides (xdg-open exits 3 when no
// program takes mailto:); one still running after the grace time took it.
TEST(MailProgram, TheOpenersExitTells)
{
    test::EnsureApplication();
    // Each case runs program with "-c", script, "sh"; taken is whether the opener must report that
    // a program took the link.
    const struct {
        const char* script;
        QString program;
        bool taken;
    } cases[] = {
        { "exit 0", "sh", true },
        { "exit 3", "sh", false },
        { "kill -9 $$", "sh", false },
        { "sleep 5", "sh", true },
        { "", "/nonexistent/opener", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // The third argument is the grace time; "sleep 5" outlives it and so counts as taken,
        // while "kill -9 $$" makes the shell kill itself and so does not.
        MailProgram opener(c.program, { "-c", c.script, "sh" }, 300);
        std::optional<bool> taken;
        int calls = 0;
        opener.Open(QUrl("mailto:ann@example.org"), [&](bool t) {
            taken = t;
            ++calls;
        });
        EXPECT_FALSE(taken.has_value()); // never from inside Open
        ASSERT_TRUE(WaitUntil([&] { return taken.has_value(); }));
        EXPECT_EQ(*taken, c.taken);
        // Events are drained after the answer so that a second, late call of the callback would
        // show up in calls.
        test::DrainEvents();
        EXPECT_EQ(calls, 1);
    }
}

// Send Email with no relay set up says so and offers the relay dialog, the
// mail program and the clipboard, sending nothing.
TEST_F(MailWizardTest, SendWithoutARelayOffersTheWaysThatWork)
{
    Make(MailRelaySettings {});
    int relayDialogs = 0;
    wizard->OnMailRelay = [&] { ++relayDialogs; };
    std::vector<QUrl> opened;
    wizard->SetMailProgram([&](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    GoToMailPage();
    WizardMailPage& page = wizard->MailPage();
    // Order of the choices in the no-relay box: relay dialog, mail program, clipboard, then
    // Cancel.
    const QStringList all { QString::fromUtf8(kSetUpRelayCaption), kMailProgramCaption,
        kCopyInvitationCaption, "Cancel" };

    // Cancel must send nothing and leave the mail page up.
    boxes->answer = "Cancel";
    page.sendButton->click();
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].kind, "choose");
    EXPECT_EQ(boxes->shown[0].text, kNoRelayText);
    EXPECT_EQ(boxes->offered, all);
    EXPECT_FALSE(wizard->Sending());
    EXPECT_EQ(Visible(), QStringList { "Quillshare LInk" });

    // The relay dialog is reached through OnMailRelay; the page stays so the user can send once a
    // relay exists.
    boxes->answer = QString::fromUtf8(kSetUpRelayCaption);
    page.sendButton->click();
    EXPECT_EQ(relayDialogs, 1);
    EXPECT_EQ(Visible(), QStringList { "Quillshare LInk" }); // to send once the relay is set

    // Choosing the mail program opens it and, as it reports success, ends the wizard; still no
    // relay send starts.
    boxes->answer = kMailProgramCaption;
    page.sendButton->click();
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_TRUE(Visible().isEmpty());
    EXPECT_FALSE(wizard->Sending());

    // Without a relay dialog or a mail program, only what is there is offered.
    wizard->OnMailRelay = nullptr;
    wizard->SetMailProgram(nullptr);
    GoToMailPage();
    boxes->answer = kCopyInvitationCaption;
    QGuiApplication::clipboard()->clear();
    page.sendButton->click();
    EXPECT_EQ(boxes->offered, QStringList({ kCopyInvitationCaption, "Cancel" }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), page.messageEdit->toPlainText());
}

// An entry that is no address keeps the address page open with a box.
TEST_F(MailWizardTest, TheAddressPageRefusesWhatIsNoAddress)
{
    Make();
    wizard->Start();
    wizard->SenderPage().nextButton->click();
    for (const QString& to :
        { QString("not-an-address"), QString("ann@example.org, bob"), QString("ann@") }) {
        SCOPED_TRACE(to.toStdString());
        boxes->shown.clear();
        wizard->AddressPage().addressEdit->setText(to);
        wizard->AddressPage().nextButton->click();
        ASSERT_EQ(boxes->shown.size(), 1u);
        EXPECT_EQ(boxes->shown[0].kind, "error");
        // The error box appears while the address page is still on screen.
        EXPECT_TRUE(boxes->shown[0].parentVisible);
        EXPECT_EQ(Visible(), QStringList { "Email Address" });
        EXPECT_EQ(memory.MailAddress, "bob@example.org"); // not stored
    }
    // shown is cleared each round, so this is the last entry's box: the message with "ann@" filled
    // in for its %1.
    EXPECT_EQ(boxes->shown[0].text, QString(kNotAnAddressText).arg("ann@"));
    // A quoted name holding a comma is accepted, so the check does not break the list on commas
    // inside quotes.
    wizard->AddressPage().addressEdit->setText("\"Smith, Ann\" <ann@example.org>, bob@example.org");
    wizard->AddressPage().nextButton->click();
    EXPECT_EQ(Visible(), QStringList { "Quillshare LInk" });
}

// --- Sending through a relay on loopback

MailRelaySettings LoopbackRelay(int port)
{
    // A relay From distinct from the sender's name; the delivered headers show From uses this
    // address and Sender pairs it with the name.
    MailRelaySettings relay;
    relay.Host = "127.0.0.1";
    relay.Port = port;
    relay.From = "link@quillshare.test";
    return relay;
}

TEST_F(MailWizardTest, SendingDeliversTheInvitationAndClosesThePage)
{
    SmtpTestServer relay;
    ASSERT_TRUE(relay.Running());
    Make(LoopbackRelay(relay.Port()));
    GoToMailPage();
    WizardMailPage& page = wizard->MailPage();
    page.toEdit->setText("a@x, b@y");
    const QString body = page.messageEdit->toPlainText();

    page.sendButton->click();
    // While the send runs the wizard reports Sending and blocks a second click.
    EXPECT_TRUE(wizard->Sending());
    EXPECT_FALSE(page.sendButton->isEnabled());
    // Twenty seconds is only an upper bound; the loop ends as soon as a box appears.
    ASSERT_TRUE(WaitUntil([&] { return !boxes->shown.empty(); }, std::chrono::seconds(20)));
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].kind, "information");
    EXPECT_EQ(boxes->shown[0].text, "Email Sent Successfully");
    EXPECT_TRUE(boxes->shown[0].parentVisible); // the box first, then the page closes
    EXPECT_TRUE(Visible().isEmpty());
    EXPECT_TRUE(page.sendButton->isEnabled());
    // Sending stores nothing: the typed "a@x, b@y" does not replace the remembered address, nor is
    // the sender rewritten.
    EXPECT_EQ(memory.MailAddress, "bob@example.org");
    EXPECT_EQ(memory.MailFrom, "Ann");

    // Exactly one login, by the LOGIN mechanism, under the name "Quillshare".
    const auto auth = relay.Events("auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0]["mechanism"].toString(), "LOGIN");
    EXPECT_EQ(auth[0]["login"].toString(), "Quillshare");
    const auto mail = relay.Events("mail");
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0]["mail_from"].toString(), "link@quillshare.test");
    // The envelope gets the bare recipients split from the To box.
    EXPECT_EQ(mail[0]["rcpt_tos"].toVariant().toStringList(), QStringList({ "a@x", "b@y" }));

    const QString data = mail[0]["data"].toString();
    const qsizetype split = data.indexOf("\r\n\r\n");
    ASSERT_GT(split, 0);
    const QStringList headers = data.left(split).split("\r\n");
    // "To: a@x," and " b@y" as separate lines show the To header folded after the comma onto a
    // continuation line that starts with a space.
    for (const char* expected : { "From: link@quillshare.test", "Sender: \"Ann\" <link@quillshare.test>",
             "To: a@x,", " b@y", "Subject: Quillshare Link", "X-Mailer: Quillshare" })
        EXPECT_TRUE(headers.contains(expected)) << expected;
    // The body starts after the blank line, four characters past split; it ends with CR LF, so the
    // last split entry is empty.
    QStringList lines = data.mid(split + 4).split("\r\n");
    ASSERT_EQ(lines.takeLast(), ""); // the final line end
    EXPECT_EQ(lines.join('\n'), body);
    ASSERT_EQ(lines.size(), 13);
    EXPECT_EQ(lines[2], "ftp://192.0.2.7 may be accessed with the password \"s3cret\"");
}

TEST_F(MailWizardTest, FailedSendingKeepsThePageAndItsContents)
{
    // Two ways the relay ends a send: the first case refuses the login for a wrong password, the
    // second refuses recipient b@y.
    const struct {
        const char* name;
        QStringList refuse; // recipients the relay refuses
        QString password;
    } cases[] = {
        { "refused login", {}, "wrong" },
        { "refused recipient", { "b@y" }, "quill" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpTestServer::Options options;
        options.RefuseRecipients = c.refuse;
        SmtpTestServer relay(options);
        ASSERT_TRUE(relay.Running());
        MailRelaySettings settings = LoopbackRelay(relay.Port());
        settings.Password = c.password;
        // Make replaces the previous round's wizard, and boxes now points at its new recorder.
        Make(settings);
        GoToMailPage();
        WizardMailPage& page = wizard->MailPage();
        page.toEdit->setText("a@x, b@y");
        page.messageEdit->appendPlainText("P.S. see you");
        const QString body = page.messageEdit->toPlainText();

        page.sendButton->click();
        ASSERT_TRUE(WaitUntil([&] { return !boxes->shown.empty(); }, std::chrono::seconds(20)));
        ASSERT_EQ(boxes->shown.size(), 1u);
        EXPECT_EQ(boxes->shown[0].kind, "error");
        EXPECT_EQ(boxes->shown[0].text, kMailErrorText);
        EXPECT_EQ(Visible(), QStringList { "Quillshare LInk" });
        EXPECT_EQ(page.toEdit->text(), "a@x, b@y");
        EXPECT_EQ(page.messageEdit->toPlainText(), body);
        EXPECT_TRUE(page.sendButton->isEnabled());
        EXPECT_FALSE(wizard->Sending());
        // No mail reached the relay, so one refused recipient among two stops the whole message
        // rather than delivering it to a@x alone.
        EXPECT_TRUE(relay.Events("mail").empty());
    }
}

TEST_F(MailWizardTest, FtpVisitorsAreServedWhileARelayHoldsTheSend)
{
    TFtpServer ftp;
    ftp.Addr = "127.0.0.1";
    // Port "0" lets the system pick a free port; ListenPort reports the one chosen.
    ftp.Port = "0";
    ftp.OnAuthenticate
        = [](TFtpServer&, TFtpCtrlSocket& client, const TFtpString&, const TFtpString& pw, bool& ok) {
              ok = pw == "s3cret";
              client.HomeDir = "/";
          };
    ftp.Start();
    ASSERT_TRUE(ftp.Listening());

    SmtpTestServer::Options hold;
    // The relay stops at DATA until ReleaseData, so the send stays unfinished for the whole block
    // below.
    hold.HoldData = true;
    SmtpTestServer relay(hold);
    ASSERT_TRUE(relay.Running());
    Make(LoopbackRelay(relay.Port()));
    GoToMailPage();
    wizard->MailPage().sendButton->click();
    // Waiting for this event proves the send is mid-flight before the FTP visitor connects.
    ASSERT_TRUE(relay.WaitForEvent("data-started"));

    {
        test::FtpTestClient visitor;
        ASSERT_TRUE(visitor.Connect(ftp.ListenPort()));
        // Standard FTP replies: 220 greeting, 230 logged in, 200 for NOOP, 257 for PWD, all
        // answered while the mail send is held.
        EXPECT_EQ(visitor.ReadLine(), "220 Quillshare FTP Server ready.");
        EXPECT_EQ(visitor.Login("friend", "s3cret").substr(0, 3), "230");
        EXPECT_EQ(visitor.Command("NOOP").substr(0, 3), "200");
        EXPECT_EQ(visitor.Command("PWD").substr(0, 3), "257");
        // The console is live too: the mail page can still be edited.
        wizard->MailPage().messageEdit->appendPlainText("typed while sending");
        EXPECT_TRUE(wizard->Sending());
        EXPECT_FALSE(wizard->MailPage().sendButton->isEnabled());
        // No box yet, since the relay has not answered the held message.
        EXPECT_TRUE(boxes->shown.empty());
        visitor.Close();
    }

    // Releasing DATA lets the relay finish, and the success box follows.
    relay.ReleaseData();
    ASSERT_TRUE(WaitUntil([&] { return !boxes->shown.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(boxes->shown[0].kind, "information");
    // Stop listening, drop every client, then drain events so the close is processed before
    // counting.
    ftp.Stop();
    ftp.CloseAllClients();
    test::DrainEvents();
    EXPECT_EQ(ftp.ClientCount(), 0);
}

} // namespace
} // namespace quill
