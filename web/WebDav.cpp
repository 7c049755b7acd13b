// The file-manager protocol on the web side: properties (PROPFIND,
// PROPPATCH), folders (MKCOL), deletions, copies and moves, and write locks
// with the If header that proves a client holds them. PUT and GET are the
// web side's own (WebChanging.cpp, WebReading.cpp), with these checks added.
#include "WebRequest.h"

#include "DavXml.h"
#include "DeadProperties.h"
#include "UniqueFd.h"
#include "VisitorPath.h"
#include "WebText.h"

#include <QIODevice>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

namespace quill::web {

namespace fs = std::filesystem;

namespace {

// Locks without a Timeout header last this long; none lasts longer than a day.
constexpr int64_t kDefaultLockSeconds = 3600;
// ParseTimeout is given this cap.
constexpr int64_t kMaxLockSeconds = 24 * 3600;

// A multistatus answer is made this many entries at a time, and for no
// longer than this per call of the library.
constexpr int kEntriesPerSlice = 256;
// Checked only every 32 entries in Produce, so a slice can run a little past it.
constexpr auto kSliceBudget = std::chrono::milliseconds(5);
// Both the block size the streamed answer asks for and the amount Read gathers before handing
// bytes out.
constexpr std::size_t kSliceBytes = 64 * 1024;

// Where the XML writer puts its text: a string the answer drains as it goes.
class StringDevice : public QIODevice {
public:
    // A QIODevice must be open for writing before its writes succeed, so it is opened here and the
    // writer can use it from the start.
    StringDevice() { open(QIODevice::WriteOnly); }
    std::string text;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    // Takes every byte, so the writer never sees a short write. `text` only grows until its owner
    // clears it.
    qint64 writeData(const char* data, qint64 size) override
    {
        text.append(data, static_cast<std::size_t>(size));
        return size;
    }
};

// A whole DAV: document in memory: opened with its root element, the DAV:
// namespace bound to "D"; Finish closes it and gives the text.
struct DavDocument {
    // Declared before `x`, so it is built before the writer's initializer takes its address.
    StringDevice device;
    QXmlStreamWriter x { &device };

    explicit DavDocument(const char* root)
    {
        x.writeStartDocument();
        // The namespace is declared before the root element, so the root and every DAV: element
        // below it use the D prefix.
        x.writeNamespace(kDavNs, "D");
        x.writeStartElement(kDavNs, root);
    }

    std::string Finish()
    {
        x.writeEndDocument(); // closes every element still open
        // The text is moved out, so a document is finished once.
        return std::move(device.text);
    }
};

// The live properties, in the order that allprop and propname answers list them.
const char* const kLiveNames[] = { "resourcetype", "getcontentlength", "getlastmodified", "creationdate",
    "displayname", "getetag", "getcontenttype", "supportedlock", "lockdiscovery" };

// Only the DAV: namespace counts. A property with the same local name in another namespace is a
// stored (dead) one.
bool IsLive(const PropName& p)
{
    return p.ns == kDavNs && std::any_of(std::begin(kLiveNames), std::end(kLiveNames), [&](const char* n) {
        return p.name == n;
    });
}

// Expects the DavPath form, with no trailing slash: "/a/b" gives "/a", "/a" gives "/" because its
// slash is at index 0, and "/" stays "/".
std::string ParentOf(const std::string& path)
{
    if (path == "/")
        return "/";
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Inode, size and last write time in hex, joined by "-" and quoted, so a change to any of them
// changes the tag. Inode 0x1f, size 10 and time 0x64 give 1f-a-64 in quotes. 64 bytes hold three
// 16-digit numbers, two dashes, two quotes and the terminator.
std::string EtagOf(const FileEntry& e)
{
    char etag[64];
    std::snprintf(etag, sizeof etag, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(e.inode),
        static_cast<unsigned long long>(e.size), static_cast<unsigned long long>(e.lastWriteUtc));
    return etag;
}

std::string StatusLine(int status)
{
    // 423 becomes "HTTP/1.1 423 " followed by ReasonPhrase(423).
    return "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status);
}

// Replays a kept element into the answer.
void WriteKept(QXmlStreamWriter& out, const std::string& element, bool nameOnly)
{
    // fromRawData does not copy, so `element` must stay alive while `in` reads it, which holds
    // within this call.
    QXmlStreamReader in(QByteArray::fromRawData(element.data(), static_cast<qsizetype>(element.size())));
    // With nameOnly, only the outermost element is kept. Starts below depth 1 are skipped, the end
    // is written only at depth 1, and attributes and text are dropped, so a stored property shows
    // as its bare name. Comments and processing instructions are never replayed.
    int depth = 0;
    while (!in.atEnd()) {
        in.readNext();
        if (in.isStartElement()) {
            ++depth;
            if (nameOnly && depth > 1)
                continue;
            // Each element keeps its own namespace URI. The writer declares any namespace that is
            // not bound yet.
            out.writeStartElement(in.namespaceUri().toString(), in.name().toString());
            if (!nameOnly) {
                for (const QXmlStreamAttribute& a : in.attributes())
                    out.writeAttribute(a);
            }
        } else if (in.isEndElement()) {
            if (!nameOnly || depth == 1)
                out.writeEndElement();
            --depth;
        } else if (in.isCharacters() && !nameOnly) {
            out.writeCharacters(in.text().toString());
        }
    }
}

void WriteActiveLock(QXmlStreamWriter& x, const DavLock& lock)
{
    x.writeStartElement(kDavNs, "activelock");
    x.writeStartElement(kDavNs, "locktype");
    x.writeEmptyElement(kDavNs, "write");
    x.writeEndElement();
    x.writeStartElement(kDavNs, "lockscope");
    // Shared or exclusive, as the lock was made. The locktype is always write.
    x.writeEmptyElement(kDavNs, lock.shared ? "shared" : "exclusive");
    x.writeEndElement();
    x.writeTextElement(kDavNs, "depth", lock.infinite ? "infinity" : "0");
    // The owner element the client sent is replayed whole, attributes and text included.
    if (!lock.owner.empty())
        WriteKept(x, lock.owner, false);
    // Time left, truncated to whole seconds and never below 0 for a lock past its time: 90.7
    // seconds left is written as Second-90.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(lock.expires - DavLocks::Clock::now());
    x.writeTextElement(kDavNs, "timeout",
        QString::fromStdString("Second-" + std::to_string(std::max<int64_t>(left.count(), 0))));
    x.writeStartElement(kDavNs, "locktoken");
    x.writeTextElement(kDavNs, "href", QString::fromStdString(lock.token));
    x.writeEndElement();
    x.writeStartElement(kDavNs, "lockroot");
    x.writeTextElement(kDavNs, "href", QString::fromStdString(UrlEncodePath(lock.root)));
    x.writeEndElement();
    x.writeEndElement();
}

// One resource of a multistatus answer.
struct DavEntry {
    std::string visitorPath; // without the trailing "/" ("/" for the root)
    std::string local;
    FileEntry entry;
};

// Folders get their slash back for the href: "/docs" as a folder becomes "/docs/", while "/"
// already ends in one.
std::string Href(const DavEntry& e)
{
    std::string path = e.visitorPath;
    if (e.entry.directory && path.back() != '/')
        path += '/';
    return UrlEncodePath(path);
}

// Writes one live property; false when the resource has none by that name.
bool WriteLive(
    QXmlStreamWriter& x, const std::string& name, const DavEntry& e, DavLocks& locks, bool nameOnly)
{
    const FileEntry& f = e.entry;
    // With nameOnly, every property is an empty element with its name, whatever its value.
    const auto text = [&](const std::string& value) {
        if (nameOnly)
            x.writeEmptyElement(kDavNs, QString::fromStdString(name));
        else
            x.writeTextElement(kDavNs, QString::fromStdString(name), QString::fromStdString(value));
    };
    if (name == "resourcetype") {
        // Only a folder's value has a child, collection. Files and name-only answers get an empty
        // resourcetype.
        if (nameOnly || !f.directory) {
            x.writeEmptyElement(kDavNs, "resourcetype");
        } else {
            x.writeStartElement(kDavNs, "resourcetype");
            x.writeEmptyElement(kDavNs, "collection");
            x.writeEndElement();
        }
    } else if (name == "getcontentlength") {
        // Folders have no length and no content type. False here puts them among the 404s of a
        // prop request, while allprop and propname simply leave them out.
        if (f.directory)
            return false;
        text(std::to_string(f.size));
    } else if (name == "getlastmodified") {
        text(HttpDate(f.lastWriteUtc));
    } else if (name == "creationdate") {
        // The last write time also serves as the creation date, in ISO 8601 form rather than the
        // HTTP date that getlastmodified uses.
        text(Iso8601(f.lastWriteUtc));
    } else if (name == "displayname") {
        // The root's display name is empty. Any other resource shows its own name.
        text(e.visitorPath == "/" ? std::string() : f.name);
    } else if (name == "getetag") {
        text(EtagOf(f));
    } else if (name == "getcontenttype") {
        if (f.directory)
            return false;
        text(ContentTypeFor(f.name));
    } else if (name == "supportedlock") {
        if (nameOnly) {
            x.writeEmptyElement(kDavNs, "supportedlock");
            return true;
        }
        x.writeStartElement(kDavNs, "supportedlock");
        for (const char* scope : { "exclusive", "shared" }) {
            x.writeStartElement(kDavNs, "lockentry");
            x.writeStartElement(kDavNs, "lockscope");
            x.writeEmptyElement(kDavNs, scope);
            x.writeEndElement();
            x.writeStartElement(kDavNs, "locktype");
            x.writeEmptyElement(kDavNs, "write");
            x.writeEndElement();
            x.writeEndElement();
        }
        x.writeEndElement();
    } else if (name == "lockdiscovery") {
        if (nameOnly) {
            x.writeEmptyElement(kDavNs, "lockdiscovery");
            return true;
        }
        x.writeStartElement(kDavNs, "lockdiscovery");
        // Each lock that Covering returns for this path becomes an activelock.
        for (const DavLock& lock : locks.Covering(e.visitorPath))
            WriteActiveLock(x, lock);
        x.writeEndElement();
    } else {
        return false;
    }
    return true;
}

// `props` writes inside D:prop. The status follows it inside the same propstat.
void WritePropstat(QXmlStreamWriter& x, int status, const std::function<void()>& props)
{
    x.writeStartElement(kDavNs, "propstat");
    x.writeStartElement(kDavNs, "prop");
    props();
    x.writeEndElement();
    x.writeTextElement(kDavNs, "status", QString::fromStdString(StatusLine(status)));
    x.writeEndElement();
}

void WriteResponse(QXmlStreamWriter& x, const DavEntry& e, const PropfindRequest& ask, DavLocks& locks)
{
    x.writeStartElement(kDavNs, "response");
    x.writeTextElement(kDavNs, "href", QString::fromStdString(Href(e)));
    // allprop and propname list every live property the resource has, then every stored one, all
    // under one 200 propstat. propname keeps only the names.
    if (ask.kind != PropfindRequest::Kind::Prop) {
        const bool names = ask.kind == PropfindRequest::Kind::PropName;
        const std::vector<std::string> dead = ReadDeadProperties(e.local);
        WritePropstat(x, 200, [&] {
            for (const char* name : kLiveNames)
                WriteLive(x, name, e, locks, names);
            for (const std::string& element : dead)
                WriteKept(x, element, names);
        });
    } else {
        std::vector<std::string> dead;
        // Stored properties are read from disk only when some asked name is not live.
        if (std::any_of(ask.props.begin(), ask.props.end(), [](const PropName& p) { return !IsLive(p); }))
            dead = ReadDeadProperties(e.local);
        std::vector<std::pair<const PropName*, const std::string*>> found;
        std::vector<const PropName*> missing;
        for (const PropName& p : ask.props) {
            if (IsLive(p)) {
                if (p.name == "getcontentlength" || p.name == "getcontenttype") {
                    if (e.entry.directory) {
                        missing.push_back(&p);
                        continue;
                    }
                }
                // Live ones are marked with a null pointer and written from the entry when the
                // answer is made.
                found.push_back({ &p, nullptr });
                continue;
            }
            // A stored property matches when its element's namespace and local name equal the
            // asked ones. Pointers into `dead` stay valid because `dead` is not changed after
            // this.
            const auto kept = std::find_if(
                dead.begin(), dead.end(), [&](const std::string& d) { return ElementName(d) == p; });
            if (kept == dead.end())
                missing.push_back(&p);
            else
                found.push_back({ &p, &*kept });
        }
        // The 200 propstat is also written when nothing was asked, so a response is never empty.
        // Asking for getetag and an unknown x:color gives a 200 propstat holding getetag and a 404
        // propstat holding color.
        if (!found.empty() || missing.empty()) {
            WritePropstat(x, 200, [&] {
                for (const auto& [p, kept] : found) {
                    if (kept)
                        WriteKept(x, *kept, false);
                    else
                        WriteLive(x, p->name, e, locks, false);
                }
            });
        }
        if (!missing.empty()) {
            WritePropstat(x, 404, [&] {
                for (const PropName* p : missing)
                    x.writeEmptyElement(QString::fromStdString(p->ns), QString::fromStdString(p->name));
            });
        }
    }
    x.writeEndElement();
}

// A PROPFIND's answer, made as it is sent: the response's reader owns it.
struct PropfindStream {
    // `device.text` holds what has been made but not yet read, from `offset` on.
    StringDevice device;
    QXmlStreamWriter xml { &device };
    std::size_t offset = 0;
    PropfindRequest ask;
    std::shared_ptr<DavLocks> locks;
    // Set only for a folder asked at depth 1. Null means no entries are left to list.
    std::unique_ptr<FolderReader> folder; // depth 1: the folder's entries still to come
    std::string folderVisitor, folderLocal; // with the trailing "/"
    bool ended = false;

    // The multistatus element opens and the resource's own response is written before any folder
    // entry.
    void Begin(const DavEntry& self)
    {
        xml.writeStartDocument();
        xml.writeNamespace(kDavNs, "D");
        xml.writeStartElement(kDavNs, "multistatus");
        WriteResponse(xml, self, ask, *locks);
    }

    void Produce()
    {
        // One call writes at most 256 entries and stops once 5 ms have passed. With no folder
        // left, it only closes the document.
        const auto until = std::chrono::steady_clock::now() + kSliceBudget;
        FileEntry entry;
        for (int i = 0; i < kEntriesPerSlice && folder; ++i) {
            const FolderReader::Step step = folder->Next(entry);
            if (step == FolderReader::Step::End) {
                folder.reset();
                break;
            }
            // Dot entries and temporary names are skipped. A step other than Found or End writes
            // nothing but still counts toward the 256.
            if (step == FolderReader::Step::Found && entry.name != "." && entry.name != ".."
                && entry.name.rfind(kTempPrefix, 0) != 0) {
                WriteResponse(xml, DavEntry { folderVisitor + entry.name, folderLocal + entry.name, entry },
                    ask, *locks);
            }
            // `i & 31` is 31 after the 32nd, 64th and each later 32nd entry, so the clock is read
            // once per 32 entries.
            if ((i & 31) == 31 && std::chrono::steady_clock::now() > until)
                break;
        }
        // `ended` makes the closing tags come once. After it, Read stops calling Produce.
        if (!folder && !ended) {
            xml.writeEndElement();
            xml.writeEndDocument();
            ended = true;
        }
    }

    long Read(char* out, std::size_t max)
    {
        // Produces until the unread text reaches max or 64 KiB, whichever is smaller, or the
        // document has ended. With max 4096 and 100 bytes waiting, it keeps producing.
        while (device.text.size() - offset < std::min(max, kSliceBytes) && !ended)
            Produce();
        const std::size_t available = device.text.size() - offset;
        // With max above 0, nothing left means the document has ended.
        if (available == 0)
            return kBodyEnd;
        const std::size_t n = std::min(max, available);
        std::memcpy(out, device.text.data() + offset, n);
        offset += n;
        // Once everything made has been read, the buffer is cleared and the offset reset, so text
        // already sent is not kept.
        if (offset == device.text.size()) {
            device.text.clear();
            offset = 0;
        }
        return static_cast<long>(n);
    }
};

// Removes a file or a folder with everything in it; links are removed, never
// followed. Each failure is kept as a visitor path and a status.
void RemoveTree(const std::string& local, const std::string& visitor, bool mayDeleteFiles,
    std::vector<std::pair<std::string, int>>& failures)
{
    // lstat describes a link itself, so a link, whatever it points to, is taken as a file and
    // unlinked.
    struct stat st { };
    if (::lstat(local.c_str(), &st) != 0) {
        failures.push_back({ visitor, 404 });
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        // Without the right to delete files, each file inside a folder is listed as a 403, and the
        // folders holding it stay.
        if (!mayDeleteFiles) {
            failures.push_back({ visitor, 403 });
            return;
        }
        if (::unlink(local.c_str()) != 0)
            failures.push_back({ visitor, StatusForFileError(FileStep::Delete, errno) });
        return;
    }
    std::vector<std::string> names;
    std::error_code error;
    // Names are gathered before any removal, so nothing is removed while the iterator walks the
    // folder. A folder that cannot be read gives no names and goes straight to rmdir.
    for (const auto& item : fs::directory_iterator(local, error))
        names.push_back(item.path().filename().string());
    const std::size_t before = failures.size();
    for (const std::string& name : names)
        RemoveTree(local + "/" + name, visitor + "/" + name, mayDeleteFiles, failures);
    // A folder is removed only when nothing below it failed, and only then can its own failure be
    // listed, with a trailing slash. Above a failed child, the folder is kept without an entry of
    // its own.
    if (failures.size() == before && ::rmdir(local.c_str()) != 0)
        failures.push_back({ visitor + "/", StatusForFileError(FileStep::Delete, errno) });
}

// Copies a file beside `to` under a temporary name, then renames it over
// `to`: whoever reads `to` sees the old file or the new one, whole.
int CopyFileAtomically(const std::string& from, const std::string& to)
{
    // The temporary file is made in the destination's own folder, so the rename stays within one
    // file system. Its name joins kTempPrefix, the process id and the steady clock's count.
    const std::string folder = to.substr(0, to.rfind('/') + 1);
    const std::string temp = folder + kTempPrefix + "copy-" + std::to_string(::getpid()) + "-"
        + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::error_code error;
    // copy_options::none fails when the temporary name already exists. A failure without an error
    // code is reported as EIO.
    if (!fs::copy_file(from, temp, fs::copy_options::none, error)) {
        ::unlink(temp.c_str());
        return error.value() ? error.value() : EIO;
    }
    // Stored properties go onto the temporary file, so they arrive with it in the same rename.
    CopyDeadProperties(from, temp);
    if (::rename(temp.c_str(), to.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return e;
    }
    return 0;
}

// Copies a folder (its entries too with `deep`); links and uploads in
// progress are left out. Failures are kept as in RemoveTree.
void CopyTree(const std::string& from, const std::string& to, const std::string& visitor, bool deep,
    std::vector<std::pair<std::string, int>>& failures)
{
    // mkdir fails on an existing destination, so DavCopyMove clears it first. The mode is reduced
    // by the umask.
    if (::mkdir(to.c_str(), 0777) != 0) {
        failures.push_back({ visitor + "/", StatusForFileError(FileStep::Commit, errno) });
        return;
    }
    // A depth-0 copy of a folder is the empty folder with its stored properties.
    CopyDeadProperties(from, to);
    if (!deep)
        return;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(from, error)) {
        const std::string name = item.path().filename().string();
        // Temporary files are left out, entries lstat cannot read are skipped without a failure,
        // and links and special files are neither copied nor listed.
        if (name.rfind(kTempPrefix, 0) == 0)
            continue;
        struct stat st { };
        const std::string source = from + "/" + name;
        if (::lstat(source.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            CopyTree(source, to + "/" + name, visitor + "/" + name, true, failures);
        else if (S_ISREG(st.st_mode)) {
            // Each file goes in through CopyFileAtomically, and a failure is listed under its
            // visitor path.
            if (const int e = CopyFileAtomically(source, to + "/" + name))
                failures.push_back({ visitor + "/" + name, StatusForFileError(FileStep::Write, e) });
        }
    }
}

} // namespace

// --- Shared steps ---------------------------------------------------------------------

std::string WebRequest::DavPath(const std::string& visitor)
{
    // Trailing slashes are cut but "/" is kept: "/a/b//" gives "/a/b" and "//" gives "/".
    std::string path = visitor;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::optional<FileEntry> WebRequest::StatLocal(const std::string& local) const
{
    std::string path = local;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::optional<FileEntry> entry = StatPath(path);
    // The shared folder itself counts as a folder even when it cannot be statted. Every other
    // field keeps its default.
    if (!entry && local == Shared()) {
        entry = FileEntry {};
        entry->directory = true;
    }
    return entry;
}

bool WebRequest::ParentIsFolder(const std::string& path) const
{
    // Local gives nothing for a path outside the share, and that counts as no folder.
    const std::optional<std::string> parentLocal = Local(ParentOf(path));
    const std::optional<FileEntry> parent = parentLocal ? StatLocal(*parentLocal) : std::nullopt;
    return parent && parent->directory;
}

void WebRequest::Empty(int status, const std::vector<std::pair<std::string, std::string>>& headers)
{
    // An empty text body, so the status and headers carry the whole answer.
    std::unique_ptr<HttpResponse> r = HttpResponse::Text();
    for (const auto& [name, value] : headers)
        r->AddHeader(name, value);
    return Queue(status, std::move(r));
}

void WebRequest::Xml(
    int status, std::string text, const std::vector<std::pair<std::string, std::string>>& headers)
{
    std::unique_ptr<HttpResponse> r = HttpResponse::Text(std::move(text));
    // The XML type goes first, and any extra header follows it.
    r->AddHeader("Content-Type", "application/xml; charset=utf-8");
    for (const auto& [name, value] : headers)
        r->AddHeader(name, value);
    return Queue(status, std::move(r));
}

void WebRequest::DavError(int status, const char* condition)
{
    // DavError(423, "no-conflicting-lock") answers with a D:error holding one empty
    // D:no-conflicting-lock.
    DavDocument doc("error");
    doc.x.writeEmptyElement(kDavNs, condition);
    return Xml(status, doc.Finish());
}

void WebRequest::Failures(const std::vector<std::pair<std::string, int>>& failures)
{
    // One response per failure, each with its own status, all under a 207.
    DavDocument doc("multistatus");
    QXmlStreamWriter& x = doc.x;
    for (const auto& [path, status] : failures) {
        x.writeStartElement(kDavNs, "response");
        x.writeTextElement(kDavNs, "href", QString::fromStdString(UrlEncodePath(path)));
        x.writeTextElement(kDavNs, "status", QString::fromStdString(StatusLine(status)));
        x.writeEndElement();
    }
    return Xml(207, doc.Finish());
}

// The If header: 0 when it holds (or is absent), else 400 or 412. The lock
// tokens it names are kept in `submitted`.
int WebRequest::CheckIf()
{
    // Without an If header the request passes, and no tokens are submitted.
    const char* header = Header(connection, "If");
    if (!header)
        return 0;
    const std::optional<std::vector<IfList>> lists = ParseIf(header);
    // A header that ParseIf cannot read answers 400 and submits nothing.
    if (!lists)
        return 400;
    // Every token condition that is not negated, in any list, counts as submitted, whether or not
    // its own list holds. Unlocked relies on this set.
    for (const IfList& list : *lists) {
        for (const IfCondition& c : list.conditions) {
            if (!c.etag && !c.negated)
                submitted.insert(c.value);
        }
    }
    // Lists are alternatives: the first list whose conditions all hold makes the header hold. A
    // list with no conditions holds.
    for (const IfList& list : *lists) {
        std::string path = visitorPath;
        if (list.resource) {
            // A tagged list applies to its own resource. A tag that cannot be parsed, or that
            // names a refused path, skips the list instead of failing the request.
            const std::optional<DavTarget> tag = ParseDavTarget(*list.resource);
            if (!tag)
                continue;
            const DecodedPath decoded = DecodeRequestPath(tag->path);
            if (decoded.fault != PathFault::None)
                continue;
            path = decoded.path;
        }
        const std::optional<std::string> local = Local(path);
        const std::optional<FileEntry> entry = local ? StatLocal(*local) : std::nullopt;
        const std::vector<DavLock> held = server.Locks->Covering(DavPath(path));
        const bool holds
            = std::all_of(list.conditions.begin(), list.conditions.end(), [&](const IfCondition& c) {
                  bool met = false;
                  if (c.etag)
                      met = entry && EtagOf(*entry) == c.value;
                  else
                      met = std::any_of(
                          held.begin(), held.end(), [&](const DavLock& l) { return l.token == c.value; });
                  return met != c.negated;
              });
        if (holds)
            return 0;
    }
    return 412;
}

// Whether a change may touch `path`: every lock on it (and, for a change
// of what a folder holds, on its folder; for a whole tree, below it) must
// be one whose token the request submitted.
bool WebRequest::Unlocked(const std::string& visitor, bool membership, bool tree)
{
    const std::string path = DavPath(visitor);
    // The locks to prove are those on the path, those on its parent when the folder's members
    // change, and those below it when a whole tree changes. The root has no parent to add.
    std::vector<DavLock> relevant = server.Locks->Covering(path);
    if (membership && path != "/") {
        std::vector<DavLock> above = server.Locks->Covering(ParentOf(path));
        relevant.insert(relevant.end(), above.begin(), above.end());
    }
    if (tree) {
        std::vector<DavLock> below = server.Locks->Below(path);
        relevant.insert(relevant.end(), below.begin(), below.end());
    }
    for (const DavLock& lock : relevant) {
        // A lock is proven by a submitted token of a lock with the same root that is either the
        // lock itself or, when both are shared, any shared one. Two shared locks on /docs are both
        // passed by either token. An exclusive lock passes only with its own token.
        const bool proven = std::any_of(relevant.begin(), relevant.end(), [&](const DavLock& l) {
            return l.root == lock.root && (l.token == lock.token || (l.shared && lock.shared))
                && submitted.count(l.token);
        });
        if (!proven)
            return false;
    }
    return true;
}

// If and locks together: 0, or the status to answer with.
int WebRequest::MayChange(const std::string& visitor, bool membership, bool tree)
{
    // The If header comes first, so a malformed or failed one answers 400 or 412 before any 423.
    if (const int status = CheckIf())
        return status;
    return Unlocked(visitor, membership, tree) ? 0 : 423;
}

// --- Routing ---------------------------------------------------------------------------

bool WebRequest::IsDavMethod(const std::string& method)
{
    // These seven are the methods FinishDav dispatches on. Any method reaching FinishDav that is
    // not one of the first six is handled as UNLOCK, so this list and that chain must stay in
    // step.
    return method == "PROPFIND" || method == "PROPPATCH" || method == "MKCOL" || method == "COPY"
        || method == "MOVE" || method == "LOCK" || method == "UNLOCK";
}

void WebRequest::BeginDav()
{
    const char* length = Header(connection, "Content-Length");
    const bool chunked = Header(connection, "Transfer-Encoding") != nullptr;
    // A declared length over kMaxDavBody is refused before any byte is read. ReceiveDav applies
    // the same cap to the total of the pieces, chunked or not.
    if (length && std::strtoull(length, nullptr, 10) > kMaxDavBody)
        return Refuse(413, "The request's body is too large.");
    // Only a declared non-zero length or a Transfer-Encoding means a body is coming. Otherwise the
    // method runs at once with davBody empty.
    if ((length && std::strcmp(length, "0") != 0) || chunked) {
        body = Body::Dav;
        return;
    }
    return FinishDav();
}

void WebRequest::ReceiveDav(const char* data, std::size_t size)
{
    if (davBody.size() + size > kMaxDavBody)
        return Refuse(413, "The request's body is too large.");
    davBody.append(data, size);
    return;
}

void WebRequest::FinishDav()
{
    if (method == "PROPFIND")
        return DavPropfind();
    if (method == "PROPPATCH")
        return DavPropPatch();
    if (method == "MKCOL")
        return DavMkcol();
    if (method == "COPY" || method == "MOVE")
        return DavCopyMove();
    if (method == "LOCK")
        return LockResource();
    return UnlockResource();
}

// --- Properties ---------------------------------------------------------------------

void WebRequest::DavPropfind()
{
    const char* depthHeader = Header(connection, "Depth");
    // No Depth header means infinity, which is refused with the finite-depth condition rather than
    // walking the whole share.
    const std::optional<Depth> depth = depthHeader ? ParseDepth(depthHeader) : Depth::Infinity;
    if (!depth)
        return Message(400, "That depth is not understood.");
    if (*depth == Depth::Infinity)
        return DavError(403, "propfind-finite-depth");
    PropfindRequest ask = ParsePropfind(davBody);
    if (!ask.ok)
        return Message(400, ask.error);
    const std::optional<FileEntry> entry = StatLocal(localPath);
    // The last component is taken from the slash-free form, so temporary names are hidden here as
    // in folder listings. A file asked for with a trailing slash is not found.
    const std::string name = visitorPath.substr(DavPath(visitorPath).rfind('/') + 1);
    if (!entry || (!entry->directory && visitorPath.back() == '/') || name.rfind(kTempPrefix, 0) == 0)
        return Message(404, "Nothing by that name here.");

    auto stream = std::make_unique<PropfindStream>();
    stream->ask = std::move(ask);
    stream->locks = server.Locks;
    // The paths in every entry carry no trailing slash. Href puts one back for folders.
    const std::string self = DavPath(visitorPath);
    std::string local = localPath;
    while (local.size() > 1 && local.back() == '/')
        local.pop_back();
    stream->Begin(DavEntry { self, local, *entry });
    if (entry->directory && *depth == Depth::One) {
        // Entry paths are built by appending names, and the root keeps a single slash.
        stream->folderVisitor = self == "/" ? "/" : self + "/";
        stream->folderLocal = local + "/";
        // For depth 0 or a file, no reader is set, so the stream ends after the resource itself.
        stream->folder = std::make_unique<FolderReader>(stream->folderLocal, "*.*");
    }
    // std::function needs a copyable callable, so the unique_ptr becomes a shared_ptr that the
    // lambda holds. The stream lives as long as the response's producer.
    std::shared_ptr<PropfindStream> producer = std::move(stream); // the response's now
    // No length is given, so the answer goes in chunks of at most 64 KiB.
    std::unique_ptr<HttpResponse> r = HttpResponse::Stream(std::nullopt, kSliceBytes,
        [producer](char* out, std::size_t max) { return producer->Read(out, max); });
    r->AddHeader("Content-Type", "application/xml; charset=utf-8");
    return Queue(207, std::move(r));
}

void WebRequest::DavPropPatch()
{
    const std::optional<FileEntry> entry = StatLocal(localPath);
    if (!entry)
        return Message(404, "Nothing by that name here.");
    // Changing properties counts as changing the file, so it needs the upload right, and the
    // resource's locks must be proven.
    if (!Allowed(AccessRight::Upload))
        return Message(403, "Changing files is not allowed.");
    if (const int status = MayChange(visitorPath, false, false))
        return Message(status, status == 423 ? "That is locked." : "A condition does not hold.");
    const PropPatchRequest patch = ParsePropPatch(davBody);
    if (!patch.ok)
        return Message(400, patch.error);
    std::string local = localPath;
    while (local.size() > 1 && local.back() == '/')
        local.pop_back();

    // Live properties are the server's: a request that would set one
    // changes nothing at all.
    const bool protectedOne = std::any_of(
        patch.changes.begin(), patch.changes.end(), [](const auto& c) { return IsLive(c.prop); });
    std::vector<std::pair<PropName, int>> results;
    for (const auto& change : patch.changes) {
        int status = 200;
        if (protectedOne) {
            // Each change gets its own status. With a live property present, live ones get 403 and
            // all others 424.
            status = IsLive(change.prop) ? 403 : 424;
        } else {
            // Each change is applied in request order. ENOTSUP, ENOSPC and E2BIG give 507, and any
            // other error gives 409.
            const int error = change.remove ? RemoveDeadProperty(local, change.prop)
                                            : WriteDeadProperty(local, change.prop, change.element);
            status = error == 0 ? 200 : (error == ENOTSUP || error == ENOSPC || error == E2BIG) ? 507 : 409;
        }
        results.push_back({ change.prop, status });
    }
    DavDocument doc("multistatus");
    QXmlStreamWriter& x = doc.x;
    x.writeStartElement(kDavNs, "response");
    x.writeTextElement(kDavNs, "href", QString::fromStdString(UrlEncodePath(visitorPath)));
    // One propstat per distinct status, in ascending order because std::set sorts them. A property
    // named twice with the same status is written once.
    std::set<int> statuses;
    for (const auto& [prop, status] : results)
        statuses.insert(status);
    for (int status : statuses) {
        WritePropstat(x, status, [&] {
            std::set<PropName> written;
            for (const auto& [prop, s] : results) {
                if (s == status && written.insert(prop).second)
                    x.writeEmptyElement(QString::fromStdString(prop.ns), QString::fromStdString(prop.name));
            }
        });
    }
    return Xml(207, doc.Finish());
}

// --- Folders, deletions, copies and moves ---------------------------------------------

void WebRequest::DavMkcol()
{
    // Any body is refused, whatever its type. The existing-name check comes before the name rule,
    // so an existing entry answers 405 even for a name that new entries may not take.
    if (!davBody.empty())
        return Message(415, "A new folder takes no body.");
    if (!Allowed(AccessRight::CreateDir))
        return Message(403, "Creating folders is not allowed.");
    const std::string path = DavPath(visitorPath);
    if (StatLocal(localPath))
        return Message(405, "That name exists already.");
    const std::string name = path.substr(path.rfind('/') + 1);
    if (!AcceptableNewName(name))
        return Message(403, "That name is not allowed here.");
    if (!ParentIsFolder(path))
        return Message(409, "No such folder.");
    // A new folder changes its parent's members, so the parent's locks must be proven too.
    if (const int status = MayChange(visitorPath, true, false))
        return Message(status, status == 423 ? "That folder is locked." : "A condition does not hold.");
    std::string local = localPath;
    while (local.size() > 1 && local.back() == '/')
        local.pop_back();
    if (const FileOpResult r = CreateDir(local); !r)
        return Message(
            StatusForFileError(FileStep::Commit, r.error), "The folder could not be created: " + r.message);
    return Message(201, "Created.");
}

void WebRequest::DavDelete()
{
    if (!TokenValid() && !SameSiteOrTool(connection))
        return Message(403, "That request comes from another site.");
    // The root is refused both as the shared folder's local path and as the visitor path "/".
    if (localPath == Shared() || visitorPath == "/")
        return Message(403, "The shared folder stays.");
    // Only infinity, or no Depth header, is served. A Depth that cannot be parsed also answers
    // 400.
    if (const char* depth = Header(connection, "Depth"); depth && ParseDepth(depth) != Depth::Infinity)
        return Message(400, "A deletion takes everything below.");
    const std::optional<FileEntry> entry = StatLocal(localPath);
    if (!entry || (!entry->directory && visitorPath.back() == '/'))
        return Message(404, "Nothing by that name here.");
    // The right follows what the path is now: a folder needs DeleteDir, anything else DeleteFiles.
    const AccessRight right = entry->directory ? AccessRight::DeleteDir : AccessRight::DeleteFiles;
    if (!Allowed(right))
        return Message(403, "Deleting is not allowed.");
    // Deleting changes the parent's members. For a folder, every lock below it must be proven as
    // well.
    if (const int status = MayChange(visitorPath, true, entry->directory))
        return Message(status, status == 423 ? "That is locked." : "A condition does not hold.");
    const std::string path = DavPath(visitorPath);
    std::string local = localPath;
    while (local.size() > 1 && local.back() == '/')
        local.pop_back();
    std::vector<std::pair<std::string, int>> failures;
    // Files inside a folder still need DeleteFiles. Without it, each file is listed as a 403 and
    // the folders above it stay.
    RemoveTree(local, path, Allowed(AccessRight::DeleteFiles), failures);
    // The path's locks are cleared only when nothing failed.
    if (failures.empty())
        server.Locks->RemoveFrom(path);
    // A single file answers with its own status. A folder's partial failure answers 207 listing
    // each path that stayed.
    if (!entry->directory && !failures.empty())
        return Message(failures.front().second, "It could not be deleted.");
    if (!failures.empty())
        return Failures(failures);
    return Message(200, "Deleted.");
}

void WebRequest::DavCopyMove()
{
    const bool move = method == "MOVE";
    const char* destinationHeader = Header(connection, "Destination");
    const std::optional<DavTarget> target
        = destinationHeader ? ParseDavTarget(destinationHeader) : std::nullopt;
    if (!target)
        return Message(400, "The destination is not understood.");
    // An empty authority means a path on this server. Otherwise it must equal the Host header,
    // compared without regard to letter case.
    if (!target->authority.empty()) {
        const char* host = Header(connection, "Host");
        if (!host || strcasecmp(host, target->authority.c_str()) != 0)
            return Message(502, "The destination is on another server.");
    }
    const DecodedPath decoded = DecodeRequestPath(target->path);
    // A faulty destination is logged with the fault's text before the refusal.
    if (decoded.fault != PathFault::None) {
        server.log_.WebPathRefused(addr, PathFaultText(decoded.fault));
        return Message(403, "That destination is not allowed here.");
    }
    const std::optional<std::string> destinationLocal = Local(decoded.path);
    if (!destinationLocal) {
        server.log_.WebPathRefused(addr, "outside the shared folder");
        return Message(403, "That destination is not allowed here.");
    }
    // No Overwrite header means T. ParseOverwrite gives nothing for a value it cannot read.
    const std::optional<bool> overwrite = Header(connection, "Overwrite")
        ? ParseOverwrite(Header(connection, "Overwrite"))
        : std::optional<bool>(true);
    if (!overwrite)
        return Message(400, "Overwrite is T or F.");
    const char* depthHeader = Header(connection, "Depth");
    const std::optional<Depth> depth = depthHeader ? ParseDepth(depthHeader) : Depth::Infinity;
    // COPY takes depth 0 or infinity, MOVE only infinity. No Depth means infinity, and depth 1 is
    // never served.
    if (!depth || *depth == Depth::One || (move && *depth != Depth::Infinity))
        return Message(400, "That depth is not served here.");

    const std::optional<FileEntry> source = StatLocal(localPath);
    if (!source || (!source->directory && visitorPath.back() == '/'))
        return Message(404, "Nothing by that name here.");
    const std::string from = DavPath(visitorPath), to = DavPath(decoded.path);
    // The root can be neither moved nor copied, nor copied or moved over.
    if (from == "/" || to == "/")
        return Message(403, "The shared folder stays.");
    // Security: neither into itself nor over a folder that holds it (the
    // replaced folder would take the source with it).
    if (from == to || (source->directory && DavLocks::Within(to, from)) || DavLocks::Within(from, to))
        return Message(403, "The destination is the source itself.");
    // MOVE needs the rename right. COPY needs the upload right and, for a folder, the right to
    // create folders.
    if (move ? !Allowed(AccessRight::Rename)
             : !Allowed(AccessRight::Upload) || (source->directory && !Allowed(AccessRight::CreateDir)))
        return Message(403, move ? "Renaming is not allowed." : "Copying is not allowed.");
    // The destination's last component must meet the rule for new names, even when it replaces an
    // entry.
    if (!AcceptableNewName(to.substr(to.rfind('/') + 1)))
        return Message(403, "That destination is not allowed here.");
    if (!ParentIsFolder(to))
        return Message(409, "The destination's folder does not exist.");
    std::string fromLocal = localPath, toLocal = *destinationLocal;
    while (fromLocal.size() > 1 && fromLocal.back() == '/')
        fromLocal.pop_back();
    while (toLocal.size() > 1 && toLocal.back() == '/')
        toLocal.pop_back();
    // An existing destination needs Overwrite T and the right to delete files, plus the right to
    // delete folders when it is one.
    const std::optional<FileEntry> existing = StatLocal(toLocal);
    if (existing) {
        if (!*overwrite)
            return Message(412, "The destination exists.");
        if (!Allowed(AccessRight::DeleteFiles) || (existing->directory && !Allowed(AccessRight::DeleteDir)))
            return Message(403, "Replacing is not allowed.");
    }
    if (const int status = CheckIf())
        return Message(status, "A condition does not hold.");
    // In a move the source leaves its folder, so its parent's locks must be proven, and for a
    // folder the locks below it too. The destination gains a member, and a folder there that would
    // be replaced brings its own tree's locks in.
    if ((move && !Unlocked(visitorPath, true, source->directory))
        || !Unlocked(decoded.path, true, existing && existing->directory))
        return Message(423, "That is locked.");

    std::vector<std::pair<std::string, int>> failures;
    // A file over a file is one rename; anything else clears the place first.
    const bool oneStep = existing && !existing->directory && !source->directory;
    // Unless a file replaces a file, the destination is removed whole before anything is written.
    // Any failure ends the request with a 207 and leaves the source untouched.
    if (existing && !oneStep) {
        RemoveTree(toLocal, to, true, failures);
        if (!failures.empty())
            return Failures(failures);
    }
    if (move) {
        int error = 0;
        if (::rename(fromLocal.c_str(), toLocal.c_str()) != 0)
            error = errno;
        // EXDEV means the two paths are on different file systems, where rename cannot move. A
        // copy takes its place, and the source is removed only when every copy succeeded.
        if (error == EXDEV) {
            // Another file system below the share: copied, then removed.
            if (source->directory)
                CopyTree(fromLocal, toLocal, to, true, failures);
            else if (const int e = CopyFileAtomically(fromLocal, toLocal))
                failures.push_back({ to, StatusForFileError(FileStep::Write, e) });
            if (failures.empty())
                RemoveTree(fromLocal, from, true, failures);
            // The error is cleared so that failures of the fallback answer through the 207 list
            // rather than as one status.
            error = 0;
        }
        if (error)
            return Message(StatusForFileError(FileStep::Commit, error),
                std::string("It could not be moved: ") + std::strerror(error));
        // The source's locks are cleared through RemoveFrom once the move has run.
        server.Locks->RemoveFrom(from);
    } else if (source->directory) {
        CopyTree(fromLocal, toLocal, to, *depth == Depth::Infinity, failures);
    } else if (const int e = CopyFileAtomically(fromLocal, toLocal)) {
        return Message(StatusForFileError(FileStep::Write, e),
            std::string("It could not be copied: ") + std::strerror(e));
    }
    // Partial failures of a folder copy or of a cross-device move answer 207 with each failed
    // path.
    if (!failures.empty())
        return Failures(failures);
    // Logged under the destination's path for both COPY and MOVE.
    server.log_.WebStored(addr, to);
    // 204 when something was replaced, 201 when the destination is new.
    return Empty(existing ? 204 : 201);
}

// --- Locks ------------------------------------------------------------------------------

void WebRequest::LockResource()
{
    const char* depthHeader = Header(connection, "Depth");
    const std::optional<Depth> depth = depthHeader ? ParseDepth(depthHeader) : Depth::Infinity;
    // A lock covers one resource (depth 0) or a whole tree (infinity). No Depth means infinity.
    if (!depth || *depth == Depth::One)
        return Message(400, "A lock's depth is 0 or infinity.");
    // Without a Timeout header the lock lasts kDefaultLockSeconds. With one, the asked time is
    // capped at a day and raised to at least 1 second.
    int64_t seconds = kDefaultLockSeconds;
    if (const char* timeout = Header(connection, "Timeout")) {
        const std::optional<int64_t> asked = ParseTimeout(timeout, kMaxLockSeconds);
        if (!asked)
            return Message(400, "That timeout is not understood.");
        seconds = std::max<int64_t>(*asked, 1);
    }
    const LockRequest ask = ParseLockInfo(davBody);
    if (!ask.ok)
        return Message(400, ask.error);
    // The right is checked after the body is parsed, so a malformed body answers 400 first.
    if (!Allowed(AccessRight::Upload))
        return Message(403, "Changing files is not allowed.");
    const std::string path = DavPath(visitorPath);
    // Every lock answer is a D:prop holding lockdiscovery with the one lock, and Finish closes
    // both open elements. Only a new lock sends the Lock-Token header, with its token in angle
    // brackets.
    const auto answer = [&](int status, const DavLock& lock, bool withToken) {
        DavDocument doc("prop");
        doc.x.writeStartElement(kDavNs, "lockdiscovery");
        WriteActiveLock(doc.x, lock);
        std::vector<std::pair<std::string, std::string>> headers;
        if (withToken)
            headers.push_back({ "Lock-Token", "<" + lock.token + ">" });
        return Xml(status, doc.Finish(), headers);
    };

    // A body of only whitespace asks for a refresh, which needs an If header submitting the token
    // of a lock the client holds.
    if (davBody.find_first_not_of(" \t\r\n") == std::string::npos) {
        // A refresh: the If header names the lock.
        if (!Header(connection, "If"))
            return Message(400, "A refresh names its lock in the If header.");
        if (const int status = CheckIf())
            return Message(status, "A condition does not hold.");
        // The first covering lock whose token was submitted and that Refresh accepts gets the new
        // time and answers 200. If none does, the answer is 412 with the token condition.
        for (const DavLock& lock : server.Locks->Covering(path)) {
            if (submitted.count(lock.token) && server.Locks->Refresh(lock.token, seconds))
                return answer(200, *server.Locks->Find(lock.token), false);
        }
        return DavError(412, "lock-token-matches-request-uri");
    }

    if (const int status = CheckIf())
        return Message(status, "A condition does not hold.");
    const bool infinite = *depth == Depth::Infinity;
    // Submitted tokens do not lift a conflict: a new lock is granted only when Conflicts finds
    // nothing in its way.
    if (server.Locks->Conflicts(path, infinite, ask.shared))
        return DavError(423, "no-conflicting-lock");
    const std::optional<FileEntry> entry = StatLocal(localPath);
    bool created = false;
    if (!entry) {
        // An unmapped name is locked as an empty file made for it.
        const std::string name = path.substr(path.rfind('/') + 1);
        // As for a new file by PUT, the name must suit a new entry, its folder must exist, and the
        // folder's locks must be proven.
        if (!AcceptableNewName(name))
            return Message(403, "That name is not allowed here.");
        if (!ParentIsFolder(path))
            return Message(409, "No such folder.");
        if (!Unlocked(visitorPath, true, false))
            return Message(423, "That folder is locked.");
        std::string local = localPath;
        while (local.size() > 1 && local.back() == '/')
            local.pop_back();
        // O_EXCL makes creation fail if the name has appeared since the stat, instead of reusing
        // that file.
        UniqueFd made(::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!made)
            return Message(StatusForFileError(FileStep::Create, errno), "The file could not be created.");
        created = true;
    }
    const DavLock& lock
        = server.Locks->Add(path, infinite && (!entry || entry->directory), ask.shared, ask.owner, seconds);
    // 201 when the file was made for the lock, 200 when it already existed.
    return answer(created ? 201 : 200, lock, true);
}

void WebRequest::UnlockResource()
{
    const char* header = Header(connection, "Lock-Token");
    std::string token = header ? header : "";
    // Spaces and tabs around the value are cut, then the angle brackets: " <t1> " gives "t1".
    // Fewer than three characters cannot hold a token.
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.erase(0, 1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.pop_back();
    if (token.size() < 3 || token.front() != '<' || token.back() != '>')
        return Message(400, "UNLOCK names its lock in the Lock-Token header.");
    token = token.substr(1, token.size() - 2);
    const std::vector<DavLock> held = server.Locks->Covering(DavPath(visitorPath));
    // The token must belong to one of the locks covering the request's own path. Otherwise the
    // answer is 409 with the token condition.
    if (std::none_of(held.begin(), held.end(), [&](const DavLock& l) { return l.token == token; }))
        return DavError(409, "lock-token-matches-request-uri");
    server.Locks->Remove(token);
    return Empty(204);
}

} // namespace quill::web
