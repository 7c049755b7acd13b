/*
 * Parses an "Authorization: Digest" header into DigestCredentials, computes the expected response,
 * writes WWW-Authenticate challenges, and keeps track of the nonces it has given out. A request
 * goes through ParseDigestAuthorization and then DigestNonces::Check, which needs a nonce that
 * Issue gave out on the same object. Check matches realm and uri, looks up the nonce, recomputes
 * the response with DigestResponse, and only then records the request's count in that nonce's
 * window. Issue and Check share the nonce map, and both forget entries that have outlived the
 * lifetime.
 */
#include "DigestAuth.h"
#include "WebText.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QRandomGenerator>

#include <array>
#include <cctype>
#include <utility>

namespace quill::web {

namespace {

// Counts this far below the highest one seen may still come, once each.
constexpr std::uint64_t kCountWindow = 64;

// These are the characters of an HTTP token: letters, digits and the listed punctuation. They are
// used for parameter names, unquoted values and the plain bytes of an extended value.
bool IsTokenChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c))
        || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 8187's charset'language'value, UTF-8 only.
std::optional<std::string> DecodeExtValue(std::string_view text)
{
    // The charset is the text before the first quote, and the language between the two quotes is
    // skipped. For "UTF-8''a%41", first is 5 and second is 6, and decoding from index 7 gives "a"
    // and then "A".
    const std::size_t first = text.find('\'');
    const std::size_t second = first == std::string_view::npos ? first : text.find('\'', first + 1);
    if (second == std::string_view::npos || !EqualsIgnoringCase(text.substr(0, first), "UTF-8"))
        return std::nullopt;
    std::string out;
    for (std::size_t i = second + 1; i < text.size(); ++i) {
        if (text[i] != '%') {
            if (!IsTokenChar(text[i]))
                return std::nullopt;
            out += text[i];
            continue;
        }
        // An escape needs two hex digits inside the text, so a trailing "%4" fails.
        if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0)
            return std::nullopt;
        out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        i += 2;
    }
    return out;
}

QCryptographicHash::Algorithm QtAlgorithm(DigestAlgorithm algorithm)
{
    return algorithm == DigestAlgorithm::Sha256 ? QCryptographicHash::Sha256 : QCryptographicHash::Md5;
}

std::string HexHash(DigestAlgorithm algorithm, std::string_view text)
{
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(text.data(), static_cast<qsizetype>(text.size())), QtAlgorithm(algorithm));
    return digest.toHex().toStdString();
}

// Security: the time taken does not tell how much of a guess was right.
bool EqualInConstantTime(std::string_view expected, std::string_view given)
{
    if (expected.size() != given.size())
        return false;
    // Only `given` is lowered, so an upper-case hex answer matches the lower-case hex that
    // DigestResponse produces through QByteArray::toHex.
    unsigned char differ = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        differ
            |= static_cast<unsigned char>(expected[i] ^ std::tolower(static_cast<unsigned char>(given[i])));
    return differ == 0;
}

} // namespace

std::optional<DigestCredentials> ParseDigestAuthorization(std::string_view header)
{
    constexpr std::string_view kScheme = "Digest";
    // The scheme is matched ignoring case and must be followed by a space or tab, so "Digest"
    // alone or "Digestx" fails.
    if (header.size() <= kScheme.size() || !EqualsIgnoringCase(header.substr(0, kScheme.size()), kScheme)
        || (header[kScheme.size()] != ' ' && header[kScheme.size()] != '\t'))
        return std::nullopt;

    std::map<std::string, std::string> params;
    std::string_view rawUsername;
    std::size_t i = kScheme.size();
    const auto skipSpace = [&] {
        while (i < header.size() && (header[i] == ' ' || header[i] == '\t'))
            ++i;
    };
    while (true) {
        skipSpace();
        while (i < header.size() && header[i] == ',') { // empty list elements
            ++i;
            skipSpace();
        }
        if (i == header.size())
            break;
        std::string name;
        while (i < header.size() && IsTokenChar(header[i]))
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(header[i++])));
        skipSpace();
        if (name.empty() || i == header.size() || header[i] != '=')
            return std::nullopt;
        ++i;
        skipSpace();
        std::string value;
        if (i < header.size() && header[i] == '"') {
            const std::size_t opened = ++i;
            bool closed = false;
            while (i < header.size()) {
                char c = header[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash takes the next character as it is, and a backslash as the last byte
                // fails.
                if (c == '\\') {
                    if (i == header.size())
                        return std::nullopt;
                    c = header[i++];
                }
                value += c;
            }
            if (!closed)
                return std::nullopt;
            if (name == "username")
                rawUsername = header.substr(opened, i - 1 - opened);
        } else {
            while (i < header.size() && IsTokenChar(header[i]))
                value += header[i++];
            if (value.empty())
                return std::nullopt;
        }
        if (!params.emplace(std::move(name), std::move(value)).second)
            return std::nullopt; // a parameter told twice
        skipSpace();
        // Only a comma or the end may follow a value, so two parameters with no comma between them
        // fail.
        if (i < header.size() && header[i] != ',')
            return std::nullopt;
    }

    const auto take = [&](const char* name) -> std::optional<std::string> {
        const auto found = params.find(name);
        if (found == params.end())
            return std::nullopt;
        return found->second;
    };
    DigestCredentials out;
    const auto plainName = take("username");
    const auto extName = take("username*");
    // Exactly one of username and username* must be given; both or neither fail.
    if (plainName.has_value() == extName.has_value())
        return std::nullopt;
    if (extName) {
        const auto decoded = DecodeExtValue(*extName);
        if (!decoded)
            return std::nullopt;
        out.username = *decoded;
    } else {
        out.username = *plainName;
        if (rawUsername != out.username)
            out.rawUsername = rawUsername;
    }
    if (const auto userhash = take("userhash"); userhash && !EqualsIgnoringCase(*userhash, "false"))
        return std::nullopt; // not offered: the name cannot be had back from its hash
    // Without an algorithm parameter, MD5 stays. Any name other than SHA-256 or MD5, including the
    // -sess forms, fails.
    if (const auto algorithm = take("algorithm")) {
        if (EqualsIgnoringCase(*algorithm, "SHA-256"))
            out.algorithm = DigestAlgorithm::Sha256;
        else if (!EqualsIgnoringCase(*algorithm, "MD5"))
            return std::nullopt;
    }
    // These are the parameters that qop "auth" needs, and a missing one fails the whole header.
    const std::pair<const char*, std::string*> needed[] = { { "realm", &out.realm }, { "nonce", &out.nonce },
        { "uri", &out.uri }, { "response", &out.response }, { "cnonce", &out.cnonce }, { "qop", &out.qop },
        { "nc", &out.nc } };
    for (const auto& [name, field] : needed) {
        const auto value = take(name);
        if (!value)
            return std::nullopt;
        *field = *value;
    }
    out.opaque = take("opaque").value_or("");
    // nc must be exactly eight hex digits, so Check can read it with stoull in base 16 and it fits
    // in 64 bits.
    if (!EqualsIgnoringCase(out.qop, "auth") || out.nc.size() != 8 || out.nonce.empty() || out.cnonce.empty())
        return std::nullopt;
    for (char c : out.nc) {
        if (HexValue(c) < 0)
            return std::nullopt;
    }
    return out;
}

std::string DigestResponse(DigestAlgorithm algorithm, std::string_view user, std::string_view realm,
    std::string_view password, std::string_view method, std::string_view uri, std::string_view nonce,
    std::string_view nc, std::string_view cnonce, std::string_view qop)
{
    const auto join = [](std::initializer_list<std::string_view> parts) {
        std::string out;
        bool first = true;
        for (const std::string_view part : parts) {
            // std::exchange returns the old flag, so a colon goes before every part except the
            // first: { "a", "b", "c" } gives "a:b:c".
            if (!std::exchange(first, false))
                out += ':';
            out += part;
        }
        return out;
    };
    const std::string ha1 = HexHash(algorithm, join({ user, realm, password }));
    const std::string ha2 = HexHash(algorithm, join({ method, uri }));
    return HexHash(algorithm, join({ ha1, nonce, nc, cnonce, qop, ha2 }));
}

std::string DigestChallenge(
    DigestAlgorithm algorithm, std::string_view realm, std::string_view nonce, bool stale)
{
    // realm and nonce are written between quotes exactly as given.
    std::string out = "Digest realm=\"";
    out += realm;
    out += "\", qop=\"auth\", algorithm=";
    out += algorithm == DigestAlgorithm::Sha256 ? "SHA-256" : "MD5";
    out += ", nonce=\"";
    out += nonce;
    out += '"';
    if (stale)
        out += ", stale=true";
    return out;
}

DigestNonces::DigestNonces(std::size_t capacity, std::chrono::seconds lifetime)
    : capacity_(capacity > 0 ? capacity : 1)
    , lifetime_(lifetime)
{
}

std::string DigestNonces::Issue(Clock::time_point now)
{
    // Forget what has expired, then the oldest beyond capacity.
    while (!order_.empty() && (nonces_.size() >= capacity_ || now - order_.front().first > lifetime_)) {
        // The front of order_ is the oldest nonce. Its map entry may already be gone, because
        // Check erases expired nonces, and then erase does nothing.
        nonces_.erase(order_.front().second);
        order_.pop_front();
    }
    std::array<quint32, 4> random {};
    // Sixteen bytes from the system's random source become 32 hex characters.
    QRandomGenerator::system()->fillRange(random.data(), random.size());
    const std::string nonce
        = QByteArray(reinterpret_cast<const char*>(random.data()), sizeof random).toHex().toStdString();
    // A new nonce has no accepted count yet: highest is 0 and the window is empty.
    nonces_[nonce] = Entry { now, 0, 0 };
    order_.emplace_back(now, nonce);
    return nonce;
}

DigestNonces::Verdict DigestNonces::Check(const DigestCredentials& c, std::string_view method,
    std::string_view target, std::string_view realm, std::string_view password, Clock::time_point now)
{
    // The uri must equal the request target byte for byte, so an answer made for another resource
    // is refused before any hashing.
    if (c.realm != realm || c.uri != target)
        return Verdict::Unusable;
    const auto found = nonces_.find(c.nonce);
    // A nonce that was never issued or has been forgotten gets a stale answer, so the client asks
    // again with a fresh one.
    if (found == nonces_.end())
        return Verdict::Stale;
    Entry& entry = found->second;
    if (now - entry.issued > lifetime_) {
        nonces_.erase(found);
        return Verdict::Stale;
    }
    const auto answers = [&](const std::string& user) {
        return EqualInConstantTime(DigestResponse(c.algorithm, user, c.realm, password, method, c.uri,
                                       c.nonce, c.nc, c.cnonce, c.qop),
            c.response);
    };
    // The password is checked before the count is recorded, so a wrong answer does not use up a
    // count. The raw name is tried only when it was kept because it differs.
    if (!answers(c.username) && (c.rawUsername.empty() || !answers(c.rawUsername)))
        return Verdict::WrongPassword;

    // Security: each count once per nonce; a request sent again is refused.
    const std::uint64_t count = std::stoull(c.nc, nullptr, 16);
    // Counts start at one, so "00000000" is refused.
    if (count == 0)
        return Verdict::Unusable;
    // A higher count moves the window. For example, with highest 5 and count 7, shift is 2: below
    // moves left by 2 and bit 1 is set for the old highest, 5. Highest becomes 7, and 6 (bit 0)
    // stays open.
    if (count > entry.highest) {
        const std::uint64_t shift = count - entry.highest;
        entry.below = shift >= kCountWindow ? 0 : entry.below << shift;
        // The old highest is recorded only when it was a real count (not the initial 0) and still
        // lies inside the window after the shift.
        if (entry.highest > 0 && shift <= kCountWindow)
            entry.below |= std::uint64_t { 1 } << (shift - 1);
        entry.highest = count;
        return Verdict::Accepted;
    }
    const std::uint64_t back = entry.highest - count; // 0: the highest itself
    // The highest itself, and any count more than kCountWindow below it, counts as already used.
    if (back == 0 || back > kCountWindow)
        return Verdict::Stale;
    // Continuing the example: count 6 gives back 1 and bit 0, so it is accepted once. Count 5
    // gives back 2, whose bit is already set, so it is stale.
    const std::uint64_t bit = std::uint64_t { 1 } << (back - 1);
    if (entry.below & bit)
        return Verdict::Stale;
    entry.below |= bit;
    return Verdict::Accepted;
}

} // namespace quill::web
