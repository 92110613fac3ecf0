// Writing a payload for the package: stored as it is (BIN) or compressed
// into a ZBIN resource (core/Zbin.h), decided per payload by what
// compression saves. The package tool's side only: the installer never links
// the compressor.
//
// Same payload and level, same bytes, on every system the tool runs on:
// deflate with fixed parameters (a 32 KiB window, memLevel 8, the default
// strategy), fed in fixed pieces; the bytes depend only on zlib's release,
// which the native and the MinGW builds take from the same Debian source.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>

#include "core/Zbin.h"

namespace zbin {

inline constexpr int kDefaultLevel = -1;  // zlib's default (6)
inline constexpr int kBestLevel = 9;      // `vpack build --best`

// A payload must save at least this share of its size (header included) to
// be compressed: 1/50, i.e. 2 %.
inline constexpr std::uint64_t kMinSavingDivisor = 50;

// The sample that decides: the first kSampleHeadBytes and kSamplePieces
// pieces of kSamplePieceBytes spread evenly over the rest, the last one
// ending at the payload's end; the whole payload when that would leave
// hardly anything out (up to kSampleHeadBytes + 9 pieces).
inline constexpr std::uint64_t kSampleHeadBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kSamplePieces = 8;
inline constexpr std::uint64_t kSamplePieceBytes = std::uint64_t{64} << 10;

// Reads up to out.size() bytes of the payload from `offset` into `out` and
// returns how many it read: fewer only at the payload's end. It may throw.
using PayloadReader = std::function<std::size_t(std::uint64_t offset, std::span<std::byte> out)>;

// A reader over a binary stream (a payload file); throws std::runtime_error
// when the stream fails other than by ending. The stream must outlive it.
PayloadReader ReaderOf(std::istream& in);

struct Sample {
    std::uint64_t bytes = 0;  // read from the payload
    // Of one zlib stream of them; none when a first quick look at the sample
    // showed it cannot save 2 % (see SamplePayload), which spares deflating
    // an incompressible payload's sample, the dearest part of storing it.
    std::optional<std::uint64_t> compressedBytes;
    // Saves at least 2 % on the sample: the whole payload gets compressed.
    bool WorthCompressing() const;
};

// What `vpack check -v` tells of a payload: the same sample the build takes.
// The sample is read twice at most: first a look at how evenly its byte
// values spread and how often it repeats itself within deflate's window,
// from which a generous estimate of what deflate could save follows (the
// repeats the look finds count double); only a sample whose estimate stays
// under half the 2 % is taken as stored without deflating. Every other
// sample, the ones near the border above all, is deflated as it always was.
// Integers only: the same answer on every system.
Sample SamplePayload(std::uint64_t size, const PayloadReader& read, int level = kDefaultLevel);

struct PackOptions {
    int level = kDefaultLevel;     // kBestLevel for --best
    bool forceCompressed = false;  // tests only: ZBIN whatever it saves, no sample
    // The payload's sample, when taken already (SamplePayload at the same
    // level; a build takes two at a time): Pack decides on it as on its own.
    const Sample* sample = nullptr;
};

struct Packed {
    bool compressed = false;      // ZBIN; false: stored as BIN, the payload as it is
    bool storedBySample = false;  // stored on the sample's word, the rest never compressed
    Sample sample;                // empty when forced
    std::uint64_t payloadBytes = 0;
    // Header and stream; also set when the whole stream saved too little and
    // the payload is stored after all. 0 when stored by the sample.
    std::uint64_t resourceBytes = 0;
    // The ZBIN resource's first bytes: it is this header followed by exactly
    // the bytes the sink received. Set when compressed.
    std::array<std::byte, kHeaderBytes> header{};

    // Resource bytes over payload bytes (0.27: the resource is 27 % of the
    // payload); 0 when nothing was compressed or the payload is empty.
    double Ratio() const;
};

// Decides how one payload of `size` bytes is stored and, unless the sample
// says store, compresses it whole into `streamSink`, one piece at a time:
// memory stays bounded by a few pieces whatever the size. When the result is
// not compressed the sink's bytes (if any) are to be thrown away. Throws
// std::runtime_error when the payload ends before `size` bytes, and whatever
// the reader or the sink throw. An empty sink only counts: a writer that
// must know the resource's size before its bytes can run Pack twice, first
// counting (the bytes are the same both times), or keep the stream in a
// temporary file and write the header before it.
Packed Pack(std::uint64_t size, const PayloadReader& read, const PackOptions& options, const Sink& streamSink);

}  // namespace zbin
