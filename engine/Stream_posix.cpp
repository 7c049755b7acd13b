// Files as transfer streams, on POSIX descriptors.
#include "Stream.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace quill {

namespace {

class TFileStream : public TStream {
public:
    // `sizeAtOpen` is the file's size when it was opened for reading;
    // the largest value for a file opened to be written.
    TFileStream(UniqueFd fd, qint64 sizeAtOpen)
        : fd_(std::move(fd))
        , sizeAtOpen_(sizeAtOpen)
    {
    }

    // Fills the buffer unless the end comes first. A read that comes back
    // short at or past the size the file had when opened is the end: the
    // next Read would return 0, so AtEnd() says so and spares that read.
    // A file that grew meanwhile is read on to its real end.
    qint64 Read(char* buf, qint64 max) override
    {
        qint64 total = 0;
        while (total < max) {
            const ssize_t n = ::read(Fd(), buf + total, static_cast<std::size_t>(max - total));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw StreamException("Stream read error", errno);
            }
            pos_ += n;
            total += n;
            if (n == 0 || (total < max && pos_ >= sizeAtOpen_)) {
                atEnd_ = true;
                break;
            }
        }
        return total;
    }

    void Write(const char* buf, qint64 len) override
    {
        atEnd_ = false;
        while (len > 0) {
            const ssize_t n = ::write(Fd(), buf, static_cast<std::size_t>(len));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw StreamException("Stream write error", n < 0 ? errno : 0);
            buf += n;
            len -= n;
            pos_ += n;
        }
    }

    void Seek(qint64 position) override
    {
        if (position < 0 || ::lseek(Fd(), static_cast<off_t>(position), SEEK_SET) < 0)
            throw StreamException("Stream seek error");
        pos_ = position;
        atEnd_ = false;
    }

    qint64 Position() const override { return pos_; }

    void Truncate(qint64 size) override
    {
        if (size < 0 || ::ftruncate(Fd(), static_cast<off_t>(size)) != 0)
            throw StreamException("Stream write error", errno);
        atEnd_ = false;
    }

    bool AtEnd() const override { return atEnd_; }

private:
    int Fd() const { return static_cast<int>(fd_.get()); }

    UniqueFd fd_;
    qint64 sizeAtOpen_;
    qint64 pos_ = 0;
    bool atEnd_ = false;
};

bool Exists(const std::string& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

std::unique_ptr<TStream> OpenFileStream(const std::string& path, TFileOpenMode mode)
{
    int flags = O_CLOEXEC;
    switch (mode) {
    case TFileOpenMode::Read:
        flags |= O_RDONLY;
        break;
    case TFileOpenMode::Create:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
    case TFileOpenMode::Update:
        flags |= O_RDWR | O_CREAT;
        break;
    case TFileOpenMode::CreateNew:
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
    }
    // Security: only a regular file is a transfer's file. A pipe or a device
    // in the shared folder (or a link to one) could block the server in
    // open() or read, or never end; O_NONBLOCK makes the open return, and
    // the check after it refuses them.
    UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK, 0666));
    const int openError = fd ? 0 : errno;
    struct stat st { };
    const bool opened = fd && ::fstat(static_cast<int>(fd.get()), &st) == 0 && S_ISREG(st.st_mode);
    const qint64 sizeAtOpen
        = mode == TFileOpenMode::Read ? qint64(st.st_size) : std::numeric_limits<qint64>::max();
    if (!opened) {
        // The path is looked at only on failure, to name it: a transfer of
        // many small files pays for no extra look-up.
        const bool opening = mode == TFileOpenMode::Read || (mode == TFileOpenMode::Update && Exists(path));
        throw StreamException((opening ? "Cannot open file " : "Cannot create file ") + path, openError);
    }
    return std::make_unique<TFileStream>(std::move(fd), sizeAtOpen);
}

} // namespace quill
