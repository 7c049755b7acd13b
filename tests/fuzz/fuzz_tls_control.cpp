// The sockets' TLS layer, server side, under a peer that sends anything:
// handshake fragments and records in pieces of any size, before a handshake
// (first byte even) or after a real one (odd). Properties: no crash, no
// hang; bytes a real client sent are offered whole before anything broken
// behind them ends the connection; a peer that goes always closes the socket.
#include "AsyncSocket.h"
#include "TlsIdentity.h"

#include <QCoreApplication>

#include <gnutls/gnutls.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

QCoreApplication* app = nullptr;
std::shared_ptr<const quill::TlsCredentials> credentials;

void Turn(int times = 1)
{
    for (int i = 0; i < times; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Writes what the socket pair takes now; the server reads in between.
void Feed(int fd, const uint8_t* data, std::size_t size, std::size_t piece)
{
    for (int rounds = 0; size > 0 && rounds < 10000; ++rounds) {
        const std::size_t n = std::min(size, piece);
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN)
            return; // the server closed
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
        Turn();
    }
}

// A real client's handshake over fd; true when it succeeded.
bool ClientHandshake(gnutls_session_t client)
{
    for (int i = 0; i < 200; ++i) {
        const int r = gnutls_handshake(client);
        if (r == 0)
            return true;
        if (r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED)
            return false;
        Turn();
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    app = new QCoreApplication(*argc, *argv);
    char folder[] = "/tmp/quill-fuzz-tls-XXXXXX";
    if (!::mkdtemp(folder))
        std::abort();
    credentials = quill::TlsIdentity::LoadOrCreate(folder).Credentials();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const bool afterHandshake = (data[0] & 1) != 0;
    const std::size_t piece = 1 + data[1] * 37u;
    data += 2;
    size -= 2;

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    const int peer = pair[1];
    std::string offered;
    bool closed = false;
    {
        quill::TAsyncSocket server;
        server.OnDataAvailable = [&](quill::TCustomAsyncSocket& s, quint16) {
            char buf[4096];
            for (int n; (n = s.Receive(buf, sizeof buf)) > 0;)
                offered.append(buf, static_cast<std::size_t>(n));
        };
        server.OnSessionClosed = [&](quill::TCustomAsyncSocket&, quint16) { closed = true; };
        server.SetHSocket(pair[0]);
        server.StartTls(credentials, std::make_shared<quill::TlsResumption>());

        gnutls_session_t client = nullptr;
        gnutls_certificate_credentials_t clientCredentials = nullptr;
        if (afterHandshake) {
            gnutls_certificate_allocate_credentials(&clientCredentials);
            gnutls_init(&client, GNUTLS_CLIENT | GNUTLS_NONBLOCK);
            gnutls_set_default_priority(client);
            gnutls_credentials_set(client, GNUTLS_CRD_CERTIFICATE, clientCredentials);
            gnutls_transport_set_int(client, peer);
            if (ClientHandshake(client)) {
                // A real record first: it must be offered whole.
                const std::string line = "NOOP " + std::to_string(size) + "\r\n";
                gnutls_record_send(client, line.data(), line.size());
                for (int i = 0; i < 100 && offered.size() < line.size() && !closed; ++i)
                    Turn();
                if (offered != line)
                    std::abort();
            }
        }
        // Then the fuzzer's bytes, raw, in pieces.
        Feed(peer, data, size, piece);
        Turn(3);
        if (client)
            gnutls_deinit(client);
        if (clientCredentials)
            gnutls_certificate_free_credentials(clientCredentials);
        // A peer that is gone closes the socket.
        ::close(peer);
        for (int i = 0; i < 50 && !closed; ++i)
            Turn();
        if (!closed)
            std::abort();
    }
    Turn();
    return 0;
}
