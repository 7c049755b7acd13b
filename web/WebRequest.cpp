#include "WebRequest.h"

#include "SocketApi.h"
#include "VisitorPath.h"
#include "WebDavMethods.h"
#include "WebPages.h"
#include "WebText.h"

#include <cstring>
#include <filesystem>

namespace quill::web {

namespace {

constexpr char kRealm[] = "Quillshare";
constexpr char kBasicChallenge[] = "Basic realm=\"Quillshare\"";

// Our pages: our own script file and our style element, nothing else.
constexpr char kPageCsp[] = "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; "
                            "img-src 'self'; form-action 'self'; connect-src 'self'; frame-ancestors 'none'";

const char* Reason(int status)
{
    return MHD_get_reason_phrase_for(static_cast<unsigned>(status));
}

// Security: a request whose length is told twice, differently, or both by
// Content-Length and by chunks, could be read one way here and another by
// a proxy in front (request smuggling): it is refused and its connection closed.
bool FramingAmbiguous(MHD_Connection* c)
{
    struct Count {
        int lengths = 0;
        bool differ = false;
        std::string first;
    } count;
    MHD_get_connection_values(
        c, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) {
            auto& n = *static_cast<Count*>(cls);
            if (key && value && strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
                if (n.lengths++ == 0)
                    n.first = value;
                else if (n.first != value)
                    n.differ = true;
            }
            return MHD_YES;
        },
        &count);
    return count.differ || (count.lengths > 0 && Header(c, MHD_HTTP_HEADER_TRANSFER_ENCODING));
}

} // namespace

const char* Header(MHD_Connection* c, const char* name)
{
    return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
}

const char* Argument(MHD_Connection* c, const char* name)
{
    return MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
}

bool Flag(MHD_Connection* c, const char* name)
{
    const char* value = Argument(c, name);
    return value && std::strcmp(value, "1") == 0;
}

WebRequest::WebRequest(WebServer& server, MHD_Connection* connection, std::string target)
    : server(server)
    , connection(connection)
    , target(std::move(target))
{
}

WebRequest::~WebRequest()
{
    if (post)
        MHD_destroy_post_processor(post);
}

// --- Answers ---------------------------------------------------------------------

MHD_Result WebRequest::Queue(int status, MHD_Response* response)
{
    answered = true;
    if (!response)
        return MHD_NO;
    server.log_.WebReply(addr, status, Reason(status));
    // Every 405 says what is allowed; most name it themselves (NotAllowed).
    if (status == 405 && !MHD_get_response_header(response, MHD_HTTP_HEADER_ALLOW)) {
        const std::string allow
            = visitorPath == kAppScriptPath ? "OPTIONS, GET, HEAD" : AllowedMethods(Rights());
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow.c_str());
    }
    const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    return result;
}

namespace {

// A page the response owns (a large folder's page is megabytes), with our headers.
MHD_Response* PageResponse(std::string html)
{
    auto owned = std::make_unique<std::string>(std::move(html));
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(), [](void* page) { delete static_cast<std::string*>(page); },
        owned.get());
    if (!r)
        return nullptr;
    owned.release();
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_SECURITY_POLICY, kPageCsp);
    MHD_add_response_header(r, MHD_HTTP_HEADER_X_CONTENT_TYPE_OPTIONS, "nosniff");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return r;
}

} // namespace

MHD_Result WebRequest::Page(int status, std::string html)
{
    MHD_Response* r = PageResponse(std::move(html));
    if (!r)
        return MHD_NO;
    return Queue(status, r);
}

std::string WebRequest::BackLink() const
{
    std::string back = visitorPath.empty() ? "/" : visitorPath;
    if (back.back() != '/')
        back = back.substr(0, back.rfind('/') + 1);
    return back;
}

MHD_Result WebRequest::Message(int status, const std::string& text)
{
    return Page(status, MessagePage(std::to_string(status) + " " + Reason(status), text, BackLink()));
}

MHD_Result WebRequest::NotAllowed(const std::string& allow, const std::string& text)
{
    MHD_Response* r = PageResponse(MessagePage("405 " + std::string(Reason(405)), text, BackLink()));
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow.c_str());
    return Queue(405, r);
}

MHD_Result WebRequest::Options()
{
    MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, "DAV", "1, 2");
    MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, AllowedMethods(Rights()).c_str());
    // Office and Windows look for this before they write over WebDAV.
    MHD_add_response_header(r, "MS-Author-Via", "DAV");
    return Queue(200, r);
}

MHD_Result WebRequest::Redirect(const std::string& location)
{
    MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_LOCATION, location.c_str());
    return Queue(303, r);
}

MHD_Result WebRequest::AskLogin(bool stale)
{
    const std::string html = MessagePage("401 Unauthorized", "The share's password is needed.", "/");
    MHD_Response* r
        = MHD_create_response_from_buffer(html.size(), const_cast<char*>(html.data()), MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
    // Each client takes the strongest it knows; one nonce serves both Digest offers.
    if (server.OffersDigest()) {
        const std::string nonce = server.nonces_.Issue(DigestNonces::Clock::now());
        for (const DigestAlgorithm algorithm : { DigestAlgorithm::Sha256, DigestAlgorithm::Md5 }) {
            MHD_add_response_header(r, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                DigestChallenge(algorithm, kRealm, nonce, stale).c_str());
        }
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_WWW_AUTHENTICATE, kBasicChallenge);
    return Queue(401, r);
}

MHD_Result WebRequest::Refuse(int status, const std::string& text, const char* retryAfter)
{
    const std::string html = MessagePage(std::to_string(status) + " " + Reason(status), text, "/");
    MHD_Response* r
        = MHD_create_response_from_buffer(html.size(), const_cast<char*>(html.data()), MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    if (retryAfter)
        MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, retryAfter);
    return Queue(status, r);
}

// --- The library's calls -------------------------------------------------------------

MHD_Result WebRequest::Handle(const char* upload, std::size_t* uploadSize)
{
    if (!started) {
        started = true;
        server.RequestBegun(connection);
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
        if (body == Body::Dav) {
            const std::size_t size = std::exchange(*uploadSize, 0);
            return ReceiveDav(upload, size);
        }
        if (body == Body::Form) {
            if (MHD_post_process(post, upload, *uploadSize) != MHD_YES)
                Fail(400, "The form could not be read.");
        } else {
            WriteUpload(upload, *uploadSize);
        }
        received += *uploadSize;
        *uploadSize = 0;
        if (PeerGone())
            return MHD_NO; // closes the connection; its completion removes the upload
        return MHD_YES;
    }
    if (body == Body::Dav)
        return FinishDav();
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
    return info && sockapi::PeerClosed(info->connect_fd);
}

// --- Who asks, and for what ------------------------------------------------------------

MHD_Result WebRequest::Begin()
{
    addr = server.AddressOf(connection);
    server.log_.WebRequest(addr, method, target);

    // Security: no place was left for this connection; it is told so and closed.
    if (server.TurnedAway(connection))
        return Refuse(503, "The share is busy; try again in a moment.", "10");
    if (FramingAmbiguous(connection))
        return Refuse(400, "The request's length is told twice.");

    // Security: an address that has guessed too often is turned away, as on FTP.
    if (server.Throttle && server.Throttle->Refused(addr, server.LoginFailureWindow))
        return Page(
            429, MessagePage("429 Too Many Requests", "Too many failed logins; try again later.", "/"));

    // Without credentials and for any path: clients ask this before they
    // log in, and some give up on a share that answers it 401.
    if (method == "OPTIONS")
        return Options();

    const DecodedPath decoded = DecodeRequestPath(target);
    if (decoded.fault != PathFault::None) {
        server.log_.WebPathRefused(addr, PathFaultText(decoded.fault));
        return Page(403, MessagePage("403 Forbidden", "That name is not allowed here.", "/"));
    }
    visitorPath = decoded.path;

    switch (CheckCredentials()) {
    case Login::Granted:
        break;
    case Login::Ask:
        return AskLogin();
    case Login::AskStale:
        return AskLogin(true);
    case Login::Failed:
        // Security: a wrong password counts for the address and is answered
        // late; the connection waits, the server does not.
        if (server.Throttle)
            server.Throttle->RecordFailure(addr, server.AddressLoginFailures, server.LoginFailureWindow);
        if (server.LoginFailureDelay.count() <= 0)
            return AskLogin();
        loginFailed = true;
        server.HoldBack(*this);
        return MHD_YES;
    }

    const auto serveOwn = [this](std::string_view text, const char* type) {
        if (method != "GET" && method != "HEAD")
            return NotAllowed("OPTIONS, GET, HEAD", "Only reading here.");
        MHD_Response* r = MHD_create_response_from_buffer(
            text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_PERSISTENT);
        if (!r)
            return MHD_NO;
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        MHD_add_response_header(r, MHD_HTTP_HEADER_X_CONTENT_TYPE_OPTIONS, "nosniff");
        return Queue(200, r);
    };
    if (visitorPath == kAppScriptPath)
        return serveOwn(AppScript(), "text/javascript; charset=utf-8");

    const std::optional<std::string> local = Local(visitorPath);
    if (!local) {
        server.log_.WebPathRefused(addr, "outside the shared folder");
        return Message(403, "That name is not allowed here.");
    }
    localPath = *local;
    // A robots.txt the owner shares is served as it is; otherwise the share's own.
    if (visitorPath == kRobotsPath && (method == "GET" || method == "HEAD")) {
        std::error_code error;
        if (!std::filesystem::exists(localPath, error))
            return serveOwn(kRobotsText, "text/plain; charset=utf-8");
    }

    if (method == "GET" || method == "HEAD")
        return ServeGet();
    if (method == "POST")
        return BeginPost();
    if (method == "PUT")
        return BeginPut();
    if (method == "DELETE")
        return DavDelete();
    if (IsDavMethod(method))
        return BeginDav();
    return NotAllowed(AllowedMethods(Rights()), "That method is not served here.");
}

AccessRights WebRequest::Rights() const
{
    AccessRights rights;
    for (const AccessRight right : { AccessRight::CreateDir, AccessRight::DeleteDir, AccessRight::Upload,
             AccessRight::DeleteFiles, AccessRight::Rename })
        rights.Set(right, Allowed(right));
    return rights;
}

WebRequest::Login WebRequest::CheckCredentials()
{
    const char* authorization = Header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!authorization)
        return Login::Ask;
    // Any user name, exactly the password, as on FTP: every byte of it.
    if (const std::optional<BasicCredentials> basic = ParseBasicAuthorization(authorization))
        return server.policy_.PasswordMatches(basic->password) ? Login::Granted : Login::Failed;
    if (!server.OffersDigest())
        return Login::Ask;
    const std::optional<DigestCredentials> digest = ParseDigestAuthorization(authorization);
    if (!digest)
        return Login::Ask;
    // Any user name here too: the one sent is the one the answer is checked with.
    const std::string password = server.policy_.Password();
    switch (server.nonces_.Check(*digest, method, target, kRealm, password, DigestNonces::Clock::now())) {
    case DigestNonces::Verdict::Accepted:
        return password.empty() ? Login::Failed : Login::Granted;
    case DigestNonces::Verdict::WrongPassword:
        return Login::Failed;
    case DigestNonces::Verdict::Stale:
        return Login::AskStale;
    case DigestNonces::Verdict::Unusable:
        break;
    }
    return Login::Ask;
}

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

} // namespace quill::web
