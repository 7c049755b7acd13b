#include "WebServer.h"

#include "FileSystem.h"
#include "ShownText.h"
#include "SocketApi.h"
#include "UniqueFd.h"
#include "VisitorPath.h"
#include "WebPages.h"
#include "WebText.h"
#include "ZipStream.h"

#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <random>

namespace quill::web {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRealm[] = "Quillshare";
// Names of uploads in progress; never shown, never served.
constexpr char kTempPrefix[] = ".quill-upload-";
// Form fields other than files: how many, and how long each.
constexpr std::size_t kMaxFields = 16;
constexpr std::size_t kMaxFieldBytes = 4096;
// The post processor's buffer per request.
constexpr std::size_t kPostBufferBytes = 64 * 1024;

// Security: a visitor's file served from the share's own origin must not
// run as a page of it (an uploaded HTML file with script in it).
constexpr char kFileCsp[]
    = "sandbox; default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'";
// Our pages: our own script file and our style element, nothing else.
constexpr char kPageCsp[] = "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; "
                            "img-src 'self'; form-action 'self'; connect-src 'self'; frame-ancestors 'none'";

std::string RandomHex(std::size_t bytes)
{
    std::random_device device;
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const unsigned v = device() & 0xff;
        out += kHex[v >> 4];
        out += kHex[v & 15];
    }
    return out;
}

std::string ClientAddress(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return "?";
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr* sa = info->client_addr;
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    else if (sa->sa_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr))
            inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
    }
    return text;
}

const char* StatusText(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 507:
        return "Insufficient Storage";
    default:
        return "";
    }
}

const char* Header(MHD_Connection* c, const char* name)
{
    return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
}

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

// A name for a new entry, as one component: nothing that names another folder.
bool AcceptableName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..")
        return false;
    if (name.rfind(kTempPrefix, 0) == 0)
        return false;
    return std::none_of(name.begin(), name.end(),
        [](char c) { return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Security: a name a visitor makes (upload, new folder, new name) reads in
// no other order than it is stored; names the owner made stay reachable.
bool AcceptableNewName(const std::string& name)
{
    return AcceptableName(name) && !HoldsBidiControl(name);
}

// An upload on its way to disk: written under a temporary name in the target
// folder and renamed into place only when complete. Whatever is not
// committed is removed with this object, so a cut upload leaves nothing.
class PendingFile {
public:
    PendingFile(const std::string& folder, std::string finalName)
        : finalPath_(folder + finalName)
        , name_(std::move(finalName))
    {
        for (int attempt = 0; attempt < 4 && !fd_; ++attempt) {
            tempPath_ = folder + kTempPrefix + RandomHex(8);
            fd_.reset(::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        }
    }
    ~PendingFile()
    {
        fd_.reset();
        if (!committed_ && !tempPath_.empty())
            ::unlink(tempPath_.c_str());
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    bool Opened() const { return fd_.valid(); }
    const std::string& Name() const { return name_; }
    // Bytes are gathered into blocks of kBlock before they go to the disk:
    // the HTTP library hands an upload over a few KiB at a time.
    bool Write(const char* data, std::size_t size)
    {
        if (buffer_.capacity() < kBlock)
            buffer_.reserve(kBlock);
        while (size > 0) {
            const std::size_t take = std::min(size, kBlock - buffer_.size());
            buffer_.insert(buffer_.end(), data, data + take);
            data += take;
            size -= take;
            if (buffer_.size() == kBlock && !Flush())
                return false;
        }
        return true;
    }
    // Closes the file and puts it under its name; never replaces an entry.
    FileOpResult Commit()
    {
        if (!Flush())
            return { false, std::strerror(errno) };
        if (::close(static_cast<int>(fd_.release())) != 0)
            return { false, std::strerror(errno) };
        FileOpResult result = RenameFile(tempPath_, finalPath_);
        committed_ = result.ok;
        return result;
    }

private:
    static constexpr std::size_t kBlock = 256 * 1024;

    bool Flush()
    {
        const char* data = buffer_.data();
        std::size_t size = buffer_.size();
        buffer_.clear();
        while (size > 0) {
            const ssize_t n = ::write(static_cast<int>(fd_.get()), data, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    std::string tempPath_, finalPath_, name_;
    std::vector<char> buffer_;
    UniqueFd fd_;
    bool committed_ = false;
};

} // namespace

// --- One request, from its first line to its completion ---------------------------

struct WebRequest {
    WebRequest(WebServer& server, MHD_Connection* connection, std::string target)
        : server(server)
        , connection(connection)
        , target(std::move(target))
    {
    }
    ~WebRequest()
    {
        if (post)
            MHD_destroy_post_processor(post);
    }
    WebRequest(const WebRequest&) = delete;
    WebRequest& operator=(const WebRequest&) = delete;

    enum class Body { None, Form, Put };

    WebServer& server;
    MHD_Connection* connection;
    std::string target; // as sent, escapes and query included
    std::string addr;
    std::string method;
    bool started = false;
    bool begun = false;
    bool answered = false;
    bool loginFailed = false; // held back; answered 401 when resumed
    // Where it acts: the decoded visitor path, its local path, and for a
    // folder both with the trailing "/".
    std::string visitorPath;
    std::string localPath;
    Body body = Body::None;
    MHD_PostProcessor* post = nullptr;
    std::map<std::string, std::string> fields;
    bool tokenSeen = false;
    std::unique_ptr<PendingFile> file; // the file being received
    std::vector<std::string> stored; // names of the files put in place
    int errorStatus = 0;
    std::string errorText;

    MHD_Result Handle(const char* upload, std::size_t* uploadSize);
    // Whether the visitor closed its side before the whole body came.
    bool PeerGone() const;
    uint64_t received = 0; // body bytes so far

    // --- Answers
    MHD_Result Queue(int status, MHD_Response* response);
    MHD_Result Page(int status, std::string html);
    MHD_Result Message(int status, const std::string& text);
    MHD_Result Redirect(const std::string& location);
    MHD_Result AskLogin();

    // --- Steps
    MHD_Result Begin();
    MHD_Result ServeGet();
    MHD_Result ServeFolder();
    MHD_Result ServeRename();
    MHD_Result ServeZip();
    MHD_Result ServeFile(const std::string& local, const FileEntry& entry);
    MHD_Result BeginPost();
    MHD_Result BeginPut();
    MHD_Result Delete();
    MHD_Result FinishPost();
    MHD_Result FinishPut();
    // Acts on one name of the folder for the form actions; true when done.
    bool Act(const std::string& action);
    void Fail(int status, const std::string& text)
    {
        if (errorStatus == 0) {
            errorStatus = status;
            errorText = text;
        }
    }
    bool TokenValid() const;
    bool Allowed(AccessRight right) const { return server.policy_.Allowed(right); }
    std::string Shared() const { return server.policy_.SharedFolder(); }
    // The local path of a visitor path, inside the shared folder, or nothing.
    std::optional<std::string> Local(const std::string& visitor) const;
    void ReceiveFilePart(const char* filename, const char* data, uint64_t offset, std::size_t size);
    void EndFile();

    static MHD_Result PostIterator(void* cls, MHD_ValueKind kind, const char* key, const char* filename,
        const char* contentType, const char* encoding, const char* data, uint64_t offset, std::size_t size);
};

std::optional<std::string> WebRequest::Local(const std::string& visitor) const
{
    const std::string shared = Shared();
    if (shared.empty())
        return std::nullopt;
    const PathStyle style = HostPathStyle();
    std::optional<std::string> local = LocalFromVisitor(style, shared, shared, visitor);
    // Security: the second fence, the one the policy keeps for FTP as well.
    if (!local || !server.policy_.MayEnter(*local))
        return std::nullopt;
    return local;
}

MHD_Result WebRequest::Queue(int status, MHD_Response* response)
{
    answered = true;
    if (!response)
        return MHD_NO;
    server.log_.WebReply(addr, status, StatusText(status));
    const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result WebRequest::Page(int status, std::string html)
{
    // The response takes the page itself (a large folder's page is megabytes).
    auto owned = std::make_unique<std::string>(std::move(html));
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(), [](void* page) { delete static_cast<std::string*>(page); },
        owned.get());
    if (!r)
        return MHD_NO;
    owned.release();
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_SECURITY_POLICY, kPageCsp);
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return Queue(status, r);
}

MHD_Result WebRequest::Message(int status, const std::string& text)
{
    std::string back = visitorPath.empty() ? "/" : visitorPath;
    if (back.back() != '/')
        back = back.substr(0, back.rfind('/') + 1);
    return Page(status, MessagePage(std::to_string(status) + " " + StatusText(status), text, back));
}

MHD_Result WebRequest::Redirect(const std::string& location)
{
    MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_LOCATION, location.c_str());
    return Queue(303, r);
}

MHD_Result WebRequest::AskLogin()
{
    const std::string html = MessagePage("401 Unauthorized", "The share's password is needed.", "/");
    MHD_Response* r
        = MHD_create_response_from_buffer(html.size(), const_cast<char*>(html.data()), MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
    answered = true;
    server.log_.WebReply(addr, 401, StatusText(401));
    const MHD_Result result = MHD_queue_basic_auth_fail_response(connection, kRealm, r);
    MHD_destroy_response(r);
    return result;
}

MHD_Result WebRequest::Handle(const char* upload, std::size_t* uploadSize)
{
    if (!started) {
        started = true;
        // A request without a body is answered on the next call: a response
        // queued on the first one closes the connection after it, and a
        // browser's keep-alive connection would be lost to every page.
        const bool hasBody = Header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH)
            || Header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING);
        if (!hasBody)
            return MHD_YES;
    }
    if (!begun) {
        begun = true;
        return Begin();
    }
    if (loginFailed && !answered)
        return AskLogin();
    if (answered || body == Body::None) {
        *uploadSize = 0; // a body nobody waits for
        return MHD_YES;
    }
    if (*uploadSize > 0) {
        if (body == Body::Form) {
            if (MHD_post_process(post, upload, *uploadSize) != MHD_YES)
                Fail(400, "The form could not be read.");
        } else if (file && errorStatus == 0 && !file->Write(upload, *uploadSize)) {
            Fail(507, std::string("Writing failed: ") + std::strerror(errno));
        }
        received += *uploadSize;
        *uploadSize = 0;
        if (PeerGone())
            return MHD_NO; // closes the connection; its completion removes the upload
        return MHD_YES;
    }
    return body == Body::Form ? FinishPost() : FinishPut();
}

bool WebRequest::PeerGone() const
{
    // The daemon reads a socket until a short read and then waits for the
    // next readiness edge; a close that arrived with the last bytes brings
    // no further edge, and the request would sit until the idle timeout
    // with its upload half-written. A peek tells at once.
    if (const char* length = Header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
        if (std::to_string(received) == length)
            return false; // all there: a half-close after it is no cut
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info)
        return false;
    char byte = 0;
    return ::recv(info->connect_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

MHD_Result WebRequest::Begin()
{
    addr = ClientAddress(connection);
    server.log_.WebRequest(addr, method, target);

    // Security: an address that has guessed too often is turned away, as on FTP.
    if (server.Throttle && server.Throttle->Refused(addr, server.LoginFailureWindow))
        return Page(
            429, MessagePage("429 Too Many Requests", "Too many failed logins; try again later.", "/"));

    const DecodedPath decoded = DecodeRequestPath(target);
    if (decoded.fault != PathFault::None) {
        server.log_.Write("! " + addr + " path refused (" + PathFaultText(decoded.fault) + ")");
        return Page(403, MessagePage("403 Forbidden", "That name is not allowed here.", "/"));
    }
    visitorPath = decoded.path;

    // Any user name, exactly the password, as on FTP.
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(connection, &password);
    const bool given = user != nullptr;
    const bool matches = given && password && server.policy_.PasswordMatches(password);
    MHD_free(user);
    MHD_free(password);
    if (!matches) {
        if (!given)
            return AskLogin();
        // Security: a wrong password counts for the address and is answered
        // late; the connection waits, the server does not.
        if (server.Throttle)
            server.Throttle->RecordFailure(addr, server.AddressLoginFailures, server.LoginFailureWindow);
        if (server.LoginFailureDelay.count() <= 0)
            return AskLogin();
        loginFailed = true;
        MHD_suspend_connection(connection);
        server.held_.push_back({ connection, Clock::now() + server.LoginFailureDelay });
        server.ArmTimer();
        return MHD_YES;
    }

    if (visitorPath == kAppScriptPath) {
        if (method != "GET" && method != "HEAD")
            return Message(405, "Only reading here.");
        const std::string& js = AppScript();
        MHD_Response* r = MHD_create_response_from_buffer(
            js.size(), const_cast<char*>(js.data()), MHD_RESPMEM_PERSISTENT);
        if (!r)
            return MHD_NO;
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/javascript; charset=utf-8");
        MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
        return Queue(200, r);
    }

    const std::optional<std::string> local = Local(visitorPath);
    if (!local) {
        server.log_.Write("! " + addr + " path refused (outside the shared folder)");
        return Message(403, "That name is not allowed here.");
    }
    localPath = *local;

    if (method == "GET" || method == "HEAD")
        return ServeGet();
    if (method == "POST")
        return BeginPost();
    if (method == "PUT")
        return BeginPut();
    if (method == "DELETE")
        return Delete();
    return Message(405, "That method is not served here.");
}

// --- Reading ---------------------------------------------------------------------

MHD_Result WebRequest::ServeGet()
{
    const std::optional<FileEntry> entry
        = StatPath(localPath.back() == '/' && localPath.size() > 1 ? localPath.substr(0, localPath.size() - 1)
                                                                   : localPath);
    if (const char* rename = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "rename");
        rename && std::strcmp(rename, "1") == 0 && entry && localPath != Shared())
        return ServeRename();
    if (localPath == Shared() || (entry && entry->directory)) {
        if (visitorPath.back() != '/') {
            // Relative links on the page need the folder's "/".
            return Redirect(UrlEncodePath(visitorPath + "/"));
        }
        const char* zip = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "zip");
        if (zip && std::strcmp(zip, "1") == 0)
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
    const char* sort = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "sort");
    const char* order = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "order");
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
            self.Report("! " + self.addr + " zip of " + LogSafeText(self.visitorPath) + " sent, "
                + std::to_string(self.stream.Files()) + " files");
            return MHD_CONTENT_READER_END_OF_STREAM;
        case ZipStream::Status::Failed:
            break;
        }
        // The visitor sees a cut download, never a short archive as whole.
        self.Report("! " + self.addr + " zip of " + LogSafeText(self.visitorPath)
            + " cut: " + LogSafeText(self.stream.Error()));
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    static void Free(void* cls) { delete static_cast<ZipDownload*>(cls); }
    void Report(const std::string& line)
    {
        if (!std::exchange(reported, true))
            log.Write(line);
    }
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
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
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
        MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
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
    const MHD_DaemonInfo* info = MHD_get_daemon_info(server.daemon_, MHD_DAEMON_INFO_FLAGS);
    if (info && (info->flags & MHD_USE_TLS)) {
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
    const char* download = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "download");
    if (download && std::strcmp(download, "1") == 0) {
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

// --- Changing ----------------------------------------------------------------------

bool WebRequest::TokenValid() const
{
    if (const char* header = Header(connection, "X-Quill-Token"); header && server.token_ == header)
        return true;
    const auto t = fields.find("token");
    return t != fields.end() && t->second == server.token_;
}

// Security: a request without the page's token changes something only when
// it cannot come from another site's page: it carries the password (checked
// before), and neither an Origin nor a Referer naming another host. curl -T
// sends neither; a browser sends an Origin with every cross-site PUT or DELETE
// (and would need our consent to a preflight first).
static bool SameSiteOrTool(MHD_Connection* c)
{
    const char* host = Header(c, MHD_HTTP_HEADER_HOST);
    auto sameHost = [&](const char* url) {
        if (!host)
            return false;
        std::string_view u(url);
        const std::size_t scheme = u.find("://");
        if (scheme == std::string_view::npos)
            return false;
        u.remove_prefix(scheme + 3);
        return u.substr(0, u.find('/')) == host;
    };
    const char* origin = Header(c, "Origin");
    const char* referer = Header(c, MHD_HTTP_HEADER_REFERER);
    return (!origin || sameHost(origin)) && (!referer || sameHost(referer));
}

MHD_Result WebRequest::BeginPost()
{
    if (visitorPath.back() != '/')
        return Message(405, "Forms are sent to a folder.");
    const std::optional<FileEntry> entry
        = StatPath(localPath.size() > 1 ? localPath.substr(0, localPath.size() - 1) : localPath);
    if (localPath != Shared() && !(entry && entry->directory))
        return Message(404, "No such folder.");
    post = MHD_create_post_processor(connection, kPostBufferBytes, &WebRequest::PostIterator, this);
    if (!post)
        return Message(400, "That form is not understood.");
    body = Body::Form;
    return MHD_YES;
}

MHD_Result WebRequest::PostIterator(void* cls, MHD_ValueKind, const char* key, const char* filename,
    const char*, const char*, const char* data, uint64_t offset, std::size_t size)
{
    auto& self = *static_cast<WebRequest*>(cls);
    if (!key)
        return MHD_YES;
    if (filename) {
        self.ReceiveFilePart(filename, data, offset, size);
        return MHD_YES;
    }
    std::string& value = self.fields[key];
    if (self.fields.size() > kMaxFields || value.size() + size > kMaxFieldBytes) {
        self.Fail(400, "The form is too large.");
        return MHD_NO;
    }
    value.append(data, size);
    return MHD_YES;
}

void WebRequest::ReceiveFilePart(const char* filename, const char* data, uint64_t offset, std::size_t size)
{
    if (offset == 0) {
        EndFile();
        if (errorStatus != 0)
            return;
        if (!TokenValid()) {
            Fail(403, "The form has expired; open the folder again.");
            return;
        }
        if (!Allowed(AccessRight::Upload)) {
            Fail(403, "Uploads are not allowed.");
            return;
        }
        const std::string name = filename;
        if (name.empty())
            return; // the form sent with no file chosen
        if (!AcceptableNewName(name)) {
            Fail(403, "That name is not allowed here.");
            return;
        }
        if (StatPath(localPath + name)) {
            Fail(409, "\"" + name + "\" exists already.");
            return;
        }
        file = std::make_unique<PendingFile>(localPath, name);
        if (!file->Opened()) {
            file.reset();
            Fail(403, std::string("The file could not be created: ") + std::strerror(errno));
            return;
        }
    }
    if (file && errorStatus == 0 && size > 0 && !file->Write(data, size))
        Fail(507, std::string("Writing failed: ") + std::strerror(errno));
}

void WebRequest::EndFile()
{
    if (!file)
        return;
    std::unique_ptr<PendingFile> done = std::move(file);
    if (errorStatus != 0)
        return;
    if (const FileOpResult r = done->Commit(); !r)
        Fail(409, "\"" + done->Name() + "\" could not be stored: " + r.message);
    else
        stored.push_back(done->Name());
}

bool WebRequest::Act(const std::string& action)
{
    const auto name = fields.find("name");
    if (name == fields.end() || !AcceptableName(name->second)
        || (action == "mkdir" && !AcceptableNewName(name->second))) {
        Fail(400, "That name is not allowed here.");
        return false;
    }
    const std::string path = localPath + name->second;
    if (action == "mkdir") {
        if (!Allowed(AccessRight::CreateDir)) {
            Fail(403, "Creating folders is not allowed.");
            return false;
        }
        if (const FileOpResult r = CreateDir(path); !r) {
            Fail(409, "The folder could not be created: " + r.message);
            return false;
        }
        return true;
    }
    const std::optional<FileEntry> entry = StatPath(path);
    if (!entry) {
        Fail(404, "Nothing by that name here.");
        return false;
    }
    if (action == "delete") {
        const AccessRight right = entry->directory ? AccessRight::DeleteDir : AccessRight::DeleteFiles;
        if (!Allowed(right)) {
            Fail(403,
                entry->directory ? "Deleting folders is not allowed." : "Deleting files is not allowed.");
            return false;
        }
        const FileOpResult r = entry->directory ? RemoveDir(path) : RemoveFile(path);
        if (!r) {
            Fail(409, "It could not be deleted: " + r.message);
            return false;
        }
        return true;
    }
    if (action == "rename") {
        const auto to = fields.find("to");
        if (!Allowed(AccessRight::Rename)) {
            Fail(403, "Renaming is not allowed.");
            return false;
        }
        if (to == fields.end() || !AcceptableNewName(to->second)) {
            Fail(400, "That new name is not allowed here.");
            return false;
        }
        if (const FileOpResult r = RenameFile(path, localPath + to->second); !r) {
            Fail(409, "It could not be renamed: " + r.message);
            return false;
        }
        return true;
    }
    Fail(400, "That form is not understood.");
    return false;
}

MHD_Result WebRequest::FinishPost()
{
    if (MHD_post_process(post, "", 0) != MHD_YES && errorStatus == 0)
        Fail(400, "The form could not be read.");
    EndFile();
    const auto action = fields.find("action");
    if (errorStatus == 0) {
        if (!TokenValid())
            Fail(403, "The form has expired; open the folder again.");
        else if (action != fields.end() && action->second != "upload")
            Act(action->second);
        else if (action == fields.end() && stored.empty())
            Fail(400, "That form is not understood.");
    }
    for (const std::string& name : stored)
        server.log_.Write("! " + addr + " stored " + LogSafeText(visitorPath + name));
    if (errorStatus != 0)
        return Message(errorStatus, errorText);
    return Redirect(UrlEncodePath(visitorPath));
}

MHD_Result WebRequest::BeginPut()
{
    if (!TokenValid() && !SameSiteOrTool(connection))
        return Message(403, "That request comes from another site.");
    if (!Allowed(AccessRight::Upload))
        return Message(403, "Uploads are not allowed.");
    const std::size_t slash = visitorPath.rfind('/');
    const std::string name = visitorPath.substr(slash + 1);
    if (!AcceptableNewName(name))
        return Message(403, "That name is not allowed here.");
    if (StatPath(localPath))
        return Message(409, "That name exists already.");
    const std::string folder = localPath.substr(0, localPath.size() - name.size());
    const std::optional<FileEntry> parent
        = StatPath(folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder);
    if (folder != Shared() && !(parent && parent->directory))
        return Message(404, "No such folder.");
    file = std::make_unique<PendingFile>(folder, name);
    if (!file->Opened()) {
        file.reset();
        return Message(403, std::string("The file could not be created: ") + std::strerror(errno));
    }
    body = Body::Put;
    return MHD_YES;
}

MHD_Result WebRequest::FinishPut()
{
    if (errorStatus == 0 && file) {
        if (const FileOpResult r = file->Commit(); !r)
            Fail(409, "The file could not be stored: " + r.message);
    }
    file.reset();
    if (errorStatus != 0)
        return Message(errorStatus, errorText);
    server.log_.Write("! " + addr + " stored " + LogSafeText(visitorPath));
    return Message(201, "Stored.");
}

MHD_Result WebRequest::Delete()
{
    if (!TokenValid() && !SameSiteOrTool(connection))
        return Message(403, "That request comes from another site.");
    std::string path = localPath;
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (localPath == Shared() || visitorPath == "/")
        return Message(403, "The shared folder stays.");
    const std::optional<FileEntry> entry = StatPath(path);
    if (!entry)
        return Message(404, "Nothing by that name here.");
    const AccessRight right = entry->directory ? AccessRight::DeleteDir : AccessRight::DeleteFiles;
    if (!Allowed(right))
        return Message(403, "Deleting is not allowed.");
    const FileOpResult r = entry->directory ? RemoveDir(path) : RemoveFile(path);
    if (!r)
        return Message(409, "It could not be deleted: " + r.message);
    return Message(200, "Deleted.");
}

// --- The daemon's callbacks ----------------------------------------------------------

struct WebServer::Callbacks {
    static void* UriLog(void* cls, const char* uri, MHD_Connection* connection)
    {
        // The request's record, made with the target exactly as sent: the
        // path is decoded once, by us (MHD's own decoding would turn %2f
        // into a separator and cut the text at %00).
        return new WebRequest(*static_cast<WebServer*>(cls), connection, uri ? uri : "");
    }

    static MHD_Result Access(void* cls, MHD_Connection* connection, const char*, const char* method,
        const char*, const char* upload, std::size_t* uploadSize, void** context)
    {
        auto* request = static_cast<WebRequest*>(*context);
        if (!request) {
            request = new WebRequest(*static_cast<WebServer*>(cls), connection, "/");
            *context = request;
        }
        if (!request->started)
            request->method = method;
        try {
            return request->Handle(upload, uploadSize);
        } catch (const std::exception& e) {
            qWarning("web request failed: %s", e.what());
            return MHD_NO;
        }
    }

    static void Completed(
        void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode toe)
    {
        auto* server = static_cast<WebServer*>(cls);
        std::unique_ptr<WebRequest> request(static_cast<WebRequest*>(*context));
        *context = nullptr;
        std::erase_if(server->held_, [&](const Held& h) { return h.connection == connection; });
        if (request && toe != MHD_REQUEST_TERMINATED_COMPLETED_OK && request->body != WebRequest::Body::None
            && !request->answered)
            server->log_.Write("! " + request->addr + " upload cut short; nothing kept");
        // `request` goes here, and with it any upload not put in place.
    }

    static void Connection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code)
    {
        auto* server = static_cast<WebServer*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
            server->visitors_.emplace_back(connection, ClientAddress(connection));
        else
            std::erase_if(server->visitors_, [&](const auto& v) { return v.first == connection; });
        if (server->OnVisitorsChanged)
            server->OnVisitorsChanged();
    }
};

// --- The server ----------------------------------------------------------------------

WebServer::WebServer(const ActivityLog& log, const SharingPolicy& policy, QObject* owner)
    : QObject(owner)
    , log_(log)
    , policy_(policy)
{
}

WebServer::~WebServer()
{
    Stop();
}

void WebServer::Start()
{
    if (daemon_)
        return;
    sockaddr_storage address {};
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (Port < 0 || Port > 65535)
        throw WebServerException("Port " + std::to_string(Port) + " is not a port number");
    auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, Addr.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(Port));
    } else if (inet_pton(AF_INET6, Addr.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(Port));
        flags |= MHD_USE_IPv6;
    } else {
        throw WebServerException("Not an address to listen on: " + Addr);
    }
    const bool tls = !CertificatePem.empty() && !PrivateKeyPem.empty();
    if (tls)
        flags |= MHD_USE_TLS;

    std::vector<MHD_OptionItem> options = {
        { MHD_OPTION_SOCK_ADDR, 0, &address },
        { MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Callbacks::UriLog), this },
        { MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Callbacks::Completed), this },
        { MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Callbacks::Connection), this },
        { MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(HeaderMemoryLimit), nullptr },
        { MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(IdleTimeout.count()), nullptr },
    };
    if (MaxClients > 0)
        options.push_back({ MHD_OPTION_CONNECTION_LIMIT, MaxClients, nullptr });
    if (MaxPerAddress > 0)
        options.push_back({ MHD_OPTION_PER_IP_CONNECTION_LIMIT, MaxPerAddress, nullptr });
    if (tls) {
        options.push_back({ MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(PrivateKeyPem.c_str()) });
        options.push_back({ MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(CertificatePem.c_str()) });
    }
    // Without this the library copies every file through a 4 KiB buffer:
    // it sends from the descriptor only when a closed connection cannot
    // raise a signal that ends the process.
    if (sockapi::IgnoreBrokenPipe())
        options.push_back({ MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, nullptr });
    options.push_back({ MHD_OPTION_END, 0, nullptr });

    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Callbacks::Access, this, MHD_OPTION_ARRAY,
        options.data(), MHD_OPTION_END);
    if (!daemon_)
        throw WebServerException(
            "The web server could not listen on " + Addr + " port " + std::to_string(Port));
    const MHD_DaemonInfo* portInfo = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = portInfo ? portInfo->port : Port;
    const MHD_DaemonInfo* epoll = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    if (!epoll) {
        MHD_stop_daemon(std::exchange(daemon_, nullptr));
        throw WebServerException("The web server has no event descriptor");
    }
    token_ = RandomHex(16);
    notifier_ = std::make_unique<QSocketNotifier>(epoll->epoll_fd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Run(); });
    timer_ = std::make_unique<QTimer>();
    timer_->setSingleShot(true);
    QObject::connect(timer_.get(), &QTimer::timeout, this, [this] { Run(); });
    resumeTimer_ = std::make_unique<QTimer>();
    resumeTimer_->setSingleShot(true);
    QObject::connect(resumeTimer_.get(), &QTimer::timeout, this, [this] { ResumeDue(); });
    ArmTimer();
}

void WebServer::Stop()
{
    if (!daemon_)
        return;
    notifier_.reset();
    timer_.reset();
    resumeTimer_.reset();
    // A suspended connection must be resumed before the daemon can close it.
    ResumeAll();
    MHD_stop_daemon(std::exchange(daemon_, nullptr));
    held_.clear();
    visitors_.clear();
    port_ = 0;
}

std::vector<std::string> WebServer::VisitorAddresses() const
{
    std::vector<std::string> out;
    for (const auto& v : visitors_)
        out.push_back(v.second);
    return out;
}

void WebServer::Run()
{
    if (!daemon_)
        return;
    // The library sends a file at most 128 KiB per connection and round.
    // While it has more to do at once, the next rounds run here, for a
    // bounded time, rather than each after a trip through the event loop.
    constexpr int kMaxRounds = 16;
    constexpr auto kRunBudget = std::chrono::microseconds(500);
    const auto until = Clock::now() + kRunBudget;
    MHD_run(daemon_);
    for (int round = 1; round < kMaxRounds && Clock::now() < until; ++round) {
        MHD_UNSIGNED_LONG_LONG ms = 1;
        if (MHD_get_timeout(daemon_, &ms) != MHD_YES || ms != 0)
            break;
        MHD_run(daemon_);
    }
    ArmTimer();
}

void WebServer::ArmTimer()
{
    if (!daemon_ || !timer_)
        return;
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(daemon_, &ms) == MHD_YES)
        timer_->start(static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(ms, 60'000)));
    else
        timer_->stop();
    if (!held_.empty()) {
        const auto due = std::min_element(held_.begin(), held_.end(), [](const Held& a, const Held& b) {
            return a.due < b.due;
        })->due;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
        resumeTimer_->start(static_cast<int>(std::max<long long>(0, left.count())));
    }
}

void WebServer::ResumeDue()
{
    const auto now = Clock::now();
    std::vector<MHD_Connection*> due;
    for (const Held& h : held_)
        if (h.due <= now)
            due.push_back(h.connection);
    std::erase_if(held_, [&](const Held& h) { return h.due <= now; });
    for (MHD_Connection* c : due)
        MHD_resume_connection(c);
    Run(); // the resumed connections answer now
}

void WebServer::ResumeAll()
{
    for (const Held& h : std::exchange(held_, {}))
        MHD_resume_connection(h.connection);
}

} // namespace quill::web
