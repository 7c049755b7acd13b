// Login and session commands: USER PASS QUIT NOOP SYST TYPE STRU MODE OVER.
#include "FtpServer.h"

#include "Limits.h"

namespace quill {

void TFtpServer::HandleUSER(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    Client.UserName = std::string(TrimBlanks(Params));
    // A USER after a login logs the visitor out until the next PASS.
    Client.FtpState = ftpcWaitingPassword;
    Answer = reply::PasswordRequired(Client.UserName);
}

// Runs only while a USER waits for its password: the command table refuses
// PASS with 503 otherwise.
void TFtpServer::HandlePASS(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    // The password as typed: blanks around it are part of it (the dispatcher
    // has taken the blanks between keyword and parameter away already).
    // Security: an address blocked for its guesses is blocked on every
    // connection it holds, those opened before the block too; the password
    // is not even tried.
    if (Throttle->Refused(Client.SavedPeerAddr, LoginFailureWindow)) {
        Client.FtpState = ftpcWaitingUserCode;
        Answer = reply::kTooManyFailedLogins;
        PostRequest(Request::CloseWhenSent, Client);
        return;
    }
    bool Authenticated = true;
    // The password is not kept: it is needed for this check only.
    Fire(OnAuthenticate, Client, Client.UserName, Params, Authenticated);
    if (Authenticated) {
        Client.FtpState = ftpcReady;
        KeepPlace(Client);
        // Security: the confinement folder is fixed at login.
        Client.Confined = ConfineToHomeDir;
        Client.ConfineDir = ConfineToHomeDir ? CollapseDots(PathRules, Client.HomeDir) : std::string();
        // Security: a rename source approved for an earlier login is not
        // this login's to use.
        if (!Client.Rare().RenameFrom.empty() || !Client.Rare().RenameTo.empty()) {
            Client.MutableRare().RenameFrom.clear();
            Client.MutableRare().RenameTo.clear();
        }
        // A home folder the path rules refuse reaches the dispatcher as a 501;
        // the visitor is logged in all the same, with the previous folder.
        Client.ChangeDir(Client.HomeDir);
        Answer = reply::LoggedIn(Client.UserName);
    } else {
        Client.FtpState = ftpcWaitingUserCode;
        Answer = reply::kLoginIncorrect;
        LoginFailed(Client, Answer);
    }
}

void TFtpServer::HandleQUIT(TFtpCtrlSocket& Client, TFtpString&, TFtpString&, TFtpString& Answer)
{
    Answer = reply::kGoodbye;
    // The reply leaves before this request is handled; the close waits for it.
    PostRequest(Request::CloseWhenSent, Client);
}

void TFtpServer::HandleNOOP(TFtpCtrlSocket&, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    Answer = reply::NoopOk(Params);
}

void TFtpServer::HandleSYST(TFtpCtrlSocket&, TFtpString&, TFtpString&, TFtpString& Answer)
{
    Answer = reply::kSystemType;
}

void TFtpServer::HandleTYPE(TFtpCtrlSocket&, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    std::string type(TrimBlanks(Params));
    for (char& c : type)
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    // Only recorded as accepted: files always travel byte for byte.
    if (type == "A" || type == "A N" || type == "I")
        Answer = reply::TypeSet(Params);
    else
        Answer = reply::NotUnderstood("TYPE " + Params.str());
}

void TFtpServer::HandleSTRU(TFtpCtrlSocket&, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    Answer = reply::StruIgnored(Params);
}

void TFtpServer::HandleMODE(TFtpCtrlSocket&, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    if (Params.empty())
        Answer = reply::kModeMissing;
    else if (Params == "S" || Params == "s")
        Answer = reply::kModeOk;
    else
        Answer = reply::kModeUnsupported;
}

void TFtpServer::HandleOVER(TFtpCtrlSocket& Client, TFtpString&, TFtpString&, TFtpString& Answer)
{
    // The line was too long for the buffer: stop reading, drop what is
    // waiting, say why and close once the reply has left.
    Client.ShutDown(sockapi::ShutdownHow::Receive);
    char discard[limits::OverDrainBlock];
    for (int block = 0; block < limits::OverDrainMaxBlocks; ++block) {
        if (Client.Receive(discard, sizeof discard) <= 0)
            break;
    }
    Answer = reply::kCommandTooLong;
    PostRequest(Request::CloseWhenSent, Client);
}

} // namespace quill
