/*
 * Turns WebDAV request bodies and headers into plain structures. PROPFIND, PROPPATCH and LOCK
 * bodies go through BodyReader, which wraps a QXmlStreamReader, refuses disallowed or malformed
 * input and keeps a nesting depth. Each parser walks the elements by that depth (root 1, its
 * children 2, and so on) and skips whatever it does not know. CopyElement writes a whole element
 * back out as text, which is how property values and the lock owner are kept. The parsers for the
 * Depth, Overwrite, Timeout, target and If headers work on raw text with no XML.
 */
#include "DavXml.h"
#include "WebText.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cctype>

namespace quill::web {

namespace {

// Only spaces and tabs are removed; other whitespace stays.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A reader that refuses what a body must not hold: a document type (with
// its entities), nesting beyond kMaxDavDepth, a prefix bound to no namespace.
class BodyReader {
public:
    // fromRawData does not copy, so the body's bytes must stay alive for as long as the reader is
    // used.
    explicit BodyReader(std::string_view body)
        : bytes_(QByteArray::fromRawData(body.data(), static_cast<qsizetype>(body.size())))
        , reader_(bytes_)
    {
    }

    // The next start or end element (text, comments and instructions are
    // skipped); false at the end or on a fault (then `error` says which).
    bool NextElement()
    {
        while (Next()) {
            if (reader_.isStartElement() || reader_.isEndElement())
                return true;
        }
        return false;
    }

    // The next token of any kind, checked.
    bool Next()
    {
        // Errors and the end are sticky: once either is seen, every later call returns false
        // without reading.
        if (!error.empty() || done_)
            return false;
        const QXmlStreamReader::TokenType token = reader_.readNext();
        switch (token) {
        case QXmlStreamReader::Invalid:
            error = "The body is not well-formed XML.";
            return false;
        case QXmlStreamReader::EndDocument:
            done_ = true;
            return false;
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
            error = "Document types and entities are not accepted.";
            return false;
        case QXmlStreamReader::StartElement:
            if (depth_ == 0 && seenRoot_) {
                error = "The body is not well-formed XML.";
                return false;
            }
            seenRoot_ = true;
            // Depth is raised before the check, so an element at depth kMaxDavDepth is accepted
            // and one deeper is refused.
            if (++depth_ > kMaxDavDepth) {
                error = "The body nests too deeply.";
                return false;
            }
            for (const QXmlStreamNamespaceDeclaration& d : reader_.namespaceDeclarations()) {
                // A declaration such as xmlns:x="" leaves the prefix with no namespace.
                if (!d.prefix().isEmpty() && d.namespaceUri().isEmpty()) {
                    error = "A namespace prefix is bound to nothing.";
                    return false;
                }
            }
            return true;
        case QXmlStreamReader::EndElement:
            // After an end element, Depth() gives the parent's level; CopyElement relies on this
            // to see where its element ends.
            --depth_;
            return true;
        default:
            return true;
        }
    }

    bool Is(const char* ns, const char* name) const
    {
        // Matching goes by namespace URI, not prefix, so D:prop and x:prop are the same when both
        // prefixes name the same namespace.
        return reader_.namespaceUri() == QLatin1StringView(ns) && reader_.name() == QLatin1StringView(name);
    }
    PropName Name() const
    {
        return { reader_.namespaceUri().toString().toStdString(), reader_.name().toString().toStdString() };
    }
    int Depth() const { return depth_; }
    QXmlStreamReader& Reader() { return reader_; }
    // After the last element: whether the rest was read without a fault.
    bool Finish()
    {
        // Reading on to the end reports faults that lie after the last element a parser looked at,
        // such as an unclosed tag.
        while (Next()) { }
        if (error.empty() && !seenRoot_)
            error = "The body is not well-formed XML.";
        return error.empty();
    }

    std::string error;

private:
    QByteArray bytes_;
    QXmlStreamReader reader_;
    int depth_ = 0;
    bool seenRoot_ = false;
    bool done_ = false;
};

// Writes the element the reader stands on, with all it holds, to `out`;
// namespaces are declared where the writer needs them.
bool CopyElement(BodyReader& in, QXmlStreamWriter& out)
{
    // Example: for a property at depth 4 holding a child at depth 5, the child's end tag leaves
    // depth at 4 and copying goes on. The property's end tag drops depth to 3, which ends the
    // copy.
    const int depth = in.Depth();
    QXmlStreamReader& r = in.Reader();
    for (;;) {
        if (r.isStartElement()) {
            out.writeStartElement(r.namespaceUri().toString(), r.name().toString());
            for (const QXmlStreamAttribute& a : r.attributes())
                out.writeAttribute(a);
        } else if (r.isEndElement()) {
            out.writeEndElement();
            if (in.Depth() < depth)
                return true;
        } else if (r.isCharacters()) {
            out.writeCharacters(r.text().toString());
        }
        if (!in.Next())
            return false;
    }
}

std::string ElementDocument(BodyReader& in, bool& ok)
{
    QString text;
    QXmlStreamWriter out(&text);
    ok = CopyElement(in, out);
    return text.toStdString();
}

template <typename Request> Request Refused(Request request, std::string why)
{
    request.ok = false;
    request.error = std::move(why);
    return request;
}

} // namespace

PropfindRequest ParsePropfind(std::string_view body)
{
    PropfindRequest request;
    // A body of only spaces and tabs counts as no body: the default request comes back without a
    // refusal.
    if (Trim(body).empty())
        return request;
    if (body.size() > kMaxDavBody)
        return Refused(request, "The body is too large.");
    BodyReader in(body);
    if (!in.NextElement() || !in.Reader().isStartElement() || !in.Is(kDavNs, "propfind"))
        return Refused(request, in.error.empty() ? "A propfind element is expected." : in.error);
    bool chosen = false;
    while (in.NextElement()) {
        // Only the root's direct children choose the kind; deeper elements pass through here and
        // are skipped.
        if (!in.Reader().isStartElement() || in.Depth() != 2)
            continue;
        if (in.Is(kDavNs, "allprop")) {
            request.kind = PropfindRequest::Kind::AllProp;
        } else if (in.Is(kDavNs, "propname")) {
            request.kind = PropfindRequest::Kind::PropName;
        } else if (in.Is(kDavNs, "prop")) {
            request.kind = PropfindRequest::Kind::Prop;
            // Reads the prop's children until its end tag brings depth back to 1. Example:
            // <D:prop><D:getetag/><x:color/></D:prop> yields two names, and anything inside a
            // named property is skipped.
            while (in.NextElement() && in.Depth() >= 2) {
                if (in.Reader().isStartElement() && in.Depth() == 3)
                    request.props.push_back(in.Name());
            }
        } else {
            continue; // "include" and extensions
        }
        // Example: allprop followed by prop is refused here, once prop is reached.
        if (chosen)
            return Refused(request, "The propfind asks two things at once.");
        chosen = true;
    }
    if (!in.Finish())
        return Refused(request, in.error);
    if (!chosen)
        return Refused(request, "The propfind asks for nothing.");
    return request;
}

PropPatchRequest ParsePropPatch(std::string_view body)
{
    PropPatchRequest request;
    // Unlike propfind and lockinfo, an empty body is not excused here and fails at the root check
    // below.
    if (body.size() > kMaxDavBody)
        return Refused(request, "The body is too large.");
    BodyReader in(body);
    if (!in.NextElement() || !in.Reader().isStartElement() || !in.Is(kDavNs, "propertyupdate"))
        return Refused(request, in.error.empty() ? "A propertyupdate element is expected." : in.error);
    while (in.NextElement()) {
        if (!in.Reader().isStartElement() || in.Depth() != 2)
            continue;
        // The flag tells set and remove apart; any other child of the root is skipped.
        const bool remove = in.Is(kDavNs, "remove");
        if (!remove && !in.Is(kDavNs, "set"))
            continue;
        // Inside set or remove (depth 2), prop elements sit at depth 3 and properties at depth 4.
        // Each loop stops when an end tag brings depth below its level.
        while (in.NextElement() && in.Depth() >= 2) {
            if (!in.Reader().isStartElement() || in.Depth() != 3 || !in.Is(kDavNs, "prop"))
                continue;
            while (in.NextElement() && in.Depth() >= 3) {
                if (!in.Reader().isStartElement() || in.Depth() != 4)
                    continue;
                // The name is taken before ElementDocument moves the reader past the element.
                PropPatchRequest::Change change { remove, in.Name(), {} };
                bool ok = true;
                // The copy consumes the property's end tag, so the next NextElement reaches its
                // sibling or the end of prop.
                std::string element = ElementDocument(in, ok);
                if (!ok)
                    return Refused(request, in.error.empty() ? "The body is not well-formed XML." : in.error);
                // A removal keeps only the name and drops its element text. Changes stay in
                // document order, with sets and removals mixed.
                if (!remove)
                    change.element = std::move(element);
                request.changes.push_back(std::move(change));
            }
        }
    }
    if (!in.Finish())
        return Refused(request, in.error);
    if (request.changes.empty())
        return Refused(request, "The propertyupdate changes nothing.");
    return request;
}

LockRequest ParseLockInfo(std::string_view body)
{
    LockRequest request;
    // As in ParsePropfind, a blank body returns the default request with no refusal.
    if (Trim(body).empty())
        return request;
    if (body.size() > kMaxDavBody)
        return Refused(request, "The body is too large.");
    BodyReader in(body);
    if (!in.NextElement() || !in.Reader().isStartElement() || !in.Is(kDavNs, "lockinfo"))
        return Refused(request, in.error.empty() ? "A lockinfo element is expected." : in.error);
    bool scope = false, type = false;
    while (in.NextElement()) {
        if (!in.Reader().isStartElement() || in.Depth() != 2)
            continue;
        if (in.Is(kDavNs, "lockscope")) {
            while (in.NextElement() && in.Depth() >= 2) {
                if (in.Reader().isStartElement() && in.Depth() == 3) {
                    // Example: a lockscope holding both exclusive and shared ends with shared set,
                    // since nothing clears it.
                    if (in.Is(kDavNs, "shared"))
                        request.shared = scope = true;
                    else if (in.Is(kDavNs, "exclusive"))
                        scope = true;
                }
            }
        } else if (in.Is(kDavNs, "locktype")) {
            while (in.NextElement() && in.Depth() >= 2) {
                // Only write counts as a lock type; any other type leaves type false, and the lock
                // is refused below.
                if (in.Reader().isStartElement() && in.Depth() == 3 && in.Is(kDavNs, "write"))
                    type = true;
            }
        } else if (in.Is(kDavNs, "owner")) {
            bool ok = true;
            // The owner element is kept whole, its own tags included, as the XML text the writer
            // produced.
            request.owner = ElementDocument(in, ok);
            if (!ok)
                return Refused(request, in.error.empty() ? "The body is not well-formed XML." : in.error);
        }
    }
    if (!in.Finish())
        return Refused(request, in.error);
    if (!scope || !type)
        return Refused(request, "A lock needs a scope and the write type.");
    return request;
}

std::optional<PropName> ElementName(std::string_view element)
{
    BodyReader in(element);
    // Only the first start element is read and its name returned; nothing after it is looked at.
    if (!in.NextElement() || !in.Reader().isStartElement())
        return std::nullopt;
    return in.Name();
}

std::optional<Depth> ParseDepth(std::string_view header)
{
    // The digits must match exactly, but infinity may come in any case: "Infinity" gives
    // Depth::Infinity and "2" gives nothing.
    header = Trim(header);
    if (header == "0")
        return Depth::Zero;
    if (header == "1")
        return Depth::One;
    if (EqualsIgnoringCase(header, "infinity"))
        return Depth::Infinity;
    return std::nullopt;
}

std::optional<bool> ParseOverwrite(std::string_view header)
{
    header = Trim(header);
    if (header == "T" || header == "t")
        return true;
    if (header == "F" || header == "f")
        return false;
    return std::nullopt;
}

std::optional<int64_t> ParseTimeout(std::string_view header, int64_t cap)
{
    // Entries are tried in order and the first usable one wins. Example, with cap 600:
    // "Second-abc, Second-60" skips the first entry and returns 60, and "Infinite" returns 600.
    while (!header.empty()) {
        const std::size_t comma = header.find(',');
        const std::string_view entry = Trim(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        if (EqualsIgnoringCase(entry, "Infinite"))
            return cap;
        if (entry.size() > 7 && EqualsIgnoringCase(entry.substr(0, 7), "Second-")) {
            int64_t seconds = 0;
            bool digits = true;
            for (char c : entry.substr(7)) {
                if (c < '0' || c > '9') {
                    digits = false;
                    break;
                }
                // Clamping at every digit keeps the running value at most cap, so
                // "Second-99999999999999999999" with cap 600 gives 600 instead of growing without
                // bound.
                seconds = std::min<int64_t>(seconds * 10 + (c - '0'), cap);
            }
            if (digits)
                return std::min(seconds, cap);
        }
    }
    return std::nullopt;
}

std::optional<DavTarget> ParseDavTarget(std::string_view text)
{
    text = Trim(text);
    if (text.empty())
        return std::nullopt;
    DavTarget target;
    // Anything other than an absolute path must carry an http or https scheme and an authority.
    // Example: scheme http with host:8080/a/b?x=1 after the :// gives authority host:8080 and path
    // /a/b. When no path follows the authority, the path is "/".
    if (text.front() != '/') {
        const std::size_t scheme = text.find("://");
        if (scheme == std::string_view::npos)
            return std::nullopt;
        target.scheme = text.substr(0, scheme);
        if (!EqualsIgnoringCase(target.scheme, "http") && !EqualsIgnoringCase(target.scheme, "https"))
            return std::nullopt;
        text.remove_prefix(scheme + 3);
        const std::size_t slash = text.find('/');
        target.authority = text.substr(0, slash);
        if (target.authority.empty())
            return std::nullopt;
        text = slash == std::string_view::npos ? std::string_view("/") : text.substr(slash);
    }
    text = text.substr(0, text.find_first_of("?#"));
    // Blanks, line breaks or a NUL in the path refuse the whole target; the explicit length 5
    // keeps the NUL in the set.
    if (text.empty() || text.front() != '/'
        || text.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos)
        return std::nullopt;
    target.path = text;
    return target;
}

std::optional<std::vector<IfList>> ParseIf(std::string_view header)
{
    std::vector<IfList> lists;
    std::size_t i = 0;
    const auto skip = [&] {
        while (i < header.size() && (header[i] == ' ' || header[i] == '\t'))
            ++i;
    };
    // Text up to the closing character; nothing when it never comes.
    const auto until = [&](char close) -> std::optional<std::string> {
        const std::size_t end = header.find(close, i);
        if (end == std::string_view::npos)
            return std::nullopt;
        std::string value(header.substr(i, end - i));
        i = end + 1;
        return value;
    };
    // tagged stays unset until the first tag or list shows which form the header takes. After
    // that, a tag following an untagged list, or the reverse, is refused.
    std::optional<bool> tagged;
    std::optional<std::string> resource;
    skip();
    // An empty or blank header gives nothing.
    if (i == header.size())
        return std::nullopt;
    while (skip(), i < header.size()) {
        if (header[i] == '<') {
            if (tagged == false)
                return std::nullopt;
            tagged = true;
            ++i;
            resource = until('>');
            if (!resource || resource->empty())
                return std::nullopt;
            skip();
            if (i == header.size() || header[i] != '(')
                return std::nullopt;
            continue;
        }
        if (header[i] != '(')
            return std::nullopt;
        if (!tagged)
            tagged = false;
        ++i;
        // The list takes the last tag seen, so a tag </a> followed by (<t1>) (<t2>) gives two
        // lists for the resource /a.
        IfList list { resource, {} };
        for (;;) {
            skip();
            if (i == header.size())
                return std::nullopt;
            if (header[i] == ')') {
                ++i;
                break;
            }
            IfCondition condition;
            // Not is matched in any case and needs no blank after it, so "not<t>" is read as a
            // negated token.
            if (header.size() - i >= 3 && EqualsIgnoringCase(header.substr(i, 3), "Not")) {
                condition.negated = true;
                i += 3;
                skip();
                if (i == header.size())
                    return std::nullopt;
            }
            if (header[i] == '<') {
                ++i;
                auto token = until('>');
                if (!token || token->empty())
                    return std::nullopt;
                condition.value = std::move(*token);
            } else if (header[i] == '[') {
                ++i;
                auto etag = until(']');
                if (!etag || etag->empty())
                    return std::nullopt;
                condition.etag = true;
                // The brackets are removed but any quotes inside stay, so ["x"] stores x with its
                // quotes.
                condition.value = std::move(*etag);
            } else {
                return std::nullopt;
            }
            list.conditions.push_back(std::move(condition));
        }
        if (list.conditions.empty())
            return std::nullopt;
        lists.push_back(std::move(list));
    }
    return lists;
}

std::string Iso8601(int64_t utcSeconds)
{
    // The pattern formats the seconds in UTC as a date and a time, joined by T and ending in Z.
    return FormatUtc(utcSeconds, "%Y-%m-%dT%H:%M:%SZ");
}

} // namespace quill::web
