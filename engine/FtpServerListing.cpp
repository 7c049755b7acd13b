// Listings: LIST (one "ls -l" style line per entry) and NLST (bare names).
// The whole listing is built in memory, then sent by the send path.
#include "FtpServer.h"

#include "FileSystem.h"
#include "ListingFormat.h"
#include "LocalTime.h"

namespace quill {

void TFtpServer::HandleLIST(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    SendListing(Client, true, Params, Answer);
}

void TFtpServer::HandleNLST(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    SendListing(Client, false, Params, Answer);
}

void TFtpServer::SendListing(TFtpCtrlSocket& Client, bool Detailed, TFtpString& Params, TFtpString& Answer)
{
    ForgetStaleStream(Client);
    try {
        // A running transfer's stream is not replaced for a listing that cannot start.
        if (Client.Data().TransferInProgress())
            RequireDataTarget(Client);
        TFtpString directory = ToLocalSeparators(PathRules, Params);
        TriggerBuildDirectory(Client, directory, Detailed);
        if (!Client.DataStream) {
            // The text becomes the stream as it is, not a copy of it.
            auto listing = std::make_unique<TMemoryStream>(
                ListingText(Client, directory.str(), Detailed), listingSpare_);
            listing->Seek(static_cast<qint64>(listing->Data().size()));
            Client.AdoptDataStream(std::move(listing));
            // The owner may add lines; they follow the engine's.
            TriggerAlterDirectory(Client, directory, Detailed);
            Client.DataStream->Seek(0);
        }
        // An owner's stream is sent as the owner left it.
        Client.FilePath.clear();
        Answer = reply::kOpeningListing;
        StartDataConnection(Client, DataPath::Send);
    } catch (const DataTargetMissing&) {
        Answer = reply::kUsePortOrPasv;
    } catch (const std::exception& e) {
        Answer = reply::ListingFailed(e.what());
    }
}

std::string TFtpServer::ListingText(TFtpCtrlSocket& Client, const std::string& param, bool Detailed)
{
    const int currentYear = CurrentLocalFields().year;
    const char separator = PathRules == PathStyle::Windows ? '\\' : '/';
    std::string search = ResolveClientPath(Client, param);
    if (search.empty() || search.back() == separator)
        search += "*.*";

    std::string text = listingSpare_->Take();
    // Files in one folder often share a last-write time: convert each time once.
    int64_t convertedUtc = 0;
    CalendarFields local = LocalFields(convertedUtc);
    ForEachEntry(search, [&](const FileEntry& entry) {
        if (!Detailed) {
            text += entry.name;
            text += "\r\n";
            return;
        }
        if (entry.lastWriteUtc != convertedUtc) {
            convertedUtc = entry.lastWriteUtc;
            local = LocalFields(convertedUtc);
        }
        AppendListingLine(text, entry, currentYear, local);
    });
    if (text.empty())
        text = search + " not found\r\n";
    return text;
}

} // namespace quill
