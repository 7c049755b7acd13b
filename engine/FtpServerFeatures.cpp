// What a client asks to learn about the server (HELP STAT FEAT), the options
// it may set (OPTS), machine-readable listings (MLST MLSD), uploads under
// a name the server chooses (STOU) and a file's modification time (MFMT).
#include "FtpReplies.h"
#include "FtpServer.h"

#include "DataConnection.h"
#include "FileSystem.h"
#include "ListingFormat.h"
#include "ListingStream.h"
#include "LocalTime.h"
#include "PathRules.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quill {

namespace {
// The facts a machine-readable listing can give, in their order on a line.
constexpr std::array<std::string_view, 5> kFacts = { "type", "size", "modify", "perm", "unique" };

std::string Lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

// Seconds since 1970-01-01 UTC of a "YYYYMMDDHHMMSS" time, or nothing when
// it is no such time (the month's days and leap years counted).
std::optional<std::int64_t> UtcSecondsOf(std::string_view text)
{
    if (text.size() != 14 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t len) {
        int value = 0;
        for (std::size_t i = at; i < at + len; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    const int year = number(0, 4), month = number(4, 2), day = number(6, 2);
    const int hour = number(8, 2), minute = number(10, 2), second = number(12, 2);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int kMonthDays[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0)
        || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // Days since 1970-01-01 of a civil date (the proleptic Gregorian calendar).
    const int y = month <= 2 ? year - 1 : year;
    const int era = y / 400;
    const int yearOfEra = y - era * 400;
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + dayOfEra - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

// Whether "fact;fact;" (lower case) holds `fact`.
bool Selected(std::string_view selection, std::string_view fact)
{
    std::size_t start = 0;
    while (start < selection.size()) {
        const std::size_t end = selection.find(';', start);
        const std::string_view item = selection.substr(start, end - start);
        if (item == fact)
            return true;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return false;
}

// The known facts a client's "fact;fact;" list names, lower case, in our order.
std::string SelectFacts(std::string_view requested)
{
    const std::string lowered = Lowered(requested);
    std::string out;
    for (std::string_view fact : kFacts) {
        if (Selected(lowered, fact)) {
            out += fact;
            out += ';';
        }
    }
    return out;
}

// Appends one facts line for `entry` with only the selected facts, its
// name made safe: a name with a line end must not end the line. `modifyUtc`
// is the entry's last-write time in UTC.
void AppendSelectedFacts(std::string& out, const FileEntry& entry, const std::string& perm,
    const std::string& selection, const CalendarFields& modifyUtc)
{
    FileEntry shown = entry;
    shown.name.clear();
    AppendSafeName(shown.name, entry.name);
    // Every fact, as most clients never narrow them: the line as it comes.
    if (selection == kAllMlstFacts) {
        AppendFactsLine(out, shown, perm, modifyUtc);
        return;
    }
    std::string full;
    AppendFactsLine(full, shown, perm, modifyUtc);
    // Facts hold no blank: the first one ends them and the name follows.
    const std::size_t blank = full.find(' ');
    std::size_t start = 0;
    while (start < blank) {
        const std::size_t end = full.find(';', start);
        if (end == std::string::npos || end > blank)
            break;
        const std::string_view fact = std::string_view(full).substr(start, end + 1 - start);
        if (Selected(selection, Lowered(fact.substr(0, fact.find('=')))))
            out += fact;
        start = end + 1;
    }
    out.append(full, blank, std::string::npos);
}

std::string StripTrailingSeparator(std::string path, char separator)
{
    while (path.size() > 1 && path.back() == separator)
        path.pop_back();
    return path;
}
} // namespace

void TFtpServer::ReplyLeadingLines(TFtpCtrlSocket& Client, const std::vector<std::string>& lines)
{
    for (const std::string& line : lines)
        ReplyToClient(Client, line);
}

EntryRights TFtpServer::TriggerQueryRights(TFtpCtrlSocket& Client)
{
    if (OnQueryRights)
        return OnQueryRights(*this, Client);
    return EntryRights { true, true, true, true, true };
}

void TFtpServer::HandleHELP(TFtpCtrlSocket& Client, TFtpString&, TFtpString&, TFtpString& Answer)
{
    std::vector<std::string> lines { reply::kHelpHeader };
    constexpr std::size_t kPerLine = 8;
    std::string line;
    std::size_t onLine = 0;
    for (const TFtpSrvCommandTableItem& item : commandTable_) {
        line += ' ';
        line += item.Keyword;
        if (++onLine == kPerLine) {
            lines.push_back(std::move(line));
            line.clear();
            onLine = 0;
        }
    }
    if (!line.empty())
        lines.push_back(std::move(line));
    ReplyLeadingLines(Client, lines);
    Answer = reply::kHelpEnd;
}

void TFtpServer::HandleSTAT(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    if (!TrimBlanks(Params).empty()) {
        Answer = reply::kStatusArgumentUnsupported;
        return;
    }
    ReplyLeadingLines(Client,
        {
            reply::kStatusHeader,
            " Connected from " + Client.SavedPeerAddr,
            " Logged in as " + Client.UserName,
            " TYPE: I (files travel byte for byte)",
            std::string(" Data connection: ") + DataLink::StateName(Client.Data().Current()),
        });
    Answer = reply::kStatusEnd;
}

void TFtpServer::HandleFEAT(TFtpCtrlSocket& Client, TFtpString&, TFtpString&, TFtpString& Answer)
{
    // Selected facts carry a "*".
    std::string mlst = " MLST ";
    for (std::string_view fact : kFacts) {
        mlst += fact;
        if (Selected(Client.Rare().MlstFacts, fact))
            mlst += '*';
        mlst += ';';
    }
    std::vector<std::string> lines {
        reply::kFeaturesHeader,
        " UTF8",
        " EPSV",
        " EPRT",
        mlst,
        " SIZE",
        " MDTM",
        " MFMT",
        " REST STREAM",
        " TVFS",
    };
    if (TlsCertificate) {
        lines.emplace_back(" AUTH TLS");
        lines.emplace_back(" PBSZ");
        lines.emplace_back(" PROT");
    }
    ReplyLeadingLines(Client, lines);
    Answer = reply::kFeaturesEnd;
}

void TFtpServer::HandleOPTS(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    const std::string_view text = TrimBlanks(Params);
    const std::size_t blank = text.find(' ');
    const std::string option = Lowered(text.substr(0, blank));
    const std::string_view value
        = blank == std::string_view::npos ? std::string_view() : TrimBlanks(text.substr(blank));
    if (option == "utf8" && Lowered(value) == "on") {
        // Names already travel byte for byte; there is nothing to switch.
        Answer = reply::kUtf8On;
    } else if (option == "mlst") {
        Client.MutableRare().MlstFacts = SelectFacts(value);
        Answer = reply::MlstOptsOk(Client.Rare().MlstFacts);
    } else {
        Answer = reply::kOptsNotUnderstood;
    }
}

void TFtpServer::HandleMLST(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    const char separator = PathRules == PathStyle::Windows ? '\\' : '/';
    const std::string name(TrimBlanks(Params));
    std::string shownName = name.empty() ? ShownFolder(Client, Client.CurrentDir) : name;
    try {
        const std::string path = StripTrailingSeparator(
            ResolveClientPath(Client, ToLocalSeparators(PathRules, name)), separator);
        // The exact name, never a search: the fence's own name may hold wildcards.
        const std::optional<FileEntry> entry = StatFile(path);
        if (!entry) {
            Answer = reply::NoSuchFile(shownName);
            return;
        }
        FileEntry shown = *entry;
        shown.name = shownName;
        std::string line = " ";
        AppendSelectedFacts(line, shown, PermFacts(entry->directory, TriggerQueryRights(Client)),
            Client.Rare().MlstFacts, UtcFields(entry->lastWriteUtc));
        line.resize(line.size() - 2); // the reply path adds the line end
        std::string safeShown;
        AppendSafeName(safeShown, shownName);
        ReplyLeadingLines(Client, { reply::ListingOf(safeShown), line });
        Answer = reply::kListingEnd;
    } catch (const std::exception& e) {
        Answer = reply::CommandFailed(e.what());
    }
}

void TFtpServer::HandleMLSD(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    const std::string name(TrimBlanks(Params));
    ForgetStaleStream(Client);
    try {
        // The argument is a folder, spelled out: no masks.
        ListingTarget target = LocateListing(Client, ToLocalSeparators(PathRules, name), false);
        // Refused before the data connection is opened, so no 150 precedes it.
        if (target.found == ListingTarget::Found::File) {
            Answer = reply::NotAFolderToList(ShownListingPath(Client, name));
            return;
        }
        if (target.found != ListingTarget::Found::Folder) {
            Answer = reply::NoSuchDirectory(ShownListingPath(Client, name));
            return;
        }
        RequireDataTarget(Client); // before a stream of a running transfer is replaced
        const EntryRights rights = TriggerQueryRights(Client);
        ListingStream::Formatter format
            = [perm = PermFacts(false, rights), dirPerm = PermFacts(true, rights),
                  selection = Client.Rare().MlstFacts,
                  modify = CalendarCache(UtcFields)](std::string& out, const FileEntry& entry) mutable {
                  if (entry.name == "." || entry.name == ".." || entry.hidden || entry.volumeLabel)
                      return;
                  AppendSelectedFacts(out, entry, entry.directory ? dirPerm : perm, selection,
                      modify.Fields(entry.lastWriteUtc));
              };
        Client.AdoptDataStream(std::make_unique<ListingStream>(std::string(),
            std::make_unique<FolderReader>(target.folder, target.mask),
            WithoutNamesStartingWith(HiddenNamePrefix, std::move(format))));
        Client.FilePath.clear();
        Answer = reply::kOpeningListing;
        StartDataConnection(Client, DataPath::Send);
    } catch (const DataTargetMissingException&) {
        Answer = reply::kUsePortOrPasv;
    } catch (const std::exception& e) {
        Answer = reply::ListingFailed(e.what());
    }
}

void TFtpServer::HandleSTOU(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    // A name nothing in the folder has yet: the one asked for, or that name
    // (or "upload") with a number added.
    constexpr int kMaxTries = 1000;
    const std::string asked(TrimBlanks(Params));
    const std::string base = asked.empty() ? "upload" : asked;
    try {
        std::string chosen;
        for (int n = asked.empty() ? 1 : 0; n < kMaxTries && chosen.empty(); ++n) {
            const std::string candidate = n == 0 ? base : base + "." + std::to_string(n);
            if (!StatPath(ResolveClientPath(Client, ToLocalSeparators(PathRules, candidate), false)))
                chosen = candidate;
        }
        if (chosen.empty())
            throw std::runtime_error("no unique name left for " + base);
        if (const char* refusal = StoreRefusal(PrepareStore(Client, TFtpString(chosen), DataPath::Store))) {
            Answer = refusal;
            return;
        }
        // The file is made now, not with the first block: until then another
        // STOU in this folder would be given the same name.
        try {
            if (!StatPath(Client.FilePath))
                OpenFile(Client.FilePath, TFileOpenMode::Create);
        } catch (const std::exception&) {
            // The store path opens it again and reports what fails then.
        }
        Answer = reply::UniqueFile(chosen);
    } catch (const std::exception& e) {
        Answer = reply::StorFailed(e.what());
    }
}

// MFMT YYYYMMDDHHMMSS name: sets a file's modification time (UTC, as MDTM
// gives it), as clients do after an upload to keep the original's time. It
// changes the file, so it needs what an upload needs and what a deletion
// needs: the owner is asked as for STOR, then as for DELE.
void TFtpServer::HandleMFMT(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    const std::string_view text = Params;
    const std::size_t blank = text.find(' ');
    const std::string_view time = text.substr(0, blank);
    const std::string name(
        blank == std::string_view::npos ? std::string_view() : TrimBlanks(text.substr(blank)));
    const std::optional<std::int64_t> utc = UtcSecondsOf(time);
    if (!utc || name.empty()) {
        Answer = reply::kMfmtSyntaxError;
        return;
    }
    try {
        std::string path = ResolveClientPath(Client, ToLocalSeparators(PathRules, name), false);
        bool Allowed = true;
        Fire(OnValidatePut, Client, path, Allowed);
        if (!Allowed) {
            Answer = reply::kMfmtRefused;
            return;
        }
        const std::optional<FileEntry> entry = StatPath(path);
        if (!entry) {
            Answer = reply::NoSuchFile(name);
            return;
        }
        if (entry->directory) {
            Answer = reply::CommandFailed("not a plain file");
            return;
        }
        // A file's time is part of what was there before the visitor came:
        // changing it is asked as deleting it is.
        bool MayDelete = true;
        Fire(OnValidateDele, Client, path, MayDelete);
        if (!MayDelete) {
            Answer = reply::kMfmtRefused;
            return;
        }
        if (const FileOpResult done = SetLastWriteTime(path, *utc); !done) {
            Answer = reply::CommandFailed(done.message);
            return;
        }
        Answer = reply::ModifyTimeSet(time, name);
    } catch (const std::exception& e) {
        Answer = reply::CommandFailed(e.what());
    }
}

} // namespace quill
