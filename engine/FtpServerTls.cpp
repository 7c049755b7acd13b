// Secured connections, explicit FTP over TLS (RFC 4217): AUTH PBSZ PROT CCC,
// and where a visitor's control and data connections start TLS. The sockets
// carry the records; here the server decides when TLS starts, and whether a
// data connection may carry a transfer.
#include "FtpReplies.h"
#include "FtpServer.h"

#include <QtDebug>

namespace quill {

namespace {
std::string Upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
}

bool IsTransfer(const TFtpSrvCommandTableItem& item)
{
    if (!item.Kind)
        return false;
    switch (*item.Kind) {
    case ckRETR:
    case ckSTOR:
    case ckAPPE:
    case ckLIST:
    case ckNLST:
        return true;
    default:
        return false;
    }
}
} // namespace

// --- Commands ----------------------------------------------------------------------

void TFtpServer::HandleAUTH(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    if (!TlsCertificate) {
        Answer = reply::kAuthUnsupported;
        return;
    }
    // "SSL" is what older clients send for the same thing.
    const std::string mechanism = Upper(TrimBlanks(Params));
    if (mechanism != "TLS" && mechanism != "SSL" && mechanism != "TLS-C") {
        Answer = reply::kAuthMechanismUnknown;
        return;
    }
    if (Client.TlsStarted()) {
        Answer = reply::kAuthAlreadySecured;
        return;
    }
    if (Client.FtpState == ftpcReady || Client.FtpState == ftpcWaitingAnswer) {
        Answer = reply::kAuthAfterLogin;
        return;
    }
    try {
        Client.TlsKeys = std::make_shared<TlsResumption>();
    } catch (const std::exception& e) {
        Answer = reply::HandlerFailed(e.what());
        return;
    }
    // Security: a USER sent in clear counts for nothing; the login starts
    // again inside TLS.
    if (Client.FtpState == ftpcWaitingPassword) {
        Client.FtpState = ftpcWaitingUserCode;
        Client.UserName.clear();
    }
    Client.TlsAfterReply = true;
    Answer = reply::kAuthTlsOk;
}

void TFtpServer::HandlePBSZ(TFtpCtrlSocket& Client, TFtpString&, TFtpString&, TFtpString& Answer)
{
    if (!Client.TlsEstablished()) {
        Answer = reply::kPbszNeedsAuth;
        return;
    }
    // TLS frames its own records: the buffer size is always 0 (RFC 4217, 9).
    Client.PbszAccepted = true;
    Answer = reply::kPbszOk;
}

void TFtpServer::HandlePROT(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    if (!Client.TlsEstablished() || !Client.PbszAccepted) {
        Answer = Client.TlsEstablished() ? reply::kProtNeedsPbsz : reply::kPbszNeedsAuth;
        return;
    }
    const std::string level = Upper(TrimBlanks(Params));
    if (level == "P") {
        Client.ProtectData = true;
        Answer = reply::kProtPrivate;
    } else if (level == "C" && TlsRequired) {
        Answer = reply::kProtClearRefused;
    } else if (level == "C") {
        Client.ProtectData = false;
        Answer = reply::kProtClear;
    } else if (level == "S" || level == "E") {
        Answer = reply::kProtLevelUnsupported;
    } else {
        Answer = reply::kProtLevelUnknown;
    }
}

void TFtpServer::HandleCCC(TFtpCtrlSocket&, TFtpString&, TFtpString&, TFtpString& Answer)
{
    // Security: a control connection once secured stays so; in clear, its
    // commands could be changed on the way.
    Answer = reply::kCccRefused;
}

const char* TFtpServer::TlsRefusal(const TFtpCtrlSocket& Client, const TFtpSrvCommandTableItem& item) const
{
    if (!TlsRequired || !TlsCertificate || !item.Kind)
        return nullptr;
    // Security: no password travels in clear, nor any file.
    if ((*item.Kind == ckUSER || *item.Kind == ckPASS) && !Client.TlsEstablished())
        return reply::kTlsRequiredForLogin;
    if (IsTransfer(item) && !Client.ProtectData)
        return reply::kTlsRequiredForData;
    return nullptr;
}

// --- The control connection ------------------------------------------------------------

void TFtpServer::StartControlTls(TFtpCtrlSocket& Client)
{
    try {
        Client.OnTlsReady = [this](TCustomAsyncSocket& sender, quint16 error) {
            ControlTlsReady(static_cast<TFtpCtrlSocket&>(sender), error);
        };
        Client.StartTls(TlsCertificate, Client.TlsKeys);
        if (const auto a = activity_.find(&Client); a != activity_.end())
            a->second.tlsSince = Clock::now();
    } catch (const std::exception& e) {
        ReportTls(Client, std::string("control connection: ") + e.what(), false);
        Client.Close();
    }
}

void TFtpServer::ControlTlsReady(TFtpCtrlSocket& Client, quint16 Error)
{
    const TlsSession* tls = Client.Tls();
    if (Error != 0 || !tls) {
        // The connection closes right after this, and nothing else goes.
        ReportTls(
            Client, "control connection handshake failed: " + (tls ? tls->Error() : std::string()), false);
        return;
    }
    ReportTls(Client, "control connection: " + tls->Description(), true);
}

// --- Data connections ---------------------------------------------------------------

bool TFtpServer::StartDataTls(TFtpCtrlSocket& Client)
{
    if (!Client.ProtectData || !Client.TlsEstablished())
        return false;
    TAsyncSocket& data = Client.DataSocket();
    if (data.TlsStarted())
        return true;
    TFtpCtrlSocket* client = &Client; // the data socket never outlives its connection
    data.OnTlsReady = [this, client](TCustomAsyncSocket&, quint16 error) { DataTlsReady(*client, error); };
    // The client is the TLS client in both directions of connection (RFC 4217, 7).
    // No ticket of its own: the control connection's serve every data connection.
    data.StartTls(TlsCertificate, Client.TlsKeys, /*issueTickets=*/false);
    return true;
}

void TFtpServer::DataTlsReady(TFtpCtrlSocket& Client, quint16 Error)
{
    TAsyncSocket& data = Client.DataSocket();
    const TlsSession* tls = data.Tls();
    const bool early = Client.Data().Current() == DataState::PassiveAccepted;
    if (Error != 0 || !tls) {
        ReportTls(Client, "data connection handshake failed: " + (tls ? tls->Error() : std::string()), false);
        // The socket closes right after this: a transfer on it ends with its
        // closed step; a connection that came early carries none.
        if (early)
            Client.Data().PassivePortLost();
        else
            Client.Data().RecordAbort("TLS handshake failed");
        return;
    }
    if (tls->Resumed())
        return;
    // Security: a data connection must resume this visitor's own TLS
    // session. A stranger who reaches the passive port first has another
    // session and gets no file, nor sends one.
    ReportTls(Client, "data connection refused: it did not resume the control connection's session", false);
    if (early) {
        // No transfer runs on it, so no closed step: the port is simply gone.
        data.Close();
        Client.Data().PassivePortLost();
        return;
    }
    // Shut at once, so that not one byte of a download leaves, nor one of an
    // upload is read; closed from the loop, never inside its own notification.
    data.ShutDown(sockapi::ShutdownHow::Both);
    Client.DataTlsRefused = true;
    Client.Data().RecordAbort("TLS session not resumed");
    PostRequest(Request::AbortData, data);
}

void TFtpServer::ReportTls(TFtpCtrlSocket& Client, const std::string& text, bool ok)
{
    if (!OnTls)
        return;
    try {
        OnTls(*this, Client, text, ok);
    } catch (const std::exception& e) {
        qWarning("OnTls failed: %s", e.what());
    }
}

} // namespace quill
