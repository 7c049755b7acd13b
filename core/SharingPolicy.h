// The sharing policy: the owner's answers to the engine's questions. One
// password for everybody and any user name; the shared folder as every
// visitor's home and fence; five rights, read at the moment of each request;
// and, where the front end shows it, a small made-up "virtual folder" served
// from memory.
//
// It reads its settings through accessors, so the console can hand it its
// live controls and the headless server its options. It subscribes to
// nothing: WireServer (ServerWiring.h) calls it from the engine's events.
#pragma once

#include "AccessRights.h"
#include "ActivityLog.h"
#include "FtpServer.h"

#include <functional>
#include <string>

namespace quill {

// Which right guards which of the engine's questions. MKD and XMKD ask
// through OnMakeDirectory instead, guarded by CreateDir.
struct RightGuard {
    AccessRight right;
    TFtpSrvValidateXferEvent TFtpServer::*question;
};
inline constexpr RightGuard kRightGuards[] = {
    { AccessRight::DeleteDir, &TFtpServer::OnValidateRmd }, // RMD, XRMD
    { AccessRight::Upload, &TFtpServer::OnValidatePut }, // STOR, APPE
    { AccessRight::DeleteFiles, &TFtpServer::OnValidateDele }, // DELE
    { AccessRight::Rename, &TFtpServer::OnValidateRnFr }, // RNFR
    { AccessRight::Rename, &TFtpServer::OnValidateRnTo }, // RNTO
};

class SharingPolicy {
public:
    struct Settings {
        std::function<std::string()> password;
        std::function<std::string()> sharedFolder;
        std::function<bool(AccessRight)> allowed;
    };

    SharingPolicy(Settings settings, const ActivityLog& log, PathStyle style = HostPathStyle());

    // --- The decisions (what the wiring calls from the engine's events).
    // The policy writes its own lines (a login, a virtual listing or file)
    // through the log.
    bool Authenticate(TFtpCtrlSocket& client, const std::string& userName, const std::string& password) const;
    bool MayEnter(const std::string& directory) const;
    // For the web front end: the password test (an empty password never
    // matches) and the shared folder as it is now.
    bool PasswordMatches(const std::string& password) const;
    // The password itself, for a check that must compute with it (a Digest
    // login's answer); empty matches nothing there either.
    std::string Password() const { return settings_.password ? settings_.password() : std::string(); }
    std::string SharedFolder() const
    {
        return settings_.sharedFolder ? settings_.sharedFolder() : std::string();
    }
    bool Allowed(AccessRight right) const { return settings_.allowed && settings_.allowed(right); }
    // Gives a listing of the virtual folder when the client is in it.
    void BuildDirectory(TFtpCtrlSocket& client, bool detailed) const;
    // Adds the virtual folder's entry to a detailed listing of the root.
    void AlterDirectory(TFtpCtrlSocket& client, bool detailed) const;
    // Whether the made-up folder holds `path` (the folder itself or any name
    // below it), so the engine takes it as there although it is not on disk.
    bool ServesVirtually(const std::string& path) const;
    // Serves a file of the virtual folder, or raises for the refused one.
    void RetrieveConnected(TFtpCtrlSocket& client) const;
    // Frees the policy's stream of a send that ended.
    void RetrieveClosed(TFtpCtrlSocket& client) const;

    // The made-up folder is a demonstration of what an owner can serve from
    // memory; it is off until a front end shows it.
    void ShowVirtualFolder(bool shown) { virtualFolderShown_ = shown; }
    bool VirtualFolderShown() const { return virtualFolderShown_; }

    // The virtual folder, its refused entry and the root, in the policy's style.
    const std::string& VirtualFolder() const { return virtualFolder_; }
    const std::string& ForbiddenEntry() const { return forbiddenEntry_; }
    const std::string& RootFolder() const { return rootFolder_; }

private:
    // Replaces the client's stream by one of the policy's, holding `text`.
    void GiveStream(TFtpCtrlSocket& client, const std::string& text) const;

    Settings settings_;
    const ActivityLog& log_;
    PathStyle style_;
    std::string virtualFolder_, forbiddenEntry_, rootFolder_;
    bool virtualFolderShown_ = false;
};

} // namespace quill
