// A Digest Authorization header, as any visitor may send it before logging
// in. Properties: what parses asks for qop "auth" with an 8-digit count;
// an answer is accepted only when it is the one the password gives, and
// never twice.
#include "DigestAuth.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace quill::web;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string header(reinterpret_cast<const char*>(data), size);
    std::optional<DigestCredentials> parsed = ParseDigestAuthorization(header);
    if (!parsed)
        return 0;
    if (parsed->nc.size() != 8 || parsed->qop.size() != 4)
        std::abort();

    static DigestNonces nonces(64);
    const auto now = DigestNonces::Clock::now();
    // Half the time with a nonce given out, and the right answer when the first byte says so.
    if (size > 0 && (data[0] & 1))
        parsed->nonce = nonces.Issue(now);
    const std::string expected = DigestResponse(parsed->algorithm, parsed->username, parsed->realm, "pw",
        "GET", parsed->uri, parsed->nonce, parsed->nc, parsed->cnonce, parsed->qop);
    if (size > 0 && (data[0] & 2))
        parsed->response = expected;
    std::string given = parsed->response;
    for (char& c : given)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string byRaw = parsed->rawUsername.empty()
        ? std::string()
        : DigestResponse(parsed->algorithm, parsed->rawUsername, parsed->realm, "pw", "GET", parsed->uri,
            parsed->nonce, parsed->nc, parsed->cnonce, parsed->qop);
    const auto verdict = nonces.Check(*parsed, "GET", parsed->uri, parsed->realm, "pw", now);
    if (verdict == DigestNonces::Verdict::Accepted) {
        if (given != expected && given != byRaw)
            std::abort();
        if (nonces.Check(*parsed, "GET", parsed->uri, parsed->realm, "pw", now)
            == DigestNonces::Verdict::Accepted)
            std::abort(); // a replay
    }
    return 0;
}
