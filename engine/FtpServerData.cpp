// Data connections: PORT PASV REST ABOR, and how a transfer's data
// connection is made ready, actively or on the passive port. The life of a
// visitor's data side, and its diagram, are in DataConnection.h.
#include "FtpReplies.h"
#include "FtpServer.h"

#include "AddressScope.h"
#include "DataArguments.h"

#include <QtDebug>

#include <array>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace quill {

namespace {
// The four numbers of a dotted IPv4 address, or nothing.
std::optional<std::array<int, 4>> IPv4Bytes(const std::string& addr)
{
    std::array<int, 4> out {};
    int n = 0;
    std::size_t i = 0;
    for (int& byte : out) {
        if (i >= addr.size() || addr[i] < '0' || addr[i] > '9')
            return std::nullopt;
        byte = 0;
        while (i < addr.size() && addr[i] >= '0' && addr[i] <= '9' && byte <= 255)
            byte = byte * 10 + (addr[i++] - '0');
        if (byte > 255 || (++n < 4 && (i >= addr.size() || addr[i++] != '.')))
            return std::nullopt;
    }
    if (i != addr.size())
        return std::nullopt;
    return out;
}

// An address as text, with an IPv4-mapped IPv6 address ("::ffff:a.b.c.d")
// in its IPv4 form, so that the two spellings of one host compare equal:
// the sockets give a visitor's address in IPv4 form already, but EPRT
// may name it as family 2.
std::string PlainAddress(const std::string& addr)
{
    constexpr std::string_view mapped = "::ffff:";
    if (addr.size() > mapped.size() && addr.compare(0, mapped.size(), mapped) == 0
        && addr.find(':', mapped.size()) == std::string::npos)
        return addr.substr(mapped.size());
    return addr;
}

bool IsVisitorAddress(const TFtpCtrlSocket& Client, const std::string& addr)
{
    return PlainAddress(addr) == PlainAddress(Client.SavedPeerAddr);
}

// The visitor reached us over IPv4 (an IPv4 visitor of a dual-stack listener
// included): PORT and PASV, which know IPv4 addresses only, can serve it.
bool IsIpv4Connection(TFtpCtrlSocket& Client)
{
    return IPv4Bytes(PlainAddress(Client.GetXAddr())).has_value();
}

// What a transfer is told when a new PORT or PASV takes its data connection.
constexpr char kReplacedReason[] = "Data connection replaced by a new PORT or PASV";

// Every port of the passive range is taken: the visitor is told 425.
class NoPassivePortException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
} // namespace

void TFtpServer::HandlePORT(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    if (Client.ExtendedPassiveOnly) {
        Answer = reply::kOnlyEpsvAllowed;
        return;
    }
    // PORT names IPv4 addresses only.
    if (!IsIpv4Connection(Client)) {
        Answer = reply::kUseEprtForIpv6;
        return;
    }
    const std::optional<PortArgument> target = ParsePortArgument(Params);
    // Security: a data connection only ever goes back to the visitor's own
    // address (no "FTP bounce" to a third host). Nothing is recorded from a
    // refused PORT, so a later transfer cannot use half of it. Nor does it
    // go to a privileged port of that address.
    if (!target || target->addr != Client.SavedPeerAddr || IsPrivilegedPort(target->port)) {
        Answer = reply::kInvalidPort;
        return;
    }
    AcceptActiveTarget(Client, target->addr, target->port);
    Answer = reply::kPortOk;
}

void TFtpServer::HandleEPRT(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    if (Client.ExtendedPassiveOnly) {
        Answer = reply::kOnlyEpsvAllowed;
        return;
    }
    const std::optional<EprtArgument> target = ParseEprtArgument(Params);
    if (target && target->family == NetFamily::Other) {
        Answer = reply::kNetworkProtocolUnsupported;
        return;
    }
    // The same rules as PORT's, and never to a privileged port.
    if (!target || !IsVisitorAddress(Client, target->addr)) {
        Answer = reply::kInvalidEprt;
        return;
    }
    if (IsPrivilegedPort(target->port)) {
        Answer = reply::kEprtPrivilegedPort;
        return;
    }
    // The connection goes out in the control connection's own form, so an
    // IPv4 visitor on a dual-stack listener is reached as it reached us.
    AcceptActiveTarget(Client, Client.SavedPeerAddr, target->port);
    Answer = reply::kEprtOk;
}

void TFtpServer::AcceptActiveTarget(TFtpCtrlSocket& Client, const std::string& addr, int port)
{
    // The latest of PORT and PASV wins: a passive port is given up, and a
    // transfer that waited on it ends.
    GiveUpPassivePort(Client, kReplacedReason);
    Client.MutableRare().PeerDataAddr = addr;
    Client.MutableRare().PeerDataPort = std::to_string(port);
    RequireDataStep(Client, Client.Data().PortAccepted(), "port accepted");
}

void TFtpServer::GiveUpPassivePort(TFtpCtrlSocket& Client, const char* reason)
{
    if (!Client.PassiveRequested)
        return;
    if (Client.PassivePending)
        Client.Data().RecordAbort(reason);
    Client.DataSocket().Close(); // a transfer waiting on the port has its closed step now
    Client.Data().PassivePortLost();
}

void TFtpServer::HandlePASV(TFtpCtrlSocket& Client, TFtpString&, TFtpString&, TFtpString& Answer)
{
    if (Client.ExtendedPassiveOnly) {
        Answer = reply::kOnlyEpsvAllowed;
        return;
    }
    // The 227 reply has room for an IPv4 address only.
    if (!IsIpv4Connection(Client)) {
        Answer = reply::kUseEpsvForIpv6;
        return;
    }
    try {
        // An IPv4 visitor of a dual-stack listener is named in IPv4 form. A
        // visitor from outside the private networks came through the router,
        // which forwards the passive ports of its own address to us.
        std::optional<std::array<int, 4>> bytes;
        if (!PassiveAddress.empty() && FromOutside(PlainAddress(Client.SavedPeerAddr)))
            bytes = IPv4Bytes(PassiveAddress);
        if (!bytes)
            bytes = IPv4Bytes(PlainAddress(Client.GetXAddr()));
        if (!bytes)
            throw ESocketException("PASV", "no IPv4 address for the control connection");
        const int port = OpenPassivePort(Client);
        Answer = reply::PassiveMode((*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3], port);
    } catch (const NoPassivePortException&) {
        Answer = reply::NoPassivePort(PassivePortLow, PassivePortHigh);
        PassivePortFailed(Client);
    } catch (const std::exception& e) {
        Answer = reply::PasvFailed(e.what());
        PassivePortFailed(Client);
    }
}

void TFtpServer::HandleEPSV(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    const std::optional<EpsvRequest> request = ParseEpsvArgument(Params);
    if (!request) {
        Answer = reply::kInvalidEpsv;
        return;
    }
    if (*request == EpsvRequest::All) {
        Client.ExtendedPassiveOnly = true;
        Answer = reply::kEpsvAllOk;
        return;
    }
    // The passive port listens on the control connection's address, so only
    // that address's family can be offered.
    const bool controlIsIpv4 = IPv4Bytes(PlainAddress(Client.GetXAddr())).has_value();
    if (*request == EpsvRequest::OtherFamily || (*request == EpsvRequest::Ipv4 && !controlIsIpv4)
        || (*request == EpsvRequest::Ipv6 && controlIsIpv4)) {
        Answer = reply::kNetworkProtocolUnsupported;
        return;
    }
    try {
        Answer = FormatEpsvReply(OpenPassivePort(Client));
    } catch (const NoPassivePortException&) {
        Answer = reply::NoPassivePort(PassivePortLow, PassivePortHigh);
        PassivePortFailed(Client);
    } catch (const std::exception& e) {
        Answer = reply::EpsvFailed(e.what());
        PassivePortFailed(Client);
    }
}

int TFtpServer::OpenPassivePort(TFtpCtrlSocket& Client)
{
    TAsyncSocket& data = Client.DataSocket();
    const std::string local = Client.GetXAddr();
    // A transfer still running or waiting on the data socket ends here, with
    // its reply: cut short, it is a failure, never a file received.
    if (Client.Data().TransferInProgress())
        Client.Data().RecordAbort(kReplacedReason);
    data.Close();
    // The passive port listens where the visitor reached us, not on every interface.
    data.SetAddr(local);
    data.SetPort("0");
    data.SetProto("tcp");
    TFtpCtrlSocket* client = &Client;
    data.OnSessionAvailable = [this, client](TCustomAsyncSocket&, quint16) { PassiveAccept(*client); };
    data.OnSessionConnected = nullptr;
    data.OnSessionClosed = nullptr;
    data.OnDataAvailable = nullptr;
    data.SetComponentOptions(soNoReceiveLoop);
    ListenInPassiveRange(data);
    const int port = std::stoi(data.GetXPort());
    RequireDataStep(Client, Client.Data().PassiveOpened(), "passive port opened");
    return port;
}

void TFtpServer::ListenInPassiveRange(TAsyncSocket& data)
{
    if (PassivePortLow <= 0 || PassivePortHigh < PassivePortLow) {
        data.Listen();
        return;
    }
    // Each PASV starts where the last one stopped, so a port just given up
    // rests while the others are used; a port held by another listener
    // (another visitor's passive port, another program) is skipped.
    const int count = PassivePortHigh - PassivePortLow + 1;
    for (int tried = 0; tried < count; ++tried) {
        const int port = PassivePortLow + static_cast<int>(nextPassivePort_++ % static_cast<unsigned>(count));
        data.SetPort(std::to_string(port));
        try {
            data.Listen();
            return;
        } catch (const ESocketException& e) {
            if (e.code() != EADDRINUSE)
                throw;
        }
    }
    throw NoPassivePortException("every passive port is taken");
}

void TFtpServer::PassivePortFailed(TFtpCtrlSocket& Client)
{
    try {
        Client.DataSocket().Close();
    } catch (const std::exception&) {
    }
    Client.Data().PassivePortLost();
}

void TFtpServer::HandleREST(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    const std::optional<qint64> offset = ParseRestOffset(Params);
    if (!offset) {
        Client.RestartOffset = 0;
        Answer = reply::RestNotInteger(Params.str());
    } else if (*offset < 0) {
        Client.RestartOffset = 0;
        Answer = reply::kRestBadOffset;
    } else {
        Client.RestartOffset = *offset;
        Answer = reply::RestOk(*offset);
    }
}

// RFC 959: a transfer in progress (its connection made, awaited or carrying
// data) is aborted and answered 426 by its closed step, then ABOR itself 226;
// with none, ABOR answers 225. A passive port with no transfer on it is given
// up either way: the next transfer needs a new PASV.
void TFtpServer::HandleABOR(TFtpCtrlSocket& Client, TFtpString&, TFtpString&, TFtpString& Answer)
{
    const bool aborted = Client.Data().AbortRequested();
    // A send that has read its end closes as complete, with its own reply.
    if (Client.Data().HasSocket())
        Client.DataSocket().Close(); // the closed step sends the transfer's reply now
    // A connection accepted early, or a port still listening, carries no
    // transfer and has no closed step: with it gone, nothing passive is left.
    Client.Data().PassivePortLost();
    Answer = aborted ? reply::kAborDone : reply::kAborOk;
}

// --- Setting up a transfer's data connection -------------------------------------

void TFtpServer::InstallHandlers(TFtpCtrlSocket& Client, DataPath path)
{
    TAsyncSocket& data = Client.DataSocket();
    TFtpCtrlSocket* client = &Client; // the data socket never outlives its connection
    if (path == DataPath::Send) {
        data.OnSessionConnected
            = [this, client](TCustomAsyncSocket&, quint16 e) { SendConnected(*client, e); };
        data.OnSessionClosed = [this, client](TCustomAsyncSocket&, quint16 e) { SendClosed(*client, e); };
        data.OnDataSent = [this, client](TCustomAsyncSocket&, quint16 e) { SendDataSent(*client, e); };
        data.OnDataAvailable = nullptr;
    } else {
        data.OnSessionConnected
            = [this, client](TCustomAsyncSocket&, quint16 e) { StoreConnected(*client, e); };
        data.OnSessionClosed
            = [this, client, path](TCustomAsyncSocket&, quint16 e) { StoreClosed(*client, path, e); };
        data.OnDataAvailable
            = [this, client, path](TCustomAsyncSocket&, quint16 e) { StoreReceive(*client, path, e); };
        data.OnDataSent = nullptr;
    }
    data.PauseReading(false);
}

void TFtpServer::RunConnectedStep(TFtpCtrlSocket& Client, DataPath path, quint16 Error)
{
    if (path == DataPath::Send)
        SendConnected(Client, Error);
    else
        StoreConnected(Client, Error);
}

void TFtpServer::RequireDataTarget(TFtpCtrlSocket& Client)
{
    if (!Client.Data().TargetGiven())
        throw DataTargetMissingException();
}

void TFtpServer::StartDataConnection(TFtpCtrlSocket& Client, DataPath path)
{
    // Never to the visitor's port 20 on a guess: without a PORT or PASV
    // since the last transfer there is nothing to connect to.
    RequireDataTarget(Client);
    TAsyncSocket& data = Client.DataSocket();

    if (Client.PassiveRequested) {
        RequireDataStep(Client, Client.Data().PassiveTransferStarts(), "passive transfer start");
        InstallHandlers(Client, path);
        if (Client.PassiveAccepted)
            RunConnectedStep(Client, path, 0);
        return;
    }

    // Active: connect to the address and port of the last PORT. A send
    // first ends whatever still runs on the data socket, with that
    // transfer's own outcome and reply (a PORT given meanwhile stays).
    if (path == DataPath::Send)
        data.Close();
    data.SetProto("tcp");
    data.SetAddr(Client.Rare().PeerDataAddr);
    data.SetPort(Client.Rare().PeerDataPort);
    InstallHandlers(Client, path);
    data.SetLingerOnOff(loLingerOff);
    data.SetLingerTimeout(0);
    if (path != DataPath::Append) {
        // From port 20 of the address the visitor reached, where the system allows it.
        data.SetLocalAddr(Client.GetXAddr());
        data.SetLocalPort("ftp-data");
    }
    data.SetComponentOptions(soNoReceiveLoop);
    data.Connect();
    RequireDataStep(Client, Client.Data().ActiveTransferStarts(), "active transfer start");
}

void TFtpServer::PassiveAccept(TFtpCtrlSocket& Client)
{
    TAsyncSocket& data = Client.DataSocket();
    UniqueFd accepted(data.Accept());
    if (!accepted)
        return;
    // Security: only the visitor may use its passive port. A connection from
    // anywhere else is closed and the port keeps waiting.
    std::string peer, peerPort;
    if (!sockapi::PeerAddress(accepted.get(), peer, peerPort) || peer != Client.SavedPeerAddr)
        return;
    bool runConnectedStep = false;
    if (!DataStepAllowed(
            Client, Client.Data().PassiveConnected(runConnectedStep), "passive connection taken"))
        return;
    // Closing the listener is no transfer's end: its closed step must not run.
    TCustomAsyncSocket::TSessionEvent closedStep = std::move(data.OnSessionClosed);
    data.OnSessionClosed = nullptr;
    data.Close();
    data.OnSessionClosed = std::move(closedStep);

    data.SetLingerOnOff(loLingerOff);
    data.SetLingerTimeout(0);
    if (runConnectedStep) {
        // The transfer command came first and installed its handlers.
        data.SetHSocket(accepted.get());
        accepted.release();
        const TCustomAsyncSocket::TSessionEvent connectedStep = data.OnSessionConnected;
        if (connectedStep)
            connectedStep(data, 0);
        return;
    }
    // The transfer command is still to come and will install its handlers;
    // what the visitor sends meanwhile waits for it, unread.
    data.OnSessionConnected = nullptr;
    data.OnSessionClosed = nullptr;
    data.OnDataAvailable = nullptr;
    data.OnDataSent = nullptr;
    data.SetHSocket(accepted.get());
    accepted.release();
    data.PauseReading(true);
    // Under PROT P the handshake goes on meanwhile: a client may make it
    // before it sends the command.
    try {
        StartDataTls(Client);
    } catch (const std::exception& e) {
        qWarning("%s: %s", Client.Name().c_str(), e.what());
        data.Close();
        Client.Data().PassivePortLost();
    }
}

void TFtpServer::DataConnectionReset(TFtpCtrlSocket& Client)
{
    Client.RestartOffset = 0;
    Client.MutableRare().PeerDataPort = "ftp-data";
    // A broken state drops the visitor; the closed step still runs to its end.
    DataStepAllowed(Client, Client.Data().ClosedStep(), "closed step");
}

void TFtpServer::AbortTransfer(TFtpCtrlSocket& Client, const std::string& reason)
{
    Client.Data().RecordAbort(reason);
    // Never closed inside the data socket's own notification.
    PostRequest(Request::AbortData, Client.DataSocket());
}

// --- Steps the data connection's state does not allow ------------------------------

// Such a step is a fault of the engine, never of the visitor: a debug build
// stops at it; a release build drops that one visitor, once the reply that
// says so has left, and serves the others on.
void TFtpServer::DataStepFault(TFtpCtrlSocket& Client, const char* step)
{
    Q_ASSERT_X(false, "data connection", step);
    qWarning("%s: data connection step '%s' not allowed while %s; closing the connection",
        Client.Name().c_str(), step, DataLink::StateName(Client.Data().Current()));
    PostRequest(Request::CloseWhenSent, Client);
}

bool TFtpServer::DataStepAllowed(TFtpCtrlSocket& Client, bool allowed, const char* step)
{
    if (allowed)
        return true;
    DataStepFault(Client, step);
    ReplyToClient(Client, reply::kDataStateFault);
    return false;
}

void TFtpServer::RequireDataStep(TFtpCtrlSocket& Client, bool allowed, const char* step)
{
    if (allowed)
        return;
    DataStepFault(Client, step);
    // Inside a command: the command's own failure reply carries the fault.
    throw std::logic_error(reply::kDataStateFaultText);
}

} // namespace quill
