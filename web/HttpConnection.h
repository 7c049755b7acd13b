// One visitor's HTTP/1.1 connection on the engine's socket layer: requests
// read with the http-parser library, answers written by us. A request's
// head is handed to the owner whole; its body follows in the pieces it
// arrives in, straight from the read buffer; the answer goes out as a head
// and then its body: a text, a range of a file (sendfile on plain
// connections, large blocks under TLS), or blocks made as the visitor takes
// them, in chunks when their length is not known.
//
// Between requests a connection holds its socket and the parser's state
// and nothing else: the head's texts, the read buffer and any bytes of a
// pipelined next request are held only while there is work.
#pragma once

#include "AsyncSocket.h"
#include "UniqueFd.h"

#include <http_parser.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::web {

// What the producer of a body made as it is sent returns instead of a count.
inline constexpr long kBodyEnd = -1; // the body is whole
inline constexpr long kBodyFailed = -2; // it cannot go on: the visitor sees a cut answer

// One answer's headers and body.
class HttpResponse {
public:
    // Fills `out` with up to `max` bytes: the count, kBodyEnd or kBodyFailed.
    using Producer = std::function<long(char* out, std::size_t max)>;

    static std::unique_ptr<HttpResponse> Text(std::string body = {});
    // A text that outlives the answer (the server's own files).
    static std::unique_ptr<HttpResponse> Static(std::string_view body);
    static std::unique_ptr<HttpResponse> File(UniqueFd fd, std::uint64_t offset, std::uint64_t length);
    // Blocks of up to `blockBytes`; without a length the body goes in
    // chunks (to an HTTP/1.0 visitor: up to the connection's close).
    static std::unique_ptr<HttpResponse> Stream(
        std::optional<std::uint64_t> length, std::size_t blockBytes, Producer produce);

    void AddHeader(std::string_view name, std::string_view value);
    // The first header of that name (any case), or nullptr.
    const std::string* FindHeader(std::string_view name) const;

private:
    friend class HttpConnection;
    enum class Kind { Text, Static, File, Stream };
    explicit HttpResponse(Kind kind)
        : kind_(kind)
    {
    }

    Kind kind_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string text_;
    std::string_view static_;
    UniqueFd fd_;
    std::uint64_t offset_ = 0; // a file's next byte
    std::optional<std::uint64_t> length_; // the body's, when known
    std::size_t blockBytes_ = 0;
    Producer produce_;
};

// A request's line and headers, as sent.
struct HttpHead {
    std::string method;
    std::string target;
    unsigned short major = 1;
    unsigned short minor = 1;
    std::vector<std::pair<std::string, std::string>> fields;
    // The query's arguments, decoded ("+" is a space).
    std::vector<std::pair<std::string, std::string>> arguments;

    // The first field of that name (any case), or nullptr.
    const char* Field(std::string_view name) const;
    const char* Argument(std::string_view name) const;
};

class HttpConnection {
public:
    // One request, from its head to its end. Made by the owner for each head.
    class Exchange {
    public:
        virtual ~Exchange() = default;
        // Pieces of the body, then its end (also for an empty body that was announced).
        virtual void Body(const char* data, std::size_t size) = 0;
        virtual void BodyEnd() = 0;
    };

    class Owner {
    public:
        // A request's head is whole; the exchange may answer at once.
        virtual std::unique_ptr<Exchange> Begin(HttpConnection& connection) = 0;
        // An exchange has ended: its answer went whole (`completed`), or
        // the connection ended first. The exchange is destroyed after this,
        // or with the connection.
        virtual void Ended(HttpConnection& connection, Exchange& exchange, bool completed) = 0;
        // The connection has closed (once); it may be destroyed, but not
        // inside this call.
        virtual void Closed(HttpConnection& connection) = 0;
        // What a request with a method the parser does not know is told is allowed (405).
        virtual std::string MethodsAllowed() const = 0;

    protected:
        ~Owner() = default;
    };

    // `serial`: the owner's name for it. `headLimit`: the most a request's
    // line and headers may hold (security).
    HttpConnection(
        Owner& owner, std::uint64_t serial, std::unique_ptr<TAsyncSocket> socket, std::size_t headLimit);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    std::uint64_t Serial() const { return serial_; }
    const HttpHead& Head() const { return head_; }
    // The request at work, while there is one.
    Exchange* Current() const { return exchange_.get(); }
    // Queues the answer to the current request, once. An answer given
    // before its request's body has come whole closes the connection after
    // it unless what is left of the body is small enough to be read and dropped.
    void Respond(int status, std::unique_ptr<HttpResponse> response);
    bool Answered() const { return answering_; }
    // The connection closes once the answer has gone.
    void CloseAfterAnswer() { closeAfter_ = true; }
    // Ends the connection now: Close after what is queued, Abort at once
    // (the visitor sees a reset: an answer cut short).
    void Close();
    void Abort();
    bool Open() const { return open_; }
    TAsyncSocket& Socket() { return *socket_; }
    // When the connection last moved bytes either way.
    std::chrono::steady_clock::time_point LastActivity() const { return lastActivity_; }

private:
    enum class Event { None, Head, Message };

    void Read();
    void Parse(const char* data, std::size_t size);
    void HandleEvent();
    void Fail(int status, const char* text, const std::string& allow = {});
    // Hands the socket the next part of the answer; `fromLoop`: called
    // when the socket has drained, so a whole answer ends here.
    void Pump(bool fromLoop);
    void AnswerSent();
    void Finish(bool completed);
    void OnClosed();

    static int OnMessageBegin(http_parser* parser);
    static int OnUrl(http_parser* parser, const char* at, std::size_t length);
    static int OnHeaderField(http_parser* parser, const char* at, std::size_t length);
    static int OnHeaderValue(http_parser* parser, const char* at, std::size_t length);
    static int OnHeadersComplete(http_parser* parser);
    static int OnBody(http_parser* parser, const char* at, std::size_t length);
    static int OnMessageComplete(http_parser* parser);
    static const http_parser_settings kSettings;

    Owner& owner_;
    std::uint64_t serial_;
    std::unique_ptr<TAsyncSocket> socket_;
    std::size_t headLimit_;
    http_parser parser_ {};
    HttpHead head_;
    std::size_t headBytes_ = 0;
    bool inValue_ = false; // the last header piece was a value
    Event event_ = Event::None;
    std::unique_ptr<Exchange> exchange_;
    std::string pending_; // read, not parsed yet: the next request's bytes
    bool messageDone_ = false; // the current request's body has come whole
    bool waiting_ = false; // parsing waits for the current answer to go
    bool bodyAnnounced_ = false;
    bool expectContinue_ = false;
    bool keepAlive_ = true;
    bool isHead_ = false;
    std::uint64_t dropped_ = 0; // body bytes read after an early answer
    // The answer being sent.
    std::unique_ptr<HttpResponse> response_;
    bool answering_ = false;
    bool answerSent_ = false; // all of it taken by the system
    bool chunked_ = false;
    bool bodyLeft_ = false; // more of the body is to be handed to the socket
    std::uint64_t bodySent_ = 0;
    bool closeAfter_ = false;
    bool open_ = true;
    std::chrono::steady_clock::time_point lastActivity_;
};

} // namespace quill::web
