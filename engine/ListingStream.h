// A listing made as it is sent. Each Read formats the next entries of one
// folder until the block asked for is full, so a visitor's listing holds
// about one block in memory however large the folder is. A Read also looks
// at a bounded number of names for a bounded time: in a large folder where
// few names match, it may find nothing before its budget is spent; it then
// returns 0 with MoreToCome() true, and the caller reads again on a later
// turn of its loop instead of taking the 0 for the end.
#pragma once

#include "FileSystem.h"
#include "Stream.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quill {

class ListingStream : public TStream {
public:
    // Appends the text for one entry to `out`, or nothing to leave it out.
    using Formatter = std::function<void(std::string& out, const FileEntry& entry)>;

    // What one Read may spend looking through the folder.
    struct Budget {
        int names = 2000;
        std::chrono::microseconds time { 2000 };
    };

    // The entries of `folder` (may be null: none), after `head`. Text
    // written to the stream follows the folder's entries.
    ListingStream(std::string head, std::unique_ptr<FolderReader> folder, Formatter format, Budget budget);
    ListingStream(std::string head, std::unique_ptr<FolderReader> folder, Formatter format)
        : ListingStream(std::move(head), std::move(folder), std::move(format), Budget {})
    {
    }

    qint64 Read(char* buf, qint64 max) override;
    // Adds `buf` after the folder's entries (the owner's lines).
    void Write(const char* buf, qint64 len) override;
    // A listing is read once, front to back: seeking anywhere but to the
    // current position raises StreamException, as does Truncate.
    void Seek(qint64 position) override;
    qint64 Position() const override { return position_; }
    void Truncate(qint64 size) override;
    bool AtEnd() const override;
    bool MoreToCome() const override { return folder_ != nullptr; }

    // Bytes the stream holds for text now, spare capacity included.
    std::size_t HeldBytes() const { return ready_.capacity() + tail_.capacity(); }

private:
    // Formats entries until `want` bytes are ready, the folder ends or the
    // budget is spent.
    void Fill(std::size_t want);

    std::string ready_; // formatted text; read up to readFrom_
    std::size_t readFrom_ = 0;
    std::string tail_; // written text, sent after the folder's entries
    std::unique_ptr<FolderReader> folder_; // null once its end was reached
    Formatter format_;
    Budget budget_;
    FileEntry entry_; // refilled for each name
    qint64 position_ = 0;
};

// `format`, leaving out every entry whose name starts with `prefix` (an
// empty prefix leaves out nothing).
ListingStream::Formatter WithoutNamesStartingWith(std::string prefix, ListingStream::Formatter format);

} // namespace quill
