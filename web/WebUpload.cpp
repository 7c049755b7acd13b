/*
 * Writes an upload under a random temporary name in its target folder and maps file-system errors
 * to HTTP statuses. PendingFile creates the temporary file in its constructor, gathers Write calls
 * into 256 KiB blocks, and Commit flushes, closes and renames the file. The destructor unlinks the
 * temporary file unless Commit succeeded. StatusForFileError gives the answer for a refused step,
 * and that answer depends on both the errno and the step.
 */
#include "WebUpload.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <unistd.h>

namespace quill::web {

namespace {

// Eight bytes from random_device become 16 lowercase hex digits after kTempPrefix.
std::string RandomName()
{
    std::random_device device;
    static const char kHex[] = "0123456789abcdef";
    std::string out = kTempPrefix;
    for (int i = 0; i < 8; ++i) {
        const unsigned v = device() & 0xff;
        out += kHex[v >> 4];
        out += kHex[v & 15];
    }
    return out;
}

} // namespace

// The errno decides first. Only an error not listed there falls back to the step's own status: for
// example, Write with EIO gives 507, while Create with EEXIST gives 409.
int StatusForFileError(FileStep step, int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return 507;
    case EACCES:
    case EPERM:
    case EROFS:
        return 403;
    case ENOENT:
    case ENOTDIR:
        return 404;
    case EEXIST:
    case ENOTEMPTY:
    case EISDIR:
    case EBUSY:
        return 409;
    default:
        break;
    }
    switch (step) {
    case FileStep::Create:
        return 403;
    case FileStep::Write:
        return 507;
    case FileStep::Commit:
    case FileStep::Delete:
        break;
    }
    return 409;
}

PendingFile::PendingFile(const FileOpener& open, const std::string& folder, std::string finalName)
    : finalPath_(folder + finalName)
    , name_(std::move(finalName))
{
    // A name that is taken (another upload's, by chance) is tried again.
    for (int attempt = 0;; ++attempt) {
        tempPath_ = folder + RandomName();
        try {
            // CreateNew fails on an existing name, so a collision raises EEXIST. That error is
            // retried up to four times in all, and any other error is rethrown at once.
            file_ = open(tempPath_, TFileOpenMode::CreateNew);
            return;
        } catch (const StreamException& e) {
            if (e.code() != EEXIST || attempt == 3) {
                tempPath_.clear();
                throw;
            }
        }
    }
}

PendingFile::~PendingFile()
{
    // The stream is closed before the unlink, and the unlink runs only when no rename has
    // succeeded.
    file_.reset();
    if (!committed_ && !tempPath_.empty())
        ::unlink(tempPath_.c_str());
}

void PendingFile::Write(const char* data, std::size_t size)
{
    if (buffer_.capacity() < kBlock)
        buffer_.reserve(kBlock);
    while (size > 0) {
        // Each pass fills the buffer up to kBlock, so only full blocks are flushed here and the
        // remainder waits for the next Write or for Commit.
        const std::size_t take = std::min(size, kBlock - buffer_.size());
        buffer_.insert(buffer_.end(), data, data + take);
        data += take;
        size -= take;
        if (buffer_.size() == kBlock)
            Flush();
    }
}

void PendingFile::Flush()
{
    // exchange leaves buffer_ empty before the write, so a failing write does not leave the block
    // queued to be written again.
    const std::vector<char> block = std::exchange(buffer_, {});
    buffer_.reserve(kBlock);
    if (!block.empty())
        file_->Write(block.data(), static_cast<qint64>(block.size()));
}

FileOpResult PendingFile::Commit()
{
    try {
        Flush();
    } catch (const StreamException& e) {
        // A failed last write is returned as a result rather than thrown. committed_ stays false,
        // so the destructor removes the temporary file.
        return { false, e.what(), e.code() };
    }
    file_.reset(); // closed before it is named
    FileOpResult result;
    // rename replaces an existing file in one step. Without AllowReplace, RenameFile is used and
    // its result decides success.
    if (replace_) {
        if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0)
            result = { false, std::strerror(errno), errno };
    } else {
        result = RenameFile(tempPath_, finalPath_);
    }
    committed_ = result.ok;
    return result;
}

} // namespace quill::web
