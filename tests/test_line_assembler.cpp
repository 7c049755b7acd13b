/*
 * Checks how LineAssembler turns bytes read from a control connection into command lines. The
 * caller copies at most FreeLength() bytes into FreeSpace(), then Commit() hands each complete
 * line to a callback whose return value says whether to go on. Bytes of an unfinished line stay
 * buffered for the next Commit, so a line's framing must not depend on how the bytes were split.
 */
#include "LineAssembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using quill::LineAssembler;

namespace {

// Feeds `bytes` in chunks of `chunk` bytes (0: as much as fits each time),
// the way the control connection reads them, and returns the lines.
std::vector<std::string> Feed(const std::string& bytes, std::size_t chunk, int size = 2048)
{
    // The size is the whole buffer, one byte of which is never offered as free space, so the
    // default 2048 leaves room for 2047 bytes.
    LineAssembler lines(size);
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // With chunk 0 each pass copies exactly the free space, so a buffer that Commit left full
        // would make n zero and the loop would never end; the cases after OVER pass only because
        // an overflowing line is dropped.
        std::size_t n
            = std::min<std::size_t>(bytes.size() - pos, static_cast<std::size_t>(lines.FreeLength()));
        if (chunk)
            n = std::min(n, chunk);
        std::memcpy(lines.FreeSpace(), bytes.data() + pos, n);
        pos += n;
        lines.Commit(static_cast<int>(n), [&](std::string_view line) {
            out.emplace_back(line);
            return true;
        });
    }
    return out;
}

struct FramingCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
};

} // namespace

TEST(LineAssembler, FramesTheSameWayWhateverTheChunking)
{
    // With 2047 usable bytes, 2045 + CR LF and 2046 + LF are the longest lines that fit; 2047
    // bytes with no LF fill the buffer and are reported as the one line OVER, and bytes after them
    // start a new line.
    const std::string big2045(2045, 'a');
    const std::string big2046(2046, 'b');
    const std::vector<FramingCase> cases = {
        { "two lines in one packet", "USER a\r\nPASS b\r\n", { "USER a", "PASS b" } },
        { "bare LF ends a line", "NOOP\n", { "NOOP" } },
        { "CR inside a line stays", "NO\rOP\r\n", { "NO\rOP" } },
        { "only CR LF is the empty line", "\r\n", { "" } },
        { "incomplete line waits", "NOOP\r\nPW", { "NOOP" } },
        { "NUL bytes pass", std::string("A\0B\r\n", 5), { std::string("A\0B", 3) } },
        { "2045 bytes + CR LF is one line", big2045 + "\r\n", { big2045 } },
        { "2046 bytes + LF is one line", big2046 + "\n", { big2046 } },
        { "2046 bytes ending in CR + LF", std::string(2045, 'c') + "\r\n", { std::string(2045, 'c') } },
        { "2047 bytes without LF become OVER", std::string(2047, 'x'), { "OVER" } },
        { "after OVER the stream goes on", std::string(2047, 'x') + "y\r\nNOOP\r\n",
            { "OVER", "y", "NOOP" } },
    };
    for (const FramingCase& c : cases) {
        // Chunks of 1 and 3 put CR and LF in separate commits, 700 cuts the long lines part-way,
        // and 0 fills all free space at once.
        for (std::size_t chunk :
            { std::size_t { 1 }, std::size_t { 3 }, std::size_t { 700 }, std::size_t { 0 } }) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            EXPECT_EQ(Feed(c.bytes, chunk), c.lines);
        }
    }
}

TEST(LineAssembler, StopsWhenTheReceiverSaysSoAndKeepsTheRest)
{
    LineAssembler lines;
    const std::string bytes = "QUIT\r\nNOOP\r\n";
    std::memcpy(lines.FreeSpace(), bytes.data(), bytes.size());
    std::vector<std::string> seen;
    lines.Commit(static_cast<int>(bytes.size()), [&](std::string_view line) {
        seen.emplace_back(line);
        // Returning false after QUIT stops the framing, and NOOP CR LF, 6 bytes, stays in the
        // buffer.
        return false;
    });
    EXPECT_EQ(seen, std::vector<std::string> { "QUIT" });
    EXPECT_EQ(lines.Length(), 6);
}

TEST(LineAssembler, OneByteOfTheBufferAlwaysStaysFree)
{
    LineAssembler lines(2048);
    // 2048 - 1 = 2047; 100 bytes with no line end stay buffered, leaving 2047 - 100 = 1947.
    EXPECT_EQ(lines.FreeLength(), 2047);
    const std::string part(100, 'p');
    std::memcpy(lines.FreeSpace(), part.data(), part.size());
    lines.Commit(100, [](std::string_view) { return true; });
    EXPECT_EQ(lines.Length(), 100);
    EXPECT_EQ(lines.FreeLength(), 1947);
}
