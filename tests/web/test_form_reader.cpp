// Posted forms read as they arrive: the fields and files each body gives,
// whatever pieces it comes in, the bodies refused, and a large file passed on
// whole with little held back.
#include "FormReader.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace quill::web;
using namespace std::string_literals;

namespace {

struct Part {
    std::string key;
    std::optional<std::string> filename;
    std::string data;
    bool operator==(const Part&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Part& part)
{
    return out << "{" << part.key << ", " << (part.filename ? "\"" + *part.filename + "\"" : "no file")
               << ", " << part.data.size() << " bytes: " << part.data.substr(0, 40) << "}";
}

// Gathers the receiver's calls into parts, checking that each part's calls
// start at offset 0 and follow on without gaps, with a call of size 0 only
// for an empty value.
class Collector {
public:
    // The lambda captures this, so the Collector must outlive the reader it is given to; in Read
    // the collector is declared before the reader and so is destroyed after it.
    FormReader::Receiver Receiver()
    {
        return [this](const std::string& key, const char* filename, const char* data, uint64_t offset,
                   std::size_t size) {
            ++calls;
            // An offset of 0 always opens a new part, which is how a repeated key such as "files"
            // comes out as two separate parts rather than one.
            if (offset == 0) {
                parts.push_back({ key, filename ? std::optional<std::string>(filename) : std::nullopt, {} });
            } else {
                EXPECT_FALSE(parts.empty());
                EXPECT_EQ(parts.back().key, key);
                // The offset must equal the bytes gathered so far for this part, so any gap,
                // overlap or repeated span in the reader's calls fails here.
                EXPECT_EQ(offset, parts.back().data.size());
                EXPECT_NE(size, 0u) << "a call of size 0 after the first";
            }
            // On the opening call of an empty value the size is 0 and nothing is appended, leaving
            // a part with empty data.
            parts.back().data.append(data, size);
            // Returning true lets the reader go on; ReceiverStopsTheReading covers a receiver that
            // returns false.
            return true;
        };
    }
    std::vector<Part> parts;
    std::size_t calls = 0;
};

struct Outcome {
    // Left false when Create refuses the type, so a refused type reads as a refused body.
    bool ok = false;
    std::vector<Part> parts;
};

// The body fed in pieces of the given sizes, taken in turn (0: whole).
Outcome Read(std::string_view contentType, std::string_view body, std::vector<std::size_t> pieces = { 0 })
{
    Collector collector;
    // Create yields something false for a type it does not take, and the test stops there with no
    // parts.
    auto reader = FormReader::Create(contentType, collector.Receiver());
    EXPECT_TRUE(reader) << contentType;
    if (!reader)
        return {};
    bool ok = true;
    std::size_t i = 0;
    // Piece sizes are taken in turn and cycled; a size of 0 means the rest of the body. With a
    // 10-byte body and pieces {3, 7, 1, 64} the feeds are 3 then 7; with {2, 600} they are 2 then
    // 8. An empty body gets no feed at all, only Finish.
    for (std::size_t at = 0; at < body.size(); ++i) {
        const std::size_t piece = pieces[i % pieces.size()] == 0 ? body.size() : pieces[i % pieces.size()];
        const std::size_t size = std::min(piece, body.size() - at);
        // Feed is called before the && so it runs for every piece even after an earlier refusal,
        // and one false result keeps ok false to the end.
        ok = reader->Feed(body.data() + at, size) && ok;
        at += size;
    }
    // Finish is always called and its result joins the rest, so a refusal at any step, whether in
    // a feed or at the end, fails the outcome.
    ok = reader->Finish() && ok;
    return { ok, collector.parts };
}

const char kUrlEncoded[] = "application/x-www-form-urlencoded";

// Each part is opened by "--" and the boundary, then CRLF, and closed by CRLF, then the closing
// delimiter follows; Multipart("B", {"x"}) gives "--B\r\nx\r\n--B--\r\n".
std::string Multipart(std::string_view boundary, std::initializer_list<std::string_view> parts)
{
    std::string body;
    for (std::string_view part : parts)
        body.append("--").append(boundary).append("\r\n").append(part).append("\r\n");
    return body.append("--").append(boundary).append("--\r\n");
}

TEST(FormReader, WellFormedBodiesGiveTheirFieldsInAnyPieces)
{
    // A key of exactly the limit is expected to pass; the refused-bodies test shows that one byte
    // more is refused.
    const std::string longKey(kMaxFormKeyBytes, 'k');
    // The space and punctuation in this boundary mean it can only be given quoted in the
    // Content-Type.
    const std::string quotedBoundary = "a'()+_,-./:=? z";
    struct Case {
        std::string contentType;
        std::string body;
        std::vector<Part> parts;
    };
    // In the multipart case the epilogue, including the "--XyZ" part after the closing delimiter,
    // gives nothing; parts without a name, with an empty name or with no headers at all are
    // dropped, and an empty filename still counts as a file.
    const Case cases[] = {
        { kUrlEncoded, "a=1&b=x+y%20z%2b", { { "a", {}, "1" }, { "b", {}, "x y z+" } } },
        // A name alone is an empty field; a pair without a name is skipped.
        { "Application/X-WWW-Form-Urlencoded; charset=UTF-8",
            "flag&empty=&=gone&&k%3Dy=%26=&" + longKey + "=",
            { { "flag", {}, "" }, { "empty", {}, "" }, { "k=y", {}, "&=" }, { longKey, {}, "" } } },
        { kUrlEncoded, "", {} },
        { "multipart/form-data; boundary=XyZ",
            "preamble, ignored\r\n"
                + Multipart("XyZ",
                    { "Content-Disposition: form-data; name=\"token\"\r\n\r\nt0k",
                        "Content-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n"
                        "Content-Type: text/plain\r\n\r\nline 1\r\nline 2\r\n",
                        "Content-Disposition: form-data; name=\"files\"; filename=\"\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n",
                        "Content-Disposition: form-data\r\n\r\nno name, not handed on",
                        "Content-Disposition: form-data; name=\"\"\r\n\r\nempty name, not handed on",
                        "\r\nno headers at all", "Content-Disposition: form-data; name=\"empty\"\r\n\r\n" })
                + "epilogue, ignored\r\n--XyZ\r\nContent-Disposition: form-data; name=\"late\"\r\n\r\nx",
            { { "token", {}, "t0k" }, { "files", "a.txt", "line 1\r\nline 2\r\n" }, { "files", "", "" },
                { "empty", {}, "" } } },
        // Quoted boundary, parameters in another order and case, header names
        // in any case, bare LF header lines, blanks after a boundary, escaped
        // quotes, an extended file name ignored, folded header lines.
        { "MULTIPART/Form-Data; charset=utf-8; BOUNDARY=\"" + quotedBoundary + "\"",
            "--" + quotedBoundary + " \t\r\n"
                + "content-disposition : Form-Data; filename=\"say \\\"hi\\\".txt\"; filename*=UTF-8''x.txt;"
                  " NAME=up\n\nhi\r\n--"
                + quotedBoundary + "\r\nCONTENT-DISPOSITION: form-data;\r\n name=\"folded\"\r\n\r\nf\r\n--"
                + quotedBoundary + "--",
            { { "up", "say \"hi\".txt", "hi" }, { "folded", {}, "f" } } },
        { "multipart/form-data; boundary=B", "--B--\r\n", {} },
        { "multipart/form-data; boundary=" + std::string(kMaxBoundaryBytes, 'b'),
            Multipart(
                std::string(kMaxBoundaryBytes, 'b'), { "Content-Disposition: form-data; name=a\r\n\r\n1" }),
            { { "a", {}, "1" } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        // Each body is read whole, byte by byte, in mixed sizes, and as 2 bytes then the rest, and
        // must give the same parts each time.
        const std::vector<std::vector<std::size_t>> splits = { { 0 }, { 1 }, { 3, 7, 1, 64 }, { 2, 600 } };
        for (const std::vector<std::size_t>& pieces : splits) {
            // Only the first size is shown, which is enough to tell the four splits apart.
            SCOPED_TRACE(::testing::Message() << "pieces of " << pieces[0]);
            const Outcome outcome = Read(c.contentType, c.body, pieces);
            EXPECT_TRUE(outcome.ok);
            EXPECT_EQ(outcome.parts, c.parts);
        }
    }
}

TEST(FormReader, DataThatOnlyLooksLikeABoundaryIsKept)
{
    // Every near boundary inside a file's data, with the body cut in two at
    // every place.
    const std::string data
        = "\r\n--Boun|\r\n--Boundaryx|\r\n--Boundary-x|--Boundary\r\n|\r\r\n--Bo\r\n-|\r\n--";
    // The value of g starts with the boundary text but has no CRLF in front of it, so it is
    // expected back as plain data.
    const std::string body = Multipart("Boundary",
        { "Content-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\n" + data,
            "Content-Disposition: form-data; name=\"g\"\r\n\r\n--Boundary" });
    const std::vector<Part> expected = { { "f", "f.bin", data }, { "g", {}, "--Boundary" } };
    // The cut runs from 0 to the full size: with pieces {cut, size}, a cut of 0 feeds the body
    // whole, and any other cut feeds it in two pieces, the second holding the rest.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        SCOPED_TRACE(cut);
        const Outcome outcome = Read("multipart/form-data; boundary=Boundary", body, { cut, body.size() });
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.parts, expected);
    }
}

TEST(FormReader, MalformedOrCutBodiesAreRefused)
{
    const std::string b = "multipart/form-data; boundary=B";
    // A complete part with no closing delimiter after it, the base for the cases that are cut
    // short.
    const std::string field = "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n";
    const std::pair<std::string, std::string> cases[] = {
        { kUrlEncoded, "a=%zz" },
        { kUrlEncoded, "a=1%4" },
        { kUrlEncoded, "a%2=1" },
        { kUrlEncoded, "a=%2&b=1" },
        { kUrlEncoded, std::string(kMaxFormKeyBytes + 1, 'k') + "=1" },
        { kUrlEncoded, std::string(kMaxFormKeyBytes + 1, 'k') },
        { b, "" },
        { b, "only a preamble" },
        { b, field },
        { b, field + "--B-" },
        { b, field + "--B" },
        { b, "--B\r\nContent-Disposition: form-data; name=a\r\n" },
        { b, "--B\r\nContent-Disposition: form-data; name=a\r\n--B--\r\n" },
        { b, "--B\r\nContent-Disposition form-data\r\n\r\n1\r\n--B--" },
        { b, "--B\r\nContent-Disposition: form-data; name=\"a\r\n\r\n1\r\n--B--" },
        { b, "--B\r\nContent-Disposition: form-data; name\r\n\r\n1\r\n--B--" },
        { b, "--B\r\nContent-Disposition: form-data; filename=\"a\\\0b\"; name=a\r\n\r\n1\r\n--B--"s },
        { b, "--B\r\nX-Long: " + std::string(kMaxPartHeaderBytes, 'x') + "\r\n\r\n1\r\n--B--" },
        { b, "--B junk\r\n\r\n1\r\n--B--" },
        { b, "--B\rX\r\n\r\n1\r\n--B--" },
        { b, field + "--B\r\n" },
        { b, "--B\r\n\r\n1--B--" },
    };
    for (const auto& [contentType, body] : cases) {
        SCOPED_TRACE(body.substr(0, 80));
        // Every case is tried whole and byte by byte, so a fault is caught whether it lands inside
        // one feed or spans many.
        for (std::size_t piece : { 0, 1 })
            EXPECT_FALSE(Read(contentType, body, { piece }).ok) << "pieces of " << piece;
    }

    // Once refused, a reader takes nothing more.
    Collector collector;
    // The result of Create is not checked here because the urlencoded type is accepted in the
    // other tests.
    auto reader = FormReader::Create(kUrlEncoded, collector.Receiver());
    // The escape in "a=%x" is not hex, so this first feed is already refused.
    EXPECT_FALSE(reader->Feed("a=%x", 4));
    EXPECT_FALSE(reader->Feed("&b=1", 4));
    EXPECT_FALSE(reader->Finish());
    // Not even the field a, which came before the bad escape, reaches the receiver.
    EXPECT_TRUE(collector.parts.empty());
}

TEST(FormReader, TypesAndBoundariesNotUnderstood)
{
    const std::string types[] = {
        "",
        "text/plain",
        "multipart/mixed; boundary=x",
        "application/json",
        "multipart/form-data",
        "multipart/form-data; boundary=",
        "multipart/form-data; boundary=\"\"",
        "multipart/form-data; boundary=\"abc",
        "multipart/form-data; boundary=" + std::string(kMaxBoundaryBytes + 1, 'b'),
        "multipart/form-data; boundary=\"a\rb\"",
        "multipart/form-data; boundary=\"ab \"",
        "multipart/form-data boundary=x",
    };
    for (const std::string& type : types)
        EXPECT_FALSE(FormReader::Create(type, {})) << type;
}

TEST(FormReader, ReceiverStopsTheReading)
{
    std::size_t calls = 0;
    auto reader = FormReader::Create(
        kUrlEncoded, [&](const std::string&, const char*, const char*, uint64_t, std::size_t) {
            ++calls;
            return false;
        });
    EXPECT_FALSE(reader->Feed("a=1&b=2", 7));
    EXPECT_FALSE(reader->Feed("&c=3", 4));
    EXPECT_FALSE(reader->Finish());
    // The one call is the first field's; once the receiver returns false, later feeds and Finish
    // make no further calls.
    EXPECT_EQ(calls, 1u);
}

TEST(FormReader, LargeFileGoesThroughWholeInLargeSpans)
{
    // Random bytes, with line ends and the boundary's start strewn in.
    std::mt19937 random(7);
    // The fixed seed makes the data the same on every run, and the 13 extra bytes leave the last
    // piece partly filled.
    std::string file(9 * 1024 * 1024 + 13, '\0');
    for (char& c : file)
        c = static_cast<char>(random());
    // The 12 bytes written are a prefix of CRLF followed by "--form-boundary", so the reader must
    // hold them back until it sees they are data; the at + 16 bound keeps each write inside the
    // file.
    for (std::size_t at = 0; at + 16 < file.size(); at += 1000 + random() % 5000)
        file.replace(at, 12, "\r\n--form-bou");
    const std::string boundary = "form-boundary";
    const std::string body = Multipart(boundary,
        { "Content-Disposition: form-data; name=\"up\"; filename=\"big.bin\"\r\n\r\n" + file,
            "Content-Disposition: form-data; name=\"after\"\r\n\r\nend" });

    std::string received;
    std::size_t calls = 0;
    std::size_t feeds = 0;
    auto reader = FormReader::Create("multipart/form-data; boundary=" + boundary,
        [&](const std::string& key, const char*, const char* data, uint64_t offset, std::size_t size) {
            ++calls;
            if (key == "up") {
                EXPECT_EQ(offset, received.size());
                received.append(data, size);
            }
            return true;
        });
    // Sizes from 1 byte to about 300 KB cycle through, so boundary prefixes get split at many
    // places.
    const std::size_t pieces[] = { 1, 4093, 65537, 7, 300001, 2, 1000 };
    std::size_t maxHeld = 0;
    for (std::size_t at = 0; at < body.size(); ++feeds) {
        const std::size_t size = std::min(pieces[feeds % std::size(pieces)], body.size() - at);
        ASSERT_TRUE(reader->Feed(body.data() + at, size));
        at += size;
        // The held bytes are sampled after each feed, when whatever is kept back is at its
        // largest.
        maxHeld = std::max(maxHeld, reader->HeldBytes());
    }
    EXPECT_TRUE(reader->Finish());
    // EXPECT_TRUE on == keeps gtest from printing both 9 MB strings when they differ.
    EXPECT_TRUE(received == file) << "the file differs";
    // At most a part's headers, and the few bytes that could start a boundary.
    EXPECT_LE(maxHeld, 256u);
    // Each piece is handed on in a few calls, not byte by byte.
    EXPECT_LE(calls, 2 * feeds);
}

} // namespace
