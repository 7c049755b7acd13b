/*
 * Reads and writes a string at a position and, when the stream goes, hands that string, capacity
 * kept, to its spare if it still exists; the next stream can start from it.
 */
#include "Stream.h"

#include <algorithm>
#include <cstring>

namespace quill {

std::string TTextBufferSpare::Take()
{
    std::string buffer = std::move(spare_);
    // A moved-from string's state is unspecified, so it is reset to a known empty one.
    spare_ = std::string();
    buffer.clear();
    return buffer;
}

void TTextBufferSpare::Give(std::string&& buffer)
{
    // Keeps whichever buffer is larger, up to the cap.
    if (buffer.capacity() <= maxCapacity_ && buffer.capacity() > spare_.capacity())
        spare_ = std::move(buffer);
}

TMemoryStream::~TMemoryStream()
{
    if (const auto spare = spare_.lock())
        spare->Give(std::move(data_));
}

qint64 TMemoryStream::Read(char* buf, qint64 max)
{
    // Size 10 at position 12 gives -2, clamped to 0.
    const qint64 n = std::clamp<qint64>(static_cast<qint64>(data_.size()) - pos_, 0, max);
    if (n > 0)
        std::memcpy(buf, data_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return n;
}

void TMemoryStream::Write(const char* buf, qint64 len)
{
    // A Seek past the end leaves a gap that is filled with zero bytes.
    if (pos_ > static_cast<qint64>(data_.size()))
        data_.resize(static_cast<std::size_t>(pos_));
    data_.replace(
        static_cast<std::size_t>(pos_), static_cast<std::size_t>(len), buf, static_cast<std::size_t>(len));
    pos_ += len;
}

bool TMemoryStream::AtEnd() const
{
    return pos_ >= static_cast<qint64>(data_.size());
}

void TMemoryStream::Seek(qint64 position)
{
    pos_ = std::max<qint64>(0, position);
}

void TMemoryStream::Truncate(qint64 size)
{
    data_.resize(static_cast<std::size_t>(std::max<qint64>(0, size)));
}

} // namespace quill
