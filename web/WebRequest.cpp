#include "WebRequest.h"

#include "SocketApi.h"
#include "VisitorPath.h"
#include "WebDavMethods.h"
#include "WebPages.h"
#include "WebText.h"

#include <cstring>
#include <filesystem>
#include <strings.h>

namespace quill::web {

namespace {

constexpr char kRealm[] = "Quillshare";
constexpr char kBasicChallenge[] = "Basic realm=\"Quillshare\"";

// Our pages: our own script file and our style element, nothing else.
constexpr char kPageCsp[] = "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; "
                            "img-src 'self'; form-action 'self'; connect-src 'self'; frame-ancestors 'none'";

const char* Reason(int status)
{
    return ReasonPhrase(status);
}

// Security: a request whose length is told twice, differently, or both by
// Content-Length and by chunks, could be read one way here and another by
// a proxy in front (request smuggling): it is refused and its connection closed.
bool FramingAmbiguous(const HttpConnection* c)
{
    const HttpHead& head = c->Head();
    const char* first = nullptr;
    bool differ = false;
    for (const auto& [key, value] : head.fields) {
        if (strcasecmp(key.c_str(), "Content-Length") != 0)
            continue;
        if (!first)
            first = value.c_str();
        else if (value != first)
            differ = true;
    }
    return differ || (first && head.Field("Transfer-Encoding"));
}

} // namespace

bool Flag(const HttpConnection* c, const char* name)
{
    const char* value = Argument(c, name);
    return value && std::strcmp(value, "1") == 0;
}

WebRequest::WebRequest(WebServer& server, HttpConnection* connection, std::string target)
    : server(server)
    , connection(connection)
    , target(std::move(target))
{
}

WebRequest::~WebRequest() = default;

// --- Answers ---------------------------------------------------------------------

void WebRequest::Queue(int status, std::unique_ptr<HttpResponse> response)
{
    if (answered)
        return;
    answered = true;
    server.log_.WebReply(addr, status, Reason(status));
    // Every 405 says what is allowed; most name it themselves (NotAllowed).
    if (status == 405 && !response->FindHeader("Allow")) {
        const std::string allow
            = visitorPath == kAppScriptPath ? "OPTIONS, GET, HEAD" : AllowedMethods(Rights());
        response->AddHeader("Allow", allow);
    }
    connection->Respond(status, std::move(response));
}

namespace {

// A page with our headers.
std::unique_ptr<HttpResponse> PageResponse(std::string html)
{
    std::unique_ptr<HttpResponse> r = HttpResponse::Text(std::move(html));
    r->AddHeader("Content-Type", "text/html; charset=utf-8");
    r->AddHeader("Content-Security-Policy", kPageCsp);
    r->AddHeader("X-Content-Type-Options", "nosniff");
    r->AddHeader("Cache-Control", "no-store");
    return r;
}

} // namespace

void WebRequest::Page(int status, std::string html)
{
    Queue(status, PageResponse(std::move(html)));
}

std::string WebRequest::BackLink() const
{
    std::string back = visitorPath.empty() ? "/" : visitorPath;
    if (back.back() != '/')
        back = back.substr(0, back.rfind('/') + 1);
    return back;
}

void WebRequest::Message(int status, const std::string& text)
{
    return Page(status, MessagePage(std::to_string(status) + " " + Reason(status), text, BackLink()));
}

void WebRequest::NotAllowed(const std::string& allow, const std::string& text)
{
    std::unique_ptr<HttpResponse> r
        = PageResponse(MessagePage("405 " + std::string(Reason(405)), text, BackLink()));
    r->AddHeader("Allow", allow);
    Queue(405, std::move(r));
}

void WebRequest::Options()
{
    std::unique_ptr<HttpResponse> r = HttpResponse::Text();
    r->AddHeader("DAV", "1, 2");
    r->AddHeader("Allow", AllowedMethods(Rights()));
    // Office and Windows look for this before they write over WebDAV.
    r->AddHeader("MS-Author-Via", "DAV");
    return Queue(200, std::move(r));
}

void WebRequest::Redirect(const std::string& location)
{
    std::unique_ptr<HttpResponse> r = HttpResponse::Text();
    r->AddHeader("Location", location);
    return Queue(303, std::move(r));
}

void WebRequest::AskLogin(bool stale)
{
    const std::string html = MessagePage("401 Unauthorized", "The share's password is needed.", "/");
    std::unique_ptr<HttpResponse> r = HttpResponse::Text(html);
    r->AddHeader("Content-Type", "text/html; charset=utf-8");
    // Each client takes the strongest it knows; one nonce serves both Digest offers.
    if (server.OffersDigest()) {
        const std::string nonce = server.nonces_.Issue(DigestNonces::Clock::now());
        for (const DigestAlgorithm algorithm : { DigestAlgorithm::Sha256, DigestAlgorithm::Md5 }) {
            r->AddHeader("WWW-Authenticate", DigestChallenge(algorithm, kRealm, nonce, stale));
        }
    }
    r->AddHeader("WWW-Authenticate", kBasicChallenge);
    return Queue(401, std::move(r));
}

void WebRequest::Refuse(int status, const std::string& text, const char* retryAfter)
{
    const std::string html = MessagePage(std::to_string(status) + " " + Reason(status), text, "/");
    std::unique_ptr<HttpResponse> r = HttpResponse::Text(html);
    r->AddHeader("Content-Type", "text/html; charset=utf-8");
    r->AddHeader("Connection", "close");
    if (retryAfter)
        r->AddHeader("Retry-After", retryAfter);
    return Queue(status, std::move(r));
}

// --- The connection's calls ---------------------------------------------------------

void WebRequest::Start()
{
    Begin();
    // A body announced and not waited for by anyone is dropped by the connection.
}

void WebRequest::Body(const char* data, std::size_t size)
{
    if (answered || loginFailed || body == Body::None || size == 0)
        return;
    if (body == Body::Dav) {
        ReceiveDav(data, size);
        return;
    }
    if (body == Body::Form) {
        if (errorStatus == 0 && !form->Feed(data, size) && errorStatus == 0)
            Fail(400, "The form could not be read.");
    } else {
        WriteUpload(data, size);
    }
}

void WebRequest::BodyEnd()
{
    if (answered || loginFailed)
        return;
    switch (body) {
    case Body::None:
        return;
    case Body::Dav:
        FinishDav();
        return;
    case Body::Form:
        FinishPost();
        return;
    case Body::Put:
        FinishPut();
        return;
    }
}

// --- Who asks, and for what ------------------------------------------------------------

void WebRequest::Begin()
{
    server.log_.WebRequest(addr, method, target);

    // Security: no place was left for this connection; it is told so and closed.
    if (turnedAway)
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
        return;
    }

    const auto serveOwn = [this](std::string_view text, const char* type) {
        if (method != "GET" && method != "HEAD")
            return NotAllowed("OPTIONS, GET, HEAD", "Only reading here.");
        std::unique_ptr<HttpResponse> r = HttpResponse::Static(text);
        r->AddHeader("Content-Type", type);
        r->AddHeader("X-Content-Type-Options", "nosniff");
        return Queue(200, std::move(r));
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
    return server.Rights();
}

WebRequest::Login WebRequest::CheckCredentials()
{
    const char* authorization = Header(connection, "Authorization");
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
