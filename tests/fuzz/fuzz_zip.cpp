// A folder as one zip, for any folder tree: the input builds a small tree
// (names of any bytes a file system takes, files of a few bytes) in a
// temporary folder, which is zipped through ZipStream and read to the end.
// Properties: the stream ends (End or Failed) within a bounded number of
// reads; at End the archive lists every entry made, each under a UTF-8 name.
#include "ShownText.h"
#include "ZipStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

using namespace quill;
using namespace quill::web;

namespace {

constexpr char kHidden[] = ".q-";
constexpr std::size_t kMaxEntries = 24;
constexpr std::size_t kMaxDepth = 6;
constexpr int kMaxReads = 1 << 20;
constexpr std::size_t kMaxArchiveBytes = 16 << 20;

// The input, read a byte at a time; zero once it is spent.
class Input {
public:
    Input(const uint8_t* data, std::size_t size)
        : data_(data)
        , size_(size)
    {
    }
    bool Empty() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string Bytes(std::size_t n)
    {
        std::string out;
        while (n-- > 0 && !Empty())
            out += static_cast<char>(Byte());
        return out;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A name of 1 to 32 bytes: "/" and NUL, which no name can hold, become
// other bytes outside ASCII.
std::string Name(Input& in)
{
    std::string name = in.Bytes(1 + in.Byte() % 32);
    for (char& c : name) {
        if (c == '/')
            c = '\xAF';
        else if (c == '\0')
            c = '\x80';
    }
    return name.empty() || name == "." || name == ".." ? std::string("n") : name;
}

bool IsUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        const std::size_t n = DecodeUtf8(text.substr(i), c);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

uint32_t Le(const std::string& bytes, std::size_t at, int width)
{
    if (at + static_cast<std::size_t>(width) > bytes.size())
        std::abort();
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// The names in the archive's central directory.
std::vector<std::string> CentralNames(const std::string& zip)
{
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos)
        std::abort();
    std::size_t at = Le(zip, end + 16, 4);
    std::vector<std::string> names;
    for (uint32_t n = Le(zip, end + 10, 2); n > 0; --n) {
        if (Le(zip, at, 4) != 0x02014b50)
            std::abort();
        const std::size_t length = Le(zip, at + 28, 2);
        if (at + 46 + length > zip.size())
            std::abort();
        names.push_back(zip.substr(at + 46, length));
        at += 46 + length + Le(zip, at + 30, 2) + Le(zip, at + 32, 2);
    }
    return names;
}

// The run's temporary folder, removed when the run ends.
class Scratch {
public:
    Scratch()
        : path_(access("/dev/shm", W_OK) == 0 ? "/dev/shm/fuzz-zip-XXXXXX" : "/tmp/fuzz-zip-XXXXXX")
    {
        if (!mkdtemp(path_.data()))
            std::abort();
    }
    ~Scratch() { std::filesystem::remove_all(path_); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

const Scratch scratch;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    const std::size_t readSize = 1 + in.Byte() * 13;
    const std::string top = Name(in);
    const std::string root = scratch.Path() + "/tree/";
    std::filesystem::remove_all(root);
    if (mkdir(root.c_str(), 0700) != 0)
        std::abort();

    // The tree: each step a file, a folder (entered), or a step back out.
    std::vector<std::string> folders { root };
    std::vector<bool> hiddenAt { false }; // whether a folder lies in a hidden one
    std::size_t entries = 0; // what the archive must list
    for (std::size_t made = 0; made < kMaxEntries && !in.Empty(); ++made) {
        const uint8_t op = in.Byte() % 4;
        if (op == 2) {
            if (folders.size() > 1) {
                folders.pop_back();
                hiddenAt.pop_back();
            }
            continue;
        }
        const std::string name = Name(in);
        const std::string path = folders.back() + name;
        const bool hidden = hiddenAt.back() || name.rfind(kHidden, 0) == 0;
        if (op == 1 && folders.size() < kMaxDepth) {
            if (mkdir(path.c_str(), 0700) != 0)
                continue; // there already
            entries += hidden ? 0 : 1;
            folders.push_back(path + "/");
            hiddenAt.push_back(hidden);
            continue;
        }
        const std::string content = in.Bytes(in.Byte() % 8);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            continue;
        if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
            std::abort();
        close(fd);
        entries += hidden ? 0 : 1;
    }

    std::string archive;
    ZipStream::Status status = ZipStream::Status::Data;
    {
        ZipStream zip(ZipFence { root, nullptr }, root, top, kHidden);
        std::vector<char> buffer(readSize);
        int reads = 0;
        while (status == ZipStream::Status::Data) {
            if (++reads > kMaxReads || archive.size() > kMaxArchiveBytes)
                std::abort(); // a stream that never ends
            std::size_t written = 0;
            status = zip.Read(buffer.data(), buffer.size(), written);
            if (written > buffer.size() || (status != ZipStream::Status::Data && written != 0))
                std::abort();
            archive.append(buffer.data(), written);
        }
    }
    if (status == ZipStream::Status::End) {
        const std::vector<std::string> names = CentralNames(archive);
        if (names.size() != entries)
            std::abort();
        const std::string prefix = ZipEntryName(top) + "/";
        for (const std::string& name : names) {
            if (!IsUtf8(name) || name.rfind(prefix, 0) != 0 || name.size() == prefix.size())
                std::abort();
        }
    }
    std::filesystem::remove_all(root);
    return 0;
}
