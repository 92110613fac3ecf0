// Compressed payloads: what the package tool packs, the installer's reader
// gives back byte for byte; a broken resource is refused with its precise
// error, never yielding bytes past what its header promises; the packer's
// choice between stored and compressed; the same bytes on every system.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Zbin.h"
#include "core/ZbinWriter.h"

namespace {

using Bytes = std::vector<std::byte>;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// ---------------------------------------------------------------------------
// Payloads made from their offsets alone, so that 64 MiB needs no 64 MiB.

std::uint64_t Mix(std::uint64_t x) {  // splitmix64's finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

using Fill = void (*)(std::uint64_t offset, std::span<std::byte> out);

void RandomBytes(std::uint64_t offset, std::span<std::byte> out) {
    for (std::size_t i = 0; i < out.size();) {
        const std::uint64_t at = offset + i;
        const std::uint64_t word = Mix(at / 8);
        for (std::uint64_t k = at % 8; k < 8 && i < out.size(); ++k, ++i)
            out[i] = static_cast<std::byte>(word >> (8 * k));
    }
}

void Zeros(std::uint64_t, std::span<std::byte> out) { std::fill(out.begin(), out.end(), std::byte{0}); }

// Text-like: 64-byte lines of words from a small vocabulary, picked by a hash
// of the line's number (deflate saves about two thirds, as on real scripts).
void Text(std::uint64_t offset, std::span<std::byte> out) {
    static const char* const kWords[] = {"the",   "patch", "script", "data",  "archive", "scene", "voice", "sound",
                                         "image", "file",  "000",    "chara", "\\",      "msg",   ".ogg",  "bgm"};
    std::size_t i = 0;
    while (i < out.size()) {
        const std::uint64_t lineNo = (offset + i) / 64;
        char line[64];
        std::memset(line, ' ', sizeof line);
        line[63] = '\n';
        std::uint64_t h = Mix(lineNo);
        for (std::size_t at = 0;;) {
            const char* word = kWords[h % 16];
            h = Mix(h);
            const std::size_t n = std::strlen(word);
            if (at + n + 1 > 63) break;
            std::memcpy(line + at, word, n);
            at += n + 1;
        }
        const std::size_t from = static_cast<std::size_t>((offset + i) % 64);
        const std::size_t n = std::min<std::size_t>(64 - from, out.size() - i);
        std::memcpy(out.data() + i, line + from, n);
        i += n;
    }
}

// Compressible where the sample begins, incompressible everywhere else.
void ZerosThenRandom(std::uint64_t offset, std::span<std::byte> out) {
    const std::size_t zeros =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), offset < kMiB ? kMiB - offset : 0));
    Zeros(offset, out.first(zeros));
    RandomBytes(offset + zeros, out.subspan(zeros));
}

// Random bytes in which a share of 16-byte slots (PerMille in 1000) repeat
// the bytes 16,000 earlier, within deflate's window; the sources are never
// repeats themselves. Byte values spread as evenly as random ones: only
// repeats let deflate save.
template <std::uint64_t PerMille>
void RandomWithRepeats(std::uint64_t offset, std::span<std::byte> out) {
    constexpr std::uint64_t kSlot = 16, kBack = 16000;
    const auto chosen = [](std::uint64_t slot) { return Mix(slot ^ 0x5EED) % 1000 < PerMille; };
    for (std::size_t i = 0; i < out.size();) {
        const std::uint64_t at = offset + i, slot = at / kSlot;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - i, kSlot - at % kSlot));
        const bool repeat = at >= kBack && chosen(slot) && !chosen(slot - kBack / kSlot);
        RandomBytes(repeat ? at - kBack : at, out.subspan(i, n));
        i += n;
    }
}

// Bytes drawn from only the first Values byte values: no repeats to speak
// of, only uneven values for deflate's codes to save on.
template <std::uint64_t Values>
void FewValues(std::uint64_t offset, std::span<std::byte> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>(Mix(offset + i) % Values);
}

// 00 01 02 ... FF over and over: byte values as even as can be, and every
// 4 bytes repeat 256 back (the test fixtures' payload).
void Counting(std::uint64_t offset, std::span<std::byte> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>(offset + i);
}

Bytes Make(Fill fill, std::uint64_t size) {
    Bytes b(static_cast<std::size_t>(size));
    fill(0, b);
    return b;
}

// A reader over a generated payload that holds the packer to pieces and
// counts what it reads.
struct CountingReader {
    Fill fill;
    std::uint64_t size;
    std::uint64_t bytesRead = 0;

    zbin::PayloadReader Reader() {
        return [this](std::uint64_t offset, std::span<std::byte> out) -> std::size_t {
            EXPECT_LE(out.size(), zbin::kPieceBytes);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size - offset));
            fill(offset, out.first(n));
            bytesRead += n;
            return n;
        };
    }
};

// Header and stream, as the package tool will place them in the exe.
Bytes PackToResource(Fill fill, std::uint64_t size, const zbin::PackOptions& options, zbin::Packed* result = nullptr) {
    Bytes resource(zbin::kHeaderBytes);
    CountingReader source{fill, size};
    const zbin::Packed packed = zbin::Pack(size, source.Reader(), options, [&](std::span<const std::byte> piece) {
        EXPECT_LE(piece.size(), zbin::kPieceBytes);
        resource.insert(resource.end(), piece.begin(), piece.end());
    });
    EXPECT_TRUE(packed.compressed);
    EXPECT_EQ(packed.resourceBytes, resource.size());
    std::copy(packed.header.begin(), packed.header.end(), resource.begin());
    if (result) *result = packed;
    return resource;
}

// ---------------------------------------------------------------------------

struct RoundTrip {
    const char* name;
    Fill fill;
    std::uint64_t size;
    bool force;  // what compression saves would leave it stored
};

const RoundTrip kRoundTrips[] = {
    {"empty", Text, 0, true},
    {"one byte", Text, 1, true},
    {"exactly one piece", Text, zbin::kPieceBytes, false},
    {"one piece and one byte", Text, zbin::kPieceBytes + 1, false},
    {"incompressible", RandomBytes, 3 * kMiB + 17, true},
    {"highly compressible", Zeros, 5 * kMiB, false},
    {"64 MiB", Text, 64 * kMiB, false},
};

TEST(Zbin, InflatesWhatWasPacked) {
    for (const auto& c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        const Bytes resource = PackToResource(c.fill, c.size, {zbin::kDefaultLevel, c.force});
        zbin::Header header;
        ASSERT_EQ(zbin::ReadHeader(resource, header), zbin::Error::kNone);
        EXPECT_EQ(header.uncompressedSize, c.size);
        EXPECT_EQ(header.compressedSize, resource.size() - zbin::kHeaderBytes);

        std::uint64_t at = 0;
        Bytes expected;
        const auto error = zbin::Inflate(resource, [&](std::span<const std::byte> piece) {
            ASSERT_LE(piece.size(), zbin::kPieceBytes);
            ASSERT_LE(at + piece.size(), c.size);
            expected.resize(piece.size());
            c.fill(at, expected);
            ASSERT_TRUE(std::equal(piece.begin(), piece.end(), expected.begin())) << "in the piece at " << at;
            at += piece.size();
        });
        EXPECT_EQ(error, zbin::Error::kNone) << zbin::Describe(error);
        EXPECT_EQ(at, c.size);
    }
}

// The caller's buffer decides the pieces; the last bytes come with the end
// already checked, whatever the buffer's size.
TEST(Zbin, InflaterFinishesWithItsLastBytes) {
    const Bytes source = Make(Text, 100'000);
    const Bytes resource = PackToResource(Text, source.size(), {});
    for (const std::size_t bufferBytes : {std::size_t{1}, std::size_t{4096}, source.size(), source.size() + 1}) {
        SCOPED_TRACE(bufferBytes);
        zbin::Inflater inflater(resource);
        Bytes out, buffer(bufferBytes);
        while (const std::size_t n = inflater.Read(buffer)) {
            out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_EQ(inflater.Finished(), out.size() == source.size());
        }
        EXPECT_TRUE(inflater.Finished());
        EXPECT_EQ(inflater.Refusal(), zbin::Error::kNone);
        EXPECT_TRUE(out == source);
    }
}

// ---------------------------------------------------------------------------
// Broken resources, each a good one with one thing wrong.

void SetU64(Bytes& r, std::size_t at, std::uint64_t v) {
    for (std::size_t i = 0; i < 8; ++i) r[at + i] = static_cast<std::byte>(v >> (8 * i) & 0xFF);
}
std::uint64_t GetU64(const Bytes& r, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 8; i-- > 0;) v = v << 8 | std::to_integer<std::uint64_t>(r[at + i]);
    return v;
}
void SetSizes(Bytes& r, std::int64_t uncompressedBy, std::int64_t compressedBy) {
    SetU64(r, 4, GetU64(r, 4) + static_cast<std::uint64_t>(uncompressedBy));
    SetU64(r, 12, GetU64(r, 12) + static_cast<std::uint64_t>(compressedBy));
}

struct Broken {
    const char* name;
    void (*breakIt)(Bytes& resource);
    zbin::Error error;
    bool dataIntact;  // what is yielded must then be the source's first bytes
};

const Broken kBroken[] = {
    {"stream cut short", [](Bytes& r) { r.resize(r.size() - 5), SetSizes(r, 0, -5); }, zbin::Error::kTruncated, true},
    {"trailer cut short", [](Bytes& r) { r.resize(r.size() - 1), SetSizes(r, 0, -1); }, zbin::Error::kTruncated, true},
    {"resource shorter than its header says", [](Bytes& r) { r.pop_back(); }, zbin::Error::kTruncated, true},
    {"no room for the zlib header", [](Bytes& r) { r.resize(zbin::kHeaderBytes + 1), SetU64(r, 12, 1); },
     zbin::Error::kTruncated, true},
    {"zlib header's byte flipped", [](Bytes& r) { r[zbin::kHeaderBytes] ^= std::byte{1}; }, zbin::Error::kCorrupt,
     true},
    {"reserved block type", [](Bytes& r) { r[zbin::kHeaderBytes + 2] |= std::byte{6}; }, zbin::Error::kCorrupt, true},
    // Inflates, to other bytes.
    {"a flipped byte in the data", [](Bytes& r) { r[r.size() / 2] ^= std::byte{0x10}; }, zbin::Error::kChecksumMismatch,
     false},
    {"wrong Adler-32", [](Bytes& r) { r.back() ^= std::byte{1}; }, zbin::Error::kChecksumMismatch, true},
    {"header's size too small", [](Bytes& r) { SetSizes(r, -1, 0); }, zbin::Error::kLongerThanHeader, true},
    {"header's size too large", [](Bytes& r) { SetSizes(r, 1, 0); }, zbin::Error::kShorterThanHeader, true},
    {"a byte after the stream", [](Bytes& r) { r.push_back(std::byte{0}), SetSizes(r, 0, 1); },
     zbin::Error::kBytesAfterStream, true},
    {"resource longer than its header says", [](Bytes& r) { r.push_back(std::byte{0}); },
     zbin::Error::kBytesAfterStream, true},
    {"header cut short", [](Bytes& r) { r.resize(zbin::kHeaderBytes - 1); }, zbin::Error::kHeaderCutShort, true},
    {"empty resource", [](Bytes& r) { r.clear(); }, zbin::Error::kHeaderCutShort, true},
    {"unknown format tag", [](Bytes& r) { r[3] = std::byte{'2'}; }, zbin::Error::kUnknownTag, true},
};

TEST(Zbin, RefusesBrokenResourcesPrecisely) {
    // Within one piece an error is met before any byte goes out; over several
    // pieces, those before the error go out, never the last one.
    for (const std::uint64_t size : {std::uint64_t{100'000}, 5 * kMiB / 2}) {
        const Bytes source = Make(Text, size);
        const Bytes good = PackToResource(Text, size, {});
        for (const auto& c : kBroken) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
            Bytes resource = good;
            c.breakIt(resource);
            zbin::Header header;
            const bool headerRead = resource.size() >= zbin::kHeaderBytes;
            zbin::ReadHeader(resource, header);

            Bytes got;
            const auto error = zbin::Inflate(
                resource, [&](std::span<const std::byte> piece) { got.insert(got.end(), piece.begin(), piece.end()); });
            EXPECT_EQ(error, c.error) << zbin::Describe(error);
            if (size <= zbin::kPieceBytes || !headerRead) {
                EXPECT_EQ(got.size(), 0u);
            } else {
                EXPECT_LT(got.size(), size);
                EXPECT_LE(got.size(), header.uncompressedSize);
            }
            if (c.dataIntact) {
                EXPECT_TRUE(std::equal(got.begin(), got.end(), source.begin()));
            }

            // Refused once, refused for good.
            zbin::Inflater inflater(resource);
            Bytes buffer(zbin::kPieceBytes);
            while (inflater.Read(buffer) != 0) {
            }
            EXPECT_EQ(inflater.Refusal(), c.error);
            EXPECT_EQ(inflater.Read(buffer), 0u);
            EXPECT_FALSE(inflater.Finished());
        }
    }
}

// ---------------------------------------------------------------------------
// The choice: stored unless compression saves at least 2 %, the sample
// deciding first so that an incompressible payload is hardly read. The quick
// look before deflating the sample may only spare deflating a sample far from
// the border: near it, on either side, deflate decides as it always did.

struct Choice {
    const char* name;
    Fill fill;
    std::uint64_t size;
    bool compressed;
    bool storedBySample;
    bool sampleDeflated;  // false: the look alone said stored
};

const Choice kChoices[] = {
    {"empty", Text, 0, false, true, true},
    {"one byte", Text, 1, false, true, true},
    {"text", Text, 8 * kMiB, true, false, true},
    {"zeros", Zeros, 8 * kMiB, true, false, true},
    {"incompressible", RandomBytes, 64 * kMiB, false, true, false},
    // The sample (its first MiB) saves plenty; the whole, under 2 %.
    {"compressible only where sampled", ZerosThenRandom, 64 * kMiB, false, false, true},
    // Sampled whole; deflate saves 1.98 % and 2.07 % by repeats, 1.998 % and
    // 2.06 % by uneven values.
    {"repeats, just under 2 %", RandomWithRepeats<29>, kMiB, false, true, true},
    {"repeats, just over 2 %", RandomWithRepeats<30>, kMiB, true, false, true},
    {"uneven values, just under 2 %", FewValues<221>, kMiB, false, true, true},
    {"uneven values, just over 2 %", FewValues<220>, kMiB, true, false, true},
    // Even values, yet half the stream repeats: the look must see it.
    {"random, half of it repeated", RandomWithRepeats<500>, 8 * kMiB, true, false, true},
    {"counting", Counting, kMiB, true, false, true},
};

TEST(ZbinWriter, StoresWhatSavesUnderTwoPercent) {
    for (const auto& c : kChoices) {
        SCOPED_TRACE(c.name);
        CountingReader source{c.fill, c.size};
        std::uint64_t streamBytes = 0;
        const auto packed = zbin::Pack(c.size, source.Reader(), {},
                                       [&](std::span<const std::byte> piece) { streamBytes += piece.size(); });
        EXPECT_EQ(packed.compressed, c.compressed);
        EXPECT_EQ(packed.storedBySample, c.storedBySample);
        EXPECT_EQ(packed.payloadBytes, c.size);
        // What `vpack check -v` shows is what the build decided on.
        CountingReader again{c.fill, c.size};
        const auto sample = zbin::SamplePayload(c.size, again.Reader());
        EXPECT_EQ(sample.bytes, packed.sample.bytes);
        EXPECT_EQ(sample.compressedBytes, packed.sample.compressedBytes);
        EXPECT_EQ(sample.compressedBytes.has_value(), c.sampleDeflated);
        // A build takes the samples first: Pack decides on one handed over
        // as on its own, and reads nothing of a payload it stores.
        if (c.size <= 8 * kMiB) {
            CountingReader third{c.fill, c.size};
            const auto handed = zbin::Pack(c.size, third.Reader(), {zbin::kDefaultLevel, false, &sample}, {});
            EXPECT_EQ(handed.compressed, c.compressed);
            EXPECT_EQ(handed.storedBySample, c.storedBySample);
            if (c.storedBySample) {
                EXPECT_EQ(third.bytesRead, 0u);
            }
        }
        // The look reads the sample once; deflating it, once more.
        const std::uint64_t sampleReads = c.sampleDeflated ? 2 : 1;
        EXPECT_EQ(sampleReads * sample.bytes, again.bytesRead);
        if (c.size > 4 * kMiB) {
            EXPECT_LT(sample.bytes, 2 * kMiB);
        }
        if (c.storedBySample) {
            EXPECT_EQ(source.bytesRead, sampleReads * sample.bytes) << "read past the sample";
            EXPECT_EQ(streamBytes, 0u);
            EXPECT_EQ(packed.resourceBytes, 0u);
        } else {
            EXPECT_EQ(packed.resourceBytes, zbin::kHeaderBytes + streamBytes);
            EXPECT_EQ(packed.Ratio() <= 0.98, c.compressed) << packed.Ratio();
        }
    }
}

TEST(ZbinWriter, RefusesAPayloadThatEndsEarly) {
    const zbin::PayloadReader shortReader = [](std::uint64_t offset, std::span<std::byte> out) -> std::size_t {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), offset < 5 ? 5 - offset : 0));
        Text(offset, out.first(n));
        return n;
    };
    EXPECT_THROW(zbin::Pack(10, shortReader, {zbin::kDefaultLevel, true}, {}), std::runtime_error);
}

// The bytes depend on nothing but the payload and the level: checked against
// Python's zlib (one call, the same parameters) on the same text, on Linux
// and under Windows alike.
//   python3 -c 'import zlib; d = "".join(f"{i:08d} data\\voice\\scene{i % 97:03d}.ogg {i * i % 1000003}\r\n"
//     for i in range(100000)).encode(); [print(l, len(c), hex(zlib.crc32(c))) for l in (-1, 9)
//     for o in [zlib.compressobj(l, zlib.DEFLATED, 15, 8, 0)] for c in [o.compress(d) + o.flush()]]'
TEST(ZbinWriter, SameBytesEverywhere) {
    std::string text;
    for (int i = 0; i < 100000; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%08d data\\voice\\scene%03d.ogg %lld\r\n", i, i % 97,
                      static_cast<long long>(i) * i % 1000003);
        text += line;
    }
    struct Golden {
        int level;
        std::uint64_t streamBytes;
        std::uint32_t crc;
    };
    for (const Golden g :
         {Golden{zbin::kDefaultLevel, 841660, 0xb212a43a}, Golden{zbin::kBestLevel, 818150, 0x2c0c2d4d}}) {
        SCOPED_TRACE(g.level);
        std::istringstream in(text);
        std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
        const auto packed = zbin::Pack(text.size(), zbin::ReaderOf(in), {g.level, false}, [&](auto piece) {
            crc = static_cast<std::uint32_t>(
                crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
        });
        ASSERT_TRUE(packed.compressed);
        EXPECT_EQ(packed.resourceBytes - zbin::kHeaderBytes, g.streamBytes);
        EXPECT_EQ(crc, g.crc) << std::hex << crc;
    }
}

}  // namespace
