// What a visitor reads about the server's own certificate, in the same words
// wherever it appears: the invitation, the web pages' footer and the README.
#pragma once

namespace quill {

inline constexpr char kCertificateAdviceText[]
    = "About the certificate: the server made it itself, so your program warns that it is not trusted. "
      "Check that its SHA-256 fingerprint is the one you were given (FileZilla shows it when it asks; "
      "elsewhere: openssl s_client -connect HOST:PORT -starttls ftp </dev/null | openssl x509 -noout "
      "-fingerprint -sha256), then accept it: in FileZilla, tick the box to always trust it and press OK; "
      "in lftp, set ssl:verify-certificate/HOST no; with curl, add --insecure.";

} // namespace quill
