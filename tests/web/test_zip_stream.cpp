// A folder as one zip: names that are not UTF-8, under whatever locale the
// process has.
#include "ZipStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>

using namespace quill::web;

namespace {

uint32_t Le(const std::string& bytes, std::size_t at, int width)
{
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    return value;
}

// Each entry's name in the central directory, with its general purpose flags.
std::map<std::string, uint32_t> CentralNames(const std::string& zip)
{
    std::map<std::string, uint32_t> names;
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos || Le(zip, end + 16, 4) == 0xFFFFFFFF) {
        ADD_FAILURE() << "no end of central directory";
        return names;
    }
    std::size_t at = Le(zip, end + 16, 4);
    for (uint32_t n = Le(zip, end + 10, 2); n > 0; --n) {
        if (Le(zip, at, 4) != 0x02014b50) {
            ADD_FAILURE() << "no central header at " << at;
            break;
        }
        const std::size_t nameLength = Le(zip, at + 28, 2);
        names[zip.substr(at + 46, nameLength)] = Le(zip, at + 8, 2);
        at += 46 + nameLength + Le(zip, at + 30, 2) + Le(zip, at + 32, 2);
    }
    return names;
}

// The whole archive, read in small pieces.
std::string ReadAll(ZipStream& zip, ZipStream::Status& last)
{
    std::string out;
    char buffer[777];
    for (int turns = 0; turns < 100000; ++turns) {
        std::size_t written = 0;
        last = zip.Read(buffer, sizeof buffer, written);
        out.append(buffer, written);
        if (last != ZipStream::Status::Data)
            break;
    }
    return out;
}

// A temporary folder removed byte-exactly (Qt reads names as UTF-8, and
// cannot remove what it misread).
class ScratchFolder {
public:
    ScratchFolder()
    {
        char pattern[] = "/tmp/quill-zip-XXXXXX";
        if (mkdtemp(pattern))
            path_ = std::string(pattern) + "/";
    }
    ~ScratchFolder()
    {
        if (!path_.empty())
            std::filesystem::remove_all(path_);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_; // ends with "/"; empty when none could be made
};

class ProcessLocale {
public:
    explicit ProcessLocale(const char* name)
        : previous_(std::setlocale(LC_ALL, nullptr))
    {
        found_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~ProcessLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
    bool Found() const { return found_; }

private:
    std::string previous_;
    bool found_ = false;
};

} // namespace

TEST(ZipEntryName, UnchangedWhenUtf8ElseEveryStrayByteAndPercentEscaped)
{
    const std::pair<std::string, std::string> cases[] = {
        { "plain.txt", "plain.txt" },
        { "100% caf\xC3\xA9 \xE6\x97\xA5", "100% caf\xC3\xA9 \xE6\x97\xA5" },
        { "caf\xE9.txt", "caf%E9.txt" },
        { "100%\xFF", "100%25%FF" },
        { "\xC3\xA9\xE9", "\xC3\xA9%E9" },
        { "overlong \xC0\xAF", "overlong %C0%AF" },
        { "surrogate \xED\xA0\x80", "surrogate %ED%A0%80" },
        { "cut \xE2\x82", "cut %E2%82" },
    };
    for (const auto& [name, inZip] : cases) {
        SCOPED_TRACE(inZip);
        EXPECT_EQ(ZipEntryName(name), inZip);
        // The original bytes are the escaped name percent-decoded.
        if (inZip != name) {
            std::string decoded;
            for (std::size_t i = 0; i < inZip.size(); ++i) {
                if (inZip[i] == '%') {
                    decoded += static_cast<char>(std::stoi(inZip.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    decoded += inZip[i];
                }
            }
            EXPECT_EQ(decoded, name);
        }
    }
}

class ZipNames : public ::testing::TestWithParam<const char*> { };

// A process whose locale is UTF-8 (as Qt makes it) once crashed in the
// archive library on such a name; one whose locale is C wrote it with a
// UTF-8 mark it did not deserve.
TEST_P(ZipNames, NamesThatAreNotUtf8GoInEscapedAndTheOthersAreMarkedUtf8)
{
    const ProcessLocale locale(GetParam());
    if (!locale.Found())
        GTEST_SKIP() << "no locale " << GetParam();
    const ScratchFolder share;
    const std::string& root = share.Path();
    ASSERT_FALSE(root.empty());
    const std::string greetings = "Gr\u00FC\u00DFe"; // UTF-8
    ASSERT_EQ(mkdir((root + "TL\xF5").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + greetings).c_str(), 0755), 0);
    const std::string files[] = { "TL\xF5/caf\xE9.txt", "caf\xE9.txt", "100%\xFF", greetings + "/ok" };
    for (const std::string& name : files)
        std::ofstream(root + name) << name;

    ZipStream zip(ZipFence { root, nullptr }, root, "top\xA0", ".hidden");
    ZipStream::Status last = ZipStream::Status::Data;
    const std::string bytes = ReadAll(zip, last);
    ASSERT_EQ(last, ZipStream::Status::End) << zip.Error();
    EXPECT_EQ(zip.Files(), 4u);
    const std::map<std::string, uint32_t> names = CentralNames(bytes);
    const std::set<std::string> expected { "top%A0/TL%F5/", "top%A0/TL%F5/caf%E9.txt", "top%A0/caf%E9.txt",
        "top%A0/100%25%FF", "top%A0/" + greetings + "/", "top%A0/" + greetings + "/ok" };
    ASSERT_EQ(names.size(), expected.size());
    for (const auto& [name, flags] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(expected.count(name), 1u);
        // Bit 11 marks a name as UTF-8; an ASCII name needs no mark.
        const bool ascii = std::all_of(
            name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        EXPECT_EQ((flags & 0x800) != 0, !ascii);
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, ZipNames, ::testing::Values("C.UTF-8", "C"),
    [](const ::testing::TestParamInfo<const char*>& info) {
        return std::string(info.param) == "C" ? std::string("C") : std::string("Utf8");
    });
