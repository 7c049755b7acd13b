// Explicit FTP over TLS on loopback: AUTH TLS on the control connection,
// PROT P data connections that must resume the control connection's session,
// connections that fail their handshake, and the certificate made on first
// start. The client side is a small non-blocking TLS client that runs the
// event loop while it waits, so server and client share this thread.
#include "Limits.h"
#include "ServerFixture.h"
#include "TlsIdentity.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

// One connection of the test's client, plain until StartTls.
class TlsClientConnection {
public:
    ~TlsClientConnection() { Close(); }

    bool Connect(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return WaitUntil([&] {
            int error = 0;
            socklen_t len = sizeof error;
            sockaddr_in peer {};
            socklen_t peerLen = sizeof peer;
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
            return error == 0 && ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0;
        });
    }
    // Takes the server's active connection from a listening descriptor.
    bool Accept(int listener)
    {
        return WaitUntil([&] {
            fd_ = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            return fd_ >= 0;
        });
    }

    // Starts the client's side; `resume` is the session data of an earlier one.
    void StartTls(const std::string& resume = {})
    {
        gnutls_certificate_allocate_credentials(&credentials_);
        gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NONBLOCK);
        gnutls_set_default_priority(session_);
        gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
        gnutls_transport_set_int(session_, fd_);
        if (!resume.empty()) {
            gnutls_session_set_data(session_, resume.data(), resume.size());
        }
    }
    bool Handshake()
    {
        int r = GNUTLS_E_AGAIN;
        WaitUntil([&] {
            r = gnutls_handshake(session_);
            return r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED;
        });
        return r == 0;
    }
    bool Resumed() const { return gnutls_session_is_resumed(session_) != 0; }
    std::string SessionData() const
    {
        gnutls_datum_t d {};
        if (gnutls_session_get_data2(session_, &d) < 0)
            return {};
        std::string out(reinterpret_cast<const char*>(d.data), d.size);
        gnutls_free(d.data);
        return out;
    }

    void SendRaw(std::string_view bytes)
    {
        WaitUntil(
            [&] {
                while (!bytes.empty()) {
                    const ssize_t n = session_ ? gnutls_record_send(session_, bytes.data(), bytes.size())
                                               : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                    if (n <= 0)
                        return n < 0 && n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED && errno != EAGAIN;
                    bytes.remove_prefix(static_cast<std::size_t>(n));
                }
                return true;
            },
            20s);
    }
    void SendLine(std::string_view line) { SendRaw(std::string(line) + "\r\n"); }

    std::string ReadLine(std::chrono::milliseconds timeout = 5s)
    {
        std::size_t end = std::string::npos;
        WaitUntil(
            [&] {
                Pump();
                end = pending_.find("\r\n");
                return end != std::string::npos || closed_;
            },
            timeout);
        if (end == std::string::npos)
            return closed_ ? "<closed>" : "<timeout>";
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        return line;
    }
    std::string Command(std::string_view line)
    {
        SendLine(line);
        return ReadLine();
    }
    // The lines of a multi-line reply, joined by "\n".
    std::string MultiLine(std::string_view command)
    {
        std::string all = Command(command);
        const std::string end = all.substr(0, 3) + " ";
        for (int i = 0; i < 100 && all.size() >= 4 && all[3] == '-'; ++i) {
            const std::string next = ReadLine();
            all += "\n" + next;
            if (next.rfind(end, 0) == 0 || next[0] == '<')
                break;
        }
        return all;
    }
    // Everything until the peer's end.
    std::string ReadAll()
    {
        WaitUntil(
            [&] {
                Pump();
                return closed_;
            },
            20s);
        return std::exchange(pending_, {});
    }
    bool WaitClosed()
    {
        return WaitUntil([&] {
            Pump();
            return closed_;
        });
    }
    // Ends with the close alert, as a polite client does after an upload,
    // and closes once the server has closed too (a close with unread bytes
    // would reset the connection).
    void Bye()
    {
        if (session_)
            WaitUntil([&] {
                const int r = gnutls_bye(session_, GNUTLS_SHUT_WR);
                return r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED;
            });
        WaitClosed();
        Close();
    }
    void Close()
    {
        if (session_)
            gnutls_deinit(session_);
        if (credentials_)
            gnutls_certificate_free_credentials(credentials_);
        session_ = nullptr;
        credentials_ = nullptr;
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int Fd() const { return fd_; }

private:
    void Pump()
    {
        char buf[65536];
        for (int i = 0; i < 64 && !closed_; ++i) {
            const ssize_t n
                = session_ ? gnutls_record_recv(session_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                pending_.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            const bool again = session_ ? (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
                                        : (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
            if (!again)
                closed_ = true;
            return;
        }
    }

    int fd_ = -1;
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    std::string pending_;
    bool closed_ = false;
};

std::string RandomBytes(std::size_t size)
{
    std::mt19937 random(7);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(random());
    return out;
}

int PasvPort(const std::string& reply)
{
    int h1, h2, h3, h4, p1, p2;
    const std::size_t open = reply.find('(');
    if (open == std::string::npos
        || std::sscanf(reply.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
        return 0;
    return p1 * 256 + p2;
}

class Tls : public ServerFixture {
protected:
    static void SetUpTestSuite()
    {
        folder_ = new QTemporaryDir;
        identity_ = new TlsIdentity(TlsIdentity::LoadOrCreate(folder_->path().toStdString() + "/settings"));
    }
    static void TearDownTestSuite()
    {
        delete identity_;
        delete folder_;
    }

    void SetUp() override
    {
        ServerFixture::SetUp();
        server->TlsCertificate = identity_->Credentials();
        server->OnTls = [this](TFtpServer&, TFtpCtrlSocket&, const std::string& text, bool ok) {
            tlsLines.push_back((ok ? "ok " : "failed ") + text);
        };
        MakeShare();
    }
    void TearDown() override
    {
        connections.clear();
        ServerFixture::TearDown();
    }

    TlsClientConnection& Connection()
    {
        connections.push_back(std::make_unique<TlsClientConnection>());
        return *connections.back();
    }
    // A visitor logged in over TLS, with PROT P when asked.
    TlsClientConnection& SecuredVisitor(bool protectData = true)
    {
        TlsClientConnection& c = Connection();
        EXPECT_TRUE(c.Connect(std::stoi(port)));
        EXPECT_EQ(c.ReadLine(), "220 Quillshare FTP Server ready.");
        EXPECT_EQ(c.Command("AUTH TLS"), reply::kAuthTlsOk);
        c.StartTls();
        EXPECT_TRUE(c.Handshake());
        EXPECT_EQ(c.Command("USER visitor"), "331 Password required for visitor.");
        EXPECT_EQ(c.Command("PASS secret").substr(0, 4), "230 ");
        EXPECT_EQ(c.Command("PBSZ 0"), reply::kPbszOk);
        if (protectData) {
            EXPECT_EQ(c.Command("PROT P"), reply::kProtPrivate);
        }
        return c;
    }
    // A passive data connection of `control`, resuming its session (or a stranger's own).
    TlsClientConnection& DataConnection(TlsClientConnection& control, int passivePort, bool resume = true)
    {
        TlsClientConnection& d = Connection();
        EXPECT_TRUE(d.Connect(passivePort));
        d.StartTls(resume ? control.SessionData() : std::string());
        return d;
    }

    static QTemporaryDir* folder_;
    static TlsIdentity* identity_;
    std::vector<std::unique_ptr<TlsClientConnection>> connections;
    std::vector<std::string> tlsLines;
};
QTemporaryDir* Tls::folder_ = nullptr;
TlsIdentity* Tls::identity_ = nullptr;

TEST_F(Tls, ControlConnectionSecuredAndLogged)
{
    TlsClientConnection& c = Connection();
    ASSERT_TRUE(c.Connect(std::stoi(port)));
    c.ReadLine();
    const std::string features = c.MultiLine("FEAT");
    for (const char* line : { " AUTH TLS", " PBSZ", " PROT" })
        EXPECT_NE(features.find(line), std::string::npos) << line;
    EXPECT_EQ(c.Command("AUTH SSL"), reply::kAuthTlsOk);
    c.StartTls();
    ASSERT_TRUE(c.Handshake());
    EXPECT_EQ(c.Command("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_EQ(c.Command("USER visitor"), "331 Password required for visitor.");
    EXPECT_EQ(c.Command("PASS secret").substr(0, 4), "230 ");
    ASSERT_EQ(tlsLines.size(), 1u);
    EXPECT_EQ(tlsLines[0].rfind("ok control connection: TLS1.", 0), 0u) << tlsLines[0];
    EXPECT_EQ(c.Command("QUIT").substr(0, 4), "221 ");
    EXPECT_TRUE(c.WaitClosed());
}

// The replies of the security commands, by where they come in a session.
TEST_F(Tls, SecurityCommandReplies)
{
    TlsClientConnection& c = Connection();
    ASSERT_TRUE(c.Connect(std::stoi(port)));
    c.ReadLine();
    struct Case {
        const char* command;
        const char* reply;
    };
    const Case inClear[] = {
        { "PBSZ 0", reply::kPbszNeedsAuth },
        { "PROT P", reply::kPbszNeedsAuth },
        { "AUTH KERBEROS", reply::kAuthMechanismUnknown },
        { "CCC", reply::kCccRefused },
    };
    for (const Case& k : inClear)
        EXPECT_EQ(c.Command(k.command), k.reply) << k.command;
    ASSERT_EQ(c.Command("AUTH TLS"), reply::kAuthTlsOk);
    c.StartTls();
    ASSERT_TRUE(c.Handshake());
    const Case secured[] = {
        { "PROT P", reply::kProtNeedsPbsz },
        { "PBSZ 0", reply::kPbszOk },
        { "PROT S", reply::kProtLevelUnsupported },
        { "PROT X", reply::kProtLevelUnknown },
        { "PROT C", reply::kProtClear },
        { "PROT P", reply::kProtPrivate },
        { "AUTH TLS", reply::kAuthAlreadySecured },
        { "CCC", reply::kCccRefused },
    };
    for (const Case& k : secured)
        EXPECT_EQ(c.Command(k.command), k.reply) << k.command;
}

TEST_F(Tls, WithoutCertificateAuthIsRefused)
{
    server->TlsCertificate = nullptr;
    TlsClientConnection& c = Connection();
    ASSERT_TRUE(c.Connect(std::stoi(port)));
    c.ReadLine();
    EXPECT_EQ(c.Command("AUTH TLS"), reply::kAuthUnsupported);
    const std::string features = c.MultiLine("FEAT");
    EXPECT_EQ(features.find("AUTH"), std::string::npos);
}

// Security: commands sent in clear behind AUTH, before the handshake, could
// come from a man in the middle: they are dropped, never run.
TEST_F(Tls, CommandsBehindAuthAreDropped)
{
    TlsClientConnection& c = Connection();
    ASSERT_TRUE(c.Connect(std::stoi(port)));
    c.ReadLine();
    c.SendRaw("AUTH TLS\r\nUSER intruder\r\n");
    EXPECT_EQ(c.ReadLine(), reply::kAuthTlsOk);
    c.StartTls();
    ASSERT_TRUE(c.Handshake());
    EXPECT_EQ(c.Command("PASS secret"), "503 Login with USER first.");
}

TEST_F(Tls, ProtectedTransfersBothWays)
{
    const std::string content = RandomBytes(700 * 1024 + 13);
    WriteFile("down.bin", content);
    TlsClientConnection& c = SecuredVisitor();

    // Download on the passive port; the client's handshake comes after the 150.
    TlsClientConnection& down = DataConnection(c, PasvPort(c.Command("PASV")));
    c.SendLine("RETR down.bin");
    EXPECT_EQ(c.ReadLine().substr(0, 4), "150 ");
    ASSERT_TRUE(down.Handshake());
    EXPECT_TRUE(down.Resumed());
    EXPECT_TRUE(down.ReadAll() == content);
    EXPECT_EQ(c.ReadLine(), reply::kFileSent);

    // Upload on the passive port, ended with the close alert.
    TlsClientConnection& up = DataConnection(c, PasvPort(c.Command("PASV")));
    c.SendLine("STOR up.bin");
    EXPECT_EQ(c.ReadLine().substr(0, 4), "150 ");
    ASSERT_TRUE(up.Handshake());
    up.SendRaw(content);
    up.Bye();
    EXPECT_EQ(c.ReadLine(), reply::kFileReceived);
    EXPECT_TRUE(ReadFile("up.bin") == content);

    // Download on an active connection: the server connects, the client
    // still makes the handshake.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const int p = ntohs(a.sin_port);
    EXPECT_EQ(c.Command("PORT 127,0,0,1," + std::to_string(p / 256) + "," + std::to_string(p % 256)),
        "200 Port command successful.");
    c.SendLine("RETR down.bin");
    EXPECT_EQ(c.ReadLine().substr(0, 4), "150 ");
    TlsClientConnection& active = Connection();
    EXPECT_TRUE(active.Accept(listener));
    ::close(listener);
    active.StartTls(c.SessionData());
    ASSERT_TRUE(active.Handshake());
    EXPECT_TRUE(active.ReadAll() == content);
    EXPECT_EQ(c.ReadLine(), reply::kFileSent);
}

// An upload larger than what the server reads in one turn and than its
// read-ahead: every byte is stored, in order, whether the client ends with
// the close alert or just closes the connection (as many do).
TEST_F(Tls, LargeUploadKeepsEveryByteHoweverItEnds)
{
    const std::string content = RandomBytes((3u << 20) + 13);
    TlsClientConnection& c = SecuredVisitor();
    for (const bool polite : { true, false }) {
        SCOPED_TRACE(polite ? "close alert" : "connection closed");
        TlsClientConnection& up = DataConnection(c, PasvPort(c.Command("PASV")));
        c.SendLine("STOR up.bin");
        EXPECT_EQ(c.ReadLine().substr(0, 4), "150 ");
        ASSERT_TRUE(up.Handshake());
        up.SendRaw(content);
        if (polite)
            up.Bye();
        else
            up.Close();
        EXPECT_EQ(c.ReadLine(), reply::kFileReceived);
        EXPECT_TRUE(ReadFile("up.bin") == content);
    }
}

// A protected download to a client that stops reading: the records wait in
// the server's own queue, and the system holds few of them unsent (whatever
// it holds unsent a local client's acknowledgements have to send). Once the
// client reads again, every byte comes, in order.
TEST_F(Tls, ADownloadNotReadWaitsInTheServersQueueNotTheSystems)
{
    const std::string content = RandomBytes((8u << 20) + 13);
    WriteFile("down.bin", content);
    TlsClientConnection& c = SecuredVisitor();
    TlsClientConnection& down = DataConnection(c, PasvPort(c.Command("PASV")));
    c.SendLine("RETR down.bin");
    EXPECT_EQ(c.ReadLine().substr(0, 4), "150 ");
    ASSERT_TRUE(down.Handshake());

    ASSERT_EQ(server->ClientCount(), 1);
    TAsyncSocket& data = server->Client(0)->DataSocket();
    // Time for the system to take what it will (megabytes, unlimited).
    WaitUntil([] { return false; }, 500ms);
    int unsent = -1;
    ASSERT_EQ(::ioctl(static_cast<int>(data.HSocket()), SIOCOUTQNSD, &unsent), 0);
    // The limit, plus what one send may add past it (a segment's worth, at
    // most 64 KiB), with room to spare; unlimited, it is megabytes.
    EXPECT_LE(unsent, limits::TlsUnsentBytes + 128 * 1024);

    EXPECT_TRUE(down.ReadAll() == content);
    EXPECT_EQ(c.ReadLine(), reply::kFileSent);
}

// Security: the data connection must resume the visitor's own session. A
// stranger who reaches the passive port first, with a session of its own,
// gets not one byte, and the visitor hears why.
TEST_F(Tls, DataConnectionOfAnotherSessionIsRefused)
{
    WriteFile("secret.txt", "the visitor's file");
    TlsClientConnection& c = SecuredVisitor();
    const int passive = PasvPort(c.Command("PASV"));
    c.SendLine("RETR secret.txt");
    EXPECT_EQ(c.ReadLine().substr(0, 4), "150 ");
    TlsClientConnection& stranger = DataConnection(c, passive, /*resume=*/false);
    stranger.Handshake();
    EXPECT_EQ(stranger.ReadAll(), "");
    EXPECT_EQ(c.ReadLine(), reply::kDataTlsNotResumed);
    ASSERT_FALSE(tlsLines.empty());
    EXPECT_EQ(tlsLines.back().rfind("failed data connection refused", 0), 0u) << tlsLines.back();
    // The visitor goes on, and its own connection works.
    TlsClientConnection& own = DataConnection(c, PasvPort(c.Command("PASV")));
    c.SendLine("RETR secret.txt");
    EXPECT_EQ(c.ReadLine().substr(0, 4), "150 ");
    ASSERT_TRUE(own.Handshake());
    EXPECT_EQ(own.ReadAll(), "the visitor's file");
    EXPECT_EQ(c.ReadLine(), reply::kFileSent);
}

// A connection whose handshake goes wrong closes, and nothing else does; no
// descriptor stays behind (the fixture counts them).
TEST_F(Tls, BrokenHandshakeClosesOnlyThatConnection)
{
    server->LoginTimeout = 300ms; // for the client that says nothing
    TlsClientConnection& other = SecuredVisitor(false);
    struct Case {
        const char* name;
        std::string bytes;
        bool clientLeaves; // the client closes instead of waiting for the server
    };
    const Case cases[] = {
        { "plain command", "USER visitor\r\n", false },
        { "not a record", std::string(300, '\0'), false },
        { "half a hello, then gone", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), true },
        { "silence", "", false },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TlsClientConnection& c = Connection();
        ASSERT_TRUE(c.Connect(std::stoi(port)));
        c.ReadLine();
        ASSERT_EQ(c.Command("AUTH TLS"), reply::kAuthTlsOk);
        if (!k.bytes.empty())
            c.SendRaw(k.bytes);
        if (k.clientLeaves)
            c.Close();
        else
            EXPECT_TRUE(c.WaitClosed());
        EXPECT_TRUE(WaitUntil([&] { return server->ClientCount() == 1; }));
        EXPECT_EQ(other.Command("NOOP"), "200 Ok. Parameter was ''.");
    }
    EXPECT_EQ(CountEvents("disconnect"), 4);
}

TEST_F(Tls, RequiredRefusesLoginAndTransfersInClear)
{
    server->TlsRequired = true;
    WriteFile("f.txt", "x");
    TlsClientConnection& plain = Connection();
    ASSERT_TRUE(plain.Connect(std::stoi(port)));
    plain.ReadLine();
    EXPECT_EQ(plain.Command("USER visitor"), reply::kTlsRequiredForLogin);

    TlsClientConnection& c = SecuredVisitor(/*protectData=*/false);
    for (const char* command : { "RETR f.txt", "STOR g.txt", "LIST", "NLST", "APPE f.txt", "MLSD" })
        EXPECT_EQ(c.Command(command), reply::kTlsRequiredForData) << command;
    EXPECT_EQ(c.Command("PROT P"), reply::kProtPrivate);
    EXPECT_NE(c.Command("RETR f.txt").substr(0, 4), "521 ");
}

TEST(TlsIdentityFiles, MadeOnceKeptPrivateAndReused)
{
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString() + "/settings/quill";
    const TlsIdentity first = TlsIdentity::LoadOrCreate(folder);
    const TlsIdentity again = TlsIdentity::LoadOrCreate(folder);
    EXPECT_EQ(again.certPem, first.certPem);
    EXPECT_EQ(again.fingerprint, first.fingerprint);
    EXPECT_EQ(first.fingerprint, CertificateFingerprint(first.certPem));
    ASSERT_EQ(first.fingerprint.size(), 32u * 3 - 1);
    for (std::size_t i = 0; i < first.fingerprint.size(); ++i)
        EXPECT_TRUE(i % 3 == 2 ? first.fingerprint[i] == ':' : std::isxdigit(first.fingerprint[i])) << i;

    struct stat key { };
    ASSERT_EQ(::stat(first.keyFile.c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);

    // The names a visitor on this machine uses, for clients that check them.
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_crt_init(&crt);
    const gnutls_datum_t pem { reinterpret_cast<unsigned char*>(const_cast<char*>(first.certPem.data())),
        static_cast<unsigned>(first.certPem.size()) };
    ASSERT_EQ(gnutls_x509_crt_import(crt, &pem, GNUTLS_X509_FMT_PEM), 0);
    for (const char* name : { "localhost", "127.0.0.1", "::1" })
        EXPECT_NE(gnutls_x509_crt_check_hostname(crt, name), 0u) << name;
    gnutls_x509_crt_deinit(crt);

    // Another key than the certificate's is refused.
    const TlsIdentity other = TlsIdentity::LoadOrCreate(dir.path().toStdString() + "/other");
    EXPECT_NE(other.fingerprint, first.fingerprint);
    EXPECT_THROW(TlsIdentity::FromFiles(first.certFile, other.keyFile), TlsException);
    EXPECT_THROW(
        TlsIdentity::FromFiles(first.certFile, dir.path().toStdString() + "/none.pem"), TlsException);
}

TEST(TlsIdentityFiles, StartsAtOnceMakeOnePair)
{
    // Each thread opens the lock file for itself, as a process would.
    for (int round = 0; round < 3; ++round) {
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString() + "/fresh";
        constexpr int kStarts = 6;
        std::vector<std::string> fingerprints(kStarts);
        std::vector<std::string> failures(kStarts);
        {
            std::vector<std::jthread> starts;
            for (int i = 0; i < kStarts; ++i) {
                starts.emplace_back([&, i] {
                    try {
                        fingerprints[i] = TlsIdentity::LoadOrCreate(folder).fingerprint;
                    } catch (const std::exception& e) {
                        failures[i] = e.what();
                    }
                });
            }
        }
        for (int i = 0; i < kStarts; ++i) {
            EXPECT_EQ(failures[i], "") << round;
            EXPECT_EQ(fingerprints[i], fingerprints[0]) << round << " " << i;
        }
        const TlsIdentity kept
            = TlsIdentity::FromFiles(folder + "/" + kTlsCertFileName, folder + "/" + kTlsKeyFileName);
        EXPECT_EQ(kept.fingerprint, fingerprints[0]) << round;
        EXPECT_FALSE(QFile::exists(QString::fromStdString(folder + "/" + kTlsKeyFileName + ".new")));
    }
}

TEST(TlsIdentityFiles, APairThatDoesNotGoTogetherIsReplacedAndSaidSo)
{
    QTemporaryDir dir;
    const TlsIdentity other = TlsIdentity::LoadOrCreate(dir.path().toStdString() + "/other");
    const auto write = [](const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    };
    struct Case {
        const char* name;
        std::function<void(const TlsIdentity& kept)> spoil;
    };
    const Case cases[] = {
        { "another key", [&](const TlsIdentity& kept) { write(kept.keyFile, other.keyPem); } },
        { "no key", [&](const TlsIdentity& kept) { std::remove(kept.keyFile.c_str()); } },
        { "no certificate", [&](const TlsIdentity& kept) { std::remove(kept.certFile.c_str()); } },
    };
    for (const Case& c : cases) {
        const std::string folder = dir.path().toStdString() + "/" + c.name;
        const TlsIdentity kept = TlsIdentity::LoadOrCreate(folder);
        EXPECT_EQ(kept.replacedNotice, "") << c.name;
        c.spoil(kept);
        const TlsIdentity made = TlsIdentity::LoadOrCreate(folder);
        EXPECT_NE(made.fingerprint, kept.fingerprint) << c.name;
        EXPECT_NE(made.replacedNotice.find("were not a matching pair"), std::string::npos) << c.name;
        EXPECT_NE(made.replacedNotice.find("fingerprint has changed"), std::string::npos) << c.name;
        // What is on disk now goes together, and the next start keeps it quietly.
        const TlsIdentity next = TlsIdentity::LoadOrCreate(folder);
        EXPECT_EQ(next.fingerprint, made.fingerprint) << c.name;
        EXPECT_EQ(next.replacedNotice, "") << c.name;
    }
    // A file that is no certificate at all is the owner's to look at: it stays, and the start fails.
    const std::string folder = dir.path().toStdString() + "/cut";
    const TlsIdentity kept = TlsIdentity::LoadOrCreate(folder);
    const std::string cut = kept.certPem.substr(0, 100);
    write(kept.certFile, cut);
    EXPECT_THROW(TlsIdentity::LoadOrCreate(folder), TlsException);
    std::ifstream in(kept.certFile, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), cut);
}

// Credentials kept for their first use: the pair is checked when read, the
// library's objects are made by the first session that asks, once.
TEST(TlsCredentialsAtFirstUse, MadeOnceWhenFirstAskedAndRefusedAgainWhenBad)
{
    QTemporaryDir dir;
    const TlsIdentity mine = TlsIdentity::LoadOrCreate(dir.path().toStdString() + "/mine");
    const TlsIdentity other = TlsIdentity::LoadOrCreate(dir.path().toStdString() + "/other");
    EXPECT_NO_THROW(CheckCertificateAndKey(mine.certPem, mine.keyPem));
    EXPECT_THROW(CheckCertificateAndKey(mine.certPem, other.keyPem), TlsException);
    EXPECT_THROW(CheckCertificateAndKey(mine.certPem.substr(0, 100), mine.keyPem), TlsException);

    const auto good = mine.Credentials();
    const gnutls_certificate_credentials_t certificate = good->Certificate();
    ASSERT_NE(certificate, nullptr);
    EXPECT_NE(good->Priority(), nullptr);
    EXPECT_EQ(good->Certificate(), certificate);

    // A pair that does not go together (never passed the check) fails at
    // every use, never with half-made objects.
    const auto bad = TlsCredentials::AtFirstUse(mine.certPem, other.keyPem);
    EXPECT_THROW(bad->Certificate(), TlsException);
    EXPECT_THROW(bad->Priority(), TlsException);
}

} // namespace
} // namespace quill::test
