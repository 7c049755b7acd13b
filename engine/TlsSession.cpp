#include "TlsSession.h"

#include "SocketApi.h"

#include <gnutls/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quill {

namespace {
// TLS 1.2 and 1.3 only, with the library's secure default suites.
// Session ids a control connection keeps for its data connections: a client
// resumes the latest one or two, a few spare cover a retry.
constexpr std::size_t kSessionCacheEntries = 8;
// Bytes read from the descriptor at once: a few records (16 KiB each at
// most), so that a record does not cost two reads.
constexpr std::size_t kReadAheadBytes = 128 * 1024;
// Non-fatal results (warning alerts) a single step takes in its stride.
constexpr int kNonFatalRetries = 16;

std::string ErrorText(int code)
{
    return gnutls_strerror(code);
}

void Check(int code, const char* what)
{
    if (code < 0)
        throw TlsException(std::string(what) + ": " + ErrorText(code));
}

gnutls_datum_t Datum(const std::string& text)
{
    return gnutls_datum_t { reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
        static_cast<unsigned int>(text.size()) };
}

std::string Text(const gnutls_datum_t& d)
{
    return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

// The session cache callbacks for TLS 1.2 session ids (gnutls_db_set_*).
int CacheStore(void* ptr, gnutls_datum_t key, gnutls_datum_t value)
{
    static_cast<TlsResumption*>(ptr)->Store(Text(key), Text(value));
    return 0;
}

gnutls_datum_t CacheFetch(void* ptr, gnutls_datum_t key)
{
    gnutls_datum_t out { nullptr, 0 };
    const std::string* found = static_cast<TlsResumption*>(ptr)->Find(Text(key));
    if (!found)
        return out;
    out.data = static_cast<unsigned char*>(gnutls_malloc(found->size()));
    if (!out.data)
        return out;
    std::memcpy(out.data, found->data(), found->size());
    out.size = static_cast<unsigned int>(found->size());
    return out;
}

int CacheRemove(void* ptr, gnutls_datum_t key)
{
    static_cast<TlsResumption*>(ptr)->Remove(Text(key));
    return 0;
}

// What is wrong with a certificate and a key (0: nothing): one that does not
// read, or a pair that are not each other's. The library finds that out
// itself too, but then loses what it had read; so it is found out here first.
int PairProblem(const gnutls_datum_t& cert, const gnutls_datum_t& key)
{
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_privkey_t privateKey = nullptr;
    int problem = gnutls_x509_crt_init(&crt);
    if (problem == 0)
        problem = gnutls_x509_privkey_init(&privateKey);
    if (problem == 0)
        problem = gnutls_x509_crt_import(crt, &cert, GNUTLS_X509_FMT_PEM);
    if (problem == 0)
        problem = gnutls_x509_privkey_import2(privateKey, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (problem == 0) {
        unsigned char fromCert[64];
        unsigned char fromKey[64];
        size_t certSize = sizeof fromCert;
        size_t keySize = sizeof fromKey;
        if (gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA256, fromCert, &certSize) == 0
            && gnutls_x509_privkey_get_key_id(privateKey, GNUTLS_KEYID_USE_SHA256, fromKey, &keySize) == 0
            && (certSize != keySize || std::memcmp(fromCert, fromKey, certSize) != 0))
            problem = GNUTLS_E_CERTIFICATE_KEY_MISMATCH;
    }
    if (crt)
        gnutls_x509_crt_deinit(crt);
    if (privateKey)
        gnutls_x509_privkey_deinit(privateKey);
    return problem;
}
} // namespace

// --- Credentials ----------------------------------------------------------------

void CheckCertificateAndKey(const std::string& certPem, const std::string& keyPem)
{
    if (const int problem = PairProblem(Datum(certPem), Datum(keyPem)))
        Check(problem, "certificate and key");
}

TlsCredentials::TlsCredentials(const std::string& certPem, const std::string& keyPem)
{
    Make(certPem, keyPem);
}

std::shared_ptr<const TlsCredentials> TlsCredentials::AtFirstUse(std::string certPem, std::string keyPem)
{
    std::shared_ptr<TlsCredentials> credentials(new TlsCredentials);
    credentials->waitingCert_ = std::move(certPem);
    credentials->waitingKey_ = std::move(keyPem);
    return credentials;
}

gnutls_certificate_credentials_t TlsCredentials::Certificate() const
{
    MakeIfWaiting();
    return credentials_;
}

gnutls_priority_t TlsCredentials::Priority() const
{
    MakeIfWaiting();
    return priority_;
}

void TlsCredentials::MakeIfWaiting() const
{
    if (credentials_ || waitingCert_.empty())
        return;
    Make(waitingCert_, waitingKey_);
    // Security: the key's text is not kept once the library holds it.
    gnutls_memset(waitingKey_.data(), 0, waitingKey_.size());
    std::string().swap(waitingKey_);
    std::string().swap(waitingCert_);
}

void TlsCredentials::Make(const std::string& certPem, const std::string& keyPem) const
{
    try {
        Check(gnutls_certificate_allocate_credentials(&credentials_), "credentials");
        const gnutls_datum_t cert = Datum(certPem);
        const gnutls_datum_t key = Datum(keyPem);
        if (const int problem = PairProblem(cert, key))
            Check(problem, "certificate and key");
        Check(gnutls_certificate_set_x509_key_mem(credentials_, &cert, &key, GNUTLS_X509_FMT_PEM),
            "certificate and key");
        const char* errorAt = nullptr;
        Check(gnutls_priority_init(&priority_, kTlsPriority, &errorAt), "priority");
    } catch (...) {
        Release();
        throw;
    }
}

TlsCredentials::~TlsCredentials()
{
    Release();
    gnutls_memset(waitingKey_.data(), 0, waitingKey_.size());
}

void TlsCredentials::Release() const
{
    if (priority_)
        gnutls_priority_deinit(priority_);
    if (credentials_)
        gnutls_certificate_free_credentials(credentials_);
    priority_ = nullptr;
    credentials_ = nullptr;
}

// --- Resumption -----------------------------------------------------------------

TlsResumption::TlsResumption()
{
    Check(gnutls_session_ticket_key_generate(&ticketKey_), "ticket key");
}

TlsResumption::~TlsResumption()
{
    if (ticketKey_.data) {
        gnutls_memset(ticketKey_.data, 0, ticketKey_.size);
        gnutls_free(ticketKey_.data);
    }
}

void TlsResumption::Store(std::string key, std::string value)
{
    Remove(key);
    if (cache_.size() >= kSessionCacheEntries)
        cache_.erase(cache_.begin());
    cache_.emplace_back(std::move(key), std::move(value));
}

const std::string* TlsResumption::Find(const std::string& key) const
{
    for (const auto& [k, v] : cache_)
        if (k == key)
            return &v;
    return nullptr;
}

void TlsResumption::Remove(const std::string& key)
{
    std::erase_if(cache_, [&](const auto& entry) { return entry.first == key; });
}

// --- Session --------------------------------------------------------------------

TlsSession::TlsSession(std::shared_ptr<const TlsCredentials> credentials,
    std::shared_ptr<TlsResumption> resumption, int fd, std::string& sink, bool issueTickets)
    : credentials_(std::move(credentials))
    , resumption_(std::move(resumption))
    , fd_(fd)
    , sink_(sink)
{
    if (!credentials_)
        throw TlsException("no certificate");
    // GNUTLS_NONBLOCK: no handshake timeout inside the library; the server's
    // own timeouts bound a handshake that stalls.
    Check(gnutls_init(
              &session_, GNUTLS_SERVER | GNUTLS_NONBLOCK | (issueTickets ? 0 : GNUTLS_NO_AUTO_SEND_TICKET)),
        "session");
    try {
        Check(gnutls_priority_set(session_, credentials_->Priority()), "priority");
        Check(gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_->Certificate()),
            "credentials");
        gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
        if (resumption_) {
            Check(gnutls_session_ticket_enable_server(session_, &resumption_->TicketKey()), "tickets");
            gnutls_db_set_retrieve_function(session_, CacheFetch);
            gnutls_db_set_store_function(session_, CacheStore);
            gnutls_db_set_remove_function(session_, CacheRemove);
            gnutls_db_set_ptr(session_, resumption_.get());
        }
        gnutls_transport_set_ptr(session_, this);
        gnutls_transport_set_push_function(session_, Push);
        gnutls_transport_set_pull_function(session_, Pull);
        gnutls_transport_set_pull_timeout_function(session_, PullTimeout);
    } catch (...) {
        gnutls_deinit(session_);
        throw;
    }
}

TlsSession::~TlsSession()
{
    gnutls_deinit(session_);
}

ssize_t TlsSession::Push(gnutls_transport_ptr_t ptr, const void* data, std::size_t len)
{
    auto* self = static_cast<TlsSession*>(ptr);
    self->sink_.append(static_cast<const char*>(data), len);
    return static_cast<ssize_t>(len);
}

ssize_t TlsSession::Pull(gnutls_transport_ptr_t ptr, void* data, std::size_t len)
{
    auto* self = static_cast<TlsSession*>(ptr);
    if (self->aheadPos_ == self->aheadEnd_) {
        if (!self->ahead_)
            self->ahead_ = std::make_unique_for_overwrite<char[]>(kReadAheadBytes);
        const sockapi::IoResult r = sockapi::Receive(self->fd_, self->ahead_.get(), kReadAheadBytes);
        if (r.error != 0 || r.count == 0) {
            // Nothing waiting (every round of reading ends here): a quiet
            // connection, a control connection between commands, holds no
            // buffer. Freed only here, not each time it empties: a transfer
            // would allocate it again for every read.
            self->ahead_.reset();
            if (r.error == 0)
                return 0;
            gnutls_transport_set_errno(self->session_, r.error == sockapi::WouldBlock ? EAGAIN : r.error);
            return -1;
        }
        self->aheadPos_ = 0;
        self->aheadEnd_ = static_cast<std::size_t>(r.count);
        self->aheadDrained_ = self->aheadEnd_ < kReadAheadBytes;
    }
    const std::size_t n = std::min(len, self->aheadEnd_ - self->aheadPos_);
    std::memcpy(data, self->ahead_.get() + self->aheadPos_, n);
    self->aheadPos_ += n;
    // A short read emptied the descriptor: once its bytes are handed on,
    // the buffer goes too, so a connection that falls quiet right after
    // (a control connection after its command) keeps none.
    if (self->aheadPos_ == self->aheadEnd_ && self->aheadDrained_)
        self->ahead_.reset();
    return static_cast<ssize_t>(n);
}

// Asked only in modes this layer does not use; "nothing waiting" keeps the
// library from ever waiting on the descriptor.
int TlsSession::PullTimeout(gnutls_transport_ptr_t, unsigned int)
{
    return 0;
}

void TlsSession::Fail(int code)
{
    if (error_.empty())
        error_ = ErrorText(code);
}

TlsSession::Progress TlsSession::Handshake()
{
    if (established_)
        return Progress::Done;
    for (int i = 0; i < kNonFatalRetries; ++i) {
        const int r = gnutls_handshake(session_);
        if (r == GNUTLS_E_SUCCESS) {
            established_ = true;
            return Progress::Done;
        }
        if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED)
            return Progress::Again;
        if (gnutls_error_is_fatal(r)) {
            Fail(r);
            // Tell the peer why, where the library knows an alert for it.
            gnutls_alert_send_appropriate(session_, r);
            return Progress::Failed;
        }
    }
    error_ = "handshake makes no progress";
    return Progress::Failed;
}

long TlsSession::Read(char* buf, std::size_t len)
{
    if (!established_)
        return kAgain;
    for (int i = 0; i < kNonFatalRetries; ++i) {
        const ssize_t r = gnutls_record_recv(session_, buf, len);
        if (r >= 0)
            return static_cast<long>(r);
        if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED)
            return kAgain;
        // A peer that closes without the close alert ends the stream all
        // the same: FTP marks the end of a file by the end of the connection,
        // and many clients never send the alert.
        if (r == GNUTLS_E_PREMATURE_TERMINATION)
            return 0;
        if (r == GNUTLS_E_REHANDSHAKE) {
            // Security: renegotiation is refused (TLS 1.2); the session goes on.
            gnutls_alert_send(session_, GNUTLS_AL_WARNING, GNUTLS_A_NO_RENEGOTIATION);
            continue;
        }
        if (gnutls_error_is_fatal(static_cast<int>(r))) {
            Fail(static_cast<int>(r));
            return kFailed;
        }
    }
    return kAgain;
}

void TlsSession::Write(std::string_view data)
{
    if (!established_)
        throw TlsException("TLS handshake not done");
    // The sink never refuses a record, so the library never asks to wait;
    // a retry would finish a record it had to leave anyway.
    for (int retries = 0; !data.empty();) {
        const ssize_t r = gnutls_record_send(session_, data.data(), data.size());
        if ((r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) && ++retries < kNonFatalRetries)
            continue;
        if (r < 0) {
            Fail(static_cast<int>(r));
            throw TlsException("TLS send: " + ErrorText(static_cast<int>(r)));
        }
        data.remove_prefix(static_cast<std::size_t>(r));
    }
}

bool TlsSession::Pending() const
{
    return established_ && (aheadPos_ < aheadEnd_ || gnutls_record_check_pending(session_) > 0);
}

void TlsSession::Bye()
{
    if (established_)
        gnutls_bye(session_, GNUTLS_SHUT_WR);
}

bool TlsSession::Resumed() const
{
    return established_ && gnutls_session_is_resumed(session_) != 0;
}

std::string TlsSession::Description() const
{
    if (!established_)
        return {};
    const char* protocol = gnutls_protocol_get_name(gnutls_protocol_get_version(session_));
    const char* cipher = gnutls_cipher_get_name(gnutls_cipher_get(session_));
    return std::string(protocol ? protocol : "?") + " " + (cipher ? cipher : "?");
}

} // namespace quill
