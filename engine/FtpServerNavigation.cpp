// Navigation commands: CWD CDUP PWD XPWD, and how a visitor's names become paths.
#include "FtpServer.h"

#include "Limits.h"
#include "ShownText.h"
#include "VisitorPath.h"

namespace quill {

namespace {

const char* const PermissionDenied = "Permission denied";

char SeparatorOf(PathStyle style)
{
    return style == PathStyle::Windows ? '\\' : '/';
}

// The last component of a path, without a trailing separator.
std::string LastComponent(std::string_view path)
{
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.remove_suffix(1);
    const auto sep = path.find_last_of("/\\");
    return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

} // namespace

std::string TFtpServer::VisitorRootOf(const TFtpCtrlSocket& Client) const
{
    if (!VisitorRoot || Client.FtpState != ftpcReady)
        return {};
    return Client.Confined ? Client.ConfineDir : Client.HomeDir;
}

std::optional<std::string> TFtpServer::ResolveVisitorName(TFtpCtrlSocket& Client, std::string_view name)
{
    if (!VisitorRoot) {
        try {
            return ResolveClientPath(Client, std::string(name));
        } catch (const FtpPathException&) {
            return std::nullopt;
        }
    }
    // Security: the visitor's names start from its root and ".." never climbs
    // above it; before login there is no root, so every name is refused.
    const std::string root = VisitorRootOf(Client);
    if (root.empty())
        return std::nullopt;
    std::optional<std::string> path = LocalFromVisitor(PathRules, root, Client.CurrentDir, name);
    if (path && path->size() > limits::kMaxPathLength)
        return std::nullopt;
    return path;
}

std::string TFtpServer::ShownPath(const TFtpCtrlSocket& Client, std::string_view local) const
{
    if (!VisitorRoot)
        return std::string(local);
    const std::string root = VisitorRootOf(Client);
    if (!root.empty()) {
        if (std::optional<std::string> shown = VisitorPath(PathRules, root, local))
            return *shown;
    }
    // Security: a path outside the visitor's root (one the owner redirected
    // to, or left from an earlier login) is shown by its last name only, so
    // no reply tells where the shared folder lies.
    return LastComponent(local);
}

std::string TFtpServer::ShownFolder(const TFtpCtrlSocket& Client, std::string_view local) const
{
    return VisitorRoot ? ShownPath(Client, local) : DisplayForm(PathRules, local);
}

namespace {

// The last name of a path, without the separators after it.
std::string_view LastName(std::string_view path, char separator)
{
    while (!path.empty() && path.back() == separator)
        path.remove_suffix(1);
    return path.substr(path.rfind(separator) + 1);
}

} // namespace

bool TFtpServer::HiddenName(std::string_view path) const
{
    return !HiddenNamePrefix.empty() && LastName(path, SeparatorOf(PathRules)).starts_with(HiddenNamePrefix);
}

std::string TFtpServer::ResolveClientPath(TFtpCtrlSocket& Client, const std::string& name, bool mayBeRoot)
{
    std::string path = ResolveUnhidden(Client, name, mayBeRoot);
    // Both the name as sent and where it leads ("x/.." style detours).
    if (!HiddenNamePrefix.empty() && (HiddenName(name) || HiddenName(CollapseDots(PathRules, path))))
        throw FtpPathException(PermissionDenied);
    return path;
}

std::string TFtpServer::ResolveUnhidden(TFtpCtrlSocket& Client, const std::string& name, bool mayBeRoot)
{
    if (VisitorRoot) {
        const std::optional<std::string> path = ResolveVisitorName(Client, name);
        if (!path)
            throw FtpPathException(PermissionDenied);
        // Deleting, renaming or removing the root itself is refused.
        if (!mayBeRoot && ShownPath(Client, *path) == "/")
            throw FtpPathException(PermissionDenied);
        return *path;
    }
    std::string path = ResolveFilePath(PathRules, Client.CurrentDir, name);
    if (!ConfineToHomeDir && !Client.Confined)
        return path;
    // Security: a confined visitor names nothing outside its folder, not even
    // to learn whether it exists. The collapsed path is the one acted on, so
    // a ".." after a link inside the folder cannot climb out of the link's target.
    if (Client.FtpState != ftpcReady || !Client.Confined)
        throw FtpPathException(PermissionDenied);
    path = CollapseDots(PathRules, path);
    const bool inside = IsWithinFolder(PathRules, Client.ConfineDir, path);
    // Deleting, renaming or removing the confinement folder itself is refused too.
    const bool isRoot = inside && IsWithinFolder(PathRules, path, Client.ConfineDir);
    if (!inside || (isRoot && !mayBeRoot))
        throw FtpPathException(PermissionDenied);
    return path;
}

std::string TFtpServer::ResolveNewName(TFtpCtrlSocket& Client, const std::string& name, bool mayBeRoot)
{
    std::string path = ResolveClientPath(Client, name, mayBeRoot);
    // Security: a visitor makes no name that shows in another order than it
    // is stored ("evil<U+202E>txt.exe" reads "evilexe.txt" in the owner's
    // file manager). Names the owner made stay reachable.
    if (HoldsBidiControl(LastName(path, SeparatorOf(PathRules))))
        throw FtpPathException(PermissionDenied);
    return path;
}

std::vector<FileEntry> TFtpServer::EntriesAt(const std::string& path) const
{
    // Security: a search reads the last name as a mask, so "pub*" would
    // find a sibling "pub-secret"; only the Windows style searches.
    if (PathRules == PathStyle::Windows)
        return FindEntries(path);
    std::vector<FileEntry> entries;
    if (std::optional<FileEntry> entry = StatFile(path))
        entries.push_back(std::move(*entry));
    return entries;
}

bool TFtpServer::PathVouched(TFtpCtrlSocket& Client, const std::string& path, bool directory)
{
    bool Exists = false;
    Fire(OnVouchPath, Client, path, directory, Exists);
    return Exists;
}

void TFtpServer::HandleCWD(
    TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer)
{
    DoCWD(Client, Keyword, Params, Answer);
}

void TFtpServer::HandleCDUP(
    TFtpCtrlSocket& Client, TFtpString& Keyword, TFtpString& Params, TFtpString& Answer)
{
    Params = "..";
    DoCWD(Client, Keyword, Params, Answer);
}

void TFtpServer::DoCWD(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    const std::string previous = Client.CurrentDir;
    try {
        if (VisitorRoot) {
            // At the root "/", ".." and "" all stay at the root. Resolved here
            // rather than by ResolveVisitorName, so a name too long is told apart.
            const std::string root = VisitorRootOf(Client);
            std::optional<std::string> next = root.empty()
                ? std::nullopt
                : LocalFromVisitor(PathRules, root, Client.CurrentDir, TrimBlanks(Params));
            if (!next)
                throw FtpPathException(PermissionDenied);
            if (next->back() != SeparatorOf(PathRules))
                *next += SeparatorOf(PathRules);
            Client.CurrentDir = std::move(*next);
        } else {
            Client.ChangeDir(std::string(TrimBlanks(ToLocalSeparators(PathRules, Params))));
        }
        // Security: the current folder is part of every name; one past the
        // limit would make every later path longer still.
        if (Client.CurrentDir.size() > limits::kMaxPathLength) {
            Client.CurrentDir = previous;
            Answer = reply::kPathTooLong;
            return;
        }
        bool Allowed = true;
        Fire(OnChangeDirectory, Client, Client.CurrentDir, Allowed);
        if (!Allowed) {
            Client.CurrentDir = previous;
            Answer = reply::kCwdNoPermission;
            return;
        }
        // Asked after the owner: a folder it serves itself is not on disk.
        const std::optional<FileEntry> found = StatFile(Client.CurrentDir);
        if (found ? !found->directory : !PathVouched(Client, Client.CurrentDir, true)) {
            const std::string missing = Client.CurrentDir;
            Client.CurrentDir = previous;
            Answer = reply::CwdNoSuchDirectory(ShownFolder(Client, missing));
            return;
        }
        Answer = reply::CwdOk(ShownFolder(Client, Client.CurrentDir));
    } catch (const std::exception& e) {
        Client.CurrentDir = previous;
        Answer = reply::CwdFailed(e.what());
    }
}

// PWD and XPWD differ only in the kind they record.
void TFtpServer::HandlePWD(TFtpCtrlSocket& Client, TFtpString&, TFtpString&, TFtpString& Answer)
{
    Answer = reply::CurrentDirectory(ShownFolder(Client, Client.CurrentDir));
}

void TFtpServer::HandleXPWD(TFtpCtrlSocket& Client, TFtpString&, TFtpString&, TFtpString& Answer)
{
    Answer = reply::CurrentDirectory(ShownFolder(Client, Client.CurrentDir));
}

} // namespace quill
