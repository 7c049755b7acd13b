#include "HttpConnection.h"

#include "WebText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <unistd.h>

namespace quill::web {

namespace {

using Clock = std::chrono::steady_clock;

// Read at once per socket read: an upload's body goes to its file in
// blocks this large. Heads are read in smaller steps, so that what a
// visitor sends ahead of its answers (held until they have gone) stays small.
constexpr std::size_t kReadBytes = 256 * 1024;
constexpr std::size_t kHeadReadBytes = 16 * 1024;
// Reads per readiness, so that one busy visitor leaves room for the rest.
constexpr int kReadsPerReadiness = 4;
// A file is handed to the system this much per send.
constexpr std::size_t kSendFileBytes = 2 * 1024 * 1024;
// A file under TLS is read and sealed in blocks this large.
constexpr std::size_t kTlsFileBlock = 256 * 1024;
// What is left of a body answered early that is still read and dropped to
// keep the connection; beyond it the connection closes after the answer.
constexpr std::uint64_t kDropLimit = 1024 * 1024;
// Room kept before and after a block for its chunk's framing.
constexpr std::size_t kChunkRoom = 32;

// One thread serves every connection: one buffer each way serves them all.
char* ReadBuffer()
{
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer)
        buffer = std::make_unique<char[]>(kReadBytes);
    return buffer.get();
}

std::vector<char>& WriteBuffer(std::size_t bytes)
{
    thread_local std::vector<char> buffer;
    if (buffer.size() < bytes)
        buffer.resize(bytes);
    return buffer;
}

// A query component: "%xx" escapes and "+" for a space; a bad escape stays as sent.
std::string DecodeComponent(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0
            && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

void ParseQuery(const std::string& target, std::vector<std::pair<std::string, std::string>>& out)
{
    const std::size_t mark = target.find('?');
    if (mark == std::string::npos)
        return;
    std::string_view query(target);
    query.remove_prefix(mark + 1);
    if (const std::size_t hash = query.find('#'); hash != std::string_view::npos)
        query = query.substr(0, hash);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty())
            continue;
        const std::size_t eq = pair.find('=');
        out.emplace_back(DecodeComponent(pair.substr(0, eq)),
            eq == std::string_view::npos ? std::string() : DecodeComponent(pair.substr(eq + 1)));
    }
}

// The Date header's text, made once a second.
const std::string& DateNow()
{
    thread_local std::time_t made = 0;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != made) {
        made = now;
        text = HttpDate(static_cast<int64_t>(now));
    }
    return text;
}

HttpConnection& Of(http_parser* parser)
{
    return *static_cast<HttpConnection*>(parser->data);
}

} // namespace

// --- Answers -----------------------------------------------------------------------

std::unique_ptr<HttpResponse> HttpResponse::Text(std::string body)
{
    std::unique_ptr<HttpResponse> r(new HttpResponse(Kind::Text));
    r->length_ = body.size();
    r->text_ = std::move(body);
    return r;
}

std::unique_ptr<HttpResponse> HttpResponse::Static(std::string_view body)
{
    std::unique_ptr<HttpResponse> r(new HttpResponse(Kind::Static));
    r->length_ = body.size();
    r->static_ = body;
    return r;
}

std::unique_ptr<HttpResponse> HttpResponse::File(UniqueFd fd, std::uint64_t offset, std::uint64_t length)
{
    std::unique_ptr<HttpResponse> r(new HttpResponse(Kind::File));
    r->fd_ = std::move(fd);
    r->offset_ = offset;
    r->length_ = length;
    return r;
}

std::unique_ptr<HttpResponse> HttpResponse::Stream(
    std::optional<std::uint64_t> length, std::size_t blockBytes, Producer produce)
{
    std::unique_ptr<HttpResponse> r(new HttpResponse(Kind::Stream));
    r->length_ = length;
    r->blockBytes_ = std::max<std::size_t>(blockBytes, 1);
    r->produce_ = std::move(produce);
    return r;
}

void HttpResponse::AddHeader(std::string_view name, std::string_view value)
{
    headers_.emplace_back(name, value);
}

const std::string* HttpResponse::FindHeader(std::string_view name) const
{
    for (const auto& [key, value] : headers_) {
        if (EqualsIgnoringCase(key, name))
            return &value;
    }
    return nullptr;
}

// --- Heads -------------------------------------------------------------------------

const char* HttpHead::Field(std::string_view name) const
{
    for (const auto& [key, value] : fields) {
        if (EqualsIgnoringCase(key, name))
            return value.c_str();
    }
    return nullptr;
}

const char* HttpHead::Argument(std::string_view name) const
{
    for (const auto& [key, value] : arguments) {
        if (key == name)
            return value.c_str();
    }
    return nullptr;
}

// --- The parser's calls --------------------------------------------------------------

const http_parser_settings HttpConnection::kSettings = [] {
    http_parser_settings s {};
    s.on_message_begin = &HttpConnection::OnMessageBegin;
    s.on_url = &HttpConnection::OnUrl;
    s.on_header_field = &HttpConnection::OnHeaderField;
    s.on_header_value = &HttpConnection::OnHeaderValue;
    s.on_headers_complete = &HttpConnection::OnHeadersComplete;
    s.on_body = &HttpConnection::OnBody;
    s.on_message_complete = &HttpConnection::OnMessageComplete;
    return s;
}();

int HttpConnection::OnMessageBegin(http_parser* parser)
{
    HttpConnection& self = Of(parser);
    self.head_ = HttpHead {};
    self.headBytes_ = 0;
    self.inValue_ = false;
    return 0;
}

int HttpConnection::OnUrl(http_parser* parser, const char* at, std::size_t length)
{
    HttpConnection& self = Of(parser);
    self.headBytes_ += length;
    if (self.headBytes_ > self.headLimit_)
        return 1;
    self.head_.target.append(at, length);
    return 0;
}

int HttpConnection::OnHeaderField(http_parser* parser, const char* at, std::size_t length)
{
    HttpConnection& self = Of(parser);
    // Security: every field costs, so that many empty ones cannot grow memory.
    self.headBytes_ += length + 4;
    if (self.headBytes_ > self.headLimit_)
        return 1;
    if (self.inValue_ || self.head_.fields.empty())
        self.head_.fields.emplace_back();
    self.inValue_ = false;
    self.head_.fields.back().first.append(at, length);
    return 0;
}

int HttpConnection::OnHeaderValue(http_parser* parser, const char* at, std::size_t length)
{
    HttpConnection& self = Of(parser);
    self.headBytes_ += length;
    if (self.headBytes_ > self.headLimit_ || self.head_.fields.empty())
        return 1;
    self.inValue_ = true;
    self.head_.fields.back().second.append(at, length);
    return 0;
}

int HttpConnection::OnHeadersComplete(http_parser* parser)
{
    Of(parser).event_ = Event::Head;
    http_parser_pause(parser, 1);
    return 0;
}

int HttpConnection::OnBody(http_parser* parser, const char* at, std::size_t length)
{
    HttpConnection& self = Of(parser);
    if (self.exchange_ && !self.answering_) {
        // Nothing may unwind through the parser, which is C.
        try {
            self.exchange_->Body(at, length);
        } catch (const std::exception& e) {
            qWarning("web request failed: %s", e.what());
            return 1;
        }
        return 0;
    }
    // Answered already: the rest is dropped, up to a bound.
    self.dropped_ += length;
    return self.dropped_ > kDropLimit ? 1 : 0;
}

int HttpConnection::OnMessageComplete(http_parser* parser)
{
    Of(parser).event_ = Event::Message;
    http_parser_pause(parser, 1);
    return 0;
}

// --- The connection ------------------------------------------------------------------

HttpConnection::HttpConnection(
    Owner& owner, std::uint64_t serial, std::unique_ptr<TAsyncSocket> socket, std::size_t headLimit)
    : owner_(owner)
    , serial_(serial)
    , socket_(std::move(socket))
    , headLimit_(headLimit)
    , lastActivity_(Clock::now())
{
    http_parser_init(&parser_, HTTP_REQUEST);
    parser_.data = this;
    socket_->OnDataAvailable = [this](TCustomAsyncSocket&, quint16) { Read(); };
    socket_->OnSessionClosed = [this](TCustomAsyncSocket&, quint16) { OnClosed(); };
}

HttpConnection::~HttpConnection()
{
    // The socket's own close during destruction tells nobody.
    exchange_.reset();
    socket_.reset();
}

void HttpConnection::Read()
{
    lastActivity_ = Clock::now();
    char* buffer = ReadBuffer();
    for (int round = 0; round < kReadsPerReadiness && open_ && !waiting_; ++round) {
        const bool inBody = exchange_ && bodyAnnounced_ && !messageDone_;
        const std::size_t want = inBody ? kReadBytes : kHeadReadBytes;
        const int n = socket_->Receive(buffer, static_cast<int>(want));
        if (n <= 0)
            break;
        Parse(buffer, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < want)
            break;
    }
}

void HttpConnection::Parse(const char* data, std::size_t size)
{
    while (size > 0 && open_) {
        if (waiting_) {
            // The next request waits for this one's answer.
            pending_.append(data, size);
            return;
        }
        const std::size_t used = http_parser_execute(&parser_, &kSettings, data, size);
        data += used;
        size -= used;
        const auto error = static_cast<http_errno>(parser_.http_errno);
        if (error == HPE_PAUSED) {
            http_parser_pause(&parser_, 0);
            HandleEvent();
            continue;
        }
        if (error != HPE_OK) {
            const bool tooLarge = headBytes_ > headLimit_;
            if (error == HPE_CB_body)
                Abort(); // an answered body that runs on, or one its receiver could not take
            else if (tooLarge)
                Fail(431, "The request's headers are too large.");
            else if (error == HPE_INVALID_METHOD)
                Fail(405, "That method is not served here.", owner_.MethodsAllowed());
            else if (error == HPE_UNEXPECTED_CONTENT_LENGTH)
                Fail(400, "The request's length is told twice.");
            else
                Fail(400, "The request is not understood.");
            return;
        }
        if (used == 0)
            return;
    }
}

void HttpConnection::HandleEvent()
{
    const Event event = std::exchange(event_, Event::None);
    if (event == Event::Head) {
        head_.method = http_method_str(static_cast<http_method>(parser_.method));
        head_.major = parser_.http_major;
        head_.minor = parser_.http_minor;
        ParseQuery(head_.target, head_.arguments);
        keepAlive_ = http_should_keep_alive(&parser_) != 0;
        isHead_ = parser_.method == HTTP_HEAD;
        bodyAnnounced_ = head_.Field("Content-Length") || head_.Field("Transfer-Encoding");
        const char* expect = head_.Field("Expect");
        expectContinue_ = expect && strcasecmp(expect, "100-continue") == 0 && head_.minor >= 1;
        messageDone_ = false;
        answerSent_ = false;
        dropped_ = 0;
        exchange_ = owner_.Begin(*this);
        if (!open_)
            return;
        // A client that waits for leave to send its body gets it once the
        // head is accepted, as long as nothing was answered yet.
        if (expectContinue_ && bodyAnnounced_ && !answering_ && parser_.content_length != 0)
            socket_->Send("HTTP/1.1 100 Continue\r\n\r\n");
        return;
    }
    if (event != Event::Message)
        return;
    messageDone_ = true;
    if (exchange_ && !answering_ && bodyAnnounced_)
        exchange_->BodyEnd();
    if (!open_)
        return;
    if (answerSent_) {
        Finish(true);
        return;
    }
    // Bytes after this request wait until it is answered.
    waiting_ = true;
    socket_->PauseReading(true);
}

void HttpConnection::Fail(int status, const char* text, const std::string& allow)
{
    if (answering_ || !open_) {
        Close();
        return;
    }
    closeAfter_ = true;
    messageDone_ = true; // nothing more is read
    auto response = HttpResponse::Text(std::string(text) + "\n");
    response->AddHeader("Content-Type", "text/plain; charset=utf-8");
    if (!allow.empty())
        response->AddHeader("Allow", allow);
    Respond(status, std::move(response));
}

void HttpConnection::Respond(int status, std::unique_ptr<HttpResponse> response)
{
    if (answering_ || !open_ || !response)
        return;
    answering_ = true;
    response_ = std::move(response);
    HttpResponse& r = *response_;
    if (!keepAlive_)
        closeAfter_ = true;
    if (const std::string* connection = r.FindHeader("Connection");
        connection && EqualsIgnoringCase(*connection, "close"))
        closeAfter_ = true;
    // An answer before the body has come: the rest is read and dropped when
    // it is small and its end is known, and the connection closes otherwise
    // (or when the client waits for leave to send it, which it did not get).
    // (The parser's remaining length is "unknown" for a request without a body.)
    if (!messageDone_ && bodyAnnounced_
        && (expectContinue_ || (parser_.flags & F_CHUNKED) != 0 || parser_.content_length > kDropLimit))
        closeAfter_ = true;

    const bool noBody = status < 200 || status == 204 || status == 304;
    chunked_ = false;
    if (!noBody && !r.length_ && !isHead_) {
        if (head_.major == 1 && head_.minor >= 1)
            chunked_ = true;
        else
            closeAfter_ = true; // the body ends with the connection
    }

    std::string text;
    text.reserve(256);
    text += "HTTP/1.1 ";
    text += std::to_string(status);
    text += ' ';
    text += ReasonPhrase(status);
    text += "\r\nDate: ";
    text += DateNow();
    text += "\r\n";
    for (const auto& [name, value] : r.headers_) {
        if (EqualsIgnoringCase(name, "Connection"))
            continue;
        text += name;
        text += ": ";
        text += value;
        text += "\r\n";
    }
    if (!noBody) {
        if (r.length_) {
            text += "Content-Length: ";
            text += std::to_string(*r.length_);
            text += "\r\n";
        } else if (chunked_) {
            text += "Transfer-Encoding: chunked\r\n";
        }
    }
    if (closeAfter_)
        text += "Connection: close\r\n";
    else if (head_.minor == 0)
        text += "Connection: keep-alive\r\n";
    text += "\r\n";

    bodySent_ = 0;
    bodyLeft_ = !noBody && !isHead_ && (!r.length_ || *r.length_ > 0);
    if (r.kind_ == HttpResponse::Kind::Text || r.kind_ == HttpResponse::Kind::Static) {
        const std::string_view body = r.kind_ == HttpResponse::Kind::Text ? r.text_ : r.static_;
        if (bodyLeft_) {
            if (body.size() <= 64 * 1024) {
                text.append(body);
            } else {
                socket_->Send(text, true);
                text.clear();
                socket_->Send(body);
            }
        }
        bodyLeft_ = false;
        if (!text.empty())
            socket_->Send(text);
    } else {
        const bool fromFile = r.kind_ == HttpResponse::Kind::File && !socket_->TlsStarted();
        socket_->Send(text, bodyLeft_ && fromFile);
        // Blocks are made as the socket drains; a file sent from its
        // descriptor in one step asks for that only when the system did not
        // take it all.
        if (bodyLeft_ && (!fromFile || *r.length_ > kSendFileBytes))
            socket_->OnDataSent = [this](TCustomAsyncSocket&, quint16) { Pump(true); };
        Pump(false);
        if (!open_)
            return;
    }
    if (!bodyLeft_ && socket_->AllSent()) {
        // All of it taken at once (a short answer): no turn of the loop, and
        // no write watch, to learn that it has gone.
        answerSent_ = true;
        // Answered late (a held-back login): the request ends from the loop,
        // not under the call that answered it, and the next may go on.
        if (waiting_) {
            QMetaObject::invokeMethod(
                socket_.get(),
                [this] {
                    if (open_ && answerSent_ && messageDone_)
                        Finish(true);
                },
                Qt::QueuedConnection);
        }
        return;
    }
    // The rest goes as the socket drains.
    socket_->OnDataSent = [this](TCustomAsyncSocket&, quint16) { Pump(true); };
}

void HttpConnection::Pump(bool fromLoop)
{
    lastActivity_ = Clock::now();
    if (!answering_ || !response_ || !open_)
        return;
    HttpResponse& r = *response_;
    if (bodyLeft_ && socket_->AllSent()) {
        if (r.kind_ == HttpResponse::Kind::File && !socket_->TlsStarted()) {
            const std::uint64_t left = *r.length_ - bodySent_;
            const long n
                = socket_->SendFile(r.fd_.get(), r.offset_, std::min<std::uint64_t>(left, kSendFileBytes));
            if (n < 0) {
                Abort(); // the visitor sees a cut answer, never a short one as whole
                return;
            }
            bodySent_ += static_cast<std::uint64_t>(n);
            bodyLeft_ = bodySent_ < *r.length_;
            return; // the socket tells when it has taken this
        }
        // A block made now: the socket tells when it has taken it.
        const std::size_t block
            = r.kind_ == HttpResponse::Kind::File ? kTlsFileBlock : std::max<std::size_t>(r.blockBytes_, 1);
        std::size_t want = block;
        if (r.length_)
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *r.length_ - bodySent_));
        std::vector<char>& buffer = WriteBuffer(block + 2 * kChunkRoom);
        char* out = buffer.data() + kChunkRoom;
        long n = 0;
        if (r.kind_ == HttpResponse::Kind::File) {
            do
                n = ::pread(static_cast<int>(r.fd_.get()), out, want, static_cast<off_t>(r.offset_));
            while (n < 0 && errno == EINTR);
            if (n <= 0)
                n = kBodyFailed; // the file shrank under the answer
            else
                r.offset_ += static_cast<std::uint64_t>(n);
        } else {
            n = r.produce_(out, want);
        }
        if (n == kBodyFailed || (n == kBodyEnd && r.length_ && bodySent_ < *r.length_)) {
            Abort();
            return;
        }
        if (n == kBodyEnd) {
            bodyLeft_ = false;
            if (chunked_)
                socket_->Send("0\r\n\r\n");
            return;
        }
        if (n <= 0) {
            Abort();
            return;
        }
        const std::size_t size = std::min(static_cast<std::size_t>(n), want);
        bodySent_ += size;
        if (chunked_) {
            char head[kChunkRoom];
            const int headSize = std::snprintf(head, sizeof head, "%zx\r\n", size);
            std::memcpy(out - headSize, head, static_cast<std::size_t>(headSize));
            std::memcpy(out + size, "\r\n", 2);
            socket_->Send(std::string_view(out - headSize, static_cast<std::size_t>(headSize) + size + 2));
        } else {
            socket_->Send(std::string_view(out, size));
            if (r.length_ && bodySent_ >= *r.length_)
                bodyLeft_ = false;
        }
        return;
    }
    if (fromLoop && !bodyLeft_ && socket_->AllSent())
        AnswerSent();
}

void HttpConnection::AnswerSent()
{
    if (answerSent_)
        return;
    answerSent_ = true;
    if (messageDone_) {
        Finish(true);
        return;
    }
    if (closeAfter_) {
        // The rest of the body is not read: the visitor was told, and the
        // connection ends here.
        Finish(true);
    }
    // Otherwise the rest of a small body is read and dropped first.
}

void HttpConnection::Finish(bool completed)
{
    socket_->OnDataSent = nullptr;
    std::unique_ptr<Exchange> exchange = std::move(exchange_);
    response_.reset();
    answering_ = false;
    bodyLeft_ = false;
    answerSent_ = false;
    if (exchange)
        owner_.Ended(*this, *exchange, completed);
    exchange.reset();
    head_ = HttpHead {};
    headBytes_ = 0;
    if (!open_)
        return;
    if (closeAfter_ || !messageDone_) {
        Close();
        return;
    }
    messageDone_ = false;
    waiting_ = false;
    if (!pending_.empty()) {
        const std::string rest = std::move(pending_);
        pending_ = std::string();
        Parse(rest.data(), rest.size());
    }
    if (open_ && !waiting_)
        socket_->PauseReading(false);
}

void HttpConnection::Close()
{
    if (open_)
        socket_->Close();
}

void HttpConnection::Abort()
{
    if (open_)
        socket_->Abort();
}

void HttpConnection::OnClosed()
{
    if (!open_)
        return;
    open_ = false;
    response_.reset();
    pending_ = std::string();
    // The exchange may be the one whose call closed the connection: it is
    // told here and destroyed with the connection, from the loop.
    if (exchange_)
        owner_.Ended(*this, *exchange_, false);
    owner_.Closed(*this);
}

} // namespace quill::web
