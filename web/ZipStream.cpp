#include "ZipStream.h"

#include "ShownText.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace quill::web {

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;
// Deeper than this is left out: the path would not fit anyway.
constexpr std::size_t kMaxDepth = 128;
// The format keeps a name's length in 16 bits; a longer one is left out.
constexpr std::size_t kMaxEntryNameBytes = 0xFFFF;

std::string RealPath(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

bool Within(const std::string& root, const std::string& path)
{
    if (root.empty() || path.empty())
        return false;
    if (path == root)
        return true;
    const std::string prefix = root.back() == '/' ? root : root + '/';
    return path.rfind(prefix, 0) == 0;
}

struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Makes `locale` the calling thread's while it lives (nothing when there is none).
class ThreadLocale {
public:
    explicit ThreadLocale(locale_t locale)
        : previous_(locale ? ::uselocale(locale) : locale_t {})
    {
    }
    ~ThreadLocale()
    {
        if (previous_)
            ::uselocale(previous_);
    }
    ThreadLocale(const ThreadLocale&) = delete;
    ThreadLocale& operator=(const ThreadLocale&) = delete;

private:
    locale_t previous_;
};

} // namespace

std::string ZipEntryName(std::string_view name)
{
    char32_t c = 0;
    std::size_t i = 0;
    while (i < name.size()) {
        const std::size_t n = DecodeUtf8(name.substr(i), c);
        if (n == 0)
            break;
        i += n;
    }
    if (i == name.size())
        return std::string(name);
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (i = 0; i < name.size();) {
        const std::size_t n = DecodeUtf8(name.substr(i), c);
        if (n == 0 || c == '%') {
            const auto byte = static_cast<unsigned char>(name[i]);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
            ++i;
        } else {
            out.append(name.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Names reach the archive library as they are, with no conversion: given a
// header character set, it converted every name to the character set of the
// process's locale and on, and a name it could not convert left the entry
// with no name, which it then read (the crash of a name that is not UTF-8
// under a UTF-8 locale). It marks an entry as named in UTF-8 when the
// calling thread's locale is UTF-8; every name here is UTF-8
// (ZipEntryName), so the stream calls it under a UTF-8 locale of its own,
// whatever the process's. Where the system has none, the process's applies
// (the front ends choose a UTF-8 one where they can).
class ZipStream::NameLocale {
public:
    NameLocale()
        : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t {}))
    {
    }
    ~NameLocale()
    {
        if (locale_)
            ::freelocale(locale_);
    }
    NameLocale(const NameLocale&) = delete;
    NameLocale& operator=(const NameLocale&) = delete;
    locale_t Get() const { return locale_; }

private:
    locale_t locale_;
};

struct ZipStream::Level {
    struct DirCloser {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> dir;
    std::string local; // ends with "/"
    std::string inZip; // ends with "/"
};

void ZipStream::ArchiveDeleter::operator()(archive* a) const
{
    archive_write_free(a);
}

ZipStream::ZipStream(ZipFence fence, std::string folder, std::string top, std::string hiddenPrefix)
    : fence_(std::move(fence))
    , shareReal_(RealPath(fence_.sharedFolder))
    , nameLocale_(std::make_unique<NameLocale>())
    , hiddenPrefix_(std::move(hiddenPrefix))
    , chunk_(kChunkBytes)
{
    const ThreadLocale utf8(nameLocale_->Get());
    archive_.reset(archive_write_new());
    archive* a = archive_.get();
    if (!a || archive_write_set_format_zip(a) != ARCHIVE_OK
        || archive_write_set_options(a, "zip:compression=store") != ARCHIVE_OK
        // No blocking and no padding: each write goes straight out.
        || archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK
        || archive_write_open(a, this, nullptr, &ZipStream::WriteOut, nullptr) != ARCHIVE_OK) {
        Fail(std::string("zip: ")
            + (a ? archive_error_string(a) ? archive_error_string(a) : "?" : "no memory"));
        return;
    }
    auto level = std::make_unique<Level>();
    level->dir.reset(::opendir(folder.c_str()));
    level->local = std::move(folder);
    level->inZip = ZipEntryName(top) + "/";
    const std::string real = RealPath(level->local);
    if (!level->dir || !Within(shareReal_, real)) {
        Fail("the folder cannot be read");
        return;
    }
    levels_.push_back(std::move(level));
}

ZipStream::~ZipStream()
{
    // Nobody reads the archive now: what closing it still writes goes
    // nowhere, and it goes before the buffer those writes would fill.
    discarding_ = true;
    const ThreadLocale utf8(nameLocale_->Get());
    archive_.reset();
}

long ZipStream::WriteOut(archive*, void* self, const void* data, std::size_t size)
{
    auto& me = *static_cast<ZipStream*>(self);
    if (!me.discarding_)
        me.pending_.append(static_cast<const char*>(data), size);
    return static_cast<long>(size);
}

bool ZipStream::Fail(std::string why)
{
    if (error_.empty())
        error_ = std::move(why);
    return false;
}

ZipStream::Status ZipStream::Read(char* out, std::size_t max, std::size_t& written)
{
    written = 0;
    if (!error_.empty())
        return Status::Failed;
    while (pendingAt_ >= pending_.size()) {
        pending_.clear();
        pendingAt_ = 0;
        if (closed_)
            return Status::End;
        if (!Step())
            return Status::Failed;
    }
    written = std::min(max, pending_.size() - pendingAt_);
    std::memcpy(out, pending_.data() + pendingAt_, written);
    pendingAt_ += written;
    return Status::Data;
}

bool ZipStream::Step()
{
    const ThreadLocale utf8(nameLocale_->Get());
    archive* a = archive_.get();
    if (file_) {
        // The next chunk of the file being stored.
        const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(fileLeft_, kChunkBytes));
        ssize_t n = 0;
        do
            n = ::read(static_cast<int>(file_.get()), chunk_.data(), want);
        while (n < 0 && errno == EINTR);
        if (n <= 0) // an error, or the file shrank: its size is written already
            return Fail(
                n < 0 ? std::string("reading failed: ") + std::strerror(errno) : "a file shrank while sent");
        if (archive_write_data(a, chunk_.data(), static_cast<std::size_t>(n)) != n)
            return Fail(std::string("zip: ") + archive_error_string(a));
        fileLeft_ -= n;
        if (fileLeft_ == 0) {
            file_.reset();
            if (archive_write_finish_entry(a) != ARCHIVE_OK)
                return Fail(std::string("zip: ") + archive_error_string(a));
        }
        return true;
    }
    if (levels_.empty()) {
        if (archive_write_close(a) != ARCHIVE_OK)
            return Fail(std::string("zip: ") + archive_error_string(a));
        closed_ = true;
        return true;
    }
    return NextEntry();
}

bool ZipStream::NextEntry()
{
    archive* a = archive_.get();
    Level& level = *levels_.back();
    errno = 0;
    const dirent* d = ::readdir(level.dir.get());
    if (!d) {
        levels_.pop_back();
        return true;
    }
    const std::string name = d->d_name;
    if (name == "." || name == ".." || (!hiddenPrefix_.empty() && name.rfind(hiddenPrefix_, 0) == 0))
        return true;
    const std::string local = level.local + name;
    struct stat st { };
    if (::lstat(local.c_str(), &st) != 0)
        return true; // gone since
    const bool link = S_ISLNK(st.st_mode);
    if (link) {
        // Security: a link is followed only to a file inside the share; a
        // linked folder is left out (it could lead out, or round in a loop).
        if (!Within(shareReal_, RealPath(local)) || ::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return true;
    }
    if (fence_.mayEnter && !fence_.mayEnter(local))
        return true;
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, 0);
    if (S_ISDIR(st.st_mode)) {
        if (levels_.size() >= kMaxDepth)
            return true;
        auto next = std::make_unique<Level>();
        next->dir.reset(::opendir(local.c_str()));
        if (!next->dir)
            return true; // unreadable: left out
        next->local = local + "/";
        next->inZip = level.inZip + ZipEntryName(name) + "/";
        if (next->inZip.size() > kMaxEntryNameBytes)
            return true;
        archive_entry_set_pathname(entry.get(), next->inZip.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
        if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
            return Fail(std::string("zip: ") + archive_error_string(a));
        levels_.push_back(std::move(next));
        return true;
    }
    if (!S_ISREG(st.st_mode))
        return true; // devices, sockets, pipes: not files to send
    const std::string path = level.inZip + ZipEntryName(name);
    if (path.size() > kMaxEntryNameBytes)
        return true;
    UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)));
    struct stat opened { };
    if (!fd || ::fstat(static_cast<int>(fd.get()), &opened) != 0 || !S_ISREG(opened.st_mode))
        return true; // unreadable: left out
    archive_entry_set_pathname(entry.get(), path.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), opened.st_size);
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
        return Fail(std::string("zip: ") + archive_error_string(a));
    ++files_;
    if (opened.st_size == 0)
        return archive_write_finish_entry(a) == ARCHIVE_OK
            || Fail(std::string("zip: ") + archive_error_string(a));
    file_ = std::move(fd);
    fileLeft_ = opened.st_size;
    return true;
}

} // namespace quill::web
