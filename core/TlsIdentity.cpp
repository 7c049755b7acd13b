#include "TlsIdentity.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quill {

namespace {
void Check(int code, const char* what)
{
    if (code < 0)
        throw TlsException(std::string(what) + ": " + gnutls_strerror(code));
}

// Owners of the library's objects.
struct CrtDeleter {
    void operator()(gnutls_x509_crt_int* p) const { gnutls_x509_crt_deinit(p); }
};
struct KeyDeleter {
    void operator()(gnutls_x509_privkey_int* p) const { gnutls_x509_privkey_deinit(p); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using Key = std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter>;

struct Datum {
    gnutls_datum_t d { nullptr, 0 };
    ~Datum() { gnutls_free(d.data); }
    std::string Text() const { return std::string(reinterpret_cast<const char*>(d.data), d.size); }
};

Crt ImportCertificate(const std::string& pem)
{
    gnutls_x509_crt_t raw = nullptr;
    Check(gnutls_x509_crt_init(&raw), "certificate");
    Crt crt(raw);
    const gnutls_datum_t in { reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
        static_cast<unsigned int>(pem.size()) };
    Check(gnutls_x509_crt_import(crt.get(), &in, GNUTLS_X509_FMT_PEM), "certificate");
    return crt;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw TlsException("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes `text` under a temporary name beside `path`, made with `mode`
// from the start (a key is never readable by others, not even for a
// moment); the caller moves it into place.
std::string WriteTemporary(const std::string& path, const std::string& text, mode_t mode)
{
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        throw TlsException("cannot write " + temporary + ": " + std::strerror(errno));
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(temporary.c_str());
        throw TlsException("cannot write " + path);
    }
    return temporary;
}

// Both files written whole under temporary names, then renamed into place,
// the key first: a certificate never stands beside a key it does not go with
// for longer than between two renames, and only while the lock is held.
void WritePair(const std::string& certFile, const std::string& certPem, const std::string& keyFile,
    const std::string& keyPem)
{
    const std::string keyTemporary = WriteTemporary(keyFile, keyPem, 0600);
    std::string certTemporary;
    try {
        certTemporary = WriteTemporary(certFile, certPem, 0644);
    } catch (...) {
        ::unlink(keyTemporary.c_str());
        throw;
    }
    if (::rename(keyTemporary.c_str(), keyFile.c_str()) != 0) {
        ::unlink(keyTemporary.c_str());
        ::unlink(certTemporary.c_str());
        throw TlsException("cannot write " + keyFile + ": " + std::strerror(errno));
    }
    if (::rename(certTemporary.c_str(), certFile.c_str()) != 0) {
        ::unlink(certTemporary.c_str());
        throw TlsException("cannot write " + certFile + ": " + std::strerror(errno));
    }
}

// Holds the settings folder's certificate lock while it lives: servers
// started at once make one pair between them, and none reads a pair that
// another is still writing. The lock belongs to the open file, so threads
// of one process exclude each other too, and the system lets it go with a
// process that dies.
class PairLock {
public:
    explicit PairLock(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd_ < 0)
            throw TlsException("cannot open " + path + ": " + std::strerror(errno));
        // Making a pair takes a fraction of a second; a holder that never
        // lets go (a stopped process) is waited for this long, no longer.
        constexpr int kTries = 600;
        for (int i = 0; i < kTries; ++i) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0)
                return;
            if (errno != EWOULDBLOCK && errno != EINTR)
                break;
            ::usleep(50 * 1000);
        }
        const int error = errno;
        ::close(fd_);
        throw TlsException("cannot lock " + path + ": " + std::strerror(error));
    }
    ~PairLock() { ::close(fd_); } // lets the lock go
    PairLock(const PairLock&) = delete;
    PairLock& operator=(const PairLock&) = delete;

private:
    int fd_;
};

// Whether the texts are a PEM certificate and a PEM key, whichever key.
bool IsCertificateAndKey(const std::string& certPem, const std::string& keyPem)
{
    try {
        ImportCertificate(certPem);
    } catch (const TlsException&) {
        return false;
    }
    gnutls_x509_privkey_t raw = nullptr;
    if (gnutls_x509_privkey_init(&raw) < 0)
        return false;
    const Key key(raw);
    const gnutls_datum_t in { reinterpret_cast<unsigned char*>(const_cast<char*>(keyPem.data())),
        static_cast<unsigned int>(keyPem.size()) };
    return gnutls_x509_privkey_import(key.get(), &in, GNUTLS_X509_FMT_PEM) == 0;
}

bool Readable(const std::string& path)
{
    return ::access(path.c_str(), R_OK) == 0;
}

void AddName(gnutls_x509_crt_t crt, gnutls_x509_subject_alt_name_t type, const void* data, unsigned size)
{
    Check(
        gnutls_x509_crt_set_subject_alt_name(crt, type, data, size, GNUTLS_FSAN_APPEND), "certificate name");
}

// A self-signed certificate and its key, PEM.
std::pair<std::string, std::string> MakeSelfSigned()
{
    gnutls_x509_privkey_t rawKey = nullptr;
    Check(gnutls_x509_privkey_init(&rawKey), "key");
    Key key(rawKey);
    Check(gnutls_x509_privkey_generate(
              key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key");

    gnutls_x509_crt_t rawCrt = nullptr;
    Check(gnutls_x509_crt_init(&rawCrt), "certificate");
    Crt crt(rawCrt);
    Check(gnutls_x509_crt_set_version(crt.get(), 3), "certificate version");
    std::array<unsigned char, 16> serial {};
    Check(gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()), "serial");
    serial[0] &= 0x7f; // a positive number
    serial[0] |= 0x01; // without a leading zero byte
    Check(gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size()), "serial");
    const std::time_t now = std::time(nullptr);
    constexpr std::time_t kDay = 24 * 60 * 60;
    Check(gnutls_x509_crt_set_activation_time(crt.get(), now - kDay), "activation");
    Check(gnutls_x509_crt_set_expiration_time(crt.get(), now + 10 * 365 * kDay), "expiration");
    constexpr char kCommonName[] = "Quillshare server";
    Check(gnutls_x509_crt_set_dn_by_oid(
              crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, kCommonName, sizeof kCommonName - 1),
        "certificate subject");
    // The names a visitor on this machine or the local network may use.
    AddName(crt.get(), GNUTLS_SAN_DNSNAME, "localhost", 9);
    std::array<char, 256> host {};
    if (::gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0'
        && std::strcmp(host.data(), "localhost") != 0)
        AddName(crt.get(), GNUTLS_SAN_DNSNAME, host.data(), static_cast<unsigned>(std::strlen(host.data())));
    const unsigned char loopback4[4] = { 127, 0, 0, 1 };
    AddName(crt.get(), GNUTLS_SAN_IPADDRESS, loopback4, sizeof loopback4);
    unsigned char loopback6[16] = {};
    loopback6[15] = 1;
    AddName(crt.get(), GNUTLS_SAN_IPADDRESS, loopback6, sizeof loopback6);
    Check(gnutls_x509_crt_set_key(crt.get(), key.get()), "certificate key");
    Check(gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1), "constraints");
    Check(gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
    Check(gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0), "key purpose");
    std::array<unsigned char, 64> keyId {};
    std::size_t keyIdSize = keyId.size();
    Check(gnutls_x509_crt_get_key_id(crt.get(), 0, keyId.data(), &keyIdSize), "key id");
    Check(gnutls_x509_crt_set_subject_key_id(crt.get(), keyId.data(), keyIdSize), "key id");
    Check(gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0), "signature");

    Datum certPem, keyPem;
    Check(gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_PEM, &certPem.d), "certificate export");
    Check(gnutls_x509_privkey_export2(key.get(), GNUTLS_X509_FMT_PEM, &keyPem.d), "key export");
    return { certPem.Text(), keyPem.Text() };
}
} // namespace

std::string CertificateFingerprint(const std::string& certPem)
{
    const Crt crt = ImportCertificate(certPem);
    std::array<unsigned char, 32> digest {};
    std::size_t size = digest.size();
    Check(gnutls_x509_crt_get_fingerprint(crt.get(), GNUTLS_DIG_SHA256, digest.data(), &size), "fingerprint");
    std::string out;
    char hex[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
        out += hex;
    }
    return out;
}

TlsIdentity TlsIdentity::FromFiles(const std::string& certFile, const std::string& keyFile)
{
    TlsIdentity identity;
    identity.certFile = certFile;
    identity.keyFile = keyFile;
    identity.certPem = ReadFile(certFile);
    identity.keyPem = ReadFile(keyFile);
    CheckCertificateAndKey(identity.certPem, identity.keyPem); // raises when the two do not go together
    identity.fingerprint = CertificateFingerprint(identity.certPem);
    return identity;
}

TlsIdentity TlsIdentity::LoadOrCreate(const std::string& folder)
{
    namespace fs = std::filesystem;
    const std::string certFile = (fs::path(folder) / kTlsCertFileName).string();
    const std::string keyFile = (fs::path(folder) / kTlsKeyFileName).string();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        throw TlsException("cannot make the folder " + folder + ": " + error.message());
    const PairLock lock((fs::path(folder) / kTlsLockFileName).string());
    const bool certThere = fs::exists(certFile, error);
    const bool keyThere = fs::exists(keyFile, error);
    if (certThere && keyThere) {
        // A file there but unreadable is never replaced behind the owner's back.
        if (!Readable(certFile) || !Readable(keyFile))
            return FromFiles(certFile, keyFile);
        try {
            return FromFiles(certFile, keyFile);
        } catch (const TlsException&) {
            // A certificate and a key that are not each other's (what
            // servers racing to make the pair could leave): no start could
            // use them, so a new pair takes their place, and the log says
            // so. Files that are no certificate or no key at all are the
            // owner's to look at, and stay.
            if (!IsCertificateAndKey(ReadFile(certFile), ReadFile(keyFile)))
                throw;
        }
    }
    std::string replaced;
    if (certThere || keyThere)
        replaced = "the certificate and key kept in " + folder
            + " were not a matching pair, so a new pair replaced them: the certificate's fingerprint has "
              "changed";
    TlsIdentity identity;
    identity.certFile = certFile;
    identity.keyFile = keyFile;
    std::tie(identity.certPem, identity.keyPem) = MakeSelfSigned();
    WritePair(certFile, identity.certPem, keyFile, identity.keyPem);
    identity.fingerprint = CertificateFingerprint(identity.certPem);
    identity.replacedNotice = std::move(replaced);
    return identity;
}

std::shared_ptr<const TlsCredentials> TlsIdentity::Credentials() const
{
    return TlsCredentials::AtFirstUse(certPem, keyPem);
}

} // namespace quill
