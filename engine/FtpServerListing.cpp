// Listings: LIST (one "ls -l" style line per entry) and NLST (names), and
// where the listings (MLSD too) find what they list. A listing is made as
// the data connection takes it (ListingStream): never more than about a
// block of it in memory, and never more than a short while of the loop
// spent on it at a time.
#include "FtpServer.h"

#include "FileSystem.h"
#include "Limits.h"
#include "ListingFormat.h"
#include "ListingStream.h"
#include "LocalTime.h"

namespace quill {

namespace {

bool HasWildcards(std::string_view name)
{
    return name.find_first_of("*?") != std::string_view::npos;
}

// LIST's lines, in local time.
ListingStream::Formatter DetailedLines()
{
    const int currentYear = CurrentLocalFields().year;
    return
        [currentYear, local = CalendarCache(LocalFields)](std::string& out, const FileEntry& entry) mutable {
            AppendListingLine(out, entry, currentYear, local.Fields(entry.lastWriteUtc));
        };
}

// NLST's lines: each name after `prefix` (the folder as the visitor typed
// it), so that every name can be fetched as it is given.
ListingStream::Formatter NameLines(const std::string& prefix)
{
    std::string safePrefix;
    AppendSafeName(safePrefix, prefix);
    return [safePrefix](std::string& out, const FileEntry& entry) {
        if (entry.name == "." || entry.name == "..")
            return;
        out += safePrefix;
        AppendSafeName(out, entry.name);
        out += "\r\n";
    };
}

} // namespace

void TFtpServer::HandleLIST(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    SendListing(Client, true, Params, Answer);
}

void TFtpServer::HandleNLST(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    SendListing(Client, false, Params, Answer);
}

std::string TFtpServer::ListingPath(TFtpCtrlSocket& Client, const std::string& name)
{
    // From the visitor's root when it has one (ResolveVisitorName); a refusal
    // raises with its reason.
    return ResolveClientPath(Client, name);
}

std::string TFtpServer::ShownListingPath(TFtpCtrlSocket& Client, const std::string& name)
{
    std::string shown;
    AppendSafeName(shown, name.empty() ? ShownFolder(Client, Client.CurrentDir) : name);
    return shown;
}

TFtpServer::ListingTarget TFtpServer::LocateListing(
    TFtpCtrlSocket& Client, const std::string& name, bool masks)
{
    const char separator = PathRules == PathStyle::Windows ? '\\' : '/';
    const std::string_view cuts = PathRules == PathStyle::Windows ? "\\:" : "/";
    ListingTarget target;
    const std::size_t cut = name.find_last_of(cuts);
    const std::string typedFolder = cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
    const std::string last = name.substr(typedFolder.size());

    // Security: only the last component is a mask. The folders on the way,
    // the shared one included, are taken as they are spelled, so a "*" in
    // one of their names never searches its parent.
    if (masks && HasWildcards(last)) {
        if (limits::MaskTooLong(last)) {
            target.found = ListingTarget::Found::MaskTooLong;
            return target;
        }
        target.folder = ListingPath(Client, typedFolder);
        const std::optional<FileEntry> folder = StatPath(target.folder);
        target.found
            = folder && folder->directory ? ListingTarget::Found::Folder : ListingTarget::Found::Missing;
        target.mask = last;
        target.typedFolder = typedFolder;
        return target;
    }
    // Without a mask: one look at the name itself.
    const std::string path = ListingPath(Client, name);
    std::optional<FileEntry> entry = StatPath(path);
    if (!entry) {
        target.found = ListingTarget::Found::Missing;
    } else if (entry->directory) {
        target.found = ListingTarget::Found::Folder;
        target.folder = path;
        target.mask = "*.*";
        target.typedFolder = name;
        if (!name.empty() && name.back() != separator)
            target.typedFolder += separator;
    } else {
        target.found = ListingTarget::Found::File;
        target.typedFolder = typedFolder;
        target.file = std::move(entry);
    }
    return target;
}

void TFtpServer::SendListing(TFtpCtrlSocket& Client, bool Detailed, TFtpString& Params, TFtpString& Answer)
{
    ForgetStaleStream(Client);
    try {
        // A running transfer's stream is not replaced for a listing that cannot start.
        if (Client.Data().TransferInProgress())
            RequireDataTarget(Client);
        // Options ("-la") are the client's habit; the listing is always the same.
        TFtpString directory = ToLocalSeparators(PathRules, SplitListArguments(Params.str()).path);
        Fire(OnBuildDirectory, Client, directory, Detailed);
        if (!Client.DataStream) {
            ListingTarget target = LocateListing(Client, directory.str(), true);
            // Refused before the data connection is opened, so no 150 precedes it.
            if (target.found == ListingTarget::Found::MaskTooLong) {
                Answer = reply::kMaskTooLong;
                return;
            }
            if (target.found == ListingTarget::Found::Missing) {
                Answer = reply::NothingToList(ShownListingPath(Client, directory.str()));
                return;
            }
            ListingStream::Formatter format = WithoutNamesStartingWith(
                HiddenNamePrefix, Detailed ? DetailedLines() : NameLines(target.typedFolder));
            std::string head;
            std::unique_ptr<FolderReader> folder;
            if (target.file) {
                target.file->hidden = false; // a file asked for by name is shown
                format(head, *target.file);
            } else {
                folder = std::make_unique<FolderReader>(target.folder, target.mask);
            }
            Client.AdoptDataStream(
                std::make_unique<ListingStream>(std::move(head), std::move(folder), std::move(format)));
            // The owner may add lines; they follow the folder's.
            Fire(OnAlterDirectory, Client, directory, Detailed);
        }
        // An owner's stream is sent as the owner left it.
        Client.FilePath.clear();
        Answer = reply::kOpeningListing;
        StartDataConnection(Client, DataPath::Send);
    } catch (const DataTargetMissingException&) {
        Answer = reply::kUsePortOrPasv;
    } catch (const std::exception& e) {
        Answer = reply::ListingFailed(e.what());
    }
}

} // namespace quill
