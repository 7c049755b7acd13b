// DELE SIZE RNFR RNTO MKD RMD MDTM (and XMKD XRMD) through a real connection,
// acting on a real folder.
#include "ServerFixture.h"

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace quill;
using namespace quill::test;

namespace {

// Two thousand one needs no more than 32-bit seconds, so this file separates the whole-seconds
// check in MDTM from the range check done with Year2100.
constexpr int64_t March2001 = 983538306; // 2001-03-02 13:05:06 UTC
constexpr int64_t Year2100 = 4102444800; // 2100-01-01 00:00:00 UTC: past 32-bit seconds
// Five shifted left by 30 is 5368709120 bytes, the exact figure the SIZE case for big.bin expects;
// it only fits in 64 bits.
constexpr int64_t FiveGiB = int64_t { 5 } << 30;

// The reply every gated command gets before login, whatever its parameter.
const char* const Gate = reply::kNotLoggedIn;
// The reply for a name refused because it leaves the share or reads in another order; MKD and XMKD
// refuse with MkdDenied instead.
const char* const Denied = "501 Permission denied";
const char* const MkdDenied = "550 'Permission denied': can't create directory.";

// Commands and their replies ("~" stands for the shared folder in both), then
// what the shared folder holds.
struct Case {
    // Shown by SCOPED_TRACE, so a failing expectation says which row it came from.
    const char* name;
    // Played in order on one connection; each reply is compared after "~" is replaced by the
    // share's path.
    std::vector<Step> steps;
    // Paths relative to root, checked with Exists once every step has run.
    std::vector<std::string> present = {}; // names in the shared folder afterwards
    std::vector<std::string> absent = {};
    // Compared against the event name in the validation hooks; when left empty, no event matches
    // and nothing is refused.
    std::string veto = {}; // the event that refuses: "dele", "rnfr", "rnto", "mkd" or "rmd"
};

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any kind of entry
// counts, file or directory.
bool Exists(const std::string& path)
{
    struct stat st { };
    return lstat(path.c_str(), &st) == 0;
}

// Creates or truncates the file through a temporary stream; a failed write is not reported.
void PutFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string.
std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// An ASSERT in a void helper ends only the helper, not the calling test, so the test goes on after
// a failed mkdir.
void MakeDir(const std::string& path)
{
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

// The first timespec is the access time and the second the modification time, which is the one
// MDTM reports; the half second is added only to that one.
void SetWriteTime(const std::string& path, int64_t utcSeconds)
{
    // The fraction must not show: the reply carries whole seconds.
    const timespec times[2]
        = { { static_cast<time_t>(utcSeconds), 0 }, { static_cast<time_t>(utcSeconds), 500'000'000 } };
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class FileCommands : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        // Builds one hook per event name. It records "<event> <path>" in asked, refuses when veto
        // names this event, and for "dele" alone replaces the path with rewriteDele when that is
        // set.
        auto validate = [this](const char* event) {
            // The path arrives by reference, so assigning to it changes the file the server goes
            // on to act on.
            return [this, event](TFtpServer&, TFtpCtrlSocket&, std::string& path, bool& allowed) {
                asked.push_back(std::string(event) + " " + path);
                if (veto == event)
                    allowed = false;
                // event is a C string, so it is turned into a std::string to compare contents
                // rather than pointers.
                if (event == std::string("dele") && !rewriteDele.empty())
                    path = rewriteDele;
            };
        };
        server->OnValidateDele = validate("dele");
        server->OnValidateRnFr = validate("rnfr");
        server->OnValidateRnTo = validate("rnto");
        server->OnValidateRmd = validate("rmd");
        // The directory hook gets a const path, so it can refuse but cannot redirect the new
        // directory.
        server->OnMakeDirectory
            = [this](TFtpServer&, TFtpCtrlSocket&, const std::string& path, bool& allowed) {
                  asked.push_back("mkd " + path);
                  if (veto == "mkd")
                      allowed = false;
              };
    }

    // Fills `dir` with the files every case starts from and makes it the
    // folder of the next login.
    void FillShare(const std::string& dir)
    {
        // root and the "~" placeholder follow the latest fill, so a case's expectations always
        // refer to the share it logged in to.
        root = dir;
        placeholders = { { "~", root } };
        homeDir = dir;
        // Sizes the cases rely on: b.txt holds 5 bytes ("213 5"), .dot.txt 2 bytes, late.txt none.
        PutFile(dir + "/a.txt", "abc");
        SetWriteTime(dir + "/a.txt", March2001);
        PutFile(dir + "/b.txt", "hello");
        PutFile(dir + "/late.txt", "");
        SetWriteTime(dir + "/late.txt", Year2100);
        PutFile(dir + "/.dot.txt", "..");
        // empty can be removed by RMD; full cannot, because it holds inner.txt.
        MakeDir(dir + "/empty");
        MakeDir(dir + "/full");
        PutFile(dir + "/full/inner.txt", "x");
        MakeDir(dir + "/.hidden");
        // Sparse: takes no room on disk.
        const int fd = open((dir + "/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, FiveGiB), 0);
        close(fd);
    }

    std::string NewFolder()
    {
        // Each temporary folder is kept in folders so it stays on disk until the fixture is
        // destroyed, which also removes it.
        folders.push_back(std::make_unique<QTemporaryDir>());
        EXPECT_TRUE(folders.back()->isValid());
        return folders.back()->path().toStdString();
    }

    // A visitor logged in to a fresh share.
    FtpTestClient& Visit()
    {
        // Each call starts from a new folder, so a row never sees what an earlier row deleted or
        // renamed; asked is cleared so it holds only this row's validations.
        FillShare(NewFolder());
        asked.clear();
        FtpTestClient& c = NewClient();
        EXPECT_EQ(c.Login(), "230 User visitor logged in.");
        return c;
    }

    void Run(const std::vector<Case>& cases)
    {
        for (const Case& row : cases) {
            SCOPED_TRACE(row.name);
            // Set before the login so the hooks refuse the right event from the row's first
            // command.
            veto = row.veto;
            FtpTestClient& c = Visit();
            Play(c, row.steps);
            for (const std::string& name : row.present)
                EXPECT_TRUE(Exists(root + "/" + name)) << name << " should be there";
            for (const std::string& name : row.absent)
                EXPECT_FALSE(Exists(root + "/" + name)) << name << " should be gone";
            c.Close();
        }
        // Stops a veto from the last row applying to commands a test sends after Run.
        veto.clear();
    }

    std::vector<std::unique_ptr<QTemporaryDir>> folders;
    std::string root; // the share of the last login
    std::vector<std::string> asked; // "<event> <path>" for every validation
    std::string veto;
    // When not empty, the "dele" hook sends DELE to this path instead of the one asked for.
    std::string rewriteDele;
};

TEST_F(FileCommands, Dele)
{
    // "The veto comes before the parameter check" expects a vetoed DELE with no name to be
    // refused, not to get the syntax error of the unvetoed empty case.
    Run({
        { "deletes a file", { { "DELE a.txt", "250 File '~/a.txt' deleted." } }, {}, { "a.txt" } },
        { "hidden files count", { { "DELE .dot.txt", "250 File '~/.dot.txt' deleted." } }, {},
            { ".dot.txt" } },
        { "in a sub-folder, with a backslash",
            { { "DELE full\\inner.txt", "250 File '~/full/inner.txt' deleted." } }, { "full" },
            { "full/inner.txt" } },
        { "vetoed", { { "DELE a.txt", reply::kDeleRefused } }, { "a.txt" }, {}, "dele" },
        { "the veto comes before the parameter check", { { "DELE", reply::kDeleRefused } }, {}, {}, "dele" },
        { "empty parameter", { { "DELE", reply::kSyntaxError } } },
        { "missing", { { "DELE nope.txt", "550 '~/nope.txt': no such file or directory." } } },
        { "a directory is not a file", { { "DELE empty", "550 '~/empty': no such file or directory." } },
            { "empty" } },
        { "a wildcard is a name like any other", { { "DELE a*", "550 '~/a*': no such file or directory." } },
            { "a.txt" } },
    });
}

TEST_F(FileCommands, Size)
{
    Run({
        { "a file", { { "SIZE b.txt", "213 5" } } },
        { "a hidden file", { { "SIZE .dot.txt", "213 2" } } },
        { "sizes past 32 bits", { { "SIZE big.bin", "213 5368709120" } } },
        { "a wildcard matches nothing", { { "SIZE full/*.txt", "550 Command failed: File not found." } } },
        { "a directory", { { "SIZE empty", "550 Command failed: File not found." } } },
        { "missing", { { "SIZE nope.txt", "550 Command failed: File not found." } } },
        { "empty parameter", { { "SIZE", reply::kSyntaxError } } },
    });
}

TEST_F(FileCommands, Rename)
{
    // Shared first step of the rows that rename a.txt.
    const Step rnfrA { "RNFR a.txt", reply::kRenameReady };
    // The remembered source outlives NOOP and a refused RNFR, but is not checked again until RNTO,
    // so a source deleted in between is reported missing then.
    Run({
        { "the source survives other commands; a second RNTO finds it gone",
            { rnfrA, { "NOOP", "200 Ok. Parameter was ''." },
                { "RNTO c.txt", "250 File '~/a.txt' renamed to '~/c.txt'." },
                { "RNTO d.txt", "550 '~/a.txt': no such file or directory." } },
            { "c.txt" }, { "a.txt", "d.txt" } },
        { "a hidden source", { { "RNFR .dot.txt", reply::kRenameReady } } },
        { "into a sub-folder",
            { rnfrA, { "RNTO full/moved.txt", "250 File '~/a.txt' renamed to '~/full/moved.txt'." } },
            { "full/moved.txt" }, { "a.txt" } },
        { "onto an existing file", { rnfrA, { "RNTO b.txt", "553 '~/b.txt': file already exists." } },
            { "a.txt", "b.txt" } },
        { "onto an existing directory", { rnfrA, { "RNTO empty", "450 File '~/a.txt' can't be renamed." } },
            { "a.txt", "empty" }, { "empty/a.txt" } },
        { "RNTO without RNFR", { { "RNTO c.txt", "550 '': no such file or directory." } }, {}, { "c.txt" } },
        { "the source went after RNFR",
            { rnfrA, { "DELE a.txt", "250 File '~/a.txt' deleted." },
                { "RNTO c.txt", "550 '~/a.txt': no such file or directory." } },
            {}, { "c.txt" } },
        { "a refused RNFR keeps the earlier source",
            { rnfrA, { "RNFR nope.txt", "550 '~/nope.txt': no such file or directory." },
                { "RNTO c.txt", "250 File '~/a.txt' renamed to '~/c.txt'." } },
            { "c.txt" } },
        { "RNFR vetoed",
            { { "RNFR a.txt", reply::kRnfrRefused }, { "RNTO c.txt", "550 '': no such file or directory." } },
            { "a.txt" }, { "c.txt" }, "rnfr" },
        { "RNTO vetoed", { rnfrA, { "RNTO c.txt", reply::kRntoRefused } }, { "a.txt" }, { "c.txt" }, "rnto" },
        { "RNFR empty parameter", { { "RNFR", reply::kRnfrSyntaxError } } },
        { "RNTO empty parameter", { rnfrA, { "RNTO", reply::kSyntaxError } }, { "a.txt" } },
        { "RNFR missing", { { "RNFR nope.txt", "550 '~/nope.txt': no such file or directory." } } },
        { "RNFR of a directory", { { "RNFR empty", "550 '~/empty': no such file or directory." } } },
    });
}

TEST_F(FileCommands, MakeDirectory)
{
    Run({
        { "creates", { { "MKD new", "257 \"~/new\" directory created." } }, { "new" } },
        { "XMKD is MKD", { { "XMKD new", "257 \"~/new\" directory created." } }, { "new" } },
        { "vetoed", { { "MKD new", "550 '~/new': can't create directory." } }, {}, { "new" }, "mkd" },
        { "the veto comes before the parameter check", { { "MKD", "550 '~/': can't create directory." } }, {},
            {}, "mkd" },
        { "empty parameter", { { "MKD", reply::kSyntaxError } } },
        { "an existing directory", { { "MKD empty", "550 '~/empty': can't create directory." } } },
        { "an existing file", { { "MKD a.txt", "550 '~/a.txt': file or directory already exists." } } },
        { "a missing parent", { { "MKD no/b", "550 '~/no/b': can't create directory." } }, {}, { "no" } },
    });
}

TEST_F(FileCommands, RemoveDirectory)
{
    // The hidden-directory row expects RMD not to find .hidden though it exists, while hidden
    // files can be deleted and sized.
    Run({
        { "removes", { { "RMD empty", "250 '~/empty': directory removed." } }, {}, { "empty" } },
        { "XRMD is RMD", { { "XRMD empty", "250 '~/empty': directory removed." } }, {}, { "empty" } },
        { "vetoed", { { "RMD empty", reply::kRmdRefused } }, { "empty" }, {}, "rmd" },
        { "empty parameter", { { "RMD", reply::kSyntaxError } } },
        { "missing", { { "RMD nope", "550 '~/nope': no such directory." } } },
        { "not empty", { { "RMD full", "550 '~/full': can't remove directory." } }, { "full/inner.txt" } },
        { "a file", { { "RMD a.txt", "550 '~/a.txt': can't remove directory." } }, { "a.txt" } },
        { "a hidden directory", { { "RMD .hidden", "550 '~/.hidden': no such directory." } }, { ".hidden" } },
    });
}

TEST_F(FileCommands, ModificationTime)
{
    // The reply gives milliseconds as ".000" even though SetWriteTime set the modification time
    // half a second past the whole second.
    Run({
        { "the exact UTC time", { { "MDTM a.txt", "213 20010302130506.000" } } },
        { "past 2038", { { "MDTM late.txt", "213 21000101000000.000" } } },
        { "a directory", { { "MDTM empty", "550 '~/empty': no such file or directory." } } },
        { "missing", { { "MDTM nope.txt", "550 '~/nope.txt': no such file or directory." } } },
        { "empty parameter", { { "MDTM", reply::kMdtmSyntaxError } } },
    });
}

TEST_F(FileCommands, EventsGetTheLocalPath)
{
    FtpTestClient& c = Visit();
    // Only DELE, RNFR, RNTO, MKD and RMD reach a hook; SIZE and MDTM add nothing to asked, and the
    // backslash in the RNTO name reaches the hook as a slash.
    Play(c,
        { { "DELE full/inner.txt", "250 File '~/full/inner.txt' deleted." },
            { "RNFR a.txt", reply::kRenameReady },
            { "RNTO full\\z.txt", "250 File '~/a.txt' renamed to '~/full/z.txt'." },
            { "MKD new", "257 \"~/new\" directory created." },
            { "RMD new", "250 '~/new': directory removed." }, { "SIZE b.txt", "213 5" },
            { "MDTM full/z.txt", "213 20010302130506.000" } });
    const std::vector<std::string> expected = { Expand("dele ~/full/inner.txt"), Expand("rnfr ~/a.txt"),
        Expand("rnto ~/full/z.txt"), Expand("mkd ~/new"), Expand("rmd ~/new") };
    EXPECT_EQ(asked, expected);
}

TEST_F(FileCommands, ValidationRewritesThePath)
{
    FtpTestClient& c = Visit();
    // The hook sends DELE a.txt to b.txt, so b.txt goes and a.txt stays.
    rewriteDele = root + "/b.txt";
    EXPECT_EQ(c.Command("DELE a.txt"), Expand("250 File '~/b.txt' deleted."));
    EXPECT_TRUE(Exists(root + "/a.txt"));
    EXPECT_FALSE(Exists(root + "/b.txt"));
    // The replacement is checked as the visitor's own name would be.
    EXPECT_EQ(c.Command("DELE a.txt"), Expand("550 '~/b.txt': no such file or directory."));
    rewriteDele.clear();
}

TEST_F(FileCommands, BeforeLogin)
{
    // Fills a share and sets root without logging in, so the server has no current folder.
    FillShare(NewFolder());
    FtpTestClient& c = NewClient();
    for (const char* command : { "DELE a.txt", "SIZE a.txt", "RNFR a.txt", "RNTO c.txt", "MKD x", "XMKD x",
             "RMD empty", "XRMD empty" }) {
        SCOPED_TRACE(command);
        EXPECT_EQ(c.Command(command), Gate);
    }
    // No gated command reached a validation hook.
    EXPECT_TRUE(asked.empty());
    // MDTM is not gated: with no current folder a name is taken as it is.
    Play(c,
        { { "MDTM ~/a.txt", "213 20010302130506.000" },
            { "MDTM no-such-file.txt", "550 'no-such-file.txt': no such file or directory." } });
    for (const char* name : { "a.txt", "empty" })
        EXPECT_TRUE(Exists(root + "/" + name)) << name;
    for (const char* name : { "c.txt", "x" })
        EXPECT_FALSE(Exists(root + "/" + name)) << name;
}

TEST_F(FileCommands, NamesThatReadInAnotherOrderAreNotMade)
{
    // U+202E shows "evil<RLO>txt.exe" as "evilexe.txt"; U+2067 and U+200F are its kin.
    const std::string rlo = "\xE2\x80\xAE";
    FtpTestClient& c = Visit();
    // Made straight on disk, around the server, so these names exist before any refusal is tested.
    MakeDir(root + "/owner" + rlo + "s");
    PutFile(root + "/owner" + rlo + "s/mine" + rlo + "txt.exe", "owner's");
    asked.clear();
    Play(c,
        { { "MKD evil" + rlo + "txt.exe", MkdDenied }, { "XMKD full/x\xE2\x81\xA7y", MkdDenied },
            { "MKD owner" + rlo + "s/new" + rlo + "/", MkdDenied },
            { "STOR evil" + rlo + "txt.exe", "501 Cannot STOR. Permission denied" },
            { "STOU a\xE2\x80\x8F.txt", "501 Cannot STOR. Permission denied" },
            { "APPE evil" + rlo + "txt.exe", reply::kAppeFailed }, { "RNFR a.txt", reply::kRenameReady },
            { "RNTO evil" + rlo + "txt.exe", Denied } });
    // Every command making a new name is refused before its hook runs; only the plain RNFR was
    // asked about.
    EXPECT_EQ(asked, std::vector<std::string> { "rnfr " + root + "/a.txt" }) << "the owner is not asked";
    EXPECT_TRUE(Exists(root + "/a.txt"));
    EXPECT_FALSE(Exists(root + "/evil" + rlo + "txt.exe"));
    EXPECT_FALSE(Exists(root + "/full/x\xE2\x81\xA7y"));
    // What the owner made stays reachable, and can be renamed to a plain name.
    const std::string folder = "owner" + rlo + "s";
    // The owner's file holds "owner's", 7 bytes, hence "213 7"; names that already exist with the
    // mark can still be sized, entered and renamed from.
    Play(c,
        { { "SIZE " + folder + "/mine" + rlo + "txt.exe", "213 7" },
            { "MKD " + folder + "/plain", "257 \"~/" + folder + "/plain\" directory created." },
            { "RNFR " + folder + "/mine" + rlo + "txt.exe", reply::kRenameReady },
            { "RNTO " + folder + "/mine.txt.exe",
                "250 File '~/" + folder + "/mine" + rlo + "txt.exe' renamed to '~/" + folder
                    + "/mine.txt.exe'." } });
    EXPECT_EQ(FileText(root + "/" + folder + "/mine.txt.exe"), "owner's");
}

class ConfinedFileCommands : public FileCommands {
protected:
    void SetUp() override
    {
        FileCommands::SetUp();
        // Turns on the confinement that the tests below expect to refuse any name resolving
        // outside the share.
        server->ConfineToHomeDir = true;
        // The share lies inside a folder holding what must stay out of reach.
        outer = NewFolder();
        PutFile(outer + "/x", "keep");
        MakeDir(outer + "/d");
        MakeDir(outer + "/home");
        // root becomes outer/home, so one ".." from the share reaches outer, where x and d sit.
        FillShare(outer + "/home");
    }

    std::string outer;
};

TEST_F(ConfinedFileCommands, NamesOutsideTheShareAreRefused)
{
    FtpTestClient& c = NewClient();
    ASSERT_EQ(c.Login(), "230 User visitor logged in.");
    // Gives RNTO a source so it is tested on the path check rather than on a missing RNFR; the
    // clear below drops that RNFR's record.
    Play(c, { { "RNFR a.txt", reply::kRenameReady } });
    asked.clear();
    // Names that climb out through ".." even via a sub-folder that does not exist, or that are
    // absolute paths off the share.
    for (const char* name : { "../x", "../d", "../new", "/etc/passwd", "sub/../../x", "full/../../d" }) {
        for (const char* keyword : { "DELE", "SIZE", "RNFR", "RNTO", "RMD", "XRMD", "MDTM", "MKD", "XMKD" }) {
            const std::string command = std::string(keyword) + " " + name;
            SCOPED_TRACE(command);
            // Matches both MKD and XMKD, which refuse with their own wording.
            const bool mkd = std::string(keyword).find("MKD") != std::string::npos;
            EXPECT_EQ(c.Command(command), mkd ? MkdDenied : Denied);
        }
    }
    EXPECT_EQ(FileText(outer + "/x"), "keep");
    EXPECT_TRUE(Exists(outer + "/d"));
    EXPECT_FALSE(Exists(outer + "/new"));
    EXPECT_TRUE(Exists(root + "/a.txt"));
    EXPECT_TRUE(asked.empty()) << "the owner is not asked about a refused name";
}

TEST_F(ConfinedFileCommands, TheShareItselfStays)
{
    FtpTestClient& c = NewClient();
    ASSERT_EQ(c.Login(), "230 User visitor logged in.");
    // ".", "~", "full/.." and "../home/" all resolve to the share itself, which no command may
    // delete, remove or rename.
    Play(c,
        { { "DELE .", Denied }, { "RMD .", Denied }, { "RMD ~", Denied }, { "XRMD ../home/", Denied },
            { "RNFR .", Denied }, { "RNFR ~", Denied }, { "RNTO .", Denied }, { "DELE full/..", Denied },
            // The empty parameter names the current folder, which here is the share.
            { "RMD", Denied },
            // Inside, everything works as usual, on the collapsed path.
            { "SIZE ~/full/../b.txt", "213 5" }, { "MDTM ./a.txt", "213 20010302130506.000" },
            { "MKD sub", "257 \"~/sub\" directory created." },
            { "RMD sub", "250 '~/sub': directory removed." },
            { "DELE full/../b.txt", "250 File '~/b.txt' deleted." } });
    EXPECT_TRUE(Exists(outer + "/home/a.txt"));
}

TEST_F(ConfinedFileCommands, MdtmBeforeLoginIsRefused)
{
    FtpTestClient& c = NewClient();
    // Unlike the unconfined server, the confined one refuses MDTM before login, both for a name
    // relative to the share and for one inside it.
    Play(c, { { "MDTM ~/a.txt", Denied }, { "MDTM a.txt", Denied } });
}

TEST_F(ConfinedFileCommands, ASourceFromAnEarlierLoginCannotBeMoved)
{
    FtpTestClient& c = NewClient();
    ASSERT_EQ(c.Login(), "230 User visitor logged in.");
    Play(c, { { "RNFR a.txt", reply::kRenameReady } });
    // Kept before FillShare moves root to the second share.
    const std::string first = root;
    FillShare(NewFolder());
    ASSERT_EQ(c.Login(), "230 User visitor logged in.");
    // A new login forgets the rename source.
    EXPECT_EQ(c.Command("RNTO taken.txt"), "550 '': no such file or directory.");
    EXPECT_TRUE(Exists(first + "/a.txt"));
    EXPECT_FALSE(Exists(root + "/taken.txt"));
}

} // namespace
