// A posted form's body read as it arrives: url-encoded pairs or multipart
// parts, each field's or file's value handed on in pieces. Memory stays
// bounded whatever the body's size: values are streamed, only names, part
// headers and the few bytes that could start a boundary are held.
// No sockets, no files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quill::web {

// Longest url-encoded name (decoded), part header block (every header line
// of one part and the blank line after them) and multipart boundary.
inline constexpr std::size_t kMaxFormKeyBytes = 1024;
inline constexpr std::size_t kMaxPartHeaderBytes = 8192;
inline constexpr std::size_t kMaxBoundaryBytes = 70;

class FormReader {
public:
    // One piece of a value: `filename` is nullptr for a plain field and the
    // part's file name (possibly "") for a file input. A value comes as one
    // or more calls with growing `offset`; the first call of every field or
    // file has offset 0, an empty value being one call with size 0. Returns
    // false to stop reading. It must not destroy the reader.
    using Receiver = std::function<bool(
        const std::string& key, const char* filename, const char* data, uint64_t offset, std::size_t size)>;

    // A reader for a body of this Content-Type ("application/x-www-form-
    // urlencoded" or "multipart/form-data; boundary=..."); empty when the
    // type is another or its boundary is missing, empty, too long or holds
    // control characters.
    static std::unique_ptr<FormReader> Create(std::string_view contentType, Receiver receiver);
    ~FormReader();
    FormReader(const FormReader&) = delete;
    FormReader& operator=(const FormReader&) = delete;

    // The next piece of the body, of any size. False when the body is
    // malformed or the receiver asked to stop; from then on every call does
    // nothing and returns false.
    bool Feed(const char* data, std::size_t size);
    // The body has ended: true when it was complete and well formed. After
    // it, every call returns false.
    bool Finish();

    // Bytes the reader holds between calls (a name, a part's headers, a
    // possible boundary's start).
    std::size_t HeldBytes() const;

private:
    enum class State {
        Name, // url-encoded
        Value,
        Preamble, // multipart
        Padding,
        Headers,
        Data,
        Epilogue,
    };

    FormReader(bool multipart, std::string boundary, Receiver receiver);

    bool FeedPairs(const char* data, std::size_t size);
    bool EndPair();
    bool Decoded(char c, bool inName);
    std::size_t Process(const char* data, std::size_t size);
    bool BeginPart();
    bool Deliver(const char* data, std::size_t size);
    bool EndValue();
    void Fail() { failed_ = true; }

    Receiver receiver_;
    bool multipart_;
    std::string delimiter_; // CRLF "--" boundary
    State state_;
    bool failed_ = false;
    bool finished_ = false;

    // The current field or file.
    std::string key_;
    std::string filename_;
    bool hasFilename_ = false;
    bool reported_ = false; // the value is handed on (its name is not empty)
    uint64_t offset_ = 0;
    bool started_ = false; // the first call for the value is made

    // Url-encoded: a half-read escape ("%" and maybe one digit) and
    // decoded value bytes not yet handed on.
    int escape_ = 0;
    int escapeHigh_ = 0;
    std::string decoded_;

    // Multipart: the tail of the last piece that could not be read yet, and
    // the current part's header block.
    std::string carry_;
    std::string headers_;
    std::size_t lineStart_ = 0;
};

} // namespace quill::web
