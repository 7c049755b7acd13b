// The server side of a TLS connection (RFC 8446, RFC 5246), over a
// non-blocking descriptor. It never touches the event loop: records it makes
// are appended to an output queue its socket owns and sends, and it reads the
// descriptor only when asked to make progress. The socket layer drives it
// (TCustomAsyncSocket::StartTls); nothing above the sockets sees a record.
#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill {

// The TLS versions and ciphers of every TLS port of the product (GnuTLS
// priority text): TLS 1.2 and 1.3 only.
inline constexpr char kTlsPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

class TlsException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raises TlsException when the texts are not a PEM certificate and the
// private key that goes with it.
void CheckCertificateAndKey(const std::string& certPem, const std::string& keyPem);

// The certificate and key a server shows, and the protocol versions and
// ciphers it accepts (TLS 1.2 and 1.3, the library's secure defaults). Made
// once and shared by every session, on the thread that uses them.
class TlsCredentials {
public:
    // Made at once: raises TlsException when the texts are not a PEM
    // certificate and its key.
    TlsCredentials(const std::string& certPem, const std::string& keyPem);
    // Keeps the texts, which the caller has checked (CheckCertificateAndKey),
    // and makes the library's objects when the first session asks for them:
    // a server that is never asked for TLS never holds them.
    static std::shared_ptr<const TlsCredentials> AtFirstUse(std::string certPem, std::string keyPem);
    ~TlsCredentials();
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;

    // Raise TlsException when credentials kept for their first use cannot
    // be made after all (the next call tries again).
    gnutls_certificate_credentials_t Certificate() const;
    gnutls_priority_t Priority() const;

private:
    TlsCredentials() = default;
    void Make(const std::string& certPem, const std::string& keyPem) const;
    void MakeIfWaiting() const;
    void Release() const;

    mutable gnutls_certificate_credentials_t credentials_ = nullptr;
    mutable gnutls_priority_t priority_ = nullptr;
    // The texts while the objects wait for their first use; wiped then.
    mutable std::string waitingCert_;
    mutable std::string waitingKey_;
};

// Security: what lets a visitor's data connections resume its control
// connection's session, and nobody else's. Each control connection has a
// ticket key of its own (TLS 1.3 and 1.2 tickets) and a small cache of
// session ids (TLS 1.2 clients without tickets); its data connections use
// the same, so a stranger who reaches the passive port first cannot resume.
class TlsResumption {
public:
    TlsResumption(); // raises TlsException when no key can be made
    ~TlsResumption(); // the key is wiped
    TlsResumption(const TlsResumption&) = delete;
    TlsResumption& operator=(const TlsResumption&) = delete;

    const gnutls_datum_t& TicketKey() const { return ticketKey_; }
    // The session cache, bounded: the oldest entry goes first.
    void Store(std::string key, std::string value);
    const std::string* Find(const std::string& key) const;
    void Remove(const std::string& key);

private:
    gnutls_datum_t ticketKey_ {};
    std::vector<std::pair<std::string, std::string>> cache_;
};

class TlsSession {
public:
    enum class Progress { Done, Again, Failed };

    // A server session on the connected descriptor `fd`. Every record it
    // makes is appended to `sink`, which must outlive it. `resumption` may
    // be null: no tickets and no cache then. `issueTickets` false: resumes
    // but sends no TLS 1.3 ticket of its own (a data connection: a client
    // that never reads it would reset the connection as it closes, and lose
    // the end of an upload). Raises TlsException.
    TlsSession(std::shared_ptr<const TlsCredentials> credentials, std::shared_ptr<TlsResumption> resumption,
        int fd, std::string& sink, bool issueTickets = true);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Takes the handshake as far as the bytes received allow.
    Progress Handshake();
    bool Established() const { return established_; }
    // Decrypts up to len bytes: their count, 0 at the peer's end (a close
    // alert or the end of the connection), kAgain when nothing is waiting,
    // kFailed when the connection is broken (Error() says why).
    static constexpr long kAgain = -1;
    static constexpr long kFailed = -2;
    long Read(char* buf, std::size_t len);
    // Encrypts all of data into the sink. Raises TlsException.
    void Write(std::string_view data);
    // Whether a Read would find data without waiting for the descriptor
    // (decrypted, or read from it already).
    bool Pending() const;
    // Appends the close alert to the sink (only once the handshake is done).
    void Bye();

    bool Resumed() const;
    // "TLS1.3 AES-256-GCM", once established.
    std::string Description() const;
    const std::string& Error() const { return error_; }

private:
    static ssize_t Push(gnutls_transport_ptr_t ptr, const void* data, std::size_t len);
    static ssize_t Pull(gnutls_transport_ptr_t ptr, void* data, std::size_t len);
    static int PullTimeout(gnutls_transport_ptr_t ptr, unsigned int ms);
    void Fail(int code);

    std::shared_ptr<const TlsCredentials> credentials_;
    std::shared_ptr<TlsResumption> resumption_;
    gnutls_session_t session_ = nullptr;
    int fd_;
    std::string& sink_;
    // What one read of the descriptor brought beyond the library's ask: it
    // asks for a record's header and then for its body, two reads per record
    // otherwise. Held only while it holds bytes of a large read.
    std::unique_ptr<char[]> ahead_;
    std::size_t aheadPos_ = 0;
    std::size_t aheadEnd_ = 0;
    bool aheadDrained_ = false; // the last read took all the descriptor had
    bool established_ = false;
    std::string error_;
};

} // namespace quill
