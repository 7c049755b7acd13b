// The certificate and key a front end's servers show over TLS (FTP, and the
// web front end's HTTPS): the owner's own files, or a self-signed
// certificate made once on the first start and kept in the user's settings
// folder, so its fingerprint stays the same from start to start.
#pragma once

#include "TlsSession.h"

#include <memory>
#include <string>

namespace quill {

struct TlsIdentity {
    std::string certPem;
    std::string keyPem;
    // SHA-256 of the certificate, "AB:CD:...": what a visitor compares.
    std::string fingerprint;
    // Where they were read from or written to.
    std::string certFile;
    std::string keyFile;
    // Set when LoadOrCreate found a pair that did not go together and made
    // a new one in its place: the line for the log.
    std::string replacedNotice;

    // The owner's own certificate and key files. Raises TlsException when a
    // file cannot be read or the two do not make a certificate and its key.
    static TlsIdentity FromFiles(const std::string& certFile, const std::string& keyFile);

    // The certificate kept in `folder` (made with the folder when missing):
    // read when there, otherwise made (ECDSA P-256, self-signed, for
    // localhost, 127.0.0.1, ::1 and this host's name) and written, the key
    // readable by the user alone. Processes that start at once take turns
    // (a lock file in the folder), so they end with one pair; the files are
    // written under other names and renamed into place. A file that is there
    // but unreadable raises TlsException: it is never replaced behind the
    // owner's back; a readable pair that does not go together is replaced
    // (replacedNotice says so).
    static TlsIdentity LoadOrCreate(const std::string& folder);

    // Credentials for the engine's sessions, made when the first session
    // needs them (the pair was checked when it was read or made).
    std::shared_ptr<const TlsCredentials> Credentials() const;
};

// The SHA-256 fingerprint of a PEM certificate, "AB:CD:..."; raises TlsException.
std::string CertificateFingerprint(const std::string& certPem);

// How front ends introduce the fingerprint, in their logs and the invitation.
inline constexpr char kFingerprintText[] = "Fingerprint of the server's certificate: ";

// File names inside the settings folder.
inline constexpr char kTlsCertFileName[] = "server-certificate.pem";
inline constexpr char kTlsKeyFileName[] = "server-key.pem";
inline constexpr char kTlsLockFileName[] = "server-certificate.lock";

} // namespace quill
