// Posted form bodies, from any bytes, in any pieces.
// Input: a byte choosing the Content-Type, a byte seeding the piece sizes,
// then the body. Properties: nothing crashes; the body read whole, one byte
// at a time and in seeded pieces gives the same verdict, and when accepted
// the same fields and files; every value's calls start at offset 0 and
// follow on without gaps; little is held between pieces; once the receiver
// says stop, it is not called again and the body is refused.
#include "FormReader.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace quill::web;

namespace {

const char* const kTypes[] = {
    "application/x-www-form-urlencoded",
    "multipart/form-data; boundary=B",
    "multipart/form-data; boundary=--x",
    "Multipart/Form-Data; charset=utf-8; Boundary=\"a b\"",
    "multipart/form-data; boundary=\"'()+_,-./:=?\"",
    "multipart/form-data; boundary=-",
};

struct Part {
    std::string key;
    std::optional<std::string> filename;
    std::string data;
    bool operator==(const Part&) const = default;
};

struct Outcome {
    bool ok = false;
    std::vector<Part> parts;
};

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// `stopAt`: the receiver's call that says stop (0: never).
Outcome Read(const char* type, const std::string& body, uint8_t seed, int mode, std::size_t stopAt = 0)
{
    Outcome outcome;
    std::size_t calls = 0;
    bool stopped = false;
    auto reader = FormReader::Create(type,
        [&](const std::string& key, const char* filename, const char* data, uint64_t offset,
            std::size_t size) {
            Check(!stopped && data != nullptr);
            if (offset == 0) {
                outcome.parts.push_back(
                    { key, filename ? std::optional<std::string>(filename) : std::nullopt, {} });
            } else {
                Check(!outcome.parts.empty() && outcome.parts.back().key == key && size != 0
                    && offset == outcome.parts.back().data.size());
            }
            outcome.parts.back().data.append(data, size);
            if (++calls == stopAt) {
                stopped = true;
                return false;
            }
            return true;
        });
    if (!reader)
        return outcome;
    bool ok = true;
    uint32_t state = seed * 2654435761u + 1;
    for (std::size_t at = 0; at < body.size();) {
        std::size_t size = body.size() - at;
        if (mode == 1) {
            size = 1;
        } else if (mode == 2) {
            state = state * 1103515245u + 12345u;
            size = std::min<std::size_t>(size, 1 + (state >> 16) % 97);
        }
        const bool fed = reader->Feed(body.data() + at, size);
        Check(!(stopped && fed));
        Check(reader->HeldBytes() <= kMaxPartHeaderBytes + 2 * kMaxBoundaryBytes + 8);
        ok = fed && ok;
        at += size;
    }
    ok = reader->Finish() && ok;
    Check(!(stopped && ok));
    Check(!reader->Feed("x", 1) && !reader->Finish());
    outcome.ok = ok;
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const char* type = kTypes[data[0] % std::size(kTypes)];
    const uint8_t seed = data[1];
    const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
    const Outcome whole = Read(type, body, seed, 0);
    const Outcome bytes = Read(type, body, seed, 1);
    const Outcome pieces = Read(type, body, seed, 2);
    Check(whole.ok == bytes.ok && whole.ok == pieces.ok);
    if (whole.ok)
        Check(whole.parts == bytes.parts && whole.parts == pieces.parts);
    if (!whole.parts.empty())
        Read(type, body, seed, 2, 1 + seed % 4);
    return 0;
}
