// Digest access authentication (RFC 7616) for the share's one password:
// the challenges a 401 offers (SHA-256 and MD5, qop "auth") and the check
// of an answer to them. Any user name does: the one the visitor sends is
// the one its answer is checked with, against exactly the password.
//
// Nonces are random, given out here and remembered (a bounded number, for
// a bounded time) with the counts ("nc") already used with each: an answer
// with a nonce not given out, forgotten or too old, or a count used before
// (a replayed request), is asked again as stale and never reaches the
// password check. Counts may arrive out of order (a client's parallel
// requests) within a window below the highest seen.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quill::web {

enum class DigestAlgorithm { Md5, Sha256 };

// The parameters of an "Authorization: Digest ..." header.
struct DigestCredentials {
    std::string username; // decoded when sent as username*
    // The name as it stood between its quotes, when that differs: some
    // clients leave a backslash unescaped ("DOMAIN\user") and hash it so.
    std::string rawUsername;
    std::string realm, nonce, uri, response, cnonce, qop, nc, opaque;
    DigestAlgorithm algorithm = DigestAlgorithm::Md5; // the default when none is named
};

// Nothing when the header is not Digest, does not parse, or lacks what
// qop "auth" needs (username, realm, nonce, uri, response, qop, nc, cnonce),
// or asks for what is not offered (another qop or algorithm, -sess, userhash).
std::optional<DigestCredentials> ParseDigestAuthorization(std::string_view header);

// The expected "response": lower-case hex of
// H(H(user:realm:password):nonce:nc:cnonce:qop:H(method:uri)).
std::string DigestResponse(DigestAlgorithm algorithm, std::string_view user, std::string_view realm,
    std::string_view password, std::string_view method, std::string_view uri, std::string_view nonce,
    std::string_view nc, std::string_view cnonce, std::string_view qop);

// A WWW-Authenticate value: Digest realm="...", qop="auth", algorithm=..., nonce="..."[, stale=true].
std::string DigestChallenge(
    DigestAlgorithm algorithm, std::string_view realm, std::string_view nonce, bool stale);

class DigestNonces {
public:
    using Clock = std::chrono::steady_clock;

    explicit DigestNonces(
        std::size_t capacity = 4096, std::chrono::seconds lifetime = std::chrono::seconds(300));

    // A fresh nonce, remembered from `now`; the oldest is forgotten beyond capacity.
    std::string Issue(Clock::time_point now);

    enum class Verdict {
        Accepted,
        WrongPassword, // counts as a failed login
        Stale, // asked again (stale=true); the password was not looked at
        Unusable, // not for this request (realm, uri) or not ours: asked again
    };
    // `target` is the request target as sent; `realm` ours.
    Verdict Check(const DigestCredentials& credentials, std::string_view method, std::string_view target,
        std::string_view realm, std::string_view password, Clock::time_point now);

    std::size_t Remembered() const { return nonces_.size(); }

private:
    struct Entry {
        Clock::time_point issued;
        std::uint64_t highest = 0; // highest count accepted
        std::uint64_t below = 0; // bit i: count highest-1-i accepted
    };
    std::size_t capacity_;
    std::chrono::seconds lifetime_;
    std::map<std::string, Entry, std::less<>> nonces_;
    std::deque<std::pair<Clock::time_point, std::string>> order_; // as given out, oldest first
};

} // namespace quill::web
