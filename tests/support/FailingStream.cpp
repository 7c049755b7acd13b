/*
 * Wraps another TStream and throws StreamException on a chosen numbered write or read, and on
 * every one after it, forwarding all other calls. The one-argument constructor owns a memory
 * stream and keeps a typed pointer to it, so Data can expose what was written.
 */
#include "FailingStream.h"

#include <cerrno>

namespace quill::test {

FailingStream::FailingStream(std::unique_ptr<TStream> inner, int failingWrite, int failingRead)
    : inner_(std::move(inner))
    , failingWrite_(failingWrite)
    , failingRead_(failingRead)
{
}

FailingStream::FailingStream(int failingWrite)
    : FailingStream(std::make_unique<TMemoryStream>(), failingWrite)
{
    memory_ = static_cast<const TMemoryStream*>(inner_.get());
}

const std::string& FailingStream::Data() const
{
    static const std::string none;
    return memory_ ? memory_->Data() : none;
}

qint64 FailingStream::Read(char* buf, qint64 max)
{
    // Thanks to short-circuiting, the counter moves only when failing is enabled. With
    // failingRead_ 3, reads 1 and 2 pass, read 3 throws, and read 4 throws too, since the count
    // keeps growing past the limit.
    if (failingRead_ > 0 && ++reads_ >= failingRead_)
        throw StreamException("Stream read error");
    return inner_->Read(buf, max);
}

void FailingStream::Write(const char* buf, qint64 len)
{
    // The error carries ENOSPC, so code that reports by errno sees a full disk.
    if (failingWrite_ > 0 && ++writes_ >= failingWrite_)
        throw StreamException("Stream write error", ENOSPC); // as a full disk would
    inner_->Write(buf, len);
}

} // namespace quill::test
