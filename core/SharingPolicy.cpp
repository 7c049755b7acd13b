#include "SharingPolicy.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace quill {

namespace {

std::string Upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool StartsWithUpper(const std::string& text, const std::string& prefix)
{
    return Upper(text.substr(0, prefix.size())) == prefix;
}

const char* const VirtualDetailedListing
    = "-rwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 FORBIDEN\r\n"
      "-rwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 TEST\r\n"
      "drwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 SOME DIR\r\n";
const char* const VirtualNameListing = "FORBIDEN\r\nTEST\r\n";
const char* const VirtualRootEntry = "drwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 VIRTUAL\r\n";

} // namespace

SharingPolicy::SharingPolicy(Settings settings, const ActivityLog& log, PathStyle style)
    : settings_(std::move(settings))
    , log_(log)
    , style_(style)
    , virtualFolder_(style == PathStyle::Windows ? "C:\\VIRTUAL\\" : "/VIRTUAL/")
    , forbiddenEntry_(style == PathStyle::Windows ? "C:\\VIRTUAL\\FORBIDEN" : "/VIRTUAL/FORBIDEN")
    , rootFolder_(style == PathStyle::Windows ? "C:\\" : "/")
{
}

bool SharingPolicy::Authenticate(
    TFtpCtrlSocket& client, const std::string& userName, const std::string& password) const
{
    // Any user name; the password exactly, case and all.
    // Security: an owner's password box emptied while the server runs opens
    // the share to nobody, not to everybody.
    const std::string expected = settings_.password ? settings_.password() : std::string();
    if (expected.empty() || password != expected)
        return false;
    log_.UserAuthenticated(client, userName);
    client.HomeDir = settings_.sharedFolder ? settings_.sharedFolder() : std::string();
    return true;
}

bool SharingPolicy::MayEnter(const std::string& directory) const
{
    // Security: the shared folder and what lies inside it, component by
    // component; a folder whose name merely contains the shared folder's
    // text (".../Share2", "/elsewhere/Share") is outside. An empty shared
    // folder contains nothing.
    const std::string shared = settings_.sharedFolder ? settings_.sharedFolder() : std::string();
    return !shared.empty() && IsWithinFolder(style_, shared, directory);
}

void SharingPolicy::GiveStream(TFtpCtrlSocket& client, const std::string& text) const
{
    RetrieveClosed(client); // a stream of ours still there goes first
    // The connection owns it from here: it goes when the data connection
    // closes, or with the connection, even when no closed step comes.
    client.AdoptOwnerStream(std::make_unique<TMemoryStream>(text));
    client.UserData = 1;
}

void SharingPolicy::BuildDirectory(TFtpCtrlSocket& client, bool detailed) const
{
    if (!virtualFolderShown_ || Upper(client.CurrentDir) != virtualFolder_)
        return;
    log_.VirtualDirectory();
    GiveStream(client, detailed ? VirtualDetailedListing : VirtualNameListing);
}

void SharingPolicy::AlterDirectory(TFtpCtrlSocket& client, bool detailed) const
{
    if (!virtualFolderShown_ || !detailed || !client.DataStream || Upper(client.CurrentDir) != rootFolder_)
        return;
    const std::string entry = VirtualRootEntry;
    client.DataStream->Write(entry.data(), static_cast<qint64>(entry.size()));
}

bool SharingPolicy::ServesVirtually(const std::string& path) const
{
    if (!virtualFolderShown_)
        return false;
    // The folder named without its separator is the folder too.
    const std::string folder = virtualFolder_.substr(0, virtualFolder_.size() - 1);
    return StartsWithUpper(path, virtualFolder_) || Upper(path) == folder;
}

void SharingPolicy::RetrieveConnected(TFtpCtrlSocket& client) const
{
    if (!virtualFolderShown_)
        return;
    if (StartsWithUpper(client.FilePath, forbiddenEntry_))
        throw std::runtime_error("Access prohibed !");
    if (!StartsWithUpper(client.FilePath, virtualFolder_))
        return;
    log_.VirtualFile();
    GiveStream(client,
        "This is a file created on the fly by the FTP server\r\n"
        "It could result of a query to a database or anything else.\r\n"
        "The request was: '"
            + client.FilePath + "'\r\n");
}

void SharingPolicy::RetrieveClosed(TFtpCtrlSocket& client) const
{
    if (client.UserData != 1)
        return;
    client.ReleaseOwnerStream();
    client.UserData = 0;
}

} // namespace quill
