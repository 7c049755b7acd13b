#include "FileSystem.h"

#include "Limits.h"
#include "ListingFormat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quill {

namespace {

FileOpResult Failure(int code)
{
    return { false, std::strerror(code), code };
}

FileOpResult Outcome(int rc)
{
    return rc == 0 ? FileOpResult {} : Failure(errno);
}

bool IsDotName(std::string_view name)
{
    return name == "." || name == "..";
}

// Resets `entry` to a plain file named `name`, keeping the name's storage.
void ResetEntry(FileEntry& entry, std::string_view name)
{
    entry.name.assign(name);
    entry.directory = entry.readOnly = entry.system = entry.volumeLabel = false;
    entry.hidden = !name.empty() && name[0] == '.' && !IsDotName(name);
    entry.size = 0;
    entry.lastWriteUtc = 0;
    entry.device = entry.inode = 0;
}

// Fills in `entry` for `path` relative to the folder `dirFd`, following
// links. When the target cannot be reached (a dangling link) the link itself
// stands in as a file of size 0. False when neither the target nor the link
// can be read; `error` then holds the reason.
bool StatEntry(int dirFd, const char* path, FileEntry& entry, int& error)
{
    struct stat st { };
    if (fstatat(dirFd, path, &st, 0) == 0) {
        entry.directory = S_ISDIR(st.st_mode);
        entry.readOnly = (st.st_mode & S_IWUSR) == 0;
        entry.size = entry.directory ? 0 : static_cast<int64_t>(st.st_size);
        entry.lastWriteUtc = static_cast<int64_t>(st.st_mtim.tv_sec);
        entry.device = static_cast<uint64_t>(st.st_dev);
        entry.inode = static_cast<uint64_t>(st.st_ino);
        return true;
    }
    if (fstatat(dirFd, path, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.readOnly = (st.st_mode & S_IWUSR) == 0;
        entry.lastWriteUtc = static_cast<int64_t>(st.st_mtim.tv_sec);
        entry.device = static_cast<uint64_t>(st.st_dev);
        entry.inode = static_cast<uint64_t>(st.st_ino);
        return true;
    }
    error = errno;
    return false;
}

bool IsRootFolder(int dirFd)
{
    struct stat folder { };
    struct stat root { };
    return fstat(dirFd, &folder) == 0 && stat("/", &root) == 0 && folder.st_dev == root.st_dev
        && folder.st_ino == root.st_ino;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Renaming without overwriting where the file system cannot do it in one
// step: a hard link fails on an existing name, so link then unlink; for a
// directory (or where hard links are not supported) check first, then rename.
FileOpResult RenameNoReplaceFallback(const char* from, const char* to)
{
    struct stat st { };
    if (lstat(from, &st) != 0)
        return Failure(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (link(from, to) == 0) {
            if (unlink(from) == 0)
                return {};
            const int code = errno;
            unlink(to);
            return Failure(code);
        }
        if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOTSUP)
            return Failure(errno);
    }
    if (lstat(to, &st) == 0)
        return Failure(EEXIST);
    if (errno != ENOENT)
        return Failure(errno);
    return Outcome(rename(from, to));
}

} // namespace

struct FolderReader::State {
    std::unique_ptr<DIR, DirCloser> dir;
    NameMask matcher;
    // The dot names still to give, in order; none at the root.
    std::vector<const char*> dots;
    bool ended = false;
};

FolderReader::FolderReader(const std::string& folder, std::string_view mask)
{
    // Security: a longer mask could make matching a name cost more than
    // linear time; it finds nothing.
    if (folder.empty() || limits::MaskTooLong(mask))
        return;
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir)
        return;
    state_ = std::make_unique<State>(State { std::move(dir), NameMask(mask), {}, false });
    if (!IsRootFolder(dirfd(state_->dir.get()))) {
        for (const char* dot : { "..", "." }) {
            if (state_->matcher.Matches(dot))
                state_->dots.push_back(dot);
        }
    }
}

FolderReader::~FolderReader() = default;

bool FolderReader::IsOpen() const
{
    return state_ != nullptr;
}

FolderReader::Step FolderReader::Next(FileEntry& entry)
{
    if (!state_ || state_->ended)
        return Step::End;
    const int fd = dirfd(state_->dir.get());
    int error = 0;
    if (!state_->dots.empty()) {
        const char* dot = state_->dots.back();
        state_->dots.pop_back();
        ResetEntry(entry, dot);
        return StatEntry(fd, dot, entry, error) ? Step::Found : Step::Skipped;
    }
    errno = 0;
    const dirent* item = readdir(state_->dir.get());
    if (item == nullptr) {
        state_->ended = true; // the end, or a folder that can no longer be read
        state_->dir.reset();
        return Step::End;
    }
    const std::string_view name = item->d_name;
    if (IsDotName(name) || !state_->matcher.Matches(name))
        return Step::Skipped;
    ResetEntry(entry, name);
    if (StatEntry(fd, item->d_name, entry, error))
        return Step::Found;
    if (error == ENOENT)
        return Step::Skipped; // removed since the folder was read
    // Present but unreadable (no search right on the folder, say): still
    // listed, with what the folder itself tells.
    entry.directory = item->d_type == DT_DIR;
    return Step::Found;
}

void ForEachEntry(const std::string& path, const std::function<void(const FileEntry&)>& visit)
{
    if (path.empty())
        return;
    std::string folder = ".";
    std::string mask = path;
    if (const auto slash = path.rfind('/'); slash != std::string::npos) {
        folder = path.substr(0, slash + 1);
        mask = path.substr(slash + 1);
    }
    if (mask.empty())
        mask = "*.*";
    FolderReader reader(folder, mask);
    FileEntry entry; // one entry, refilled for each name
    for (FolderReader::Step step = reader.Next(entry); step != FolderReader::Step::End;
         step = reader.Next(entry)) {
        if (step == FolderReader::Step::Found)
            visit(entry);
    }
}

std::vector<FileEntry> FindEntries(const std::string& path)
{
    std::vector<FileEntry> entries;
    ForEachEntry(path, [&entries](const FileEntry& entry) { entries.push_back(entry); });
    return entries;
}

std::optional<FileEntry> StatPath(const std::string& path)
{
    if (path.empty())
        return std::nullopt;
    std::string name = path;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    if (name != "/") {
        if (const auto slash = name.rfind('/'); slash != std::string::npos)
            name.erase(0, slash + 1);
    }
    FileEntry entry;
    ResetEntry(entry, name);
    int error = 0;
    if (!StatEntry(AT_FDCWD, path.c_str(), entry, error))
        return std::nullopt;
    return entry;
}

FileOpResult RemoveFile(const std::string& path)
{
    return Outcome(unlink(path.c_str()));
}

FileOpResult RenameFile(const std::string& from, const std::string& to)
{
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    // EINVAL: a file system without the no-replace flag (or a folder moved
    // into itself, which the fallback refuses in turn).
    if (errno != EINVAL && errno != ENOSYS)
        return Failure(errno);
#endif
    return RenameNoReplaceFallback(from.c_str(), to.c_str());
}

FileOpResult CreateDir(const std::string& path)
{
    return Outcome(mkdir(path.c_str(), 0777));
}

FileOpResult RemoveDir(const std::string& path)
{
    return Outcome(rmdir(path.c_str()));
}

FileOpResult SetLastWriteTime(const std::string& path, int64_t utcSeconds)
{
    timespec times[2] {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(utcSeconds);
    return Outcome(utimensat(AT_FDCWD, path.c_str(), times, 0));
}

} // namespace quill
