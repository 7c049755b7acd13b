// The visitor's view of the shared folder, in both path styles.
#include "VisitorPath.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace quill;
using namespace std::string_literals;

namespace {

constexpr auto Win = PathStyle::Windows;
constexpr auto Posix = PathStyle::Posix;

// Turns a refusal (an empty optional) into "<refused>" so that each row can give its expected
// result as one string for EXPECT_EQ, and a failure prints which kind of answer came back.
std::string Shown(const std::optional<std::string>& path)
{
    return path ? *path : "<refused>";
}

} // namespace

// Each row maps a local path under the root to what the visitor sees. The rows pin down several
// rules. A trailing separator on either argument doesn't matter, and the root itself is always
// "/". The path is collapsed first. The root is matched up to a separator ("share" doesn't cover
// "share2"). Wildcards in the root are plain characters. POSIX compares case exactly, while
// Windows ignores case but keeps the local path's spelling ("Sub"). Climbing out with ".." is
// refused rather than clamped.
TEST(VisitorPath, Table)
{
    struct Row {
        PathStyle style;
        std::string root;
        std::string local;
        std::string visitor;
    };
    // The NUL rows use the "s" literal so the std::string keeps the embedded '\0'. A plain string
    // literal would end at the NUL and test only "/srv/share/a".
    const Row rows[] = {
        { Posix, "/srv/share/", "/srv/share/", "/" },
        { Posix, "/srv/share", "/srv/share/", "/" },
        { Posix, "/srv/share/", "/srv/share", "/" },
        { Posix, "/srv/share/", "/srv/share/sub/", "/sub/" },
        { Posix, "/srv/share/", "/srv/share/sub/a.txt", "/sub/a.txt" },
        { Posix, "/srv/share/", "/srv/share//sub/./x/../a.txt", "/sub/a.txt" },
        { Posix, "/", "/etc/", "/etc/" },
        { Posix, "/srv/*?/", "/srv/*?/a", "/a" },
        { Posix, "/srv/share/", "/srv/Share/a", "<refused>" },
        { Posix, "/srv/share", "/srv/share2/a", "<refused>" },
        { Posix, "/srv/share/", "/srv/share/../etc/", "<refused>" },
        { Posix, "/srv/share/", "/srv/other/", "<refused>" },
        { Posix, "", "/srv/", "<refused>" },
        { Posix, "/srv/share/", "/srv/share/a\0b"s, "<refused>" },
        { Win, "C:\\Share\\", "C:\\Share\\", "/" },
        { Win, "C:\\Share", "c:\\share\\Sub\\", "/Sub/" },
        { Win, "C:\\Share\\", "C:\\Share\\Sub\\a.txt", "/Sub/a.txt" },
        { Win, "C:/Share/", "C:\\Share\\Sub/a.txt", "/Sub/a.txt" },
        { Win, "C:\\", "C:\\Windows\\", "/Windows/" },
        { Win, "C:\\Data.\\", "C:\\Data.\\a", "/a" },
        { Win, "\\\\srv\\share", "\\\\srv\\share\\x\\", "/x/" },
        { Win, "C:\\Share\\", "D:\\Share\\", "<refused>" },
        { Win, "C:\\Share", "C:\\Shared\\", "<refused>" },
        { Win, "C:\\Share\\", "C:\\Share\\..\\x", "<refused>" },
    };
    for (const Row& row : rows) {
        // Several rows share a root, so the trace names the root and local path of the row that
        // failed.
        SCOPED_TRACE(row.root + " | " + row.local);
        EXPECT_EQ(Shown(VisitorPath(row.style, row.root, row.local)), row.visitor);
    }
}

// Unlike VisitorPath, ".." here is clamped at the root and never refused. A name starting with a
// separator resolves from the root, and any other name resolves from the current folder, so an
// empty name yields the current folder. Backslash counts as a separator even in POSIX style.
// Percent escapes stay literal. A relative name is refused when the current folder is outside the
// root, but an absolute one is not. Windows alone refuses drive letters, ":$DATA" streams and
// trailing dots or spaces; POSIX keeps "a:b. " as it is.
TEST(LocalFromVisitor, NeverAboveTheRoot)
{
    struct Row {
        PathStyle style;
        std::string root;
        std::string current;
        std::string name;
        std::string local;
    };
    // In the Windows row with current "c:\\share\\sub\\", the result "C:\\Share\\x\\y\\" is built
    // from the root's spelling, because "/x/y/" is absolute.
    const Row rows[] = {
        { Posix, "/srv/share/", "/srv/share/", "/", "/srv/share/" },
        { Posix, "/srv/share/", "/srv/share/sub/", "/", "/srv/share/" },
        { Posix, "/srv/share/", "/srv/share/", "/sub", "/srv/share/sub" },
        { Posix, "/srv/share/", "/srv/share/", "/sub/", "/srv/share/sub/" },
        { Posix, "/srv/share/", "/srv/share/sub/", "a.txt", "/srv/share/sub/a.txt" },
        { Posix, "/srv/share/", "/srv/share/sub/", "", "/srv/share/sub/" },
        { Posix, "/srv/share/", "/srv/share/", "/a/../b", "/srv/share/b" },
        { Posix, "/srv/share/", "/srv/share/", "/..", "/srv/share/" },
        { Posix, "/srv/share/", "/srv/share/", "..", "/srv/share/" },
        { Posix, "/srv/share/", "/srv/share/sub/", "..", "/srv/share/" },
        { Posix, "/srv/share/", "/srv/share/sub/", "../../../etc/passwd", "/srv/share/etc/passwd" },
        { Posix, "/srv/share/", "/srv/share/", "\\..\\..\\etc", "/srv/share/etc" },
        { Posix, "/srv/share/", "/srv/share/", "sub/.", "/srv/share/sub/" },
        { Posix, "/srv/share/", "/srv/share/", "//x//y", "/srv/share/x/y" },
        { Posix, "/srv/share/", "/srv/share/", "%2F..%2Fx", "/srv/share/%2F..%2Fx" },
        { Posix, "/srv/share", "/srv/share", "a", "/srv/share/a" },
        { Posix, "/srv/a*b?/", "/srv/a*b?/", "x", "/srv/a*b?/x" },
        { Posix, "/srv/share/", "/srv/share/", "a\0b"s, "<refused>" },
        { Posix, "/srv/share/", "/srv/other/", "a", "<refused>" },
        { Posix, "/srv/share/", "/srv/other/", "/a", "/srv/share/a" },
        { Posix, "/srv/share/", "/srv/share/", "a:b. ", "/srv/share/a:b. " },
        { Win, "C:\\Share\\", "C:\\Share\\", "/", "C:\\Share\\" },
        { Win, "C:\\Share\\", "C:\\Share\\Sub\\", "a.txt", "C:\\Share\\Sub\\a.txt" },
        { Win, "C:\\Share", "c:\\share\\sub\\", "/x/y/", "C:\\Share\\x\\y\\" },
        { Win, "C:\\Share\\", "C:\\Share\\Sub\\", "..\\..\\Windows", "C:\\Share\\Windows" },
        { Win, "C:\\Data.\\", "C:\\Data.\\", "x", "C:\\Data.\\x" },
        { Win, "C:\\Share\\", "C:\\Share\\", "C:\\Windows", "<refused>" },
        { Win, "C:\\Share\\", "C:\\Share\\", "/a.txt::$DATA", "<refused>" },
        { Win, "C:\\Share\\", "C:\\Share\\", "secret.txt.", "<refused>" },
        { Win, "C:\\Share\\", "C:\\Share\\", "secret.txt ", "<refused>" },
        { Win, "C:\\Share\\", "D:\\", "a", "<refused>" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.root + " | " + row.current + " | " + row.name);
        EXPECT_EQ(Shown(LocalFromVisitor(row.style, row.root, row.current, row.name)), row.local);
    }
}

// Each name is resolved from the root as the current folder, then mapped back. For example,
// "/a/b/../c/" under "/srv/share/" must become a local path that VisitorPath shows as "/a/c/" and
// that IsWithinFolder accepts.
TEST(LocalFromVisitor, RoundTripsThroughTheVisitorsName)
{
    // Whatever a visitor names, the local path lies in the root and shows
    // as the collapsed name.
    struct Row {
        PathStyle style;
        const char* root;
        const char* name;
        const char* shown;
    };
    const Row rows[] = {
        { Posix, "/srv/share/", "/a/b/../c/", "/a/c/" },
        { Posix, "/srv/share/", "/../../x", "/x" },
        { Win, "C:\\Share\\", "/a/./b", "/a/b" },
        { Win, "\\\\srv\\share\\", "\\..\\x\\", "/x/" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto local = LocalFromVisitor(row.style, row.root, row.root, row.name);
        // ASSERT returns from the whole test, so once one row is refused the later rows go
        // unchecked.
        ASSERT_TRUE(local);
        EXPECT_EQ(Shown(VisitorPath(row.style, row.root, *local)), row.shown);
        EXPECT_TRUE(IsWithinFolder(row.style, row.root, *local));
    }
}

// The whole path is wrapped in double quotes, and each quote inside is doubled. So a lone quote
// becomes four quotes, and an empty path becomes a pair.
TEST(QuotePath, DoublesQuotes)
{
    struct Row {
        const char* path;
        const char* quoted;
    };
    const Row rows[] = {
        { "/", "\"/\"" },
        { "/sub/", "\"/sub/\"" },
        { "/say \"hi\"/", "\"/say \"\"hi\"\"/\"" },
        { "\"", "\"\"\"\"" },
        { "", "\"\"" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(QuotePath(row.path), row.quoted);
    }
}
