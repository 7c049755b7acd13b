/*
 * Carries out the changes a visitor makes from the web side: HTML form posts to a folder, which
 * upload files or create, delete or rename entries, and PUT uploads. BeginPost and BeginPut check
 * the target and set `body`. A form's pieces reach FormPart through the FormReader callback, which
 * keeps plain fields in `fields` and streams file parts through ReceiveFilePart into one
 * PendingFile at a time. EndFile commits each file when the next one starts or the form ends.
 * FinishPost and FinishPut commit what is left and answer. Failures go through Fail or FailFile,
 * and later steps test errorStatus so that nothing more is written or committed once it is set.
 */
#include "WebRequest.h"

#include "ShownText.h"
#include "WebDavMethods.h"
#include "WebText.h"

#include <algorithm>
#include <cstring>

namespace quill::web {

namespace {

// Form fields other than files: how many, and how long each.
constexpr std::size_t kMaxFields = 16;
// kMaxFields counts distinct field names. File parts never reach `fields`, so neither limit
// applies to uploaded files.
constexpr std::size_t kMaxFieldBytes = 4096;

} // namespace

// A name for a new entry, as one component: nothing that names another folder.
bool AcceptableName(const std::string& name)
{
    // The empty name, "." and ".." would join onto the folder's path as the folder itself or its
    // parent, never as a new entry.
    if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..")
        return false;
    // rfind at position 0 matches only at the start. Names beginning with kTempPrefix are the ones
    // temporary copies use and PROPFIND listings leave out, so a visitor may not use one.
    if (name.rfind(kTempPrefix, 0) == 0)
        return false;
    // Any slash or backslash would reach into another folder. Control bytes and DEL are refused.
    // Bytes of 0x80 and up pass, so UTF-8 names are kept.
    return std::none_of(name.begin(), name.end(),
        [](char c) { return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Security: a name a visitor makes (upload, new folder, new name) reads in
// no other order than it is stored; names the owner made stay reachable.
bool AcceptableNewName(const std::string& name)
{
    // Act checks the name of an existing entry with AcceptableName alone, so names with bidi
    // controls already on disk can still be deleted or renamed. Only names being created must also
    // be free of them.
    return AcceptableName(name) && !HoldsBidiControl(name);
}

// Security: a request without the page's token changes something only when
// it cannot come from another site's page: it carries the password (checked
// before), and neither an Origin nor a Referer naming another host. curl -T
// sends neither; a browser sends an Origin with every cross-site PUT or DELETE
// (and would need our consent to a preflight first).
bool SameSiteOrTool(HttpConnection* c)
{
    const char* host = Header(c, "Host");
    // Compares what follows "://" up to the next "/" with the Host header byte for byte, port
    // included, so a different port or letter case counts as another host. With no Host header,
    // any Origin or Referer fails.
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
    const char* referer = Header(c, "Referer");
    // An absent header passes, so a request with neither is taken as a tool's. When both are
    // present, each must name this host.
    return (!origin || sameHost(origin)) && (!referer || sameHost(referer));
}

// --- Changing ----------------------------------------------------------------------

bool WebRequest::TokenValid() const
{
    if (const char* header = Header(connection, "X-Quill-Token"); header && server.token_ == header)
        return true;
    const auto t = fields.find("token");
    return t != fields.end() && t->second == server.token_;
}

void WebRequest::BeginPost()
{
    // Forms post to a folder's URL, which ends in "/". Anything else answers 405 with the methods
    // the rights allow.
    if (visitorPath.back() != '/')
        return NotAllowed(AllowedMethods(Rights(), "POST"), "Forms are sent to a folder.");
    const std::optional<FileEntry> entry
        = StatPath(localPath.size() > 1 ? localPath.substr(0, localPath.size() - 1) : localPath);
    if (localPath != Shared() && !(entry && entry->directory))
        return Message(404, "No such folder.");
    const char* type = Header(connection, "Content-Type");
    form = FormReader::Create(type ? type : "",
        [this](const std::string& key, const char* filename, const char* data, uint64_t offset,
            std::size_t size) { return FormPart(key, filename, data, offset, size); });
    if (!form)
        return Message(400, "That form is not understood.");
    body = Body::Form;
}

bool WebRequest::FormPart(
    const std::string& key, const char* filename, const char* data, uint64_t offset, std::size_t size)
{
    if (filename) {
        ReceiveFilePart(filename, data, offset, size);
        return true;
    }
    // operator[] adds the key before the check, so a 17th distinct name makes size() 17 and fails.
    // A value fails once a piece would take it past 4096 bytes: 4000 held plus a 100-byte piece
    // fails.
    std::string& value = fields[key];
    if (fields.size() > kMaxFields || value.size() + size > kMaxFieldBytes) {
        Fail(400, "The form is too large.");
        return false;
    }
    value.append(data, size);
    return true;
}

void WebRequest::ReceiveFilePart(const char* filename, const char* data, uint64_t offset, std::size_t size)
{
    // Offset 0 starts a new file part. The previous file, if any, is committed first, and every
    // check below runs again for each file. The token is looked for in the header or in the fields
    // read so far, so in a form it must come before the file.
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
        // When no file is opened here, `file` is null, so this part's data pieces reach
        // WriteUpload and are dropped.
        if (name.empty())
            return; // the form sent with no file chosen
        if (!AcceptableNewName(name)) {
            Fail(403, "That name is not allowed here.");
            return;
        }
        // Unlike PUT, forms never replace: an existing entry of the same name answers 409.
        if (StatPath(localPath + name)) {
            Fail(409, "\"" + name + "\" exists already.");
            return;
        }
        if (!OpenUpload(localPath, name))
            return;
    }
    if (size > 0)
        WriteUpload(data, size);
}

bool WebRequest::OpenUpload(const std::string& folder, const std::string& name)
{
    try {
        file = std::make_unique<PendingFile>(server.OpenFile, folder, name);
        return true;
    } catch (const StreamException& e) {
        FailFile(FileStep::Create, e.code(), "The file could not be created",
            e.code() ? std::strerror(e.code()) : e.what());
        return false;
    }
}

void WebRequest::WriteUpload(const char* data, std::size_t size)
{
    if (!file || errorStatus != 0)
        return;
    try {
        file->Write(data, size);
    } catch (const StreamException& e) {
        FailFile(FileStep::Write, e.code(), "Writing failed", e.code() ? std::strerror(e.code()) : e.what());
        file.reset(); // nothing more is written, and nothing is kept
    }
}

void WebRequest::EndFile()
{
    if (!file)
        return;
    // `file` is emptied before anything else, so a second EndFile does nothing. When an error is
    // already set, `done` is destroyed here without Commit.
    std::unique_ptr<PendingFile> done = std::move(file);
    if (errorStatus != 0)
        return;
    if (const FileOpResult r = done->Commit(); !r)
        FailFile(FileStep::Commit, r.error, "\"" + done->Name() + "\" could not be stored", r.message);
    else
        stored.push_back(done->Name());
}

bool WebRequest::Act(const std::string& action)
{
    const auto name = fields.find("name");
    // Only mkdir's name is new, so only mkdir applies the stricter rule to `name`. Rename applies
    // it to `to`.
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
            FailFile(FileStep::Commit, r.error, "The folder could not be created", r.message);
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
            FailFile(FileStep::Delete, r.error, "It could not be deleted", r.message);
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
            FailFile(FileStep::Commit, r.error, "It could not be renamed", r.message);
            return false;
        }
        return true;
    }
    Fail(400, "That form is not understood.");
    return false;
}

void WebRequest::FinishPost()
{
    if (!form->Finish() && errorStatus == 0)
        Fail(400, "The form could not be read.");
    EndFile();
    const auto action = fields.find("action");
    if (errorStatus == 0) {
        // Each file checked the token as it started. This check covers forms with no file part. An
        // action other than upload runs here. With no action at all, at least one stored file is
        // needed. An upload action with no files still ends in the redirect.
        if (!TokenValid())
            Fail(403, "The form has expired; open the folder again.");
        else if (action != fields.end() && action->second != "upload")
            Act(action->second);
        else if (action == fields.end() && stored.empty())
            Fail(400, "That form is not understood.");
    }
    // Stored files are logged even when a later step failed, because they are already committed.
    for (const std::string& name : stored)
        server.log_.WebStored(addr, visitorPath + name);
    if (errorStatus != 0)
        return Message(errorStatus, errorText);
    return Redirect(UrlEncodePath(visitorPath));
}

void WebRequest::BeginPut()
{
    // Without the page's token, the request must pass the cross-site check before any right is
    // looked at.
    if (!TokenValid() && !SameSiteOrTool(connection))
        return Message(403, "That request comes from another site.");
    if (!Allowed(AccessRight::Upload))
        return Message(403, "Uploads are not allowed.");
    const std::size_t slash = visitorPath.rfind('/');
    const std::string name = visitorPath.substr(slash + 1);
    if (name.empty())
        return Message(405, "A folder is not a file.");
    if (!AcceptableNewName(name))
        return Message(403, "That name is not allowed here.");
    // The name's bytes are cut from the end of localPath. A localPath ending in "docs/a.txt" with
    // the name "a.txt" leaves the folder with its trailing slash, which is cut again for the stat.
    const std::string folder = localPath.substr(0, localPath.size() - name.size());
    const std::optional<FileEntry> parent
        = StatPath(folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder);
    if (folder != Shared() && !(parent && parent->directory))
        return Message(409, "No such folder.");
    // Over an existing file: a replacement, which deleting files allows.
    if (const std::optional<FileEntry> existing = StatPath(localPath)) {
        if (existing->directory)
            return Message(405, "A folder is not a file.");
        // The empty file a client's own lock made (LOCK before PUT, as
        // office programs do) is filled without the right to delete.
        const bool placeholder = existing->size == 0 && CheckIf() == 0 && Unlocked(visitorPath, false, false)
            && !server.Locks->Covering(DavPath(visitorPath)).empty();
        if (!Allowed(AccessRight::DeleteFiles) && !placeholder)
            return Message(403, "Replacing files is not allowed.");
        replacing = true;
    }
    // A new file adds a member to its folder, so the folder's locks must be proven too. A
    // replacement needs only the file's own locks proven.
    if (const int status = MayChange(visitorPath, !replacing, false))
        return Message(status, status == 423 ? "That is locked." : "A condition does not hold.");
    if (!OpenUpload(folder, name))
        return Message(errorStatus, errorText);
    if (replacing)
        file->AllowReplace();
    body = Body::Put;
    return;
}

void WebRequest::FinishPut()
{
    // Commit happens only when nothing failed and a file is open. The file is released in either
    // case before answering: 204 with no body for a replacement, 201 for a new file.
    if (errorStatus == 0 && file) {
        if (const FileOpResult r = file->Commit(); !r)
            FailFile(FileStep::Commit, r.error, "The file could not be stored", r.message);
    }
    file.reset();
    if (errorStatus != 0)
        return Message(errorStatus, errorText);
    server.log_.WebStored(addr, visitorPath);
    if (replacing)
        return Empty(204);
    return Message(201, "Stored.");
}

} // namespace quill::web
