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

MHD_Result WebRequest::ServeGet()
{
    const std::optional<FileEntry> entry
        = StatPath(localPath.back() == '/' && localPath.size() > 1 ? localPath.substr(0, localPath.size() - 1)
                                                                   : localPath);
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
    if (!entry || visitorPath.back() == '/')
        return Message(404, "Nothing by that name here.");
    const std::string name = visitorPath.substr(visitorPath.rfind('/') + 1);
    if (name.rfind(kTempPrefix, 0) == 0)
        return Message(404, "Nothing by that name here.");
    return ServeFile(localPath, *entry);
}

MHD_Result WebRequest::ServeRename()
{
    if (!Allowed(AccessRight::Rename))
        return Message(403, "Renaming is not allowed.");
    std::string path = visitorPath;
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::size_t slash = path.rfind('/');
    return Page(200, RenamePage(path.substr(0, slash + 1), path.substr(slash + 1), server.token_));
}

MHD_Result WebRequest::ServeFolder()
{
    FolderView view;
    view.visitorPath = visitorPath;
    std::string folder = localPath;
    if (folder.back() != '/')
        folder += '/';
    ForEachEntry(folder, [&](const FileEntry& e) {
        if (e.name == "." || e.name == ".." || e.name.rfind(kTempPrefix, 0) == 0)
            return;
        view.entries.push_back(e);
    });
    const char* sort = Argument(connection, "sort");
    const char* order = Argument(connection, "order");
    if (sort && (std::strcmp(sort, "size") == 0 || std::strcmp(sort, "date") == 0))
        view.sort = sort;
    view.descending = order && std::strcmp(order, "desc") == 0;
    SortEntries(view.entries, view.sort, view.descending);
    for (AccessRight right : { AccessRight::CreateDir, AccessRight::DeleteDir, AccessRight::Upload,
             AccessRight::DeleteFiles, AccessRight::Rename })
        view.rights.Set(right, Allowed(right));
    view.token = server.token_;
    return Page(200, FolderPage(view));
}

namespace {

// A zip download in progress: the response's reader owns it, and the
// response frees it when it is done with it, finished or cut.
struct ZipDownload {
    ZipStream stream;
    const ActivityLog& log;
    std::string addr;
    std::string visitorPath;
    bool reported = false;

    static ssize_t Read(void* cls, uint64_t, char* out, std::size_t max)
    {
        auto& self = *static_cast<ZipDownload*>(cls);
        std::size_t written = 0;
        switch (self.stream.Read(out, max, written)) {
        case ZipStream::Status::Data:
            return static_cast<ssize_t>(written);
        case ZipStream::Status::End:
            if (!std::exchange(self.reported, true))
                self.log.WebZipSent(self.addr, self.visitorPath, self.stream.Files());
            return MHD_CONTENT_READER_END_OF_STREAM;
        case ZipStream::Status::Failed:
            break;
        }
        // The visitor sees a cut download, never a short archive as whole.
        if (!std::exchange(self.reported, true))
            self.log.WebZipCut(self.addr, self.visitorPath, self.stream.Error());
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    static void Free(void* cls) { delete static_cast<ZipDownload*>(cls); }
};

// A file (or a range of it) sent over TLS. The library's own descriptor
// response reads 4 KiB at a time there, one TLS record each; this hands it
// 64 KiB blocks, sent as full 16 KiB records (256 KiB blocks were no faster).
struct FileOverTls {
    UniqueFd fd;
    int64_t first; // the file offset of the response's first byte

    static constexpr std::size_t kBlockBytes = 64 * 1024;

    static ssize_t Read(void* cls, uint64_t pos, char* out, std::size_t max)
    {
        auto& self = *static_cast<FileOverTls*>(cls);
        ssize_t n = 0;
        do
            n = ::pread(static_cast<int>(self.fd.get()), out, max, self.first + static_cast<int64_t>(pos));
        while (n < 0 && errno == EINTR);
        // A file that shrank under the response cuts it: the length is sent.
        return n > 0 ? n : MHD_CONTENT_READER_END_WITH_ERROR;
    }
    static void Free(void* cls) { delete static_cast<FileOverTls*>(cls); }
};

} // namespace

MHD_Result WebRequest::ServeZip()
{
    // The archive's name: the folder's, or the shared folder's at the root.
    std::string name;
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
    if (!download->stream.Error().empty())
        return Message(404, "That folder cannot be read.");
    MHD_Response* r = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 64 * 1024, &ZipDownload::Read, download.get(), &ZipDownload::Free);
    if (!r)
        return MHD_NO;
    download.release(); // the response's now
    const std::string disposition = AttachmentDisposition(name + ".zip");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "application/zip");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_DISPOSITION, disposition.c_str());
    MHD_add_response_header(r, MHD_HTTP_HEADER_X_CONTENT_TYPE_OPTIONS, "nosniff");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return Queue(200, r);
}

MHD_Result WebRequest::ServeFile(const std::string& local, const FileEntry& entry)
{
    UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st { };
    if (!fd || ::fstat(static_cast<int>(fd.get()), &st) != 0 || !S_ISREG(st.st_mode))
        return Message(404, "That file cannot be read.");
    const int64_t size = st.st_size;
    const int64_t mtime = st.st_mtim.tv_sec;
    char etag[64];
    std::snprintf(etag, sizeof etag, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
        static_cast<unsigned long long>(size), static_cast<unsigned long long>(mtime));
    const std::string lastModified = HttpDate(mtime);

    auto addCommon = [&](MHD_Response* r) {
        MHD_add_response_header(r, MHD_HTTP_HEADER_ETAG, etag);
        MHD_add_response_header(r, MHD_HTTP_HEADER_LAST_MODIFIED, lastModified.c_str());
        MHD_add_response_header(r, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
        MHD_add_response_header(r, MHD_HTTP_HEADER_X_CONTENT_TYPE_OPTIONS, "nosniff");
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_SECURITY_POLICY, kFileCsp);
    };

    // Validators: If-None-Match wins over If-Modified-Since (RFC 9110 13.2.2).
    const char* noneMatch = Header(connection, MHD_HTTP_HEADER_IF_NONE_MATCH);
    bool notModified = false;
    if (noneMatch) {
        const std::string_view list(noneMatch);
        notModified = list == "*" || list.find(etag) != std::string_view::npos;
    } else if (const char* since = Header(connection, MHD_HTTP_HEADER_IF_MODIFIED_SINCE)) {
        const std::optional<int64_t> t = ParseHttpDate(since);
        notModified = t && mtime <= *t;
    }
    if (notModified) {
        MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (!r)
            return MHD_NO;
        addCommon(r);
        return Queue(304, r);
    }

    ByteRange range { 0, size };
    RangeResult ranged = RangeResult::Whole;
    if (const char* header = Header(connection, MHD_HTTP_HEADER_RANGE)) {
        // If-Range: the range only while the file is the one the visitor has.
        const char* ifRange = Header(connection, MHD_HTTP_HEADER_IF_RANGE);
        const bool current
            = !ifRange || std::string_view(ifRange) == etag || std::string_view(ifRange) == lastModified;
        if (current)
            ranged = ParseRange(header, size, range);
    }
    if (ranged == RangeResult::Unsatisfiable) {
        MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (!r)
            return MHD_NO;
        addCommon(r);
        const std::string unsatisfied = "bytes */" + std::to_string(size);
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_RANGE, unsatisfied.c_str());
        return Queue(416, r);
    }
    if (ranged == RangeResult::Whole)
        range = { 0, size };

    // The descriptor goes to the response, which closes it. Plain HTTP sends
    // it with sendfile; TLS reads it in large blocks of our own.
    MHD_Response* r = nullptr;
    if (server.Encrypted()) {
        auto file = std::make_unique<FileOverTls>(FileOverTls { std::move(fd), range.first });
        r = MHD_create_response_from_callback(static_cast<uint64_t>(range.length), FileOverTls::kBlockBytes,
            &FileOverTls::Read, file.get(), &FileOverTls::Free);
        if (!r)
            return MHD_NO;
        file.release(); // the response's now
    } else {
        r = MHD_create_response_from_fd_at_offset64(static_cast<uint64_t>(range.length),
            static_cast<int>(fd.get()), static_cast<uint64_t>(range.first));
        if (!r)
            return MHD_NO;
        fd.release();
    }
    addCommon(r);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, ContentTypeFor(entry.name));
    if (Flag(connection, "download")) {
        const std::string disposition = AttachmentDisposition(entry.name);
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_DISPOSITION, disposition.c_str());
    }
    if (ranged == RangeResult::Partial) {
        const std::string contentRange = "bytes " + std::to_string(range.first) + "-"
            + std::to_string(range.first + range.length - 1) + "/" + std::to_string(size);
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_RANGE, contentRange.c_str());
        return Queue(206, r);
    }
    return Queue(200, r);
}

} // namespace quill::web
