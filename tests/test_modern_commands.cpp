// The commands later clients expect: feature and status replies, options,
// extended data connections (IPv4 and IPv6), machine-readable listings and
// uploads under a name the server picks; through real connections.
#include "ServerFixture.h"
#include "Steps.h"

#include "DataArguments.h"
#include "ListingFormat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

using namespace quill;
using namespace quill::test;

namespace {

// Every line of one reply, up to and including its last ("NNN text").
std::vector<std::string> ReadReply(FtpTestClient& c)
{
    // The loop reads at most 100 lines. It stops on a line shorter than 4 characters, on one
    // starting with '<', or on one that starts with a digit and has a blank at index 3. For
    // example, "211-Features:" and " UTF8" continue, while "211 End" stops.
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
        lines.push_back(c.ReadLine());
        const std::string& line = lines.back();
        if (line.size() < 4 || line[0] == '<'
            || (line[3] == ' ' && std::isdigit(static_cast<unsigned char>(line[0]))))
            break;
    }
    return lines;
}

// The port of a "229 ... (|||port|)" reply, or 0.
int EpsvPort(const std::string& answer)
{
    // For example, "229 Entering Extended Passive Mode (|||40000|)": the +4 skips "(|||" and atoi
    // stops at the '|', giving 40000. A reply that is not 229, or has no marker, gives 0.
    const auto open = answer.find("(|||");
    if (answer.rfind("229 ", 0) != 0 || open == std::string::npos)
        return 0;
    return std::atoi(answer.c_str() + open + 4);
}

// Whether this machine can listen on the IPv6 loopback.
bool HaveIpv6Loopback()
{
    // The socket binds to ::1 with port 0 and is closed either way. Only the success of the bind
    // decides the answer.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 sa {};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

class ModernCommands : public ServerFixture {
protected:
    // A logged-in visitor on a fresh share, the server on `addr`.
    // `listen` is where the server listens when it differs from `addr`.
    FtpTestClient& Visitor(const std::string& addr = "127.0.0.1", std::string listen = "")
    {
        MakeShare();
        if (listen.empty())
            listen = addr;
        if (listen != server->Addr) {
            server->Stop();
            server->Addr = listen;
            server->Start();
            port = server->ListenPort();
        }
        // The fixture's list owns the client. The reference stays valid across later push_backs
        // because the object lives behind a unique_ptr.
        clients.push_back(std::make_unique<FtpTestClient>());
        FtpTestClient& c = *clients.back();
        // EXPECT rather than ASSERT: GoogleTest's ASSERT macros return void, which cannot compile
        // in a function that returns a reference.
        EXPECT_TRUE(c.Connect(port, addr));
        EXPECT_EQ(c.ReadLine(), reply::kBanner);
        EXPECT_EQ(c.Login(), "230 User visitor logged in.");
        return c;
    }
};

TEST_F(ModernCommands, FeatureHelpAndStatusRepliesAreWholeAndPassTheReplyPath)
{
    FtpTestClient& c = NewClient();
    c.SendLine("FEAT");
    const std::vector<std::string> features = ReadReply(c);
    EXPECT_EQ(features,
        (std::vector<std::string> { "211-Features:", " UTF8", " EPSV", " EPRT",
            " MLST type*;size*;modify*;perm*;unique*;", " SIZE", " MDTM", " REST STREAM", " TVFS",
            "211 End" }));
    // The owner sees every line, as sent.
    EXPECT_EQ(std::vector<std::string>(answers.end() - static_cast<long>(features.size()), answers.end()),
        features);

    c.SendLine("HELP");
    const std::vector<std::string> help = ReadReply(c);
    ASSERT_GE(help.size(), 3u);
    EXPECT_EQ(help.front(), "214-The following commands are recognized:");
    EXPECT_EQ(help.back(), "214 Help OK.");
    std::string keywords;
    for (const std::string& line : help) {
        EXPECT_LE(line.size(), 80u);
        // Joining with a blank after each line means a keyword at either end of a help line still
        // matches " KEYWORD ".
        keywords += line + " ";
    }
    for (const TFtpSrvCommandTableItem& item : server->CommandTable())
        EXPECT_NE(keywords.find(" " + item.Keyword + " "), std::string::npos) << item.Keyword;

    EXPECT_EQ(c.Command("STAT"), reply::kNotLoggedIn);
    EXPECT_EQ(c.Login(), "230 User visitor logged in.");
    c.SendLine("STAT");
    const std::vector<std::string> status = ReadReply(c);
    ASSERT_GE(status.size(), 3u);
    EXPECT_EQ(status.front().substr(0, 4), "211-");
    EXPECT_EQ(status.back(), "211 End of status");
    std::string body;
    for (const std::string& line : status)
        body += line + "\n";
    EXPECT_NE(body.find(" Logged in as visitor\n"), std::string::npos) << body;
    EXPECT_NE(body.find(" Data connection: "), std::string::npos) << body;
}

TEST_F(ModernCommands, OptionsAndRefusedEncryption)
{
    FtpTestClient& c = NewClient();
    struct Case {
        const char* line;
        const char* answer;
    };
    // OPTS is case-insensitive, and UTF8 accepts only ON. For "Size;TYPE;colour;", colour is
    // dropped and the reply lists type then size, in lower case.
    const Case cases[] = {
        { "AUTH TLS", reply::kAuthUnsupported }, // before login too
        { "OPTS UTF8 ON", reply::kUtf8On },
        { "opts utf8 on", reply::kUtf8On },
        { "OPTS UTF8 OFF", reply::kOptsNotUnderstood },
        { "OPTS FOO BAR", reply::kOptsNotUnderstood },
        // Unknown facts are dropped; the selection comes back in our order.
        { "OPTS MLST Size;TYPE;colour;", "200 MLST OPTS type;size;" },
    };
    for (const Case& k : cases)
        EXPECT_EQ(c.Command(k.line), k.answer) << k.line;
    // FEAT now marks only the selected facts with '*', so the selection lasts for the session.
    c.SendLine("FEAT");
    const std::vector<std::string> features = ReadReply(c);
    EXPECT_NE(
        std::find(features.begin(), features.end(), " MLST type*;size*;modify;perm;unique;"), features.end());
}

TEST_F(ModernCommands, XcwdAndXcupAreCwdAndCdup)
{
    FtpTestClient& c = Visitor();
    // The folder is made straight on disk, not through the server.
    ASSERT_EQ(mkdir(SharePath("sub").c_str(), 0755), 0);
    EXPECT_EQ(c.Command("CWD " + homeDir), reply::CwdOk(homeDir + "/"));
    EXPECT_EQ(c.Command("XCWD sub"), reply::CwdOk(homeDir + "/sub/"));
    EXPECT_EQ(c.Command("XCUP"), reply::CwdOk(homeDir + "/"));
}

// A download over EPSV, then over EPRT, on the loopback of each family, and
// for an IPv4 visitor of a listener for both families.
TEST_F(ModernCommands, ExtendedDataConnectionsCarryDownloads)
{
    struct Case {
        std::string addr;
        std::string listen;
    };
    // The three cases are: the IPv4 loopback, the IPv6 loopback, and an IPv4 visitor of a server
    // listening on "::".
    for (const Case& k : { Case { "127.0.0.1", "" }, Case { "::1", "" }, Case { "127.0.0.1", "::" } }) {
        const std::string& addr = k.addr;
        SCOPED_TRACE(addr + " on " + k.listen);
        if ((addr == "::1" || k.listen == "::") && !HaveIpv6Loopback()) {
            std::printf("no IPv6 loopback here; %s is skipped\n", addr.c_str());
            continue;
        }
        FtpTestClient& c = Visitor(addr, k.listen);
        WriteFile("file.bin", "extended data");

        const std::string epsv = c.Command("EPSV");
        const int passivePort = EpsvPort(epsv);
        ASSERT_NE(passivePort, 0) << epsv;
        // The passive connection is made before RETR, so the server has it when the transfer
        // starts.
        const auto passive = DataChannel::ConnectTo(passivePort, addr);
        ASSERT_TRUE(passive);
        EXPECT_EQ(
            c.Command("RETR " + SharePath("file.bin")), reply::OpeningDataConnection(SharePath("file.bin")));
        EXPECT_EQ(passive->ReadAll(), "extended data");
        EXPECT_EQ(c.ReadLine(), reply::kFileSent);

        const auto active = DataChannel::Listen(addr);
        // The family is "1" for both IPv4 cases, including the one where the server listens on
        // "::".
        const std::string family = addr == "::1" ? "2" : "1";
        EXPECT_EQ(c.Command("EPRT |" + family + "|" + addr + "|" + std::to_string(active->Port()) + "|"),
            reply::kEprtOk);
        EXPECT_EQ(
            c.Command("RETR " + SharePath("file.bin")), reply::OpeningDataConnection(SharePath("file.bin")));
        // Accept comes after RETR because the server connects out only once the transfer starts.
        ASSERT_TRUE(active->Accept());
        EXPECT_EQ(active->ReadAll(), "extended data");
        EXPECT_EQ(c.ReadLine(), reply::kFileSent);
        // This drops the visitor before the next case can restart the server on another address.
        clients.clear();
    }
}

TEST_F(ModernCommands, ExtendedDataCommandsKeepTheSecurityRules)
{
    FtpTestClient& c = Visitor();
    struct Case {
        std::string line;
        std::string answer;
    };
    // Cases in order: an address other than the visitor's is refused; ports below 1024 are
    // refused; family 3 is unsupported; a missing port field is invalid. ::1 is not the visitor's
    // address, but the IPv4-mapped form is. After EPSV ALL, PORT, PASV and EPRT are all refused.
    const Case cases[] = {
        { "EPRT |1|127.0.0.2|40000|", reply::kInvalidEprt }, // not the visitor's address
        { "EPRT |1|127.0.0.1|21|", reply::kEprtPrivilegedPort },
        { "EPRT |1|127.0.0.1|1023|", reply::kEprtPrivilegedPort },
        { "EPRT |3|127.0.0.1|40000|", reply::kNetworkProtocolUnsupported },
        { "EPRT |1|127.0.0.1|", reply::kInvalidEprt },
        { "EPRT |2|::1|40000|", reply::kInvalidEprt },
        { "EPRT |2|::ffff:127.0.0.1|40000|", reply::kEprtOk }, // the visitor's address, as IPv6
        { "EPRT |2|::ffff:127.0.0.1|1000|", reply::kEprtPrivilegedPort },
        { "EPSV 2", reply::kNetworkProtocolUnsupported }, // the control connection is IPv4
        { "EPSV 7", reply::kNetworkProtocolUnsupported },
        { "EPSV x", reply::kInvalidEpsv },
        { "EPSV ALL", reply::kEpsvAllOk },
        { "PORT 127,0,0,1,156,64", reply::kOnlyEpsvAllowed },
        { "PASV", reply::kOnlyEpsvAllowed },
        { "EPRT |1|127.0.0.1|40000|", reply::kOnlyEpsvAllowed },
    };
    for (const Case& k : cases)
        EXPECT_EQ(c.Command(k.line), k.answer) << k.line;
    // EPSV itself still works after EPSV ALL, and its port takes only the visitor.
    const int passivePort = EpsvPort(c.Command("EPSV 1"));
    ASSERT_NE(passivePort, 0);
    WriteFile("file.bin", "mine");
    const auto stranger = DataChannel::ConnectTo(passivePort, "127.0.0.1", "127.0.0.2");
    const auto own = DataChannel::ConnectTo(passivePort);
    ASSERT_TRUE(own);
    EXPECT_EQ(
        c.Command("RETR " + SharePath("file.bin")), reply::OpeningDataConnection(SharePath("file.bin")));
    EXPECT_EQ(own->ReadAll(), "mine");
    EXPECT_EQ(c.ReadLine(), reply::kFileSent);
    if (stranger) {
        EXPECT_EQ(stranger->ReadAll(), ""); // closed at once, never served
    }
}

TEST_F(ModernCommands, MachineReadableListingsGiveFactsAndSafeNames)
{
    FtpTestClient& c = Visitor();
    WriteFile("a.txt", "abc");
    WriteFile("bad\rname", "x");
    ASSERT_EQ(mkdir(SharePath("sub").c_str(), 0755), 0);
    // The same rights go to the server and to PermFacts, so the expected perm facts follow
    // whatever PermFacts derives from them.
    EntryRights rights;
    rights.upload = true;
    server->OnQueryRights = [&](TFtpServer&, TFtpCtrlSocket&) { return rights; };
    ASSERT_EQ(c.Command("CWD " + homeDir), reply::CwdOk(homeDir + "/"));

    // Each listing opens a fresh passive connection and reads it to its end. The lines are sorted
    // so the checks do not depend on the server's order. A failed connection yields no lines,
    // which the size check then catches.
    const auto listing = [&](const std::string& command) {
        const int passivePort = c.Pasv();
        const auto d = DataChannel::ConnectTo(passivePort);
        EXPECT_EQ(c.Command(command), reply::kOpeningListing);
        std::vector<std::string> lines = SplitLines(d ? d->ReadAll() : "");
        EXPECT_EQ(c.ReadLine(), reply::kFileSent);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    const std::vector<std::string> lines = listing("MLSD");
    ASSERT_EQ(lines.size(), 3u); // no "." or ".."
    const std::string filePerm = PermFacts(false, rights);
    const std::string dirPerm = PermFacts(true, rights);
    struct Expected {
        std::string start;
        std::string name;
    };
    // The name carries its leading blank, which separates the facts from the name. Index 0 is the
    // folder, so it gets dirPerm.
    const Expected expected[] = {
        { "type=dir;modify=", " sub" }, { "type=file;size=3;modify=", " a.txt" },
        { "type=file;size=1;modify=", " bad?name" }, // the CR cannot end the line
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string& name = expected[i].name;
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.size() > name.size()
                && line.compare(line.size() - name.size(), std::string::npos, name) == 0;
        });
        ASSERT_NE(found, lines.end()) << name;
        const std::string& line = *found;
        EXPECT_EQ(line.rfind(expected[i].start, 0), 0u) << line;
        const std::string perm = "perm=" + (i == 0 ? dirPerm : filePerm) + ";";
        EXPECT_NE(line.find(perm), std::string::npos) << line;
        EXPECT_NE(line.find(";unique="), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }

    // Both errors arrive as the first reply, with no 150 before them.
    EXPECT_EQ(c.Command("MLSD missing"), reply::NoSuchDirectory("missing")); // no 150 first
    EXPECT_EQ(c.Command("MLSD a.txt"), reply::NotAFolderToList("a.txt"));

    // Three lines: the header, one fact line that starts with a blank, and the end line.
    c.SendLine("MLST a.txt");
    const std::vector<std::string> one = ReadReply(c);
    ASSERT_EQ(one.size(), 3u);
    EXPECT_EQ(one[0], reply::ListingOf("a.txt"));
    EXPECT_EQ(one[1].rfind(" type=file;size=3;modify=", 0), 0u) << one[1];
    EXPECT_EQ(one[1].substr(one[1].size() - 6), " a.txt");
    EXPECT_EQ(one[2], reply::kListingEnd);
    EXPECT_EQ(c.Command("MLST missing"), reply::NoSuchFile("missing"));

    // Only the selected facts are given.
    ASSERT_EQ(c.Command("OPTS MLST type;perm;"), "200 MLST OPTS type;perm;");
    // Sorted, "type=dir" comes before "type=file" ('d' < 'f'). The two files carry the same facts,
    // so " a.txt" comes before " bad?name".
    EXPECT_EQ(listing("MLSD"),
        (std::vector<std::string> { "type=dir;perm=" + dirPerm + "; sub",
            "type=file;perm=" + filePerm + "; a.txt", "type=file;perm=" + filePerm + "; bad?name" }));
}

TEST_F(ModernCommands, EmptyFolderGivesAnEmptyMachineListing)
{
    FtpTestClient& c = Visitor();
    const int passivePort = c.Pasv();
    const auto d = DataChannel::ConnectTo(passivePort);
    ASSERT_TRUE(d);
    EXPECT_EQ(c.Command("MLSD " + homeDir), reply::kOpeningListing);
    EXPECT_EQ(d->ReadAll(), "");
    EXPECT_EQ(c.ReadLine(), reply::kFileSent);
}

TEST_F(ModernCommands, StouStoresUnderAFreshNameWithTheUploadRight)
{
    FtpTestClient& c = Visitor();
    ASSERT_EQ(c.Command("CWD " + homeDir), reply::CwdOk(homeDir + "/"));
    WriteFile("report", "old");
    // Data is sent only after a 150. Closing the data connection ends the file, and only then does
    // the completion reply come.
    const auto upload = [&](const std::string& command, const std::string& bytes) {
        const auto d = DataChannel::ConnectTo(c.Pasv());
        const std::string opening = c.Command(command);
        if (d && opening.rfind("150 ", 0) == 0) {
            d->Send(bytes);
            d->Close();
            EXPECT_EQ(c.ReadLine(), reply::kFileReceived);
        }
        return opening;
    };
    // The existing "report" is kept, and the upload goes to "report.1". With no name given, the
    // uploads are numbered upload.1, upload.2, and so on.
    EXPECT_EQ(upload("STOU report", "new"), reply::UniqueFile("report.1"));
    EXPECT_EQ(ReadFile("report"), "old");
    EXPECT_EQ(ReadFile("report.1"), "new");
    EXPECT_EQ(upload("STOU", "first"), reply::UniqueFile("upload.1"));
    EXPECT_EQ(upload("STOU", "second"), reply::UniqueFile("upload.2"));
    EXPECT_EQ(ReadFile("upload.1"), "first");
    EXPECT_EQ(ReadFile("upload.2"), "second");

    // Two uploads waiting for their data at once get names of their own.
    FtpTestClient& other = *clients.emplace_back(std::make_unique<FtpTestClient>());
    ASSERT_TRUE(other.Connect(port));
    EXPECT_EQ(other.ReadLine(), reply::kBanner);
    EXPECT_EQ(other.Login(), "230 User visitor logged in.");
    ASSERT_EQ(other.Command("CWD " + homeDir), reply::CwdOk(homeDir + "/"));
    // Both passive connections are open before either STOU. The names are handed out at STOU,
    // before any data arrives, so they are upload.3 and upload.4, not one name twice.
    const auto first = DataChannel::ConnectTo(c.Pasv());
    const auto second = DataChannel::ConnectTo(other.Pasv());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(c.Command("STOU"), reply::UniqueFile("upload.3"));
    EXPECT_EQ(other.Command("STOU"), reply::UniqueFile("upload.4"));
    first->Send("3");
    first->Close();
    second->Send("4");
    second->Close();
    EXPECT_EQ(c.ReadLine(), reply::kFileReceived);
    EXPECT_EQ(other.ReadLine(), reply::kFileReceived);
    EXPECT_EQ(ReadFile("upload.3"), "3");
    EXPECT_EQ(ReadFile("upload.4"), "4");

    // With the owner refusing, STOU answers kStorRefused, so upload is not used and no data is
    // sent.
    server->OnValidatePut = [](TFtpServer&, TFtpCtrlSocket&, std::string&, bool& ok) { ok = false; };
    EXPECT_EQ(c.Command("STOU"), reply::kStorRefused);
}

} // namespace
