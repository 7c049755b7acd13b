// The mail relay dialog, headless: what it keeps in the settings file and
// its test mail through a real relay on loopback.
#include "MailRelayDialog.h"

#include "ConsoleSettings.h"
#include "ProfileFile.h"
#include "SmtpTestServer.h"
#include "TestLoop.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace quill {
namespace {

using test::SmtpTestServer;
using test::WaitUntil;

// Each test gets a fresh temporary folder, a ConsoleSettings over it and a dialog whose Store goes
// through those settings. `saved` holds what OnSaved last reported, so a test can tell a save that
// happened from one that was refused.
class MailRelayDialogTest : public ::testing::Test {
protected:
    // The application object must exist before any widget is built. The ASSERT stops the test
    // before settings are made over a folder that could not be created.
    void SetUp() override
    {
        test::EnsureApplication();
        ASSERT_TRUE(dir.isValid());
        settings = std::make_unique<ConsoleSettings>(dir.path(), "Quillshare");
        dialog = MakeDialog();
    }

    // The Store lambdas capture `this` and reach `settings` only when they are called. A dialog
    // made later therefore reads what an earlier one wrote, which is how the first test checks
    // what the next showing reads.
    std::unique_ptr<MailRelayDialog> MakeDialog()
    {
        auto d = std::make_unique<MailRelayDialog>(
            MailRelayDialog::Store { [this] { return settings->ReadMailRelay(); },
                [this](const MailRelaySettings& relay) { settings->WriteMailRelay(relay); } });
        d->OnSaved = [this](const MailRelaySettings& relay) { saved = relay; };
        return d;
    }

    // Security is always put back to the entry whose data is "auto". A test that wants another
    // mode sets it after Fill, as the first test does with "tls".
    void Fill(
        const QString& host, int port, const QString& user, const QString& password, const QString& from)
    {
        dialog->hostEdit->setText(host);
        dialog->portBox->setValue(port);
        dialog->securityBox->setCurrentIndex(dialog->securityBox->findData("auto"));
        dialog->userEdit->setText(user);
        dialog->passwordEdit->setText(password);
        dialog->fromEdit->setText(from);
    }

    // Reads the file directly, past the dialog and ConsoleSettings. The "<absent>" default makes a
    // missing key fail the comparison, rather than pass as an empty string.
    QString Key(const char* key) const
    {
        return ProfileFile(settings->FilePath()).ReadString("mailrelay", key, "<absent>");
    }

    QTemporaryDir dir;
    std::unique_ptr<ConsoleSettings> settings;
    std::unique_ptr<MailRelayDialog> dialog;
    // Empty until OnSaved fires. Tests reset it so they can tell whether a later click saved.
    std::optional<MailRelaySettings> saved;
};

TEST_F(MailRelayDialogTest, SaveWritesTheKeysAndTheNextShowReadsThem)
{
    // No relay yet: a blank relay to fill in, not the built-in account.
    dialog->ShowForward();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->isModal());
    EXPECT_EQ(dialog->hostEdit->text(), "");
    EXPECT_EQ(dialog->userEdit->text(), "");
    EXPECT_EQ(dialog->passwordEdit->text(), "");

    // The file already holds the console's keys; they stay.
    ProfileFile(settings->FilePath()).WriteString("config", "Password", "share-pw");
    // The host is padded with spaces, and the file must hold it trimmed. The password's '=', ';',
    // '#' and space must come back from the profile file unchanged.
    Fill(" smtp.example.org ", 2525, "ann", "p=w;d #1", "ann@example.org");
    dialog->securityBox->setCurrentIndex(dialog->securityBox->findData("tls"));
    dialog->saveButton->click();

    EXPECT_EQ(Key("Host"), "smtp.example.org");
    EXPECT_EQ(Key("Port"), "2525");
    EXPECT_EQ(Key("Security"), "tls");
    EXPECT_EQ(Key("User"), "ann");
    EXPECT_EQ(Key("Password"), "p=w;d #1");
    EXPECT_EQ(Key("From"), "ann@example.org");
    // The key written to section "config" before the save is still there after it.
    EXPECT_EQ(ProfileFile(settings->FilePath()).ReadString("config", "Password", ""), "share-pw");
    // The relay's password sits beside the sharing password: owner only.
    const QFile::Permissions mode = QFile::permissions(settings->FilePath());
    EXPECT_TRUE(mode.testFlags(QFile::ReadOwner | QFile::WriteOwner));
    EXPECT_FALSE(mode & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Host, "smtp.example.org");
    // The box entry "tls" is stored as "tls" and reported as ImplicitTls.
    EXPECT_EQ(saved->Security, MailRelaySecurity::ImplicitTls);
    EXPECT_TRUE(IsOwnRelay(*saved));

    // Edits that are not saved are gone at the next showing; the file's are back.
    dialog->hostEdit->setText("unsaved.example.org");
    dialog->closeButton->click();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(Key("Host"), "smtp.example.org");
    // A new dialog rather than a second showing of the old one. The values checked below can then
    // only come from the file, through Store's read.
    dialog = MakeDialog();
    dialog->ShowForward();
    const MailRelaySettings shown = dialog->Entered();
    EXPECT_EQ(shown.Host, "smtp.example.org");
    EXPECT_EQ(shown.Port, 2525);
    EXPECT_EQ(shown.Security, MailRelaySecurity::ImplicitTls);
    EXPECT_EQ(shown.User, "ann");
    EXPECT_EQ(shown.Password, "p=w;d #1");
    EXPECT_EQ(shown.From, "ann@example.org");

    // An empty host returns to the built-in relay.
    saved.reset();
    // An empty host is saved as the built-in relay, both in what OnSaved reports and in what the
    // file reads back as.
    dialog->hostEdit->clear();
    dialog->saveButton->click();
    ASSERT_TRUE(saved);
    EXPECT_FALSE(IsOwnRelay(*saved));
    EXPECT_FALSE(IsOwnRelay(settings->ReadMailRelay()));
}

// The cases are a host holding '/' and '@', an empty sender, and a sender with CR LF in it.
// Neither button may act: no test starts, OnSaved stays silent, no settings file appears, and the
// status explains.
TEST_F(MailRelayDialogTest, UnusableEntriesAreNeitherSavedNorTried)
{
    for (const auto& [host, from] :
        { std::pair { "smtp.example.org/x@evil", "ann@example.org" }, std::pair { "smtp.example.org", "" },
            std::pair { "smtp.example.org", "ann@example.org\r\nRCPT" } }) {
        SCOPED_TRACE(host);
        Fill(host, 25, "", "", from);
        dialog->saveButton->click();
        dialog->testButton->click();
        EXPECT_FALSE(dialog->Testing());
        EXPECT_FALSE(saved);
        EXPECT_FALSE(QFile::exists(settings->FilePath()));
        EXPECT_FALSE(dialog->Status().isEmpty());
    }
}

// The loopback relay records each mail it takes. The test mail goes to the sender's own address,
// and the login is checked through the "authenticated" field.
TEST_F(MailRelayDialogTest, TestMailReachesTheRelay)
{
    SmtpTestServer relay;
    ASSERT_TRUE(relay.Running());
    dialog->ShowForward();
    Fill("127.0.0.1", relay.Port(), "Quillshare", "quill", "ann@quillshare.test");
    dialog->testButton->click();
    // Testing is already true right after the click, so the send runs in the background; the
    // button stays disabled until it ends.
    EXPECT_TRUE(dialog->Testing());
    EXPECT_FALSE(dialog->testButton->isEnabled());
    ASSERT_TRUE(WaitUntil([&] { return !dialog->Testing(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(dialog->testButton->isEnabled());
    EXPECT_EQ(dialog->Status(), "The relay took the test mail for ann@quillshare.test.");

    const auto mail = relay.Events("mail");
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0]["mail_from"].toString(), "ann@quillshare.test");
    EXPECT_EQ(mail[0]["rcpt_tos"].toVariant().toStringList(), QStringList { "ann@quillshare.test" });
    EXPECT_TRUE(mail[0]["authenticated"].toBool());
    EXPECT_TRUE(mail[0]["data"].toString().contains("Subject: Quillshare test mail"));
    // Trying is not keeping.
    EXPECT_FALSE(QFile::exists(settings->FilePath()));
}

TEST_F(MailRelayDialogTest, AFailedTestMailShowsWhatTheRelaySaid)
{
    // A wrong password draws a 535 reply, and a recipient listed in RefuseRecipients draws a 550.
    // The status must quote the relay's reply, and no mail may be recorded.
    const struct {
        const char* name;
        QString password;
        QStringList refuse;
        QString words; // what the status must carry
    } cases[] = {
        { "refused login", "wrong", {}, "535 5.7.8 Authentication credentials invalid" },
        { "refused address", "quill", { "ann@quillshare.test" }, "550 5.1.1 Mailbox unavailable" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpTestServer::Options options;
        options.RefuseRecipients = c.refuse;
        // A new server for each case, so neither refusals nor recorded events carry over from the
        // previous case.
        SmtpTestServer relay(options);
        ASSERT_TRUE(relay.Running());
        Fill("127.0.0.1", relay.Port(), "Quillshare", c.password, "ann@quillshare.test");
        dialog->testButton->click();
        ASSERT_TRUE(WaitUntil([&] { return !dialog->Testing(); }, std::chrono::seconds(20)));
        EXPECT_EQ(dialog->Status(), "The relay refused the test mail: " + c.words);
        EXPECT_TRUE(relay.Events("mail").empty());
    }

    // Nobody to refuse anything: the connection's failure is named instead.
    Fill("127.0.0.1", test::ClosedLoopbackPort(), "", "", "ann@quillshare.test");
    dialog->testButton->click();
    ASSERT_TRUE(WaitUntil([&] { return !dialog->Testing(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(dialog->Status().startsWith("The test mail could not be sent: "))
        << dialog->Status().toStdString();
}

} // namespace
} // namespace quill
