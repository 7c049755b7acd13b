// Login and session commands, as a visitor sees them.
#include "ServerFixture.h"

using namespace quill;
using namespace quill::test;

namespace {

// One command line sent on the control connection, paired with the single reply line that must
// come back, compared character for character.
struct Exchange {
    std::string command;
    std::string reply;
};

// A named run of exchanges on one fresh connection. The name goes into SCOPED_TRACE so a failure
// shows which run broke.
struct Script {
    const char* name;
    std::vector<Exchange> steps;
};

} // namespace

using Login = ServerFixture;

// Each script gets its own connection, so login state cannot leak between scripts. The scripts
// expect several things: a failed PASS drops the pending USER, so the next PASS asks for USER
// again; a second PASS after login is refused the same way; and USER while logged in ends the
// login.
TEST_F(Login, StateMachine)
{
    // The reply that every login-guarded command gives while nobody is logged in.
    const char* const gate = reply::kNotLoggedIn;
    // Blanks around the user name are trimmed ("USER   anna  " becomes anna), but blanks around
    // the password are not, so "PASS secret " fails. A bare "USER" gives an empty name that can
    // still log in.
    const Script scripts[] = {
        { "PASS before USER", { { "PASS secret", reply::kLoginWithUserFirst } } },
        { "good login",
            { { "USER anna", "331 Password required for anna." },
                { "PASS secret", "230 User anna logged in." },
                { "PWD", "257 \"/srv/share/\" is current directory." } } },
        { "PASS after login changes nothing",
            { { "USER anna", "331 Password required for anna." },
                { "PASS secret", "230 User anna logged in." }, { "PASS secret", reply::kLoginWithUserFirst },
                { "SYST", reply::kSystemType } } },
        { "wrong password, then PASS alone",
            { { "USER anna", "331 Password required for anna." }, { "PASS Secret", reply::kLoginIncorrect },
                { "PASS secret", reply::kLoginWithUserFirst }, { "PWD", gate } } },
        { "blanks around the name are trimmed",
            { { "USER   anna  ", "331 Password required for anna." },
                { "PASS secret", "230 User anna logged in." } } },
        { "a blank after the password is part of it",
            { { "USER anna", "331 Password required for anna." },
                { "PASS secret ", reply::kLoginIncorrect } } },
        { "a blank before the password is part of it",
            { { "USER anna", "331 Password required for anna." },
                { "PASS  secret", reply::kLoginIncorrect } } },
        { "empty user name",
            { { "USER", "331 Password required for ." }, { "PASS secret", "230 User  logged in." } } },
        { "USER after a login logs out",
            { { "USER a", "331 Password required for a." }, { "PASS secret", "230 User a logged in." },
                { "USER b", "331 Password required for b." }, { "PWD", gate } } },
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        // A new connection for each script, read past its banner by the fixture, so every script
        // starts logged out.
        FtpTestClient& c = NewClient();
        for (const Exchange& step : script.steps) {
            // This trace nests inside the script's trace, so a failure prints both the script name
            // and the command.
            SCOPED_TRACE(step.command);
            EXPECT_EQ(c.Command(step.command), step.reply);
        }
    }
}

// The owner compares the password as the visitor typed it: only the one blank
// after the keyword separates; every other blank is part of the password.
TEST_F(Login, TheOwnerIsAskedWithThePasswordAsTyped)
{
    // Captured by reference and overwritten on each PASS, so after each reply it holds the
    // password of that command only.
    std::string seen;
    // Accepts any password and records it. It sets HomeDir to the fixture's folder; the last test
    // shows that a refused home folder turns the reply into 501 instead of 230.
    server->OnAuthenticate
        = [&](TFtpServer&, TFtpCtrlSocket& client, const TFtpString&, const TFtpString& pw, bool& ok) {
              seen = pw.str();
              ok = true;
              client.HomeDir = homeDir;
          };
    // Only the single blank after PASS is dropped. For example, "PASS   secret  " reaches the
    // owner as "  secret  ", and tabs stay untouched.
    const std::pair<const char*, const char*> cases[] = {
        { "PASS secret", "secret" },
        { "PASS   secret  ", "  secret  " },
        { "PASS two  words ", "two  words " },
        { "PASS \tpass\tword\t", "\tpass\tword\t" },
    };
    FtpTestClient& c = NewClient();
    for (const auto& [command, password] : cases) {
        SCOPED_TRACE(command);
        // USER comes first each round: PASS after a login is refused, and USER ends the previous
        // login, so the next PASS logs in again.
        c.Command("USER anna");
        EXPECT_EQ(c.Command(command), "230 User anna logged in.");
        EXPECT_EQ(seen, password);
    }
}

TEST_F(Login, SessionCommandReplies)
{
    // Before login, NOOP and STRU are still answered, while SYST, TYPE and MODE get the
    // not-logged-in reply.
    const Script before = { "before login",
        { { "NOOP", "200 Ok. Parameter was ''." }, { "STRU R", "200 Ok. STRU parameter 'R' ignored." },
            { "SYST", reply::kNotLoggedIn }, { "TYPE I", reply::kNotLoggedIn },
            { "MODE S", reply::kNotLoggedIn }, { "MODE", reply::kNotLoggedIn } } };
    // TYPE echoes its argument exactly, trailing blank and form code included. E and "L 8" are
    // rejected with the whole line quoted. MODE takes S in either case, refuses B, and wants an
    // argument.
    const Script after = { "after login",
        { { "TYPE i", "200 Type set to i." }, { "TYPE I ", "200 Type set to I ." },
            { "TYPE A N", "200 Type set to A N." }, { "TYPE E", "500 'TYPE E': command not understood." },
            { "TYPE L 8", "500 'TYPE L 8': command not understood." }, { "MODE S", reply::kModeOk },
            { "MODE s", reply::kModeOk }, { "MODE B", reply::kModeUnsupported },
            { "MODE", reply::kModeMissing }, { "SYST", reply::kSystemType } } };
    FtpTestClient& c = NewClient();
    // Both scripts run on one connection, and the login happens between them.
    for (const Script* script : { &before, &after }) {
        SCOPED_TRACE(script->name);
        if (script == &after) {
            // ASSERT stops the test here, because the later steps would only report not-logged-in
            // replies.
            ASSERT_EQ(c.Login(), "230 User visitor logged in.");
        }
        for (const Exchange& step : script->steps) {
            SCOPED_TRACE(step.command);
            EXPECT_EQ(c.Command(step.command), step.reply);
        }
    }
}

// QUIT must send its reply before the server closes the connection, and the owner must see exactly
// one disconnect event.
TEST_F(Login, QuitRepliesThenCloses)
{
    FtpTestClient& c = NewClient();
    EXPECT_EQ(c.Command("QUIT"), reply::kGoodbye);
    EXPECT_TRUE(c.WaitClosed());
    ASSERT_TRUE(WaitUntil([&] { return CountEvents("disconnect") == 1; }));
}

// A 501 at PASS can come from a home folder the server refuses, or from an exception thrown by the
// owner's check.
TEST_F(Login, AFailingOwnerOrARefusedHomeFolderGive501)
{
    FtpTestClient& c = NewClient();
    // The test expects the login to hand out this folder.
    homeDir = "//server/share"; // refused as a UNC name
    c.Command("USER a");
    EXPECT_EQ(c.Command("PASS secret"), "501 Cannot accept UNC path");
    // Logged in all the same, with no current folder yet.
    EXPECT_EQ(c.Command("PWD"), "257 \"\" is current directory.");
    EXPECT_EQ(c.Command("CWD x"), "501 CWD failed. No current directory");

    // The exception's message becomes the text of the 501 reply.
    server->OnAuthenticate = [](TFtpServer&, TFtpCtrlSocket&, const TFtpString&, const TFtpString&, bool&) {
        throw std::runtime_error("directory service down");
    };
    // USER again, because the first half left the session logged in; this USER ends that login and
    // waits for a password.
    c.Command("USER a");
    EXPECT_EQ(c.Command("PASS secret"), "501 directory service down");
    // The exception neither drops the connection nor advances the state: the visitor can still
    // send another PASS.
    ASSERT_EQ(server->ClientCount(), 1);
    EXPECT_EQ(server->Client(0)->FtpState, ftpcWaitingPassword);
}
