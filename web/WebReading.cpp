/*
 * Answers GET and HEAD for WebRequest: ServeGet stats the local path and hands the request to the
 * rename form, the folder listing, the zip download or the file itself. Folder addresses must end
 * in "/", and names starting with kTempPrefix stay hidden from lookups, listings and archives
 * alike. ServeZip hands a ZipDownload to a streamed response, which pulls the archive through
 * ZipDownload::Read until it ends or fails. ServeFile answers conditional requests and byte ranges
 * from a single fstat of the opened descriptor.
 */
#include "WebRequest.h"

#include "UniqueFd.h"
#include "WebPages.h"
#include "WebText.h"
#include "ZipStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace quill::web {

namespace {

// RFC 6266 with the RFC 8187 form for names beyond ASCII.
std::string AttachmentDisposition(const std::string& name)
{
    // Fallback name: each byte outside printable ASCII, and each quote or backslash, becomes '_',
    // so the two bytes of "é" give "__"; filename* carries the exact name through UrlEncodePath.
    std::string ascii;
    for (char c : name)
        ascii += (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e || c == '"'
                     || c == '\\')
            ? '_'
            : c;
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + UrlEncodePath(name);
}

} // namespace

// --- Reading ---------------------------------------------------------------------

void WebRequest::ServeGet()
{
    // The trailing "/" is dropped before the stat, except for the root "/", so "/srv/a/" is looked
    // up as "/srv/a"; entry is empty when nothing is there.
    const std::optional<FileEntry> entry
        = StatPath(localPath.back() == '/' && localPath.size() > 1 ? localPath.substr(0, localPath.size() - 1)
                                                                   : localPath);
    // The rename form needs an existing entry and is never offered for the shared folder itself.
    if (Flag(connection, "rename") && entry && localPath != Shared())
        return ServeRename();
    if (localPath == Shared() || (entry && entry->directory)) {
        if (visitorPath.back() != '/') {
            // Relative links on the page need the folder's "/".
            return Redirect(UrlEncodePath(visitorPath + "/"));
        }
        if (Flag(connection, "zip"))
            return ServeZip();
        return ServeFolder();
    }
    // A missing entry, or a trailing "/" on something that is not a folder, gets a 404.
    if (!entry || visitorPath.back() == '/')
        return Message(404, "Nothing by that name here.");
    const std::string name = visitorPath.substr(visitorPath.rfind('/') + 1);
    // Same answer as a missing file, so a hidden name cannot be told apart from one that does not
    // exist.
    if (name.rfind(kTempPrefix, 0) == 0)
        return Message(404, "Nothing by that name here.");
    return ServeFile(localPath, *entry);
}

void WebRequest::ServeRename()
{
    if (!Allowed(AccessRight::Rename))
        return Message(403, "Renaming is not allowed.");
    std::string path = visitorPath;
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // For "/a/b/" the "/" is dropped first, slash is 2, and the form renames "b" in "/a/"; the
    // shared root never reaches here.
    const std::size_t slash = path.rfind('/');
    return Page(200, RenamePage(path.substr(0, slash + 1), path.substr(slash + 1), server.token_));
}

void WebRequest::ServeFolder()
{
    FolderView view;
    view.visitorPath = visitorPath;
    std::string folder = localPath;
    if (folder.back() != '/')
        folder += '/';
    ForEachEntry(folder, [&](const FileEntry& e) {
        // Hidden names are left out here as they are in ServeGet's lookup.
        if (e.name == "." || e.name == ".." || e.name.rfind(kTempPrefix, 0) == 0)
            return;
        view.entries.push_back(e);
    });
    const char* sort = Argument(connection, "sort");
    const char* order = Argument(connection, "order");
    // Any other sort value keeps the default "name", and any order other than "desc" is ascending.
    if (sort && (std::strcmp(sort, "size") == 0 || std::strcmp(sort, "date") == 0))
        view.sort = sort;
    view.descending = order && std::strcmp(order, "desc") == 0;
    SortEntries(view.entries, view.sort, view.descending);
    // Each right goes through Allowed, so the page offers only the forms this visitor may use.
    for (AccessRight right : { AccessRight::CreateDir, AccessRight::DeleteDir, AccessRight::Upload,
             AccessRight::DeleteFiles, AccessRight::Rename })
        view.rights.Set(right, Allowed(right));
    view.token = server.token_;
    return Page(200, FolderPage(view));
}

namespace {

// A zip download in progress: the response's producer owns it, and it
// goes with the response, finished or cut.
struct ZipDownload {
    ZipStream stream;
    const ActivityLog& log;
    std::string addr;
    std::string visitorPath;
    bool reported = false;

    // Returns the bytes written, kBodyEnd or kBodyFailed; reported makes sure the log gets exactly
    // one line per download, whichever ending comes first.
    long Read(char* out, std::size_t max)
    {
        std::size_t written = 0;
        switch (stream.Read(out, max, written)) {
        case ZipStream::Status::Data:
            return static_cast<long>(written);
        case ZipStream::Status::End:
            if (!std::exchange(reported, true))
                log.WebZipSent(addr, visitorPath, stream.Files());
            return kBodyEnd;
        case ZipStream::Status::Failed:
            break;
        }
        // The visitor sees a cut download, never a short archive as whole.
        if (!std::exchange(reported, true))
            log.WebZipCut(addr, visitorPath, stream.Error());
        return kBodyFailed;
    }
};

} // namespace

void WebRequest::ServeZip()
{
    // The archive's name: the folder's, or the shared folder's at the root.
    std::string name;
    // "/docs/" gives "docs"; at the root the shared folder's last path component is used, and
    // "share" when that is empty.
    std::string trimmed = visitorPath == "/" ? Shared() : visitorPath;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    name = trimmed.substr(trimmed.rfind('/') + 1);
    if (name.empty())
        name = "share";
    std::string folder = localPath;
    if (folder.back() != '/')
        folder += '/';
    auto download = std::unique_ptr<ZipDownload>(new ZipDownload {
        ZipStream(server.policy_, folder, name, kTempPrefix), server.log_, addr, visitorPath });
    // A folder the stream cannot start on is answered 404 before any header is sent.
    if (!download->stream.Error().empty())
        return Message(404, "That folder cannot be read.");
    // The lambda holds the producer, so the download lives exactly as long as the response does.
    std::shared_ptr<ZipDownload> producer = std::move(download); // the response's now
    std::unique_ptr<HttpResponse> r = HttpResponse::Stream(
        std::nullopt, 64 * 1024, [producer](char* out, std::size_t max) { return producer->Read(out, max); });
    const std::string disposition = AttachmentDisposition(name + ".zip");
    r->AddHeader("Content-Type", "application/zip");
    r->AddHeader("Content-Disposition", disposition);
    r->AddHeader("X-Content-Type-Options", "nosniff");
    r->AddHeader("Cache-Control", "no-store");
    return Queue(200, std::move(r));
}

void WebRequest::ServeFile(const std::string& local, const FileEntry& entry)
{
    UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st { };
    // Only a regular file is served; a folder, device or FIFO at that path, or a failed open or
    // fstat, gets a 404.
    if (!fd || ::fstat(static_cast<int>(fd.get()), &st) != 0 || !S_ISREG(st.st_mode))
        return Message(404, "That file cannot be read.");
    const int64_t size = st.st_size;
    const int64_t mtime = st.st_mtim.tv_sec;
    char etag[64];
    // Inode, size and mtime in hex: inode 0x1a and 100 bytes give "\"1a-64-<mtime>\"", so any
    // change in size or time changes the tag.
    std::snprintf(etag, sizeof etag, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
        static_cast<unsigned long long>(size), static_cast<unsigned long long>(mtime));
    const std::string lastModified = HttpDate(mtime);

    auto addCommon = [&](HttpResponse* r) {
        r->AddHeader("ETag", etag);
        r->AddHeader("Last-Modified", lastModified);
        r->AddHeader("Accept-Ranges", "bytes");
        r->AddHeader("X-Content-Type-Options", "nosniff");
        r->AddHeader("Content-Security-Policy", kFileCsp);
    };

    // Validators: If-None-Match wins over If-Modified-Since (RFC 9110 13.2.2).
    const char* noneMatch = Header(connection, "If-None-Match");
    bool notModified = false;
    if (noneMatch) {
        const std::string_view list(noneMatch);
        // The quoted tag is searched for anywhere in the list, and "*" matches every file.
        notModified = list == "*" || list.find(etag) != std::string_view::npos;
    } else if (const char* since = Header(connection, "If-Modified-Since")) {
        const std::optional<int64_t> t = ParseHttpDate(since);
        // Whole seconds: the file counts as unchanged when its mtime is not later than the
        // client's date.
        notModified = t && mtime <= *t;
    }
    if (notModified) {
        std::unique_ptr<HttpResponse> r = HttpResponse::Text();
        addCommon(r.get());
        return Queue(304, std::move(r));
    }

    ByteRange range { 0, size };
    RangeResult ranged = RangeResult::Whole;
    if (const char* header = Header(connection, "Range")) {
        // If-Range: the range only while the file is the one the visitor has.
        const char* ifRange = Header(connection, "If-Range");
        // A range is honoured only when If-Range names this file's tag or date exactly; otherwise
        // the whole file is sent with 200.
        const bool current
            = !ifRange || std::string_view(ifRange) == etag || std::string_view(ifRange) == lastModified;
        if (current)
            ranged = ParseRange(header, size, range);
    }
    if (ranged == RangeResult::Unsatisfiable) {
        std::unique_ptr<HttpResponse> r = HttpResponse::Text();
        addCommon(r.get());
        const std::string unsatisfied = "bytes */" + std::to_string(size);
        r->AddHeader("Content-Range", unsatisfied);
        return Queue(416, std::move(r));
    }
    // Resets range so the whole file is sent whatever ParseRange may have left in it.
    if (ranged == RangeResult::Whole)
        range = { 0, size };

    // The descriptor goes to the response, which closes it: sent with
    // sendfile on a plain connection, in large blocks of our own under TLS.
    std::unique_ptr<HttpResponse> r = HttpResponse::File(
        std::move(fd), static_cast<uint64_t>(range.first), static_cast<uint64_t>(range.length));
    addCommon(r.get());
    r->AddHeader("Content-Type", ContentTypeFor(entry.name));
    if (Flag(connection, "download")) {
        const std::string disposition = AttachmentDisposition(entry.name);
        r->AddHeader("Content-Disposition", disposition);
    }
    if (ranged == RangeResult::Partial) {
        // Offset 100 and length 50 of a 1000-byte file give "bytes 100-149/1000".
        const std::string contentRange = "bytes " + std::to_string(range.first) + "-"
            + std::to_string(range.first + range.length - 1) + "/" + std::to_string(size);
        r->AddHeader("Content-Range", contentRange);
        return Queue(206, std::move(r));
    }
    return Queue(200, std::move(r));
}

} // namespace quill::web
