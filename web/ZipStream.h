// A folder and everything below it as one zip archive, made while it is
// sent: each Read() hands out the next bytes, writing more of the archive
// only when the last ones are gone. Memory stays bounded whatever the
// folder holds: one buffer of output, one chunk of a file, one open folder
// per level of depth. Entries are stored as they are (no compression: a
// share holds mostly compressed media, and the CPU is the server's).
#pragma once

#include "SharingPolicy.h"
#include "UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct archive;

namespace quill::web {

// Where a zip may reach: everything it stores lies in `sharedFolder` (links
// are followed only to files inside it), and `mayEnter`, when given, is
// asked about every folder it enters.
struct ZipFence {
    std::string sharedFolder;
    std::function<bool(const std::string& folder)> mayEnter;
};

// A name as it goes into the archive, where every name is UTF-8 (and
// marked so unless it is ASCII), so every zip tool shows the same names: a
// name that is UTF-8 goes in as it is; in a name that is not, each byte
// outside UTF-8 and each "%" is written as "%XX". Such a name then reads
// the same everywhere and keeps its place in its folder, and its original
// bytes are that name percent-decoded.
std::string ZipEntryName(std::string_view name);

class ZipStream {
public:
    // `folder`: the local folder, ending with "/"; `top`: the name of the
    // archive's one top folder. Names starting with `hiddenPrefix` are left
    // out.
    ZipStream(ZipFence fence, std::string folder, std::string top, std::string hiddenPrefix);
    // Fenced by the policy's shared folder, and the policy asked again for
    // every folder entered.
    ZipStream(const SharingPolicy& policy, std::string folder, std::string top, std::string hiddenPrefix)
        : ZipStream(ZipFence { policy.SharedFolder(),
                        [&policy](const std::string& d) { return policy.MayEnter(d); } },
            std::move(folder), std::move(top), std::move(hiddenPrefix))
    {
    }
    ~ZipStream();
    ZipStream(const ZipStream&) = delete;
    ZipStream& operator=(const ZipStream&) = delete;

    enum class Status { Data, End, Failed };
    // Fills up to `max` bytes of `out`; `written` says how many.
    Status Read(char* out, std::size_t max, std::size_t& written);
    // Why the archive was cut, after Failed.
    const std::string& Error() const { return error_; }
    uint64_t Files() const { return files_; }

private:
    struct Level;
    struct ArchiveDeleter {
        void operator()(archive* a) const;
    };
    // The character set the archive library takes the names to be in.
    class NameLocale;

    static long WriteOut(archive*, void* self, const void* data, std::size_t size);
    // Writes the next piece of the archive into pending_; false on failure.
    bool Step();
    bool NextEntry();
    bool Fail(std::string why);

    ZipFence fence_;
    std::string shareReal_; // the shared folder with every link resolved
    std::unique_ptr<NameLocale> nameLocale_;
    std::string hiddenPrefix_;
    std::unique_ptr<archive, ArchiveDeleter> archive_;
    std::vector<std::unique_ptr<Level>> levels_; // open folders, outermost first
    UniqueFd file_; // the file being stored
    int64_t fileLeft_ = 0;
    std::vector<char> chunk_;
    std::string pending_; // archive bytes not yet handed out
    std::size_t pendingAt_ = 0;
    bool closed_ = false;
    bool discarding_ = false; // going: writes are dropped
    std::string error_;
    uint64_t files_ = 0;
};

} // namespace quill::web
