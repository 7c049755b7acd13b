/*
 * Reads a form body in pieces of any size and hands each field's value to the receiver in slices,
 * together with the field's name, its file name or null, and the slice's offset within the value.
 * Create chooses url-encoded or multipart/form-data reading from the Content-Type. The url-encoded
 * path decodes byte by byte in FeedPairs. The multipart path runs the Process state machine,
 * keeping in carry_ any tail that might begin a delimiter. Both paths share Deliver and EndValue,
 * which track the current field's key, file name and offset. Feed is called for each piece and
 * Finish once at the end, and after a failure or Finish both return false.
 */
#include "FormReader.h"

#include "WebText.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace quill::web {

namespace {

// Decoded url-encoded value bytes gathered before they are handed on.
constexpr std::size_t kDecodedChunk = 4096;
// Bytes of a new piece joined to the held tail of the last one at a time.
constexpr std::size_t kSeamBytes = 512;

// Lowering is ASCII-only, so the result does not depend on the locale.
char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

bool Blank(char c)
{
    return c == ' ' || c == '\t';
}

void TrimBlanks(std::string_view& text)
{
    while (!text.empty() && Blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && Blank(text.back()))
        text.remove_suffix(1);
}

// These bytes end an unquoted parameter name.
bool TokenEnd(char c)
{
    return Blank(c) || c == ';' || c == '=' || c == '"' || c == ',';
}

struct Parameter {
    std::string name;
    std::string value;
};

// A header value "type; name=value; name="quoted \" value"": the leading
// type and its parameters, or nothing when a quoted string is not closed or
// a parameter is not "name=value".
struct HeaderValue {
    std::string type;
    std::vector<Parameter> parameters;

    // The first parameter whose name matches ignoring case wins, and later repeats are never
    // looked at.
    const std::string* Find(std::string_view name) const
    {
        for (const Parameter& p : parameters) {
            if (SameText(p.name, name))
                return &p.value;
        }
        return nullptr;
    }
};

std::optional<HeaderValue> ParseHeaderValue(std::string_view text)
{
    HeaderValue result;
    TrimBlanks(text);
    // For `multipart/form-data; boundary="a b"` the type is "multipart/form-data" and the loop
    // below reads boundary as "a b". A value with no ';' is all type.
    const std::size_t typeEnd = std::min(text.find(';'), text.size());
    std::string_view type = text.substr(0, typeEnd);
    TrimBlanks(type);
    result.type = type;
    text.remove_prefix(typeEnd);
    while (true) {
        TrimBlanks(text);
        if (text.empty())
            return result;
        if (text.front() != ';')
            return std::nullopt;
        text.remove_prefix(1);
        TrimBlanks(text);
        // A trailing ';' with nothing after it is accepted.
        if (text.empty())
            return result;
        std::size_t nameEnd = 0;
        while (nameEnd < text.size() && !TokenEnd(text[nameEnd]))
            ++nameEnd;
        Parameter parameter;
        parameter.name = text.substr(0, nameEnd);
        text.remove_prefix(nameEnd);
        TrimBlanks(text);
        if (parameter.name.empty() || text.empty() || text.front() != '=')
            return std::nullopt;
        text.remove_prefix(1);
        TrimBlanks(text);
        if (!text.empty() && text.front() == '"') {
            std::size_t i = 1;
            for (; i < text.size() && text[i] != '"'; ++i) {
                // A backslash makes the next byte literal. A backslash as the last byte is kept as
                // it is and leaves the string unclosed, so the value is refused.
                if (text[i] == '\\' && i + 1 < text.size())
                    ++i;
                parameter.value += text[i];
            }
            if (i == text.size())
                return std::nullopt;
            text.remove_prefix(i + 1);
        } else {
            std::size_t valueEnd = 0;
            // An unquoted value stops at a blank or ';'. If anything other than ';' follows, the
            // next turn refuses the value, as with "a=b c".
            while (valueEnd < text.size() && !Blank(text[valueEnd]) && text[valueEnd] != ';')
                ++valueEnd;
            parameter.value = text.substr(0, valueEnd);
            text.remove_prefix(valueEnd);
        }
        result.parameters.push_back(std::move(parameter));
    }
}

bool UsableBoundary(std::string_view boundary)
{
    // A boundary must be non-empty, at most kMaxBoundaryBytes long, must not end in a space, and
    // must hold only printable ASCII.
    if (boundary.empty() || boundary.size() > kMaxBoundaryBytes || boundary.back() == ' ')
        return false;
    return std::all_of(boundary.begin(), boundary.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

} // namespace

std::unique_ptr<FormReader> FormReader::Create(std::string_view contentType, Receiver receiver)
{
    const std::optional<HeaderValue> header = ParseHeaderValue(contentType);
    if (!header)
        return nullptr;
    if (SameText(header->type, "application/x-www-form-urlencoded"))
        return std::unique_ptr<FormReader>(new FormReader(false, {}, std::move(receiver)));
    if (!SameText(header->type, "multipart/form-data"))
        return nullptr;
    const std::string* boundary = header->Find("boundary");
    if (!boundary || !UsableBoundary(*boundary))
        return nullptr;
    return std::unique_ptr<FormReader>(new FormReader(true, *boundary, std::move(receiver)));
}

FormReader::FormReader(bool multipart, std::string boundary, Receiver receiver)
    : receiver_(std::move(receiver))
    , multipart_(multipart)
    , state_(multipart ? State::Preamble : State::Name)
{
    if (multipart) {
        // The delimiter is matched together with its leading line end, so boundary text in the
        // middle of a line counts as data.
        delimiter_ = "\r\n--" + boundary;
        // The first delimiter may open the body: read it as if a line
        // ended before it.
        carry_ = "\r\n";
    }
}

FormReader::~FormReader() = default;

// Sums the buffers kept between calls: the current name and file name, decoded bytes not yet
// handed on, the multipart carry and the part headers.
std::size_t FormReader::HeldBytes() const
{
    return key_.size() + filename_.size() + decoded_.size() + carry_.size() + headers_.size();
}

bool FormReader::Feed(const char* data, std::size_t size)
{
    if (failed_ || finished_)
        return false;
    if (size == 0)
        return true;
    if (!multipart_)
        return FeedPairs(data, size);
    while (true) {
        // When nothing is held, the piece is read in place and only its unread tail, a possible
        // delimiter start, is copied.
        if (carry_.empty()) {
            const std::size_t used = Process(data, size);
            if (failed_)
                return false;
            carry_.assign(data + used, size - used);
            return true;
        }
        // Join the start of the new piece to the held tail, so that a
        // boundary split between them is seen; once the reading has moved
        // past the old tail, go on in the new piece itself.
        const std::size_t old = carry_.size();
        // For example, with carry "\r\n--bo" (old is 6), up to 512 new bytes are appended and
        // read. If reading used 20 bytes it got past the old tail, so the carry is dropped and
        // reading resumes 14 bytes into the new piece.
        const std::size_t joined = std::min(size, kSeamBytes);
        carry_.append(data, joined);
        const std::size_t used = Process(carry_.data(), carry_.size());
        if (failed_)
            return false;
        if (used >= old) {
            carry_.clear();
            data += used - old;
            size -= used - old;
            continue;
        }
        // If reading stopped inside the old tail, the unread bytes (now including the appended
        // ones) stay held. The appended bytes are skipped in the piece, so the next turn joins the
        // following 512.
        carry_.erase(0, used);
        data += joined;
        size -= joined;
        if (size == 0)
            return true;
    }
}

bool FormReader::Finish()
{
    if (failed_ || finished_)
        return false;
    finished_ = true;
    // A multipart body is complete only once its closing delimiter has been read.
    if (multipart_)
        return state_ == State::Epilogue;
    // A body ending in "%" or "%4" is refused.
    if (escape_ != 0)
        return false;
    return EndPair();
}

// Url-encoded pairs.

bool FormReader::Decoded(char c, bool inName)
{
    // Name bytes are kept whole up to kMaxFormKeyBytes, and one more fails the read.
    if (inName) {
        if (key_.size() >= kMaxFormKeyBytes) {
            Fail();
            return false;
        }
        key_ += c;
        return true;
    }
    // The value of a pair without a name is decoded but dropped.
    if (!reported_)
        return true;
    decoded_ += c;
    if (decoded_.size() < kDecodedChunk)
        return true;
    if (!Deliver(decoded_.data(), decoded_.size()))
        return false;
    decoded_.clear();
    return true;
}

bool FormReader::FeedPairs(const char* data, std::size_t size)
{
    for (const char* p = data; p != data + size; ++p) {
        const char c = *p;
        const bool inName = state_ == State::Name;
        // escape_ 1 waits for the first hex digit and 2 for the second, with the first kept in
        // escapeHigh_. This state carries over between pieces, so "%4" ending one piece and "1"
        // starting the next decode to one byte.
        if (escape_ != 0) {
            const int digit = HexValue(c);
            if (digit < 0) {
                Fail();
                return false;
            }
            if (escape_ == 1) {
                escapeHigh_ = digit;
                escape_ = 2;
                continue;
            }
            escape_ = 0;
            if (!Decoded(static_cast<char>(escapeHigh_ * 16 + digit), inName))
                return false;
            continue;
        }
        if (c == '&') {
            if (!EndPair())
                return false;
            continue;
        }
        // Only the first '=' ends the name, and later ones are value bytes. For example,
        // "a=x%41y&b" gives key "a" with value "xAy" in one slice at the "&", then "b" as a field
        // with an empty value at Finish.
        if (c == '=' && inName) {
            state_ = State::Value;
            reported_ = !key_.empty();
            offset_ = 0;
            started_ = false;
            continue;
        }
        if (c == '%') {
            escape_ = 1;
            continue;
        }
        // A run of plain value bytes at once.
        if (!inName && c != '+') {
            const char* end = p;
            while (end != data + size && *end != '&' && *end != '%' && *end != '+')
                ++end;
            // Short runs join the buffer. A run that would overflow it is handed on straight after
            // the buffer, which keeps the bytes in order.
            if (reported_ && decoded_.size() + (end - p) <= kDecodedChunk) {
                decoded_.append(p, end);
            } else if (reported_) {
                // A long run goes on from the piece itself.
                if (!Deliver(decoded_.data(), decoded_.size()) || !Deliver(p, end - p))
                    return false;
                decoded_.clear();
            }
            // Step back one byte, since the loop's ++p then lands on the byte that ended the run.
            p = end - 1;
            continue;
        }
        if (!Decoded(c == '+' ? ' ' : c, inName))
            return false;
    }
    // Gathered value bytes are handed on at the end of each piece, so none are held between Feed
    // calls.
    if (state_ == State::Value && !decoded_.empty()) {
        if (!Deliver(decoded_.data(), decoded_.size()))
            return false;
        decoded_.clear();
    }
    return true;
}

// A pair ends ("&" or the body's end): a name without "=" is a field with
// an empty value; a pair without a name is skipped.
bool FormReader::EndPair()
{
    // A pair cannot end inside an escape, as in "a=%4&".
    if (escape_ != 0) {
        Fail();
        return false;
    }
    // A name with no '=' becomes a field with an empty value, so reporting is decided here just as
    // an '=' would have decided it.
    if (state_ == State::Name) {
        reported_ = !key_.empty();
        offset_ = 0;
        started_ = false;
    }
    if (!decoded_.empty()) {
        if (!Deliver(decoded_.data(), decoded_.size()))
            return false;
        decoded_.clear();
    }
    if (!EndValue())
        return false;
    state_ = State::Name;
    return true;
}

// Handing values on.

bool FormReader::Deliver(const char* data, std::size_t size)
{
    // Bytes of a field without a name, and empty slices, are not passed on. offset_ grows only by
    // what was passed.
    if (!reported_ || size == 0)
        return true;
    if (!receiver_(key_, hasFilename_ ? filename_.c_str() : nullptr, data, offset_, size)) {
        Fail();
        return false;
    }
    offset_ += size;
    started_ = true;
    return true;
}

bool FormReader::EndValue()
{
    // A reported field whose value was never handed on still gets one call with size 0, so empty
    // fields are seen.
    if (reported_ && !started_ && !receiver_(key_, hasFilename_ ? filename_.c_str() : nullptr, "", 0, 0)) {
        Fail();
        return false;
    }
    reported_ = false;
    key_.clear();
    filename_.clear();
    hasFilename_ = false;
    return true;
}

// Multipart parts.

// A part's headers are read: its name and file name from its
// Content-Disposition. A part without a name is read but not handed on.
bool FormReader::BeginPart()
{
    key_.clear();
    filename_.clear();
    hasFilename_ = false;
    bool disposition = false;
    std::string_view block = headers_;
    // lineStart_ points at the blank line that ended the block, so that line is left out here.
    block = block.substr(0, lineStart_);
    // Lines, with folded continuations joined to the line before.
    std::vector<std::string> lines;
    while (!block.empty()) {
        const std::size_t end = block.find('\n');
        std::string_view line = block.substr(0, end);
        block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // A line starting with a blank continues the line before it and is joined to it with a
        // space.
        if (!line.empty() && Blank(line.front()) && !lines.empty())
            lines.back().append(" ").append(line);
        else
            lines.emplace_back(line);
    }
    for (const std::string& line : lines) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            Fail();
            return false;
        }
        std::string_view name = std::string_view(line).substr(0, colon);
        TrimBlanks(name);
        // Only the first Content-Disposition counts. Other headers are skipped, but each still
        // needs a colon.
        if (disposition || !SameText(name, "content-disposition"))
            continue;
        disposition = true;
        const std::optional<HeaderValue> value = ParseHeaderValue(std::string_view(line).substr(colon + 1));
        if (!value) {
            Fail();
            return false;
        }
        // A disposition other than form-data leaves the key empty, so the part is read and
        // dropped.
        if (!SameText(value->type, "form-data"))
            continue;
        if (const std::string* fieldName = value->Find("name"))
            key_ = *fieldName;
        if (const std::string* filename = value->Find("filename")) {
            // A name that cannot be passed on whole is refused, not cut.
            if (filename->find('\0') != std::string::npos) {
                Fail();
                return false;
            }
            filename_ = *filename;
            hasFilename_ = true;
        }
    }
    headers_.clear();
    lineStart_ = 0;
    // The reporting state is reset here for the part's data that follows.
    reported_ = !key_.empty();
    offset_ = 0;
    started_ = false;
    return true;
}

// Reads as much of `data` as can be read now; returns the bytes used. The
// rest (a possible boundary's start, at most the delimiter and two bytes)
// is given again with the next piece.
std::size_t FormReader::Process(const char* data, std::size_t size)
{
    const std::size_t delimiterSize = delimiter_.size();
    std::size_t pos = 0;
    while (pos < size && !failed_) {
        switch (state_) {
        case State::Preamble:
        case State::Data: {
            const bool inData = state_ == State::Data;
            const std::size_t start = pos;
            std::size_t scan = pos;
            while (true) {
                // A delimiter always starts with '\r', so the bytes up to the next '\r' are plain
                // data.
                const void* found = std::memchr(data + scan, '\r', size - scan);
                if (!found) {
                    // With no '\r' left, all the rest is data (handed on in Data, dropped in the
                    // Preamble) and none of it needs holding.
                    if (inData && !Deliver(data + start, size - start))
                        return size;
                    return size;
                }
                const std::size_t at = static_cast<const char*>(found) - data;
                const std::size_t available = size - at;
                // At the end of the piece, only the part of the delimiter that is present can be
                // compared, and a match there is a possible delimiter.
                const std::size_t compared = std::min(available, delimiterSize);
                if (std::memcmp(data + at, delimiter_.data(), compared) != 0) {
                    scan = at + 1;
                    continue;
                }
                // What follows the delimiter tells a boundary from data
                // that only starts like one: "--" closes the body, blanks or
                // a line end open the next part.
                enum { More, Next, Close, NotBoundary } kind = More;
                // With boundary "b": "\r\n--b--" closes the body, while "\r\n--b \r\n" and
                // "\r\n--b\r\n" open the next part. "\r\n--bx" and "\r\n--b-x" are data, and
                // "\r\n--b" or "\r\n--b-" at the end of the piece wait for more.
                if (available > delimiterSize) {
                    const char after = data[at + delimiterSize];
                    if (after == '-') {
                        if (available > delimiterSize + 1)
                            kind = data[at + delimiterSize + 1] == '-' ? Close : NotBoundary;
                    } else if (Blank(after) || after == '\r' || after == '\n') {
                        kind = Next;
                    } else {
                        kind = NotBoundary;
                    }
                }
                if (kind == NotBoundary) {
                    scan = at + 1;
                    continue;
                }
                if (inData && !Deliver(data + start, at - start))
                    return size;
                // The possible delimiter and what follows it are returned unread for the next
                // piece. The data before it has already been handed on.
                if (kind == More)
                    return at;
                // The field whose data ends here is closed, so an empty part still gets its one
                // empty call.
                if (inData && !EndValue())
                    return size;
                if (kind == Close) {
                    state_ = State::Epilogue;
                    // Reading moves past the two dashes. Everything after them is epilogue and is
                    // ignored.
                    pos = at + delimiterSize + 2;
                } else {
                    state_ = State::Padding;
                    pos = at + delimiterSize;
                }
                break;
            }
            break;
        }
        case State::Padding: {
            const char c = data[pos];
            // Blanks after the boundary are skipped. The line must then end with "\n" or "\r\n",
            // or the body fails.
            if (Blank(c)) {
                ++pos;
            } else if (c == '\n') {
                ++pos;
                state_ = State::Headers;
            } else if (c == '\r') {
                // A lone '\r' at the end of the piece waits for the next piece to see whether '\n'
                // follows.
                if (pos + 1 == size)
                    return pos;
                if (data[pos + 1] != '\n') {
                    Fail();
                    return size;
                }
                pos += 2;
                state_ = State::Headers;
            } else {
                Fail();
                return size;
            }
            break;
        }
        case State::Headers: {
            const void* found = std::memchr(data + pos, '\n', size - pos);
            const std::size_t end = found ? static_cast<const char*>(found) - data + 1 : size;
            // All of a part's headers together are capped at kMaxPartHeaderBytes.
            if (headers_.size() + (end - pos) > kMaxPartHeaderBytes) {
                Fail();
                return size;
            }
            headers_.append(data + pos, end - pos);
            pos = end;
            // A line that has not ended yet stays in headers_ and is continued by the next piece.
            if (!found)
                break;
            // headers_ ends with the '\n' just read, so this is the line's length without it. A
            // length of 0, or a lone '\r', is the blank line that ends the headers.
            const std::size_t lineSize = headers_.size() - 1 - lineStart_;
            if (lineSize == 0 || (lineSize == 1 && headers_[lineStart_] == '\r')) {
                if (!BeginPart())
                    return size;
                state_ = State::Data;
            } else {
                // lineStart_ marks where the next line starts, so a blank line is recognised
                // however the pieces are split.
                lineStart_ = headers_.size();
            }
            break;
        }
        case State::Epilogue:
            return size;
        // Name and Value are url-encoded states, and meeting them here fails the read.
        default:
            Fail();
            return size;
        }
    }
    // After a failure the whole piece is reported as used, so Feed keeps nothing.
    return failed_ ? size : pos;
}

} // namespace quill::web
