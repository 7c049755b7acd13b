/*
 * Streams a listing a block at a time. Read asks Fill for more text only when fewer unread bytes
 * remain than it wants. Fill formats folder entries into ready_ within the budget. Text given to
 * Write is held in tail_ until the folder ends, then appended after the entries. AtEnd holds only
 * once the folder is closed and every byte of both buffers has been read.
 */
#include "ListingStream.h"

#include <algorithm>
#include <cstring>

namespace quill {

namespace {
// Names looked at between two looks at the clock.
constexpr int kNamesPerClockCheck = 32;
} // namespace

ListingStream::ListingStream(
    std::string head, std::unique_ptr<FolderReader> folder, Formatter format, Budget budget)
    : ready_(std::move(head))
    , folder_(std::move(folder))
    , format_(std::move(format))
    , budget_(budget)
{
}

void ListingStream::Fill(std::size_t want)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + budget_.time;
    ready_.erase(0, readFrom_); // less than a block: cheap to move down
    readFrom_ = 0;
    for (int looked = 1; folder_ && ready_.size() < want; ++looked) {
        const FolderReader::Step step = folder_->Next(entry_);
        if (step == FolderReader::Step::End) {
            folder_.reset(); // closes the folder now, not when the listing goes
            break;
        }
        if (step == FolderReader::Step::Found)
            format_(ready_, entry_);
        // `looked` counts every name the reader stepped over, including skipped ones, so the names
        // budget caps each Fill. The clock is read only on every 32nd name.
        if (looked >= budget_.names || (looked % kNamesPerClockCheck == 0 && Clock::now() >= deadline))
            break;
    }
    // Appending only after the folder is gone keeps the owner's lines after the last entry.
    if (!folder_ && !tail_.empty()) {
        ready_ += tail_;
        std::string().swap(tail_);
    }
}

qint64 ListingStream::Read(char* buf, qint64 max)
{
    if (max <= 0)
        return 0;
    const auto want = static_cast<std::size_t>(max);
    // For example, 100 unread bytes and max 4096 call Fill, which first drops the bytes already
    // read.
    if (ready_.size() - readFrom_ < want)
        Fill(want);
    // This can be 0 while MoreToCome() is still true, when the budget ran out before anything was
    // formatted.
    const std::size_t count = std::min(want, ready_.size() - readFrom_);
    std::memcpy(buf, ready_.data() + readFrom_, count);
    readFrom_ += count;
    position_ += static_cast<qint64>(count);
    return static_cast<qint64>(count);
}

// While the folder is open, written text waits in tail_. After that it joins ready_ directly and
// is read next.
void ListingStream::Write(const char* buf, qint64 len)
{
    if (len <= 0)
        return;
    (folder_ ? tail_ : ready_).append(buf, static_cast<std::size_t>(len));
}

void ListingStream::Seek(qint64 position)
{
    // Seeking to the current position is accepted and does nothing.
    if (position != position_)
        throw StreamException("Listing cannot seek");
}

void ListingStream::Truncate(qint64)
{
    throw StreamException("Listing cannot be truncated");
}

bool ListingStream::AtEnd() const
{
    return !folder_ && readFrom_ == ready_.size() && tail_.empty();
}

ListingStream::Formatter WithoutNamesStartingWith(std::string prefix, ListingStream::Formatter format)
{
    if (prefix.empty())
        return format;
    return
        [prefix = std::move(prefix), format = std::move(format)](std::string& out, const FileEntry& entry) {
            if (!entry.name.starts_with(prefix))
                format(out, entry);
        };
}

} // namespace quill
