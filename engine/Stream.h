// Byte streams that transfers read and write: files and in-memory text.
// Failures raise StreamException; a short write is a failure.
#pragma once

#include <QtGlobal>

#include <memory>
#include <stdexcept>
#include <string>

namespace quill {

class StreamException : public std::runtime_error {
public:
    // `code`: the system's error number when the system refused (0 when not known).
    explicit StreamException(const std::string& what, int code = 0)
        : std::runtime_error(what)
        , code_(code)
    {
    }
    int code() const { return code_; }

private:
    int code_ = 0;
};

class TStream {
public:
    virtual ~TStream() = default;
    // Reads up to `max` bytes at the position; 0 at the end.
    virtual qint64 Read(char* buf, qint64 max) = 0;
    // Writes all `len` bytes at the position or raises "Stream write error".
    virtual void Write(const char* buf, qint64 len) = 0;
    virtual void Seek(qint64 position) = 0;
    virtual qint64 Position() const = 0;
    // Cuts (or extends) the stream to `size` bytes.
    virtual void Truncate(qint64 size) = 0;
    // True when the stream knows, without another Read, that a Read would
    // return 0 now. A stream that cannot tell says false.
    virtual bool AtEnd() const { return false; }
    // After a Read that returned 0: true when that was no end, only nothing
    // ready yet (a listing still looking through a large folder); a later
    // Read brings more. A stream that is never late says false.
    virtual bool MoreToCome() const { return false; }
};

// One spare text buffer for memory streams that are made and dropped often
// (listings). A dropped stream leaves its buffer here, capacity and all, and
// the next one starts from it: listing a large folder again reuses memory the
// process already has instead of taking it from the system and giving it
// back each time. A buffer above `maxCapacity` bytes is not kept.
class TTextBufferSpare {
public:
    explicit TTextBufferSpare(std::size_t maxCapacity)
        : maxCapacity_(maxCapacity)
    {
    }
    // The spare buffer, emptied, or a new empty one.
    std::string Take();
    void Give(std::string&& buffer);

private:
    std::size_t maxCapacity_;
    std::string spare_;
};

// Text built in memory (listings).
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string text)
        : data_(std::move(text))
    {
    }
    // The stream's buffer goes to `spare` when the stream goes, if the spare
    // is still there then.
    TMemoryStream(std::string text, std::weak_ptr<TTextBufferSpare> spare)
        : data_(std::move(text))
        , spare_(std::move(spare))
    {
    }
    ~TMemoryStream() override;
    TMemoryStream(const TMemoryStream&) = delete;
    TMemoryStream& operator=(const TMemoryStream&) = delete;
    qint64 Read(char* buf, qint64 max) override;
    void Write(const char* buf, qint64 len) override;
    void Seek(qint64 position) override;
    qint64 Position() const override { return pos_; }
    void Truncate(qint64 size) override;
    bool AtEnd() const override;
    const std::string& Data() const { return data_; }

private:
    std::string data_;
    qint64 pos_ = 0;
    std::weak_ptr<TTextBufferSpare> spare_;
};

// How the engine opens a file for a transfer.
enum class TFileOpenMode {
    Read, // download: must exist
    Create, // upload: created, or truncated to 0 bytes
    Update, // restarted upload or append: created when missing, kept otherwise
    CreateNew, // a file that must not exist yet (a temporary name): never opens an existing one
};

// Opens a file, unbuffered: each block goes straight to the system. A folder
// is never opened. Raises StreamException with "Cannot open file %s" or
// "Cannot create file %s" naming the path. Defined with the other
// OS-specific file code (Stream_posix.cpp here).
std::unique_ptr<TStream> OpenFileStream(const std::string& path, TFileOpenMode mode);

} // namespace quill
