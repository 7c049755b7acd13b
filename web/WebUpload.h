// An upload on its way to disk, and what the web side answers when the file
// system refuses a step: one table, so every path that creates, writes or
// renames answers the same way.
#pragma once

#include "FileSystem.h"
#include "Stream.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quill::web {

// Names of uploads in progress; never shown, never served.
inline constexpr char kTempPrefix[] = ".quill-upload-";

// Opens a file as the engine's transfers do (OpenFileStream unless a test
// puts a failing stream in its place).
using FileOpener = std::function<std::unique_ptr<TStream>(const std::string& path, TFileOpenMode mode)>;

// What a changing request was doing when the file system said no.
enum class FileStep { Create, Write, Commit, Delete };

// The status for a refused step: 507 when the disk is full, 403 when it is
// not allowed, 404 when the place is gone, 409 when it is taken; otherwise
// the step's own (Create 403, Write 507, Commit and Delete 409).
int StatusForFileError(FileStep step, int error);

// An upload written under a temporary name in its target folder and renamed
// into place only when complete. Whatever is not committed is removed with
// this object, so a cut upload leaves nothing behind.
class PendingFile {
public:
    // Raises StreamException (with the system's error) when no temporary file
    // can be made in `folder` (which ends with the separator).
    PendingFile(const FileOpener& open, const std::string& folder, std::string finalName);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const std::string& Name() const { return name_; }
    // Bytes are gathered into large blocks before they go to the disk: the
    // HTTP library hands an upload over a few KiB at a time. Raises StreamException.
    void Write(const char* data, std::size_t size);
    // Writes what is left, closes the file and puts it under its name; never
    // replaces an entry unless AllowReplace was called (then a file of that
    // name is replaced in one step: readers see the old file or the new one).
    FileOpResult Commit();
    void AllowReplace() { replace_ = true; }

private:
    static constexpr std::size_t kBlock = 256 * 1024;
    void Flush();

    std::string tempPath_, finalPath_, name_;
    std::vector<char> buffer_;
    std::unique_ptr<TStream> file_;
    bool committed_ = false;
    bool replace_ = false;
};

} // namespace quill::web
