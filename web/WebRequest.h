// One web request, from its head to its completion: who asks (the password,
// the throttle), what it names (the path, inside the shared folder) and
// what it is answered. Private to the web side: the server (WebServer.cpp)
// makes one per request; reading (WebReading.cpp) and changing
// (WebChanging.cpp) are its two families of steps.
#pragma once

#include "DeadlineQueue.h"
#include "FormReader.h"
#include "HttpConnection.h"
#include "WebServer.h"
#include "WebUpload.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quill::web {

// Security: a visitor's file served from the share's own origin must not
// run as a page of it (an uploaded HTML file with script in it).
inline constexpr char kFileCsp[]
    = "sandbox; default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'";

// A request header's value, or nullptr.
inline const char* Header(const HttpConnection* c, const char* name)
{
    return c->Head().Field(name);
}
// A query argument's value, or nullptr.
inline const char* Argument(const HttpConnection* c, const char* name)
{
    return c->Head().Argument(name);
}
// Whether a query argument is there with the value "1".
bool Flag(const HttpConnection* c, const char* name);

// A name for a new entry, as one component (WebChanging.cpp).
bool AcceptableName(const std::string& name);
bool AcceptableNewName(const std::string& name);
// Whether a changing request without the page's token may act (WebChanging.cpp).
bool SameSiteOrTool(HttpConnection* c);

struct WebRequest : HttpConnection::Exchange {
    WebRequest(WebServer& server, HttpConnection* connection, std::string target);
    ~WebRequest() override;
    WebRequest(const WebRequest&) = delete;
    WebRequest& operator=(const WebRequest&) = delete;

    enum class Body { None, Form, Put, Dav };

    WebServer& server;
    HttpConnection* connection;
    std::string target; // as sent, escapes and query included
    std::string addr;
    std::string method;
    bool turnedAway = false; // in without a place: told 503 and closed
    bool answered = false;
    bool loginFailed = false; // held back; answered 401 when its time comes
    DeadlineQueue::Handle held; // when a held-back answer is due
    // Where it acts: the decoded visitor path, its local path, and for a
    // folder both with the trailing "/".
    std::string visitorPath;
    std::string localPath;
    Body body = Body::None;
    std::unique_ptr<FormReader> form;
    std::map<std::string, std::string> fields;
    std::unique_ptr<PendingFile> file; // the file being received
    std::vector<std::string> stored; // names of the files put in place
    bool replacing = false; // a PUT over an existing file
    std::string davBody; // a PROPFIND, PROPPATCH or LOCK body, bounded
    std::set<std::string> submitted; // lock tokens the If header named
    int errorStatus = 0;
    std::string errorText;

    // The connection's calls: the head is whole (Start), then each piece
    // of the body and its end.
    void Start();
    void Body(const char* data, std::size_t size) override;
    void BodyEnd() override;

    // --- Answers (WebRequest.cpp)
    void Queue(int status, std::unique_ptr<HttpResponse> response);
    void Page(int status, std::string html);
    void Message(int status, const std::string& text);
    // The folder a message page leads back to.
    std::string BackLink() const;
    void Redirect(const std::string& location);
    // 401 with the challenges this server offers (Digest's marked stale
    // when a nonce was refused, so that the client asks again unprompted).
    void AskLogin(bool stale = false);
    // 405 with the methods `allow` lists.
    void NotAllowed(const std::string& allow, const std::string& text);
    // 200 to OPTIONS: what is spoken here, nothing about the files.
    void Options();
    // An answer after which the connection closes (the request's framing is
    // not to be trusted, or the server is full).
    void Refuse(int status, const std::string& text, const char* retryAfter = nullptr);

    // --- Routing and who asks (WebRequest.cpp)
    void Begin();
    // The local path of a visitor path, inside the shared folder, or nothing.
    std::optional<std::string> Local(const std::string& visitor) const;
    bool Allowed(AccessRight right) const { return server.policy_.Allowed(right); }
    AccessRights Rights() const;
    enum class Login { Granted, Ask, AskStale, Failed };
    // The Authorization header against the password (Basic, or Digest where offered).
    Login CheckCredentials();
    std::string Shared() const { return server.policy_.SharedFolder(); }

    // --- Reading (WebReading.cpp)
    void ServeGet();
    void ServeFolder();
    void ServeRename();
    void ServeZip();
    void ServeFile(const std::string& local, const FileEntry& entry);

    // --- Changing (WebChanging.cpp)
    void BeginPost();
    void BeginPut();
    void FinishPost();
    void FinishPut();
    // Acts on one name of the folder for the form actions; true when done.
    bool Act(const std::string& action);
    void Fail(int status, const std::string& text)
    {
        if (errorStatus == 0) {
            errorStatus = status;
            errorText = text;
        }
    }
    // A refused file-system step, as a status and a text.
    void FailFile(FileStep step, int error, const std::string& what, const std::string& reason)
    {
        Fail(StatusForFileError(step, error), what + ": " + reason);
    }
    bool TokenValid() const;
    // Starts receiving a file into `folder` (ends with the separator).
    bool OpenUpload(const std::string& folder, const std::string& name);
    void WriteUpload(const char* data, std::size_t size);
    void ReceiveFilePart(const char* filename, const char* data, uint64_t offset, std::size_t size);
    void EndFile();

    // --- The file managers' methods (WebDav.cpp)
    static bool IsDavMethod(const std::string& method);
    // A visitor path without its trailing "/" ("/" stays).
    static std::string DavPath(const std::string& visitor);
    // The entry at a local path (the shared folder always is one).
    std::optional<FileEntry> StatLocal(const std::string& local) const;
    // Whether the folder that would hold visitor path `path` exists.
    bool ParentIsFolder(const std::string& path) const;
    void BeginDav();
    void ReceiveDav(const char* data, std::size_t size);
    void FinishDav();
    void DavPropfind();
    void DavPropPatch();
    void DavMkcol();
    void DavDelete();
    void DavCopyMove();
    void LockResource();
    void UnlockResource();
    void Empty(int status, const std::vector<std::pair<std::string, std::string>>& headers = {});
    void Xml(
        int status, std::string text, const std::vector<std::pair<std::string, std::string>>& headers = {});
    void DavError(int status, const char* condition);
    void Failures(const std::vector<std::pair<std::string, int>>& failures);
    int CheckIf();
    bool Unlocked(const std::string& visitor, bool membership, bool tree);
    int MayChange(const std::string& visitor, bool membership, bool tree);

    // A form's field or file, piece by piece (offset 0 starts each).
    bool FormPart(
        const std::string& key, const char* filename, const char* data, uint64_t offset, std::size_t size);
};

} // namespace quill::web
