// Digest logins: the answer's arithmetic, the header's parsing, and the
// nonces with their counts (replays, forgeries, expiry, forgetting).
#include "DigestAuth.h"

#include <gtest/gtest.h>

using namespace quill::web;
using namespace std::chrono_literals;

namespace {

// The worked example of RFC 7616, section 3.9.1.
constexpr char kNonce[] = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
// The client nonce and realm of that example; the other inputs are written inline below.
constexpr char kCnonce[] = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
constexpr char kRealm[] = "http-auth@example.org";

} // namespace

TEST(DigestAuth, AnswersMatchTheWorkedExampleForBothAlgorithms)
{
    // MD5 answers are 32 hex digits and SHA-256 answers 64, all lower case.
    EXPECT_EQ(DigestResponse(DigestAlgorithm::Md5, "Mufasa", kRealm, "Circle of Life", "GET",
                  "/dir/index.html", kNonce, "00000001", kCnonce, "auth"),
        "8ca523f5e9506fed4657c9700eebdbec");
    EXPECT_EQ(DigestResponse(DigestAlgorithm::Sha256, "Mufasa", kRealm, "Circle of Life", "GET",
                  "/dir/index.html", kNonce, "00000001", kCnonce, "auth"),
        "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
}

TEST(DigestAuth, HeadersParseOnlyWhenTheyAskForWhatIsOffered)
{
    // Fields shared by every case. The uri keeps its query, and nc is eight hex digits.
    const std::string rest
        = R"(, realm="r", nonce="n", uri="/a?b=c", response="ab", cnonce="c", nc=0000000a)";
    const struct {
        std::string header;
        const char* user; // nullptr: refused
        DigestAlgorithm algorithm = DigestAlgorithm::Md5;
    } cases[] = {
        { R"(Digest username="Mufasa", qop=auth)" + rest, "Mufasa" },
        { R"(digest  USERNAME="a\"b",qop="auth", algorithm=sha-256)" + rest, "a\"b",
            DigestAlgorithm::Sha256 },
        { R"(Digest username*=UTF-8''J%C3%A4s%C3%B8n, qop=auth, algorithm=MD5)" + rest,
            "J\xC3\xA4s\xC3\xB8n" },
        { R"(Digest username="u", qop=auth, userhash=false, opaque="o")" + rest, "u" },
        { R"(Digest username="DOMAIN\user", qop=auth)" + rest, "DOMAINuser" }, // and rawUsername, below
        { R"(Basic dTpwdw==)", nullptr },
        { R"(Digest username="u")" + rest, nullptr }, // no qop: the old form without counts
        { R"(Digest username="u", qop=auth-int)" + rest, nullptr },
        { R"(Digest username="u", qop=auth, algorithm=MD5-sess)" + rest, nullptr },
        { R"(Digest username="u", qop=auth, algorithm=SHA-512-256)" + rest, nullptr },
        { R"(Digest username="u", qop=auth, userhash=true)" + rest, nullptr },
        { R"(Digest username="u", username*=UTF-8''u, qop=auth)" + rest, nullptr },
        { R"(Digest username*=ISO-8859-1''u, qop=auth)" + rest, nullptr },
        { R"(Digest username="u", qop=auth, qop=auth)" + rest, nullptr }, // told twice
        { R"(Digest username="u, qop=auth)" + rest, nullptr }, // a quote never closed
        { R"(Digest username="u" qop=auth)" + rest, nullptr }, // no comma
        { R"(Digest username="u", qop=auth)" + rest + ", nc=1", nullptr },
        { R"(Digest username="u", qop=auth, realm="r", nonce="n", uri="/", response="ab", cnonce="c", nc=1)",
            nullptr }, // a count of other than 8 hex digits
        { R"(Digest username="u", qop=auth, realm="r", nonce="n", uri="/", response="ab", nc=00000001)",
            nullptr }, // no cnonce
    };
    // Refused: other schemes, missing qop or cnonce, other qop or algorithm values, hashed names,
    // both name forms, other charsets, any parameter given twice (the trailing nc=1 repeats rest's
    // nc), an unclosed quote, and a missing comma.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const auto got = ParseDigestAuthorization(c.header);
        // A header wrongly accepted or refused stops here before its fields are read.
        ASSERT_EQ(got.has_value(), c.user != nullptr);
        if (got) {
            EXPECT_EQ(got->username, c.user);
            EXPECT_EQ(got->algorithm, c.algorithm);
            EXPECT_EQ(got->uri, "/a?b=c");
            EXPECT_EQ(got->nc, "0000000a");
        }
    }
}

TEST(DigestAuth, ChallengeNamesTheAlgorithmAndStaleness)
{
    EXPECT_EQ(DigestChallenge(DigestAlgorithm::Sha256, "Q", "abc", false),
        R"(Digest realm="Q", qop="auth", algorithm=SHA-256, nonce="abc")");
    EXPECT_EQ(DigestChallenge(DigestAlgorithm::Md5, "Q", "abc", true),
        R"(Digest realm="Q", qop="auth", algorithm=MD5, nonce="abc", stale=true)");
}

namespace {

using Verdict = DigestNonces::Verdict;

// A client's answer to `nonce`, its count `nc`, for GET /f with `password`.
DigestCredentials Answer(const std::string& nonce, unsigned nc, const std::string& password = "pw",
    DigestAlgorithm algorithm = DigestAlgorithm::Sha256)
{
    char count[9];
    // Eight lower-case hex digits, as the header carries them: 200 becomes 000000c8.
    std::snprintf(count, sizeof count, "%08x", nc);
    DigestCredentials c;
    c.username = "anyone";
    c.realm = "Q";
    c.nonce = nonce;
    c.uri = "/f";
    c.cnonce = "cn";
    c.qop = "auth";
    c.nc = count;
    c.algorithm = algorithm;
    // Hashed as a client would, for GET and /f. A wrong password gives a response the server's own
    // hash will not match.
    c.response = DigestResponse(
        algorithm, c.username, c.realm, password, "GET", c.uri, nonce, c.nc, c.cnonce, c.qop);
    return c;
}

} // namespace

TEST(DigestAuth, EachCountOncePerNonceWithinAWindowAndOnlyForNoncesGivenOut)
{
    // At most 16 nonces remembered, each valid for 300 seconds.
    DigestNonces nonces(16, 300s);
    const auto t0 = DigestNonces::Clock::now();
    const std::string nonce = nonces.Issue(t0);
    const auto check
        = [&](const DigestCredentials& c, const char* method = "GET", const char* target = "/f") {
              // Every check runs one second after issue, well within the lifetime.
              return nonces.Check(c, method, target, "Q", "pw", t0 + 1s);
          };
    // The steps share the nonce's record of used counts, so their order matters.
    const struct {
        DigestCredentials answer;
        Verdict expected;
        const char* why;
    } steps[] = {
        { Answer(nonce, 1, "wrong"), Verdict::WrongPassword, "a wrong password" },
        { Answer(nonce, 1), Verdict::Accepted, "the right one; the wrong try used no count" },
        { Answer(nonce, 1), Verdict::Stale, "the same request again" },
        { Answer(nonce, 4, "pw", DigestAlgorithm::Md5), Verdict::Accepted,
            "the other algorithm, counts skipped" },
        { Answer(nonce, 3), Verdict::Accepted, "parallel requests arrive out of order" },
        { Answer(nonce, 2), Verdict::Accepted, "..." },
        { Answer(nonce, 3), Verdict::Stale, "but each once" },
        { Answer(nonce, 200), Verdict::Accepted, "a jump ahead" },
        { Answer(nonce, 100), Verdict::Stale, "too far behind to be told from a replay" },
        { Answer(nonce, 0), Verdict::Unusable, "no count" },
        { Answer("0123456789abcdef0123456789abcdef", 1), Verdict::Stale, "a nonce never given out" },
    };
    for (const auto& step : steps)
        EXPECT_EQ(check(step.answer), step.expected) << step.why;
    // The answer is for one request: another method or target is not it.
    EXPECT_EQ(check(Answer(nonce, 300), "PUT"), Verdict::WrongPassword);
    // The header names /f while the request targets /g, so the answer is unusable before any
    // password check.
    EXPECT_EQ(check(Answer(nonce, 301), "GET", "/g"), Verdict::Unusable);
    auto otherRealm = Answer(nonce, 302);
    otherRealm.realm = "R";
    EXPECT_EQ(check(otherRealm), Verdict::Unusable);
    // A name its client hashed with the backslash it left unescaped, or escaped.
    for (const char* quoted : { R"(DOMAIN\user)", R"(DOMAIN\\user)" }) {
        auto named = *ParseDigestAuthorization(std::string("Digest username=\"") + quoted
            + R"(", realm="Q", uri="/f", qop=auth, nonce="n", cnonce="cn", nc=00000400, response="r")");
        named.nonce = nonce;
        // quoted[7] is the character after "DOMAIN\", a backslash only in the escaped form. The
        // two forms get different counts, so the second is not refused as a replay.
        named.nc = quoted[7] == '\\' ? "00000401" : "00000400";
        named.response = DigestResponse(DigestAlgorithm::Md5, "DOMAIN\\user", "Q", "pw", "GET", "/f", nonce,
            named.nc, named.cnonce, "auth");
        EXPECT_EQ(check(named), Verdict::Accepted) << quoted;
    }
    // Old nonces are asked again, the password not looked at.
    EXPECT_EQ(nonces.Check(Answer(nonce, 303, "wrong"), "GET", "/f", "Q", "pw", t0 + 301s), Verdict::Stale);
}

TEST(DigestAuth, NoncesAreFreshAndTheOldestAreForgottenBeyondCapacity)
{
    DigestNonces nonces(3, 300s);
    const auto t0 = DigestNonces::Clock::now();
    const std::string first = nonces.Issue(t0);
    std::string last;
    for (int i = 0; i < 100; ++i) {
        last = nonces.Issue(t0);
        // Each of 100 nonces issued at the same instant differs from the first.
        ASSERT_NE(last, first);
    }
    // 32 characters per nonce.
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(nonces.Remembered(), 3u);
    // Forgotten beyond capacity, the first nonce is stale even with the right password.
    EXPECT_EQ(nonces.Check(Answer(first, 1), "GET", "/f", "Q", "pw", t0), Verdict::Stale);
    EXPECT_EQ(nonces.Check(Answer(last, 1), "GET", "/f", "Q", "pw", t0), Verdict::Accepted);
    // Expired ones go as new ones are given out, whatever the capacity.
    nonces.Issue(t0 + 400s);
    // The three nonces issued at t0 are past their 300 seconds at t0 + 400s and go, leaving only
    // the new one.
    EXPECT_EQ(nonces.Remembered(), 1u);
}
