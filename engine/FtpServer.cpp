#include "FtpServer.h"
#include "FtpReplies.h"

#include "CommandLine.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QtDebug>

#include <algorithm>

namespace quill {

namespace {

const QEvent::Type ServerRequestType = static_cast<QEvent::Type>(QEvent::User + 1);

// A request the server posts to itself. The target is watched, so a
// request for a socket freed in the meantime finds it null; the serial
// tells a request for an earlier connection of a reused socket.
class ServerRequestEvent : public QEvent {
public:
    ServerRequestEvent(int kind, TCustomAsyncSocket* target, int countdown)
        : QEvent(ServerRequestType)
        , kind(kind)
        , target(target)
        , serial(target->ConnectionSerial())
        , countdown(countdown)
    {
    }
    int kind;
    QPointer<TCustomAsyncSocket> target;
    quint64 serial;
    int countdown;
    quint64 dataSerial = 0; // for a request about a visitor's data connection: which one
};

} // namespace

TFtpServer::TFtpServer(QObject* owner)
    : QObject(owner)
    , serverSocket_(std::make_unique<TAsyncSocket>())
{
    serverSocket_->setObjectName(QStringLiteral("ServerSocket"));
    ConnectionClass = [] { return std::make_unique<TFtpCtrlSocket>(); };
    RegisterBuiltInCommands();
}

TFtpServer::~TFtpServer()
{
    // No OnStop and no OnClientDisconnect while the server itself goes away.
    destroying_ = true;
    timeoutTimer_.reset();
    serverSocket_.reset();
    connections_.clear();
    clients_.clear();
}

void TFtpServer::RegisterBuiltInCommands()
{
    struct Row {
        const char* keyword;
        TFtpCommandHandler handler;
        bool loginRequired;
        std::optional<TFtpCmdKind> kind;
        bool userFirst = false;
    };
    constexpr std::nullopt_t none = std::nullopt;
    // The command table. A derived server's overrides are the ones that run,
    // since the handlers are virtual. ABOR, PASV, EPSV, MODE and OVER record
    // no kind: a data connection's purpose survives them; neither do the
    // commands that only tell or set something (HELP STAT FEAT OPTS AUTH MLST MFMT).
    static const Row rows[] = {
        { "PORT", &TFtpServer::HandlePORT, true, ckPORT },
        { "STOR", &TFtpServer::HandleSTOR, true, ckSTOR },
        { "RETR", &TFtpServer::HandleRETR, true, ckRETR },
        { "CWD", &TFtpServer::HandleCWD, true, ckCWD },
        { "XPWD", &TFtpServer::HandleXPWD, true, ckXPWD },
        { "PWD", &TFtpServer::HandlePWD, true, ckPWD },
        { "USER", &TFtpServer::HandleUSER, false, ckUSER },
        { "PASS", &TFtpServer::HandlePASS, false, ckPASS, true },
        { "LIST", &TFtpServer::HandleLIST, true, ckLIST },
        { "NLST", &TFtpServer::HandleNLST, true, ckNLST },
        { "TYPE", &TFtpServer::HandleTYPE, true, ckTYPE },
        { "SYST", &TFtpServer::HandleSYST, true, ckSYST },
        { "QUIT", &TFtpServer::HandleQUIT, false, ckQUIT },
        { "DELE", &TFtpServer::HandleDELE, true, ckDELE },
        { "SIZE", &TFtpServer::HandleSIZE, true, ckSIZE },
        { "REST", &TFtpServer::HandleREST, true, ckREST },
        { "RNFR", &TFtpServer::HandleRNFR, true, ckRNFR },
        { "RNTO", &TFtpServer::HandleRNTO, true, ckRNTO },
        { "MKD", &TFtpServer::HandleMKD, true, ckMKD },
        { "RMD", &TFtpServer::HandleRMD, true, ckRMD },
        { "ABOR", &TFtpServer::HandleABOR, false, none },
        { "PASV", &TFtpServer::HandlePASV, true, none },
        { "NOOP", &TFtpServer::HandleNOOP, false, ckNOOP },
        { "CDUP", &TFtpServer::HandleCDUP, true, ckCDUP },
        { "APPE", &TFtpServer::HandleAPPE, true, ckAPPE },
        { "STRU", &TFtpServer::HandleSTRU, false, ckSTRU },
        { "XMKD", &TFtpServer::HandleMKD, true, ckMKD },
        { "XRMD", &TFtpServer::HandleRMD, true, ckRMD },
        { "MDTM", &TFtpServer::HandleMDTM, false, ckMDTM },
        { "MODE", &TFtpServer::HandleMODE, true, none },
        { "OVER", &TFtpServer::HandleOVER, false, none },
        { "XCWD", &TFtpServer::HandleCWD, true, ckCWD },
        { "XCUP", &TFtpServer::HandleCDUP, true, ckCDUP },
        { "HELP", &TFtpServer::HandleHELP, false, none },
        { "STAT", &TFtpServer::HandleSTAT, true, none },
        { "FEAT", &TFtpServer::HandleFEAT, false, none },
        { "OPTS", &TFtpServer::HandleOPTS, false, none },
        { "AUTH", &TFtpServer::HandleAUTH, false, none },
        { "EPRT", &TFtpServer::HandleEPRT, true, ckPORT },
        { "EPSV", &TFtpServer::HandleEPSV, true, none },
        { "MLST", &TFtpServer::HandleMLST, true, none },
        { "MLSD", &TFtpServer::HandleMLSD, true, ckLIST },
        { "STOU", &TFtpServer::HandleSTOU, true, ckSTOR },
        { "MFMT", &TFtpServer::HandleMFMT, true, none },
        { "PBSZ", &TFtpServer::HandlePBSZ, false, none },
        { "PROT", &TFtpServer::HandlePROT, false, none },
        { "CCC", &TFtpServer::HandleCCC, false, none },
    };
    for (const Row& row : rows)
        AddCommand({ row.keyword, row.handler, row.loginRequired, row.userFirst, row.kind });
}

void TFtpServer::RegisterCommand(const std::string& keyword, TFtpCommandHandler handler, bool loginRequired,
    std::optional<TFtpCmdKind> kind)
{
    TFtpSrvCommandTableItem item { keyword, handler, loginRequired, false, kind };
    const auto original = std::find_if(commandTable_.begin(), commandTable_.end(),
        [&](const TFtpSrvCommandTableItem& row) { return row.Handler == handler; });
    if (handler && original != commandTable_.end()) {
        item.UserFirst = original->UserFirst;
        if (!item.Kind)
            item.Kind = original->Kind;
    }
    AddCommand(std::move(item));
}

void TFtpServer::AddCommand(TFtpSrvCommandTableItem item)
{
    // Refused here rather than met as a null call at the first such command.
    if (!item.Handler)
        throw FtpServerException("No handler for command '" + item.Keyword + "'");
    if (static_cast<int>(commandTable_.size()) >= limits::CommandTableSize)
        throw FtpServerException("Too many command");
    commandTable_.push_back(std::move(item));
}

// --- Listening and the registry ----------------------------------------------

void TFtpServer::Start()
{
    if (Listening())
        return;
    if (!ConnectionClass)
        throw FtpServerException("No connection class to make visitors' connections from");
    serverSocket_->SetPort(Port);
    serverSocket_->SetProto("tcp");
    serverSocket_->SetAddr(Addr);
    serverSocket_->OnSessionAvailable = [this](TCustomAsyncSocket&, quint16 error) { AcceptSession(error); };
    serverSocket_->OnChangeState
        = [this](TCustomAsyncSocket&, TSocketState, TSocketState now) { ServerStateChanged(now); };
    serverSocket_->SetComponentOptions(soNoReceiveLoop);
    serverSocket_->Listen();
}

void TFtpServer::Stop()
{
    serverSocket_->Close();
}

bool TFtpServer::Listening() const
{
    return serverSocket_ && serverSocket_->State() == ssListening;
}

std::string TFtpServer::ListenAddr() const
{
    return Listening() ? serverSocket_->GetXAddr() : std::string();
}

std::string TFtpServer::ListenPort() const
{
    return Listening() ? serverSocket_->GetXPort() : std::string();
}

TFtpCtrlSocket* TFtpServer::Client(int index) const
{
    if (index < 0 || index >= ClientCount())
        return nullptr;
    return connections_[static_cast<std::size_t>(index)];
}

void TFtpServer::CloseAllClients()
{
    // Each close posts the connection's free request; the objects go later.
    while (!connections_.empty()) {
        TFtpCtrlSocket* client = connections_.front();
        client->Close();
        Unregister(*client);
    }
}

void TFtpServer::Unregister(TFtpCtrlSocket& Client)
{
    activity_.erase(&Client);
    connections_.erase(std::remove(connections_.begin(), connections_.end(), &Client), connections_.end());
}

void TFtpServer::ServerStateChanged(TSocketState NewState)
{
    if (destroying_)
        return;
    if (NewState == ssListening)
        Fire(OnStart);
    else if (NewState == ssClosed)
        Fire(OnStop);
}

void TFtpServer::AcceptSession(quint16 Error)
{
    if (Error != 0)
        throw FtpServerException("Session available error #" + std::to_string(Error));

    // A connection that cannot be taken (reset by the peer, no descriptors
    // left) creates nothing; the server simply keeps listening.
    UniqueFd accepted(serverSocket_->Accept());
    if (!accepted)
        return;

    // A class that makes nothing turns the visitor away, not the listener down.
    std::unique_ptr<TFtpCtrlSocket> made = ConnectionClass ? ConnectionClass() : nullptr;
    if (!made) {
        qWarning("ConnectionClass made no connection; visitor turned away");
        return; // `accepted` closes the visitor's socket
    }
    ++clientCounter_;
    clients_.push_back(std::move(made));
    TFtpCtrlSocket& client = *clients_.back();
    connections_.push_back(&client);
    client.Number = clientCounter_;
    client.Banner = Banner;
    client.PathRules = PathRules;
    try {
        client.SetHSocket(accepted.get());
        accepted.release(); // the connection's now
    } catch (const std::exception&) {
        Unregister(client);
        clients_.pop_back();
        return;
    }
    client.OnCommand
        = [this](TFtpCtrlSocket& sender, std::string_view line) { ProcessCommandLine(sender, line); };
    client.OnSessionClosed
        = [this](TCustomAsyncSocket& sender, quint16) { ClientClosed(static_cast<TFtpCtrlSocket&>(sender)); };

    const Clock::time_point now = Clock::now();
    Activity& activity = activity_[&client];
    activity.connected = now;
    activity.lastCommand = now;
    ArmTimeouts();

    QPointer<TFtpCtrlSocket> guard(&client);
    try {
        Fire(OnClientConnect, client, 0);
    } catch (const std::exception& e) {
        // An owner that fails on one visitor costs that visitor, not the listener.
        qWarning("OnClientConnect failed: %s", e.what());
        if (guard)
            guard->Close();
        return;
    }
    const bool registered
        = guard && std::find(connections_.begin(), connections_.end(), guard.data()) != connections_.end();
    if (!registered || client.State() != ssConnected)
        return; // the owner closed it
    const char* refusal = Admit(client);
    if (refusal) {
        client.Banner = refusal;
        client.SendGreeting();
        client.Close();
    } else {
        client.SendGreeting();
    }
}

void TFtpServer::ClientClosed(TFtpCtrlSocket& Client)
{
    // Never freed inside its own notification.
    PostRequest(Request::FreeClient, Client);
}

void TFtpServer::ClientAllSent(TFtpCtrlSocket& Client)
{
    if (Client.CloseWhenSent) {
        Client.CloseWhenSent = false;
        PostRequest(Request::CloseWhenSent, Client);
    }
}

void TFtpServer::FreeClient(TFtpCtrlSocket& Client)
{
    auto owned
        = std::find_if(clients_.begin(), clients_.end(), [&](const auto& p) { return p.get() == &Client; });
    if (owned == clients_.end())
        return;
    std::unique_ptr<TFtpCtrlSocket> doomed = std::move(*owned);
    clients_.erase(owned);
    Unregister(Client);
    try {
        Fire(OnClientDisconnect, Client, 0);
    } catch (const std::exception& e) {
        qWarning("OnClientDisconnect failed: %s", e.what());
    }
    // `doomed` frees the connection here, whatever the handler did.
}

// --- Deferred requests ---------------------------------------------------------

void TFtpServer::PostRequest(Request kind, TCustomAsyncSocket& target, int countdown)
{
    QCoreApplication::postEvent(this, new ServerRequestEvent(static_cast<int>(kind), &target, countdown));
}

void TFtpServer::PostLastBlockSent(TFtpCtrlSocket& Client)
{
    auto* request = new ServerRequestEvent(static_cast<int>(Request::LastBlockSent), &Client, 0);
    request->dataSerial = Client.DataSerial();
    QCoreApplication::postEvent(this, request);
}

void TFtpServer::PostSendMore(TFtpCtrlSocket& Client)
{
    auto* request = new ServerRequestEvent(static_cast<int>(Request::SendMore), &Client, 0);
    request->dataSerial = Client.DataSerial();
    QCoreApplication::postEvent(this, request);
}

void TFtpServer::customEvent(QEvent* event)
{
    if (event->type() != ServerRequestType)
        return;
    auto* request = static_cast<ServerRequestEvent*>(event);
    TCustomAsyncSocket* target = request->target.data();
    if (!target || target->ConnectionSerial() != request->serial)
        return; // its object, or the connection it was for, is gone
    switch (static_cast<Request>(request->kind)) {
    case Request::CloseWhenSent: {
        auto* client = static_cast<TFtpCtrlSocket*>(target);
        if (client->AllSent()) {
            client->Close();
        } else {
            // Told when the last reply has left; replies that leave at once
            // need no such notice, so it is asked for only here.
            client->CloseWhenSent = true;
            client->OnDataSent = [this](TCustomAsyncSocket& sender, quint16) {
                ClientAllSent(static_cast<TFtpCtrlSocket&>(sender));
            };
        }
        break;
    }
    case Request::FreeClient:
        FreeClient(*static_cast<TFtpCtrlSocket*>(target));
        break;
    case Request::AbortData:
        target->ShutDown(sockapi::ShutdownHow::Both);
        target->Close();
        break;
    case Request::LastBlockSent: {
        auto* client = static_cast<TFtpCtrlSocket*>(target);
        if (client->DataSerial() == request->dataSerial)
            LastBlockSent(*client);
        break;
    }
    case Request::SendMore: {
        auto* client = static_cast<TFtpCtrlSocket*>(target);
        if (client->DataSerial() == request->dataSerial)
            SendMore(*client);
        break;
    }
    case Request::CloseData:
        if (request->countdown > 0)
            QCoreApplication::postEvent(
                this, new ServerRequestEvent(request->kind, target, request->countdown - 1));
        else
            target->Close();
        break;
    }
}

// --- Dispatch and replies ------------------------------------------------------

void TFtpServer::ProcessCommandLine(TFtpCtrlSocket& Client, std::string_view line)
{
    if (const auto a = activity_.find(&Client); a != activity_.end()) {
        a->second.lastCommand = Clock::now();
        // What was read before a held reply waits for it (a read's worth at most).
        if (a->second.ReplyHeld()) {
            if (a->second.held->lines.size() < limits::HeldLinesMax)
                a->second.held->lines.emplace_back(line);
            return;
        }
    }
    try {
        bool tooLong = false;
        const std::string cleaned = CleanTelnet(line, limits::FtpStringMax, &tooLong);
        // Security: a line longer than a command may be is refused whole. Cut
        // short, it could name another file than the one the visitor meant.
        // (The receive buffer bounds lines well below this; an owner's larger
        // buffer may not.)
        if (tooLong) {
            ReplyToClient(Client, reply::kCommandTooLong);
            return;
        }
        const CommandParts parts = SplitCommand(cleaned);
        TFtpString Keyword(parts.keyword);
        // A password is compared as typed: only the one blank after PASS
        // separates, every other blank belongs to it.
        TFtpString Params(parts.keyword == "PASS" ? parts.argument : parts.params);
        TFtpString Answer;

        Fire(OnClientCommand, Client, Keyword, Params, Answer);
        if (!Answer.empty()) {
            ReplyToClient(Client, Answer);
            return;
        }
        if (Keyword.empty()) {
            ReplyToClient(Client, reply::NotUnderstood(Params));
            NotUnderstood(Client);
            return;
        }
        for (const TFtpSrvCommandTableItem& item : commandTable_) {
            if (item.Keyword != Keyword.str())
                continue;
            // A refused command changes nothing in the connection, its kind included.
            if (item.LoginRequired && Client.FtpState != ftpcReady) {
                Answer = reply::kNotLoggedIn;
            } else if (item.UserFirst && Client.FtpState != ftpcWaitingPassword) {
                Answer = reply::kLoginWithUserFirst;
            } else if (const char* refusal = TlsRefusal(Client, item)) {
                Answer = refusal;
            } else {
                if (item.Kind)
                    Client.CurrentCommand = *item.Kind;
                (this->*item.Handler)(Client, Keyword, Params, Answer);
                if (Answer.empty() && ReplyDelayed(Client))
                    return; // it goes later
            }
            ReplyToClient(Client, Answer);
            // AUTH's reply goes in clear; what follows is TLS.
            if (Client.TlsAfterReply) {
                Client.TlsAfterReply = false;
                StartControlTls(Client);
            }
            return;
        }
        ReplyToClient(Client, reply::NotUnderstood(Keyword));
        NotUnderstood(Client);
    } catch (const std::exception& e) {
        ReplyToClient(Client, reply::HandlerFailed(e.what()));
    }
}

void TFtpServer::ReplyToClient(TFtpCtrlSocket& Client, TFtpString Answer)
{
    try {
        Fire(OnAnswerToClient, Client, Answer);
        Client.SendLine(Answer);
    } catch (const std::exception&) {
        // The connection is gone; the reply is lost with it.
    }
}

} // namespace quill
