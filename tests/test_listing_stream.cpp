// The listing stream and the folder reader under it, on real folders: what
// is sent, how much is held however large the folder, and how a read whose
// budget runs out before anything matched says "not yet" rather than "done".
#include "FileSystem.h"
#include "Limits.h"
#include "ListingStream.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace quill;

namespace {

void MakeFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

void NameLine(std::string& out, const FileEntry& entry)
{
    out += entry.name;
    out += "\r\n";
}

// What ForEachEntry finds, as NameLine writes it: what a listing must send.
std::string Expected(const std::string& folder, const std::string& mask)
{
    std::string text;
    ForEachEntry(folder + "/" + mask, [&](const FileEntry& entry) { NameLine(text, entry); });
    return text;
}

struct Drained {
    std::string text;
    int notYet = 0; // reads that found nothing yet
    std::size_t mostHeld = 0;
};

// Reads `stream` in blocks of `block` bytes to its end (a bounded number of reads).
Drained Drain(ListingStream& stream, std::size_t block)
{
    Drained out;
    std::vector<char> buf(block);
    for (int reads = 0; reads < 1'000'000; ++reads) {
        const qint64 n = stream.Read(buf.data(), static_cast<qint64>(block));
        out.mostHeld = std::max(out.mostHeld, stream.HeldBytes());
        if (n > 0) {
            out.text.append(buf.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (!stream.MoreToCome())
            return out;
        ++out.notYet;
    }
    ADD_FAILURE() << "the stream never ended";
    return out;
}

std::unique_ptr<ListingStream> Listing(
    const std::string& folder, const std::string& mask, ListingStream::Budget budget = {})
{
    return std::make_unique<ListingStream>(
        std::string(), std::make_unique<FolderReader>(folder, mask), NameLine, budget);
}

// A folder of 20,000 empty files and one odd name, made once.
class ListingStreamTest : public ::testing::Test {
protected:
    static constexpr int kFiles = 20'000;

    static void SetUpTestSuite()
    {
        large_ = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(large_->isValid());
        for (int i = 0; i < kFiles; ++i)
            MakeFile(Large() + "/listed-file-" + std::to_string(i) + ".dat");
        MakeFile(Large() + "/zz-only.txt");
    }
    static void TearDownTestSuite() { large_.reset(); }
    static std::string Large() { return large_->path().toStdString(); }

    static std::unique_ptr<QTemporaryDir> large_;
};

std::unique_ptr<QTemporaryDir> ListingStreamTest::large_;

} // namespace

TEST_F(ListingStreamTest, HoldsAFewBlocksHoweverLargeTheFolder)
{
    constexpr std::size_t kBlock = 2048;
    const auto stream = Listing(Large(), "*.*");
    const Drained got = Drain(*stream, kBlock);
    const std::string expected = Expected(Large(), "*.*");
    EXPECT_EQ(got.text, expected);
    ASSERT_GT(expected.size(), 200 * kBlock);
    EXPECT_LE(got.mostHeld, 4 * kBlock);
}

TEST_F(ListingStreamTest, EveryBudgetSendsTheSameListing)
{
    struct Row {
        const char* name;
        std::string mask;
        int names; // names looked at per read
        std::size_t block;
        bool notYet; // whether some read must find nothing yet
    };
    const Row rows[] = {
        { "one name per read", "*.*", 1, 2048, false },
        { "a few names per read, odd blocks", "*.*", 7, 333, false },
        { "the usual budget", "*.*", 2000, 2048, false },
        { "a mask that finds one name among thousands", "zz*", 100, 2048, true },
        { "a mask that finds nothing", "*.zip", 100, 2048, true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto stream = Listing(Large(), row.mask, { row.names, std::chrono::hours(1) });
        const Drained got = Drain(*stream, row.block);
        EXPECT_EQ(got.text, Expected(Large(), row.mask));
        if (row.notYet) {
            EXPECT_GT(got.notYet, 0) << "a read that found nothing was taken for the end";
        }
        EXPECT_TRUE(stream->AtEnd());
    }
    EXPECT_EQ(Expected(Large(), "zz*"), "zz-only.txt\r\n");
}

TEST_F(ListingStreamTest, ATimeBudgetAlsoEndsARead)
{
    // No time at all: each read still looks at a first few names.
    const auto stream = Listing(Large(), "zz*", { 1'000'000, std::chrono::microseconds(0) });
    const Drained got = Drain(*stream, 2048);
    EXPECT_EQ(got.text, "zz-only.txt\r\n");
    EXPECT_GT(got.notYet, 0);
}

TEST(ListingStream, TheHeadComesFirstAndWrittenTextLast)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string folder = dir.path().toStdString();
    MakeFile(folder + "/a.txt");
    MakeFile(folder + "/b.txt");
    ListingStream stream("head\r\n", std::make_unique<FolderReader>(folder, "*.txt"), NameLine);
    stream.Seek(0); // where it is: allowed
    const std::string owner = "owner's line\r\n";
    stream.Write(owner.data(), static_cast<qint64>(owner.size()));
    const Drained got = Drain(stream, 5);
    EXPECT_EQ(got.text, "head\r\n" + Expected(folder, "*.txt") + owner);
    EXPECT_EQ(stream.Position(), static_cast<qint64>(got.text.size()));
    EXPECT_THROW(stream.Seek(0), StreamException);
    EXPECT_THROW(stream.Truncate(0), StreamException);

    // Text written once the folder is done still goes out.
    stream.Write("late", 4);
    EXPECT_FALSE(stream.AtEnd());
    EXPECT_EQ(Drain(stream, 64).text, "late");

    // A single entry: the head alone.
    ListingStream single("one line\r\n", nullptr, NameLine);
    EXPECT_EQ(Drain(single, 3).text, "one line\r\n");
    EXPECT_TRUE(single.AtEnd());
}

TEST(FolderReader, TakesTheFolderAsSpelledAndRefusesOverlongMasks)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string root = dir.path().toStdString();
    for (const char* folder : { "/a*", "/ab", "/a?" })
        ASSERT_EQ(::mkdir((root + folder).c_str(), 0755), 0);
    MakeFile(root + "/a*/in-star.txt");
    MakeFile(root + "/ab/in-ab.txt");

    const auto names = [](const std::string& folder, const std::string& mask) {
        std::vector<std::string> found;
        FolderReader reader(folder, mask);
        FileEntry entry;
        for (int i = 0; i < 1000; ++i) {
            const FolderReader::Step step = reader.Next(entry);
            if (step == FolderReader::Step::End)
                break;
            if (step == FolderReader::Step::Found && entry.name != "." && entry.name != "..")
                found.push_back(entry.name);
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    EXPECT_EQ(names(root + "/a*", "*.*"), std::vector<std::string> { "in-star.txt" });
    EXPECT_EQ(names(root + "/a?", "*.*"), std::vector<std::string> {});
    EXPECT_EQ(names(root, "a*"), (std::vector<std::string> { "a*", "a?", "ab" }));

    // A mask as long as the limit still matches; a longer one finds nothing.
    const std::string longest(limits::kMaxMaskLength, '*');
    EXPECT_EQ(names(root + "/ab", longest), std::vector<std::string> { "in-ab.txt" });
    EXPECT_EQ(names(root + "/ab", longest + "*"), std::vector<std::string> {});

    FolderReader missing(root + "/missing", "*.*");
    FileEntry entry;
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(missing.Next(entry), FolderReader::Step::End);
}
