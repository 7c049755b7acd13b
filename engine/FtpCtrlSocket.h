// One visitor's control connection, and the record in which the engine keeps
// everything it knows about that visitor.
#pragma once

#include "AsyncSocket.h"
#include "DataConnection.h"
#include "FtpReplies.h"
#include "FtpTypes.h"
#include "LineAssembler.h"
#include "PathRules.h"
#include "Stream.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

class EFtpCtrlSocketException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every fact MLST and MLSD know, the selection a connection starts with.
inline constexpr char kAllMlstFacts[] = "type;size;modify;perm;unique;";

// The data connection's state is a private base rather than a member so that
// the flags it keeps read as fields of this record (Client.PassiveAccepted);
// the engine changes it only through Data().
class TFtpCtrlSocket : public TCustomAsyncSocket, private DataLink {
public:
    // Receives every complete line, without its line end.
    using TCommandEvent = std::function<void(TFtpCtrlSocket& Sender, std::string_view Line)>;

    explicit TFtpCtrlSocket(QObject* owner = nullptr);
    ~TFtpCtrlSocket() override;

    // --- Control connection
    int RcvSize() const { return lines_.Size(); }
    // Raises EFtpCtrlSocketException while part of a line is held.
    void SetRcvSize(int size);
    int RcvLength() const { return lines_.Length(); }
    std::string Banner = reply::BannerContinued(); // let go once SendGreeting has sent it
    bool CloseWhenSent = false;
    std::string SavedPeerAddr;
    TCommandEvent OnCommand;
    bool Busy = false; // free for the owner
    // The server's number for this connection, in order of acceptance and
    // never reused: it is named "ClientSocket7", its data socket
    // "DataSocket7". Kept as a number: a Qt object name would cost every
    // visitor an allocation of its own.
    int Number = 0;
    std::string Name() const override;
    int UserData = 0; // free for the owner

    // Sends the banner and starts waiting for USER.
    virtual void SendGreeting();
    // Sends one line followed by CR LF.
    void SendLine(std::string_view text);
    void SetHSocket(sockapi::Handle handle) override;
    // The peer's address, still known after the connection closed.
    std::string GetPeerAddr() override { return SavedPeerAddr; }

    // --- Login
    TFtpCtrlState FtpState = ftpcInvalid;
    std::string UserName;

    // --- TLS (RFC 4217)
    // AUTH was accepted: TLS starts once its reply is queued, and what the
    // visitor sent behind AUTH in clear is dropped.
    bool TlsAfterReply = false;
    bool PbszAccepted = false;
    bool ProtectData = false; // PROT P: data connections are TLS
    // Set when a data connection did not resume this connection's session;
    // that transfer is answered 522.
    bool DataTlsRefused = false;
    // Shared by this connection's session and its data connections' (made at AUTH).
    std::shared_ptr<TlsResumption> TlsKeys;

    // --- Navigation
    PathStyle PathRules = HostPathStyle();
    std::string HomeDir;
    std::string CurrentDir; // local form, ends with the separator; empty before login
    bool AcceptUNC = false;
    // The folder this visitor may not leave, set at login when the server
    // confines visitors; empty otherwise.
    std::string ConfineDir;
    bool Confined = false;
    // Makes `name` the current folder by the path rules; raises FtpPathException
    // and leaves CurrentDir unchanged when the name is refused.
    void ChangeDir(const std::string& name);

    // --- Command sequence
    TFtpCmdKind CurrentCommand = ckPORT;

    // --- What few visitors use (renames, active data connections, a
    // narrowed MLST selection), kept apart from the record every visitor
    // has: it is made when first written.
    struct Occasional {
        std::string RenameFrom; // local path of the last accepted RNFR
        std::string RenameTo; // local path of the last RNTO that reached the rename
        std::string PeerDataAddr; // from the last PORT
        std::string PeerDataPort; // from the last PORT; "ftp-data" after every data connection
        std::string MlstFacts = kAllMlstFacts; // the facts OPTS MLST selected
    };
    // The record, or the defaults while none was made.
    const Occasional& Rare() const;
    // The record, made now if need be.
    Occasional& MutableRare();

    // --- Data connection
    // Its state and transitions; the flags below follow them.
    DataLink& Data() { return *this; }
    const DataLink& Data() const { return *this; }
    // The data connection's socket, made when first asked for: an idle
    // session has none. It is named after this connection ("ClientSocket7"
    // has "DataSocket7").
    TAsyncSocket& DataSocket();
    // The data socket is there and connected.
    bool DataConnected() const;
    // The data socket's connection serial; 0 while there is no socket, as
    // for a socket that has never connected.
    quint64 DataSerial() const { return SocketIfMade() ? SocketIfMade()->ConnectionSerial() : 0; }
    using DataLink::PassiveAccepted; // the passive connection came before the transfer command
    using DataLink::PassivePending; // a transfer command waits for the passive connection
    using DataLink::PassiveRequested; // PASV accepted: the next transfer waits on the passive port
    qint64 RestartOffset = 0; // from REST (or the file size for APPE); 0 after every data connection
    bool ExtendedPassiveOnly = false; // after EPSV ALL: PORT, PASV and EPRT are refused

    // --- Transfer
    std::string FileArg; // the file name as sent, in local separators
    std::string FilePath; // full local path of the transfer; empty for listings
    // What the transfer reads or writes. A stream the owner puts here stays
    // the owner's; one the engine opened (DataStreamOpened) is the engine's
    // and goes when the data connection closes, or with this connection.
    TStream* DataStream = nullptr;
    ReadOnlyFlag<TFtpCtrlSocket> DataStreamOpened;
    void AdoptDataStream(std::unique_ptr<TStream> stream);
    // Frees the engine's stream, if any, and forgets whatever DataStream held.
    void ReleaseDataStream();
    // A stream the owner made for this transfer and hands over: it becomes
    // DataStream, and the engine frees it when the data connection closes
    // (after OnRetrSessionClosed / OnStorSessionClosed), when the owner
    // gives another, or with this connection. Frees the engine's own stream.
    void AdoptOwnerStream(std::unique_ptr<TStream> stream);
    // Frees the owner's handed-over stream now; DataStream forgets it.
    void ReleaseOwnerStream();
    TStream* OwnerStream() const { return ownerStream_.get(); }
    using DataLink::EndOfData; // the send path reached the end and asked once for the close
    using DataLink::TransferAborted; // the last transfer is being, or was, aborted
    using DataLink::TransferStatus; // "Transfer Ok", or why the transfer was aborted
    // The block buffer of a transfer, apart from the command line's buffer:
    // made when a transfer needs it, given back when its data connection closes.
    std::vector<char>& TransferBlock(int size);
    void ReleaseTransferBlock() { std::vector<char>().swap(transferBlock_); }

protected:
    bool TriggerDataAvailable(quint16 Error) override;
    void TriggerDataSent(quint16 Error) override;
    void TriggerSessionConnected(quint16 Error) override;
    virtual void TriggerCommand(std::string_view line);

private:
    LineAssembler lines_;
    std::unique_ptr<Occasional> rare_;
    std::unique_ptr<TStream> openedStream_;
    std::unique_ptr<TStream> ownerStream_;
    std::vector<char> transferBlock_;
    bool heldForReplies_ = false; // commands not read until the replies have left
};

} // namespace quill
