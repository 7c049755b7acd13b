// The file system as the engine sees it: directory search with a mask,
// attributes, sizes, last-write times, and the few operations the file
// commands need. Everything OS-specific about files lives behind this header
// (FileSystem_posix.cpp here; a Windows build supplies its own file).
//
// Paths are local paths in the host's style, as bytes (UTF-8 on Linux).
// Nothing here throws: a search that cannot run finds nothing, and the
// operations return a FileOpResult carrying the system's message on failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// One entry of a directory search, with the attributes the listings and the
// file commands look at.
//
// On POSIX: `hidden` is a name beginning with "." other than "." and "..";
// `readOnly` is a mode without the owner's write bit; `system` and
// `volumeLabel` are never set. Symbolic links are followed; a link whose
// target is missing is an ordinary file of size 0 with the link's own time.
struct FileEntry {
    std::string name; // the last component only
    bool directory = false;
    bool readOnly = false;
    bool hidden = false;
    bool system = false;
    bool volumeLabel = false;
    int64_t size = 0; // bytes; always 0 for a directory
    int64_t lastWriteUtc = 0; // seconds since 1970-01-01 00:00:00 UTC
    uint64_t device = 0; // with `inode`, the entry's identity; both 0 when unknown
    uint64_t inode = 0;
};

// Outcome of a file operation: `ok`, or the system's message in `message`.
struct FileOpResult {
    bool ok = true;
    std::string message;
    int error = 0; // the system's error number on failure

    explicit operator bool() const { return ok; }
};

// Searches `path`, whose last component is a mask matched as MaskMatches()
// does (ListingFormat.h): "*" and "?" wildcards, case-insensitive, "*.*"
// matches every name. A path ending with the separator searches for every
// entry of that folder, as if "*.*" followed it. A path without a separator
// searches the working directory.
//
// Entries come in the order the system's directory reading returns them,
// except that "." and ".." come first; they are found in every folder but the
// root ("/"), as on a drive's root. A folder that does not exist or cannot be
// read yields no entries.
std::vector<FileEntry> FindEntries(const std::string& path);

// The same search, handing each entry to `visit` as it is found instead of
// collecting them. The entry is valid only during the call.
void ForEachEntry(const std::string& path, const std::function<void(const FileEntry&)>& visit);

// One folder read a name at a time, for listings made as they are sent: the
// folder stays open between steps and each step looks at one name, so a
// caller can stop after a few and come back later. The folder is taken
// literally, wildcards and all; only names are matched against the mask (as
// MaskMatches() does; "*.*" is every name). Entries come as FindEntries()
// gives them, "." and ".." first except at the root. A mask longer than
// limits::kMaxMaskLength matches nothing.
class FolderReader {
public:
    FolderReader(const std::string& folder, std::string_view mask);
    ~FolderReader();
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    // False when the folder could not be opened (it then has no entries).
    bool IsOpen() const;

    enum class Step {
        Found, // `entry` holds the next matching entry
        Skipped, // a name that does not match, or that has gone since
        End, // no names left
    };
    // Looks at the next name. `entry` is refilled, its storage kept.
    Step Next(FileEntry& entry);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The entry for one path, named by its last component (no wildcards; the name
// must match exactly as the file system compares names). Empty when nothing
// exists there. Links are followed as in FindEntries().
std::optional<FileEntry> StatPath(const std::string& path);

// Deletes a file (never a directory).
FileOpResult RemoveFile(const std::string& path);

// Renames or moves a file or directory within one file system. Fails when
// anything already exists under the new name; nothing is ever overwritten.
FileOpResult RenameFile(const std::string& from, const std::string& to);

// Creates one directory; its parent must exist, the directory itself not.
FileOpResult CreateDir(const std::string& path);

// Removes a directory, only when it is empty.
FileOpResult RemoveDir(const std::string& path);

// Sets the last-write time of a file or directory (seconds since
// 1970-01-01 00:00:00 UTC); its last-access time stays as it is.
FileOpResult SetLastWriteTime(const std::string& path, int64_t utcSeconds);

} // namespace quill
