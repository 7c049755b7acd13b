// Every reply text of the engine, named once. Fixed replies are constants;
// replies with variable parts are small functions that fill them in. The
// texts are what clients and the owner's log see: change none of them lightly
// (some clients match whole texts, not only the code).
#pragma once

#include "VisitorPath.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quill::reply {

// --- Greeting and dispatch
// The greeting every accepted connection gets first, the server's Banner.
inline constexpr char kBanner[] = "220 Quillshare FTP Server ready.";
static_assert(kBanner[sizeof kBanner - 2] == '.', "the other spellings below drop the full stop");

// The same greeting without its full stop, as the desktop console sends it.
inline std::string BannerWithoutStop()
{
    return std::string(kBanner, sizeof kBanner - 2);
}

// The first line of a multi-line greeting with the same words (220- and no
// full stop): a control connection's own banner until the server gives it its
// Banner on accepting it.
inline std::string BannerContinued()
{
    std::string line = BannerWithoutStop();
    line[3] = '-';
    return line;
}
inline constexpr char kTooManyUsers[] = "421 Too many users connected.";
// A line longer than a command may be, or the OVER stand-in for one.
inline constexpr char kCommandTooLong[] = "500 Command too long";
// The login gate's refusal.
inline constexpr char kNotLoggedIn[] = "530 Please login with USER and PASS.";
inline constexpr char kTooMuchJunk[] = "421 Too many lines that are not commands; closing.";

// An unknown or empty keyword (`what` is the keyword, or the line when there is none).
inline std::string NotUnderstood(std::string_view what)
{
    return "500 '" + std::string(what) + "': command not understood.";
}

// A failure that escaped a handler, with its message.
inline std::string HandlerFailed(std::string_view message)
{
    return "501 " + std::string(message);
}

// --- Login and session: USER PASS QUIT NOOP SYST TYPE STRU MODE
inline constexpr char kLoginWithUserFirst[] = "503 Login with USER first.";
inline constexpr char kLoginIncorrect[] = "530 Login incorrect.";
inline constexpr char kGoodbye[] = "221 Goodbye.";
inline constexpr char kSystemType[] = "215 UNIX Type: L8 Quillshare";
inline constexpr char kModeMissing[] = "501 Missing argument for MODE";
inline constexpr char kModeOk[] = "200 MODE Ok";
inline constexpr char kModeUnsupported[] = "502 MODE other than S not supported";

inline std::string PasswordRequired(std::string_view user)
{
    return "331 Password required for " + std::string(user) + ".";
}

inline std::string LoggedIn(std::string_view user)
{
    return "230 User " + std::string(user) + " logged in.";
}

inline std::string NoopOk(std::string_view params)
{
    return "200 Ok. Parameter was '" + std::string(params) + "'.";
}

inline std::string TypeSet(std::string_view params)
{
    return "200 Type set to " + std::string(params) + ".";
}

inline std::string StruIgnored(std::string_view params)
{
    return "200 Ok. STRU parameter '" + std::string(params) + "' ignored.";
}

// --- Navigation: CWD CDUP PWD XPWD (directories in display form)
inline constexpr char kCwdNoPermission[] = "501 CWD failed. No permission";

inline std::string CwdOk(std::string_view directory)
{
    return "250 CWD command successful. " + QuotePath(directory) + " is current directory.";
}

inline std::string CwdFailed(std::string_view why)
{
    return "501 CWD failed. " + std::string(why);
}

inline std::string CurrentDirectory(std::string_view directory)
{
    return "257 " + QuotePath(directory) + " is current directory.";
}

// --- Data connection: PORT PASV REST ABOR
inline constexpr char kInvalidPort[] = "501 Invalid PORT command.";
inline constexpr char kPortOk[] = "200 Port command successful.";
inline constexpr char kRestBadOffset[] = "501 Required byte offset parameter bad or missing.";
inline constexpr char kAborOk[] = "225 ABOR command successful.";
// A data connection step that cannot happen: the one visitor is closed.
inline constexpr char kDataStateFaultText[] = "Internal error in the data connection; closing the connection";
inline constexpr char kDataStateFault[]
    = "421 Internal error in the data connection; closing the connection.";

// The passive address: four address bytes, then the port's high and low byte.
inline std::string PassiveMode(int a, int b, int c, int d, int port)
{
    return "227 Entering Passive Mode (" + std::to_string(a) + "," + std::to_string(b) + ","
        + std::to_string(c) + "," + std::to_string(d) + "," + std::to_string(port / 256) + ","
        + std::to_string(port % 256) + ").";
}

inline std::string PasvFailed(std::string_view why)
{
    return "500 PASV exception: '" + std::string(why) + "'.";
}

// Every port of the passive range (LOW-HIGH) is taken.
inline std::string NoPassivePort(int low, int high)
{
    return "425 No passive port free in " + std::to_string(low) + "-" + std::to_string(high)
        + "; try again shortly.";
}

inline std::string RestNotInteger(std::string_view params)
{
    return "501 Syntax error in parameter: '" + std::string(params) + "' is not a valid integer value.";
}

inline std::string RestOk(std::int64_t offset)
{
    return "350 REST supported. Ready to resume at byte offset " + std::to_string(offset) + ".";
}

// EPRT EPSV
inline constexpr char kInvalidEprt[] = "501 Invalid EPRT command.";
inline constexpr char kEprtOk[] = "200 EPRT command successful.";
inline constexpr char kEprtPrivilegedPort[] = "501 EPRT refused: port below 1024.";
inline constexpr char kEpsvAllOk[] = "200 EPSV ALL command successful.";
inline constexpr char kOnlyEpsvAllowed[] = "501 Only EPSV is allowed after EPSV ALL.";
inline constexpr char kInvalidEpsv[] = "501 Invalid EPSV command.";
inline constexpr char kNetworkProtocolUnsupported[] = "522 Network protocol not supported, use (1,2)";

inline std::string EpsvFailed(std::string_view why)
{
    return "500 EPSV exception: '" + std::string(why) + "'.";
}

// --- Transfers: RETR STOR APPE and their closing replies
inline constexpr char kRetrRefused[] = "500 Cannot RETR.";
inline constexpr char kStorRefused[] = "501 Permission Denied";
// Upload alone never destroys bytes already there: writing over an existing
// file (from its start, or from a REST offset inside it) is deleting them.
inline constexpr char kStorReplaceRefused[] = "550 Cannot overwrite an existing file.";
inline constexpr char kAppeRefused[] = "500 Cannot APPE.";
inline constexpr char kAppeFailed[] = "550 APPE failed.";
inline constexpr char kFileSent[] = "226 File sent ok";
inline constexpr char kFileReceived[] = "226 File received ok";

// `what` is the command's parameter as sent.
inline std::string OpeningDataConnection(std::string_view what)
{
    return "150 Opening data connection for " + std::string(what) + ".";
}

// A download that could not start, or ended in a failure.
inline std::string RetrFailed(std::string_view why)
{
    return "501 Cannot RETR. " + std::string(why);
}

inline std::string StorFailed(std::string_view why)
{
    return "501 Cannot STOR. " + std::string(why);
}

inline std::string AppendReady(std::string_view what, std::int64_t offset)
{
    return "150 APPE supported.  Ready to append file \"" + std::string(what) + "\" at offset "
        + std::to_string(offset) + ".";
}

// A transfer that ended early, with the reason it recorded.
inline std::string TransferAborted(std::string_view status)
{
    return "426 Connection closed; " + std::string(status) + ".";
}

// An upload whose data connection failed with a socket error number.
inline std::string UploadFailed(int error)
{
    return "426 Connection closed; transfer aborted. Error #" + std::to_string(error);
}

// --- Listings: LIST NLST
inline constexpr char kOpeningListing[] = "150 Opening data connection for directory list.";

inline std::string ListingFailed(std::string_view why)
{
    return "451 Failed: " + std::string(why) + ".";
}

// A listing's argument names nothing (answered before any data connection).
inline std::string NothingToList(std::string_view path)
{
    return "550 " + std::string(path) + ": No such file or directory.";
}

// MLSD lists folders only (RFC 3659 7.1).
inline std::string NotAFolderToList(std::string_view path)
{
    return "501 " + std::string(path) + ": Not a directory.";
}

// A listing mask longer than the engine matches.
inline constexpr char kMaskTooLong[] = "501 Name pattern too long.";

// --- File management: DELE SIZE RNFR RNTO MKD RMD MDTM (paths in local form)
inline constexpr char kSyntaxError[] = "501 Syntax error in parameter.";
// RNFR has always answered with this wording; clients go by the code alone.
inline constexpr char kRnfrSyntaxError[] = "501 Syntax error is parameter.";
inline constexpr char kMdtmSyntaxError[] = "501 Syntax error in MDTM parameter.";
// The owner refused the command.
inline constexpr char kDeleRefused[] = "550 Cannot delete.";
inline constexpr char kRnfrRefused[] = "500 Cannot RNFR.";
inline constexpr char kRntoRefused[] = "500 Cannot RNTO.";
inline constexpr char kRmdRefused[] = "500 Cannot remove directory.";
inline constexpr char kRenameReady[] = "350 File exists, ready for destination name.";

// SIZE's size and MDTM's time.
inline std::string FileStatus(std::string_view value)
{
    return "213 " + std::string(value);
}

inline std::string NoSuchFile(std::string_view path)
{
    return "550 '" + std::string(path) + "': no such file or directory.";
}

inline std::string CommandFailed(std::string_view why)
{
    return "550 Command failed: " + std::string(why) + ".";
}

inline std::string FileDeleted(std::string_view path)
{
    return "250 File '" + std::string(path) + "' deleted.";
}

inline std::string CannotDelete(std::string_view path)
{
    return "450 File '" + std::string(path) + "' can't be deleted.";
}

// RNTO's target is taken already.
inline std::string FileAlreadyExists(std::string_view path)
{
    return "553 '" + std::string(path) + "': file already exists.";
}

inline std::string Renamed(std::string_view from, std::string_view to)
{
    return "250 File '" + std::string(from) + "' renamed to '" + std::string(to) + "'.";
}

inline std::string CannotRename(std::string_view from)
{
    return "450 File '" + std::string(from) + "' can't be renamed.";
}

// MKD's target is taken already.
inline std::string AlreadyExists(std::string_view path)
{
    return "550 '" + std::string(path) + "': file or directory already exists.";
}

// The path in double quotes, as RFC 959 has it, so clients can read it back.
inline std::string DirectoryCreated(std::string_view path)
{
    return "257 " + QuotePath(path) + " directory created.";
}

// MKD's every failure; `what` is the path, or the reason a name was refused.
inline std::string CannotCreate(std::string_view what)
{
    return "550 '" + std::string(what) + "': can't create directory.";
}

inline std::string NoSuchDirectory(std::string_view path)
{
    return "550 '" + std::string(path) + "': no such directory.";
}

inline std::string DirectoryRemoved(std::string_view path)
{
    return "250 '" + std::string(path) + "': directory removed.";
}

inline std::string CannotRemoveDirectory(std::string_view path)
{
    return "550 '" + std::string(path) + "': can't remove directory.";
}

// --- Features and status: HELP STAT FEAT OPTS AUTH
inline constexpr char kHelpHeader[] = "214-The following commands are recognized:";
inline constexpr char kHelpEnd[] = "214 Help OK.";
inline constexpr char kStatusHeader[] = "211-Quillshare FTP server status:";
inline constexpr char kStatusEnd[] = "211 End of status";
inline constexpr char kFeaturesHeader[] = "211-Features:";
inline constexpr char kFeaturesEnd[] = "211 End";
inline constexpr char kUtf8On[] = "200 UTF8 mode enabled.";
inline constexpr char kOptsNotUnderstood[] = "501 Option not understood.";
inline constexpr char kAuthUnsupported[] = "502 Encrypted sessions are not supported.";
inline constexpr char kStatusArgumentUnsupported[] = "502 STAT with an argument is not supported; use LIST.";

inline std::string MlstOptsOk(std::string_view facts)
{
    return "200 MLST OPTS " + std::string(facts);
}

// --- Machine-readable listings: MLST MLSD
inline constexpr char kListingEnd[] = "250 End";

inline std::string ListingOf(std::string_view path)
{
    return "250-Listing " + std::string(path);
}

// --- STOU: the name chosen for the upload
inline std::string UniqueFile(std::string_view name)
{
    return "150 FILE: " + std::string(name);
}

// --- Hostile visitors: refusals that keep the server and its files safe
// A restarted STOR whose offset lies past the end of the file.
inline constexpr char kRestBeyondEnd[] = "554 Restart offset beyond end of file.";
// A visitor logged in who sent nothing for too long, just before the close.
inline constexpr char kTimeout[] = "421 Timeout.";
// Banners of the connections turned away.
inline constexpr char kTooManyFromAddress[] = "421 Too many connections from your address.";
inline constexpr char kTooManyFailedLogins[] = "421 Too many failed logins; try again later.";

// --- Names that lead nowhere: CWD CDUP XCWD XCUP RETR (paths as the visitor sees them)
// A current folder, or a name, longer than the engine keeps.
inline constexpr char kPathTooLong[] = "550 Path too long.";

// CWD to a folder that is not there, or to a file.
inline std::string CwdNoSuchDirectory(std::string_view path)
{
    return "550 " + std::string(path) + ": No such directory.";
}

// RETR of a file that is not there; no data connection is opened.
inline std::string RetrNoSuchFile(std::string_view path)
{
    return "550 " + std::string(path) + ": No such file.";
}

// RETR of a folder.
inline std::string RetrNotAFile(std::string_view path)
{
    return "550 " + std::string(path) + ": Not a plain file.";
}

// --- Transfer control: ABOR, the data connection's target, IPv6, MFMT
// ABOR after it aborted a transfer (whose own reply, 426, came first).
inline constexpr char kAborDone[] = "226 ABOR command successful.";
// A transfer command with no PORT or PASV since the last transfer.
inline constexpr char kUsePortOrPasv[] = "425 Use PORT or PASV first.";
inline constexpr char kUseEpsvForIpv6[] = "522 Use EPSV for IPv6 connections.";
inline constexpr char kUseEprtForIpv6[] = "522 Use EPRT for IPv6 connections.";
inline constexpr char kMfmtSyntaxError[] = "501 Syntax error in MFMT parameter.";
inline constexpr char kMfmtRefused[] = "550 Cannot change the modification time.";

// `time` as sent (YYYYMMDDHHMMSS), `path` as the visitor named it.
inline std::string ModifyTimeSet(std::string_view time, std::string_view path)
{
    return "213 Modify=" + std::string(time) + "; " + std::string(path);
}

// --- Secured connections (RFC 4217): AUTH PBSZ PROT CCC
inline constexpr char kAuthTlsOk[] = "234 AUTH TLS OK, start the TLS handshake.";
inline constexpr char kAuthMechanismUnknown[] = "504 AUTH: only TLS is supported.";
inline constexpr char kAuthAlreadySecured[] = "503 The control connection is already secured.";
inline constexpr char kAuthAfterLogin[] = "503 AUTH must come before the login.";
inline constexpr char kPbszOk[] = "200 PBSZ=0";
inline constexpr char kPbszNeedsAuth[] = "503 PBSZ needs a secured control connection: AUTH TLS first.";
inline constexpr char kProtPrivate[] = "200 PROT now Private.";
inline constexpr char kProtClear[] = "200 PROT now Clear.";
inline constexpr char kProtNeedsPbsz[] = "503 PROT needs PBSZ first.";
inline constexpr char kProtLevelUnsupported[] = "536 PROT: only C and P are supported.";
inline constexpr char kProtLevelUnknown[] = "504 PROT: unknown protection level.";
// Under TlsRequired a visitor cannot turn data protection off: said at PROT
// C, not at the transfer that would then be refused.
inline constexpr char kProtClearRefused[] = "534 PROT C refused: data connections must be secured here.";
inline constexpr char kCccRefused[] = "534 CCC refused: the control connection stays secured.";
inline constexpr char kTlsRequiredForLogin[] = "530 A secured connection is required: AUTH TLS first.";
inline constexpr char kTlsRequiredForData[] = "521 Data connections must be secured: PROT P first.";
inline constexpr char kDataTlsNotResumed[]
    = "522 Data connection refused: it must resume the control connection's TLS session.";

} // namespace quill::reply
