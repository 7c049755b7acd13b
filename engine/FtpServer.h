// The FTP server: a listening socket, the registry of visitors' control
// connections, the command table and its handlers. It never blocks; all work
// runs in socket notifications and in requests it posts to itself, on the
// thread that made it. The owner plugs in through the On... events: it is
// asked (password, folder changes) and told (connections, commands, replies).
//
// Handlers are spread over several files by command family:
//   FtpServer.cpp            registry, deferred requests, dispatch, replies
//   FtpServerGuards.cpp      who gets in, failed logins, junk, timeouts
//   FtpServerLogin.cpp       USER PASS QUIT NOOP SYST TYPE STRU MODE OVER
//   FtpServerNavigation.cpp  CWD CDUP PWD XPWD, and how visitors' names become paths
//   FtpServerData.cpp        PORT PASV EPRT EPSV REST ABOR and the data connection's set-up
//   FtpServerTransfer.cpp    RETR STOR APPE and the send and store paths
//   FtpServerListing.cpp     LIST NLST
//   FtpServerFiles.cpp       DELE SIZE RNFR RNTO MKD RMD MDTM
//   FtpServerFeatures.cpp    HELP STAT FEAT OPTS MLST MLSD STOU MFMT
//   FtpServerTls.cpp         AUTH PBSZ PROT CCC, and TLS on control and data connections
// and every reply text is named in FtpReplies.h.
#pragma once

#include "AsyncSocket.h"
#include "ConnectionBudget.h"
#include "DeadlineQueue.h"
#include "FileSystem.h"
#include "FtpCtrlSocket.h"
#include "FtpReplies.h"
#include "FtpTypes.h"
#include "ListingFormat.h"
#include "LoginThrottle.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

class QTimer;

namespace quill {

class FtpServerException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TFtpServer;

// A command handler: sets Answer to the one reply line (without CR LF).
using TFtpCommandHandler = void (TFtpServer::*)(
    TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);

// One row of the command table. The dispatcher applies the row's gates, then
// records its kind, then calls its handler.
struct TFtpSrvCommandTableItem {
    std::string Keyword;
    TFtpCommandHandler Handler = nullptr; // never null
    bool LoginRequired = true; // refused with 530 before login
    bool UserFirst = false; // refused with 503 unless a USER waits for its password (PASS)
    // Recorded in the connection's CurrentCommand before the handler runs;
    // a command without a kind leaves the previous one in place.
    std::optional<TFtpCmdKind> Kind;
};

// Event types. Sender is the server; `&` parameters may be changed by the owner.
using TNotifyEvent = std::function<void(TFtpServer& Sender)>;
using TFtpSrvAuthenticateEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
    const TFtpString& UserName, const TFtpString& Password, bool& Authenticated)>;
using TFtpSrvClientConnectEvent
    = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client, quint16 Error)>;
using TFtpSrvClientCommandEvent = std::function<void(
    TFtpServer& Sender, TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer)>;
using TFtpSrvAnswerToClientEvent
    = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client, TFtpString& Answer)>;
// Directory is a full local path; paths are never cut to the 255 bytes of a TFtpString.
using TFtpSrvChangeDirectoryEvent = std::function<void(
    TFtpServer& Sender, TFtpCtrlSocket& Client, const std::string& Directory, bool& Allowed)>;
// Directory is the LIST or NLST parameter; Detailed is true for LIST.
using TFtpSrvBuildDirectoryEvent
    = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client, TFtpString& Directory, bool Detailed)>;
// FilePath is the full local path the command will act on; the owner may change it.
using TFtpSrvValidateXferEvent
    = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client, std::string& FilePath, bool& Allowed)>;
using TFtpSrvDataSessionConnectedEvent
    = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client, TAsyncSocket& Data, quint16 Error)>;
using TFtpSrvRetrDataSentEvent = TFtpSrvDataSessionConnectedEvent;
// What the visitor may do, for the "perm" fact of machine-readable listings.
using TFtpSrvQueryRightsEvent = std::function<EntryRights(TFtpServer& Sender, TFtpCtrlSocket& Client)>;
// A path a visitor named for CWD (Directory true) or RETR that is not on
// disk: the owner may vouch for it, as a folder or file it serves itself, by
// setting Exists (it enters false). Path is the full local path.
using TFtpSrvVouchPathEvent = std::function<void(
    TFtpServer& Sender, TFtpCtrlSocket& Client, const std::string& Path, bool Directory, bool& Exists)>;
// The bytes of one block, before they are written.
using TFtpSrvDataAvailableEvent = std::function<void(
    TFtpServer& Sender, TFtpCtrlSocket& Client, TAsyncSocket& Data, const char* Buf, int Len, quint16 Error)>;
// A TLS handshake's outcome on a visitor's control or data connection, as
// text ("control connection: TLS1.3 AES-256-GCM"); Ok is false for a failure.
using TFtpSrvTlsEvent
    = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client, const std::string& Text, bool Ok)>;

class TFtpServer : public QObject {
public:
    explicit TFtpServer(QObject* owner = nullptr);
    ~TFtpServer() override;
    TFtpServer(const TFtpServer&) = delete;
    TFtpServer& operator=(const TFtpServer&) = delete;

    // --- Settings (a change while listening applies at the next Start)
    std::string Addr = "0.0.0.0";
    std::string Port = "ftp"; // decimal or a service name
    std::string Banner = reply::kBanner;
    int MaxClients = 0; // 0 or less: no limit
    int UserData = 0; // free for the owner
    PathStyle PathRules = HostPathStyle();
    // Security: when set, each visitor is confined at login to its HomeDir:
    // every name outside it is refused with "Permission denied", and before
    // login every name is refused. Turned on, it refuses every name of the
    // visitors logged in before; turned off, it frees visitors at their next login.
    bool ConfineToHomeDir = false;
    // When set, visitors see their home folder (the shared folder) as "/":
    // PWD answers "/" there and "/sub/" below, absolute names ("/sub/a.txt")
    // start from it, ".." never climbs above it, and every reply that names
    // a file or folder shows the visitor's path, never the local one. The
    // owner's events still receive local paths. Names of visitors who logged
    // in before it was set are refused until their next login.
    bool VisitorRoot = false;
    // Names visitors neither see nor use (empty: none), such as another
    // front end's files in the making: a folder entry whose name starts
    // with it is left out of LIST, NLST and MLSD, and a name ending in one is
    // refused like a name outside the share.
    std::string HiddenNamePrefix;
    // Visitors who hold a connection and do nothing with it; zero turns a
    // timeout off. A visitor who has not logged in within LoginTimeout is
    // closed; one logged in who sends no command for IdleTimeout (while no
    // transfer runs) is told "421 Timeout." and closed; a passive port
    // nobody connects to within PassiveTimeout is closed; a transfer whose
    // data connection moves no byte for StalledDataTimeout is aborted.
    std::chrono::milliseconds LoginTimeout { 60'000 };
    std::chrono::milliseconds IdleTimeout { 300'000 };
    std::chrono::milliseconds PassiveTimeout { 60'000 };
    std::chrono::milliseconds StalledDataTimeout { 300'000 };
    // The ports PASV and EPSV listen on, both included (0, 0: any port the
    // system's dynamic range has free). A router forwards a known range to
    // this machine; with every port of it taken, PASV and EPSV answer 425.
    int PassivePortLow = 0;
    int PassivePortHigh = 0;
    // The IPv4 address PASV names to a visitor whose control connection
    // comes from outside the private networks (the router's public address,
    // whose ports it forwards here); empty, or for a visitor from the LAN:
    // the address the visitor reached. EPSV names no address.
    std::string PassiveAddress;
    // Security: guesses at the password. A connection closes after its
    // MaxLoginFailures-th failed PASS; an address with more than
    // AddressLoginFailures failures within LoginFailureWindow has its new
    // connections refused for that long. Zero turns a check off.
    // A failed PASS is answered this much later, without holding the
    // server: the connection's further commands wait for that reply.
    std::chrono::milliseconds LoginFailureDelay { 1'000 };
    int MaxLoginFailures = 3;
    int AddressLoginFailures = 10;
    std::chrono::milliseconds LoginFailureWindow { 60'000 };
    // Where the failures per address are counted; front ends serving one
    // share give every server the same one. Never null.
    std::shared_ptr<LoginThrottle> Throttle = std::make_shared<LoginThrottle>();
    // Connections at a time from one address (0: no limit).
    int MaxPerAddress = 50;
    // Where the connections of a share are counted, every protocol together
    // (front ends serving one share give every server the same one). When
    // set, it decides instead of MaxClients and MaxPerAddress: a control
    // connection holds a place that gives way to a newcomer until its
    // visitor logs in, so silent sockets never keep a visitor out.
    std::shared_ptr<ConnectionBudget> Budget;
    // TLS (RFC 4217, explicit): with a certificate, AUTH TLS secures a
    // visitor's control connection and PROT P its data connections; without
    // one, AUTH is refused. Security: with TlsRequired, a visitor must secure
    // its control connection before USER, and transfer only under PROT P.
    // A handshake that has not ended within LoginTimeout closes its connection.
    std::shared_ptr<const TlsCredentials> TlsCertificate;
    bool TlsRequired = false;
    // Bytes per block of a transfer: one block in flight per transfer.
    int TransferBlockSize = limits::DefaultRcvSize;
    // Opens the files of transfers (OpenFileStream unless replaced, e.g. by
    // a test that makes the Nth write fail).
    std::function<std::unique_ptr<TStream>(const std::string& path, TFileOpenMode mode)> OpenFile
        = OpenFileStream;
    // Looks one path up on disk by its exact name (StatPath unless replaced,
    // e.g. by a test that makes up folders of the other path style).
    std::function<std::optional<FileEntry>(const std::string& path)> StatFile = StatPath;
    // Makes the control connection objects; a derived class may be put here.
    // Start refuses an empty one; a visitor for whom it makes nothing is
    // turned away (a warning says why) and the server keeps listening.
    std::function<std::unique_ptr<TFtpCtrlSocket>()> ConnectionClass;

    // --- Operations
    // Listens on Addr:Port (does nothing when already listening); raises
    // ESocketException when the port cannot be had, FtpServerException when
    // there is no ConnectionClass.
    void Start();
    // Stops listening; connected visitors stay.
    void Stop();
    // Closes every visitor; each is freed (OnClientDisconnect) later, from the loop.
    void CloseAllClients();
    bool Listening() const;
    // Where the server listens (after Start); useful with Port "0".
    std::string ListenAddr() const;
    std::string ListenPort() const;
    int ClientCount() const { return static_cast<int>(connections_.size()); }
    // The registered connection at index, or nullptr.
    TFtpCtrlSocket* Client(int index) const;

    // Appends a command to the table. Without a `kind`, the command records
    // what an earlier row with the same handler records (an alias behaves as
    // its original), or nothing; it also takes that row's 503 rule. Raises
    // FtpServerException for a null handler and when the table is full
    // ("Too many command"); the table is then unchanged.
    void RegisterCommand(const std::string& keyword, TFtpCommandHandler handler, bool loginRequired,
        std::optional<TFtpCmdKind> kind = std::nullopt);
    const std::vector<TFtpSrvCommandTableItem>& CommandTable() const { return commandTable_; }
    // The one path of every reply: OnAnswerToClient, then the line; a reply
    // that cannot be sent is dropped.
    void ReplyToClient(TFtpCtrlSocket& Client, TFtpString Answer);

    // --- Events
    TNotifyEvent OnStart;
    TNotifyEvent OnStop;
    TFtpSrvAuthenticateEvent OnAuthenticate;
    TFtpSrvClientConnectEvent OnClientConnect;
    TFtpSrvClientConnectEvent OnClientDisconnect;
    TFtpSrvClientCommandEvent OnClientCommand;
    TFtpSrvAnswerToClientEvent OnAnswerToClient;
    TFtpSrvChangeDirectoryEvent OnChangeDirectory;
    TFtpSrvChangeDirectoryEvent OnMakeDirectory;
    TFtpSrvBuildDirectoryEvent OnBuildDirectory;
    TFtpSrvBuildDirectoryEvent OnAlterDirectory;
    TFtpSrvDataSessionConnectedEvent OnStorSessionConnected;
    TFtpSrvDataSessionConnectedEvent OnStorSessionClosed;
    TFtpSrvDataSessionConnectedEvent OnRetrSessionConnected;
    TFtpSrvDataSessionConnectedEvent OnRetrSessionClosed;
    TFtpSrvRetrDataSentEvent OnRetrDataSent;
    TFtpSrvDataAvailableEvent OnStorDataAvailable;
    TFtpSrvValidateXferEvent OnValidatePut;
    TFtpSrvValidateXferEvent OnValidateGet;
    TFtpSrvValidateXferEvent OnValidateDele;
    TFtpSrvValidateXferEvent OnValidateRmd;
    TFtpSrvValidateXferEvent OnValidateRnFr;
    TFtpSrvValidateXferEvent OnValidateRnTo;
    // Unset: every right.
    TFtpSrvQueryRightsEvent OnQueryRights;
    // Unset: what is not on disk is missing.
    TFtpSrvVouchPathEvent OnVouchPath;

    // --- Visitors' names
    // The local path of a name a visitor sent, by the server's path rules
    // (from the visitor's root when VisitorRoot is set); nothing when the
    // name is refused (outside the fence, a NUL byte, too long, no login).
    std::optional<std::string> ResolveVisitorName(TFtpCtrlSocket& Client, std::string_view name);
    // How `local` is shown to the visitor in replies: its visitor path
    // ("/sub/a.txt", "/sub/" for a path ending with the separator) when
    // VisitorRoot is set, else the local path itself.
    std::string ShownPath(const TFtpCtrlSocket& Client, std::string_view local) const;
    TFtpSrvTlsEvent OnTls;

protected:
    // Fires `event` when the owner assigned one, with the server first.
    template <class Event, class... Args> void Fire(const Event& event, Args&&... args)
    {
        if (event)
            event(*this, std::forward<Args>(args)...);
    }
    // The rights as the owner tells them (every right when it does not).
    EntryRights TriggerQueryRights(TFtpCtrlSocket& Client);

    // --- Login and session commands
    void HandleUSER(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandlePASS(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleQUIT(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleNOOP(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleSYST(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleTYPE(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleSTRU(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleMODE(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleOVER(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);

    // --- Navigation
    void HandleCWD(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    // The worker shared by CWD and CDUP.
    void DoCWD(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleCDUP(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandlePWD(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleXPWD(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);

    // --- Data connection
    void HandlePORT(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandlePASV(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleREST(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleABOR(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleEPRT(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleEPSV(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);

    // --- Features and status
    void HandleHELP(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleSTAT(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleFEAT(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleOPTS(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleAUTH(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandlePBSZ(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandlePROT(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleCCC(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleMLST(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleMLSD(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleSTOU(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleMFMT(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);

    // --- Transfers
    void HandleRETR(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleSTOR(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleAPPE(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);

    // --- Listings
    void HandleLIST(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleNLST(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);

    // --- File management
    void HandleDELE(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleSIZE(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleRNFR(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleRNTO(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleMKD(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleRMD(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);
    void HandleMDTM(TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer);

    // The local path of a name a visitor sent, by the path rules. Raises
    // FtpPathException when they refuse it, or "Permission denied" when the
    // visitor is confined and the name lies outside (`mayBeRoot`: whether the
    // confinement folder itself is acceptable).
    std::string ResolveClientPath(TFtpCtrlSocket& Client, const std::string& name, bool mayBeRoot = true);
    // The same for a name about to be made (STOR, APPE, STOU, MKD, RNTO):
    // "Permission denied" too when its last name holds a bidi control.
    std::string ResolveNewName(TFtpCtrlSocket& Client, const std::string& name, bool mayBeRoot);
    // ResolveClientPath without the check for hidden names.
    std::string ResolveUnhidden(TFtpCtrlSocket& Client, const std::string& name, bool mayBeRoot);
    // Whether the last name of `path` is one HiddenNamePrefix hides.
    bool HiddenName(std::string_view path) const;

    // The folder a visitor sees as "/": its home folder, as fixed at login
    // when visitors are confined. Empty when VisitorRoot is off or the
    // visitor is not logged in.
    std::string VisitorRootOf(const TFtpCtrlSocket& Client) const;
    // A folder as CWD and PWD show it: the visitor's path, or the display form.
    std::string ShownFolder(const TFtpCtrlSocket& Client, std::string_view local) const;
    // What is at `path` for the file commands: the one entry of that exact
    // name (none or one) in the POSIX style; in the Windows style a search,
    // as that system's lookups do, whose last name may hold wildcards.
    std::vector<FileEntry> EntriesAt(const std::string& path) const;
    // Opens the transfer's file (OpenFile); a failure names the file as the
    // visitor sees it.
    std::unique_ptr<TStream> OpenTransferFile(TFtpCtrlSocket& Client, TFileOpenMode mode);
    // The owner's word for a name it serves itself (OnVouchPath).
    bool PathVouched(TFtpCtrlSocket& Client, const std::string& path, bool directory);

    // The dispatcher: every complete line of every connection comes here.
    void ProcessCommandLine(TFtpCtrlSocket& Client, std::string_view line);

    // --- Deferred requests, handled later from the event loop in posting
    // order. A request whose socket is gone by then is dropped.
    enum class Request { CloseWhenSent, FreeClient, AbortData, CloseData, LastBlockSent, SendMore };
    void PostRequest(Request kind, TCustomAsyncSocket& target, int countdown = 0);
    // Asks for LastBlockSent on the visitor's current data connection.
    void PostLastBlockSent(TFtpCtrlSocket& Client);
    // Asks for SendMore on the visitor's current data connection.
    void PostSendMore(TFtpCtrlSocket& Client);
    void customEvent(QEvent* event) override;

private:
    // The opening DELE, RNFR, RNTO and RMD share; defined with them.
    struct PathCommand;
    // Resolves the name, asks the owner, checks the argument and what is on
    // disk: the path to act on, or nothing when Answer holds the refusal.
    std::optional<std::string> OpenPathCommand(
        TFtpCtrlSocket& Client, const TFtpString& Params, TFtpString& Answer, const PathCommand& command);

    // The two handler sets of a data connection.
    enum class DataPath { Send, Store, Append };
    // Makes the passive port listen where the visitor reached us (PASV,
    // EPSV) and returns its number; raises when it cannot.
    int OpenPassivePort(TFtpCtrlSocket& Client);
    // Listens on a free port of PassivePortLow..PassivePortHigh (any port
    // without a range); raises NoPassivePortException when all are taken.
    void ListenInPassiveRange(TAsyncSocket& data);
    void PassivePortFailed(TFtpCtrlSocket& Client);
    // Records the target of the next active connection (PORT, EPRT).
    void AcceptActiveTarget(TFtpCtrlSocket& Client, const std::string& addr, int port);
    // Closes the passive port, if any, and what waits on it; a transfer
    // command that waited for the connection ends with `reason`.
    void GiveUpPassivePort(TFtpCtrlSocket& Client, const char* reason);
    // Raises DataTargetMissingException when a transfer command has nothing to
    // connect to; called before the command changes anything.
    void RequireDataTarget(TFtpCtrlSocket& Client);
    // Sends the lines of a multi-line reply but its last, each through ReplyToClient.
    void ReplyLeadingLines(TFtpCtrlSocket& Client, const std::vector<std::string>& lines);
    // Starts a transfer's data connection, actively or on the passive port.
    void StartDataConnection(TFtpCtrlSocket& Client, DataPath path);
    void InstallHandlers(TFtpCtrlSocket& Client, DataPath path);
    void RunConnectedStep(TFtpCtrlSocket& Client, DataPath path, quint16 Error);
    // The first thing of both closed steps.
    void DataConnectionReset(TFtpCtrlSocket& Client);
    void PassiveAccept(TFtpCtrlSocket& Client);
    // Send path (RETR, LIST, NLST).
    void SendConnected(TFtpCtrlSocket& Client, quint16 Error);
    void SendNextBlock(TFtpCtrlSocket& Client);
    void SendDataSent(TFtpCtrlSocket& Client, quint16 Error);
    // Tells the owner a block went; false when that aborted the transfer.
    bool ReportBlockSent(TFtpCtrlSocket& Client, quint16 Error);
    void LastBlockSent(TFtpCtrlSocket& Client);
    // Reads again from a stream that had nothing ready (MoreToCome).
    void SendMore(TFtpCtrlSocket& Client);
    void SendClosed(TFtpCtrlSocket& Client, quint16 Error);
    // Store path (STOR, APPE). PrepareStore checks and starts the upload;
    // it tells why when it did not (errors raise).
    enum class StoreStart { Started, Refused, ReplaceRefused, OffsetBeyondEnd, NoDataTarget };
    StoreStart PrepareStore(TFtpCtrlSocket& Client, const TFtpString& Params, DataPath path);
    // The reply of a STOR or STOU whose store did not start; nullptr when it did.
    static const char* StoreRefusal(StoreStart start);
    void StoreConnected(TFtpCtrlSocket& Client, quint16 Error);
    void StoreReceive(TFtpCtrlSocket& Client, DataPath path, quint16 Error);
    void StoreClosed(TFtpCtrlSocket& Client, DataPath path, quint16 Error);
    void OpenStoreFile(TFtpCtrlSocket& Client, DataPath path);
    // Frees a stream left from an earlier transfer, unless one is running.
    void ForgetStaleStream(TFtpCtrlSocket& Client);
    // A data connection step its state does not allow: DataStepAllowed
    // replies and drops the visitor (for the socket's notifications);
    // RequireDataStep drops it and raises, for the command's failure reply.
    void DataStepFault(TFtpCtrlSocket& Client, const char* step);
    bool DataStepAllowed(TFtpCtrlSocket& Client, bool allowed, const char* step);
    void RequireDataStep(TFtpCtrlSocket& Client, bool allowed, const char* step);
    // The one end of a download: the first caller moves the data connection
    // to ending and closes it (posted when inside one of the data socket's
    // own notifications); a later caller does nothing.
    void EndSend(TFtpCtrlSocket& Client, bool inNotification);
    // Records a transfer's failure and asks for its data connection to be aborted.
    void AbortTransfer(TFtpCtrlSocket& Client, const std::string& reason);
    void SendListing(TFtpCtrlSocket& Client, bool Detailed, TFtpString& Params, TFtpString& Answer);
    // What a listing's argument names: a folder to read (with the mask of
    // its last component), one file, or nothing.
    struct ListingTarget {
        enum class Found { Folder, File, Missing, MaskTooLong };
        Found found = Found::Missing;
        std::string folder; // local; for Found::Folder
        std::string mask; // "*.*" for every name
        std::optional<FileEntry> file; // for Found::File
        std::string typedFolder; // the argument's folder part as typed, ending in a separator
    };
    // `name` is in local separators; `masks`: its last component may hold
    // wildcards (LIST, NLST). Raises when the name is refused.
    ListingTarget LocateListing(TFtpCtrlSocket& Client, const std::string& name, bool masks);
    // The local path of a name in a listing's argument, and how a reply shows that argument.
    std::string ListingPath(TFtpCtrlSocket& Client, const std::string& name);
    std::string ShownListingPath(TFtpCtrlSocket& Client, const std::string& name);

    // TLS: the control connection's handshake starts once AUTH's reply is
    // queued; a data connection's when it is there (under PROT P).
    void StartControlTls(TFtpCtrlSocket& Client);
    void ControlTlsReady(TFtpCtrlSocket& Client, quint16 Error);
    // False when the data connection could not start TLS (the transfer is aborted).
    bool StartDataTls(TFtpCtrlSocket& Client);
    void DataTlsReady(TFtpCtrlSocket& Client, quint16 Error);
    // The refusal TlsRequired gives a command, or nullptr.
    const char* TlsRefusal(const TFtpCtrlSocket& Client, const TFtpSrvCommandTableItem& item) const;
    void ReportTls(TFtpCtrlSocket& Client, const std::string& text, bool ok);

    void RegisterBuiltInCommands();
    // Checks a row (a handler, room in the table) and appends it.
    void AddCommand(TFtpSrvCommandTableItem item);
    void AcceptSession(quint16 Error);
    void ClientClosed(TFtpCtrlSocket& Client);
    void ClientAllSent(TFtpCtrlSocket& Client);
    void ServerStateChanged(TSocketState NewState);
    void FreeClient(TFtpCtrlSocket& Client);
    void Unregister(TFtpCtrlSocket& Client);

    // --- Timeouts: one timer for the whole server, running while there are
    // visitors, checks every visitor's clocks.
    using Clock = std::chrono::steady_clock;
    struct Activity {
        Clock::time_point connected;
        Clock::time_point lastCommand;
        Clock::time_point passiveSince; // when the passive port was first seen waiting
        bool passiveSeen = false;
        quint64 dataSerial = 0; // the data connection the mark below is for
        Clock::time_point dataMoved;
        bool timedOut = false; // told and closing
        Clock::time_point tlsSince; // when the control connection's handshake started
        int loginFailures = 0;
        int junkLines = 0; // lines not understood before login
        ConnectionBudget::Place place; // when the server has a Budget
        // A failed login's reply and what waits for it: made then, and let
        // go once the reply and those lines are through (every visitor has
        // this record, few ever need that part).
        struct HeldReply {
            bool active = false; // the reply is still held, until `due`
            DeadlineQueue::Handle due;
            std::string text;
            bool closeAfter = false;
            std::vector<std::string> lines; // came meanwhile; at most limits::HeldLinesMax
        };
        std::unique_ptr<HeldReply> held;
        bool ReplyHeld() const { return held && held->active; }
    };
    // A failed PASS: counted for the connection and for its address; its
    // reply (Answer) is taken to be sent later when replies are delayed.
    void LoginFailed(TFtpCtrlSocket& Client, TFtpString& Answer);
    bool ReplyDelayed(const TFtpCtrlSocket& Client) const;
    void SendDelayedReply(TFtpCtrlSocket& Client);
    // Why a new connection is turned away, or nothing; a connection let in
    // takes its place in the Budget here.
    const char* Admit(TFtpCtrlSocket& Client);
    // A line that was no command: counted before login.
    void NotUnderstood(TFtpCtrlSocket& Client);
    // A visitor who logged in keeps its place in the Budget.
    void KeepPlace(TFtpCtrlSocket& Client);
    void NoteDataMoved(TFtpCtrlSocket& Client);
    void ArmTimeouts();
    void CheckTimeouts();
    void CheckTimeouts(TFtpCtrlSocket& Client, Activity& activity, Clock::time_point now);

    std::unique_ptr<TAsyncSocket> serverSocket_;
    // Every live connection object, owned here until its free request...
    std::vector<std::unique_ptr<TFtpCtrlSocket>> clients_;
    // ...and the registry: the connections that count, in order of acceptance.
    std::vector<TFtpCtrlSocket*> connections_;
    int clientCounter_ = 0; // never decreases: names stay unique
    unsigned nextPassivePort_ = 0; // where the next search of the passive range starts
    std::vector<TFtpSrvCommandTableItem> commandTable_;
    bool destroying_ = false;
    std::unique_ptr<QTimer> timeoutTimer_;
    DeadlineQueue deadlines_; // failed logins' answers
    std::unordered_map<const TFtpCtrlSocket*, Activity> activity_;
};

} // namespace quill
