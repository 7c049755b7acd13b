// File management commands: DELE SIZE RNFR RNTO MKD RMD MDTM (XMKD and XRMD
// share the MKD and RMD handlers). They act on the disk through the control
// connection alone; every reply that names a file shows it as the visitor
// sees it (ShownPath).
#include "FtpServer.h"

#include "FileSystem.h"
#include "ListingFormat.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

namespace {

const char* const FileNotFound = "File not found";

// The helpers below judge the entries found at a path (EntriesAt): the one
// entry of that exact name, or in the Windows style what a search found,
// where the first entry decides.

// A file (hidden or not) is found; directories never count.
bool FileExists(const std::vector<FileEntry>& entries)
{
    return !entries.empty() && !entries.front().directory;
}

// The size of the first file found, or -1 when there is none.
int64_t FileSizeOf(const std::vector<FileEntry>& entries)
{
    for (const FileEntry& entry : entries) {
        if (!entry.directory && !entry.volumeLabel)
            return entry.size;
    }
    return -1;
}

// A directory or an ordinary file is found: hidden and system entries do
// not count, so RMD leaves hidden folders alone.
bool DirectoryEntryExists(const std::vector<FileEntry>& entries)
{
    for (const FileEntry& entry : entries) {
        if (!entry.hidden && !entry.system && !entry.volumeLabel)
            return true;
    }
    return false;
}

// The last-write time of the file found as "YYYYMMDDHHMMSS.sss" in UTC.
// Raises when there is none.
std::string FileUtcTimeText(const std::vector<FileEntry>& entries)
{
    if (entries.empty() || entries.front().directory)
        throw std::runtime_error(FileNotFound);
    return MdtmText(entries.front().lastWriteUtc);
}

} // namespace

// --- The opening DELE, RNFR, RNTO and RMD share --------------------------------

struct TFtpServer::PathCommand {
    // What must be on disk under the name before the command acts.
    enum class Needs { File, NoFile, Directory };
    TFtpSrvValidateXferEvent TFtpServer::*validate; // the owner's question
    const char* refused; // the owner said no
    const char* syntaxError; // no name given
    Needs needs;
    bool makesName = false; // the name is one the command makes (ResolveNewName)
};

std::optional<std::string> TFtpServer::OpenPathCommand(
    TFtpCtrlSocket& Client, const TFtpString& Params, TFtpString& Answer, const PathCommand& command)
{
    // Security: these delete or rename, so the confinement folder itself is
    // no acceptable name (a refused name raises; the dispatcher answers).
    std::string path = command.makesName ? ResolveNewName(Client, Params.str(), false)
                                         : ResolveClientPath(Client, Params.str(), false);
    // The owner is asked before the argument is checked, even about an empty name.
    bool Allowed = true;
    Fire(this->*command.validate, Client, path, Allowed);
    if (!Allowed) {
        Answer = command.refused;
        return std::nullopt;
    }
    if (Params.empty()) {
        Answer = command.syntaxError;
        return std::nullopt;
    }
    switch (command.needs) {
    case PathCommand::Needs::File:
        if (!FileExists(EntriesAt(path))) {
            Answer = reply::NoSuchFile(ShownPath(Client, path));
            return std::nullopt;
        }
        break;
    case PathCommand::Needs::NoFile:
        if (FileExists(EntriesAt(path))) {
            Answer = reply::FileAlreadyExists(ShownPath(Client, path));
            return std::nullopt;
        }
        break;
    case PathCommand::Needs::Directory:
        if (!DirectoryEntryExists(EntriesAt(path))) {
            Answer = reply::NoSuchDirectory(ShownPath(Client, path));
            return std::nullopt;
        }
        break;
    }
    return path;
}

// --- The commands -------------------------------------------------------------------

void TFtpServer::HandleDELE(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    static const PathCommand dele { &TFtpServer::OnValidateDele, reply::kDeleRefused, reply::kSyntaxError,
        PathCommand::Needs::File };
    const std::optional<std::string> path = OpenPathCommand(Client, Params, Answer, dele);
    if (!path)
        return;
    if (RemoveFile(*path))
        Answer = reply::FileDeleted(ShownPath(Client, *path));
    else
        Answer = reply::CannotDelete(ShownPath(Client, *path));
}

void TFtpServer::HandleSIZE(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    const std::string path = ResolveClientPath(Client, Params.str(), true);
    if (Params.empty()) {
        Answer = reply::kSyntaxError;
        return;
    }
    try {
        const int64_t size = FileSizeOf(EntriesAt(path));
        if (size < 0)
            Answer = reply::CommandFailed(FileNotFound);
        else
            Answer = reply::FileStatus(std::to_string(size));
    } catch (const std::exception& e) {
        Answer = reply::CommandFailed(e.what());
    }
}

void TFtpServer::HandleRNFR(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    static const PathCommand rnfr { &TFtpServer::OnValidateRnFr, reply::kRnfrRefused, reply::kRnfrSyntaxError,
        PathCommand::Needs::File };
    const std::optional<std::string> path = OpenPathCommand(Client, Params, Answer, rnfr);
    if (!path)
        return;
    // Kept until the next accepted RNFR: RNTO need not follow at once.
    Client.MutableRare().RenameFrom = *path;
    Answer = reply::kRenameReady;
}

void TFtpServer::HandleRNTO(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    static const PathCommand rnto { &TFtpServer::OnValidateRnTo, reply::kRntoRefused, reply::kSyntaxError,
        PathCommand::Needs::NoFile, true };
    const std::optional<std::string> path = OpenPathCommand(Client, Params, Answer, rnto);
    if (!path)
        return;
    if (!FileExists(EntriesAt(Client.Rare().RenameFrom))) {
        Answer = reply::NoSuchFile(ShownPath(Client, Client.Rare().RenameFrom));
        return;
    }
    Client.MutableRare().RenameTo = *path;
    // Never overwrites: a directory (or a file arriving meanwhile) under the
    // new name makes the rename fail.
    if (RenameFile(Client.Rare().RenameFrom, Client.Rare().RenameTo))
        Answer = reply::Renamed(
            ShownPath(Client, Client.Rare().RenameFrom), ShownPath(Client, Client.Rare().RenameTo));
    else
        Answer = reply::CannotRename(ShownPath(Client, Client.Rare().RenameFrom));
}

void TFtpServer::HandleMKD(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    // MKD answers every failure itself, a refused name included.
    try {
        const std::string path = ResolveNewName(Client, Params.str(), true);
        bool Allowed = true;
        Fire(OnMakeDirectory, Client, path, Allowed);
        const std::string shown = ShownPath(Client, path);
        if (!Allowed) {
            Answer = reply::CannotCreate(shown);
            return;
        }
        if (Params.empty()) {
            Answer = reply::kSyntaxError;
            return;
        }
        if (FileExists(EntriesAt(path))) {
            Answer = reply::AlreadyExists(shown);
            return;
        }
        if (CreateDir(path))
            Answer = reply::DirectoryCreated(shown);
        else
            Answer = reply::CannotCreate(shown);
    } catch (const std::exception& e) {
        Answer = reply::CannotCreate(e.what());
    }
}

void TFtpServer::HandleRMD(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    static const PathCommand rmd { &TFtpServer::OnValidateRmd, reply::kRmdRefused, reply::kSyntaxError,
        PathCommand::Needs::Directory };
    const std::optional<std::string> path = OpenPathCommand(Client, Params, Answer, rmd);
    if (!path)
        return;
    // Fails for a folder that is not empty and for a file.
    if (RemoveDir(*path))
        Answer = reply::DirectoryRemoved(ShownPath(Client, *path));
    else
        Answer = reply::CannotRemoveDirectory(ShownPath(Client, *path));
}

void TFtpServer::HandleMDTM(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    // Not gated by login. Before login the current folder is empty, so a
    // relative name is taken from the working directory; a confined server
    // refuses every name until login.
    const std::string path = ResolveClientPath(Client, Params.str(), true);
    if (Params.empty()) {
        Answer = reply::kMdtmSyntaxError;
        return;
    }
    const std::vector<FileEntry> entries = EntriesAt(path);
    if (!FileExists(entries)) {
        Answer = reply::NoSuchFile(ShownPath(Client, path));
        return;
    }
    try {
        Answer = reply::FileStatus(FileUtcTimeText(entries));
    } catch (const std::exception& e) {
        Answer = reply::CommandFailed(e.what());
    }
}

} // namespace quill
