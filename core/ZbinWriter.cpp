#include "core/ZbinWriter.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <istream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace zbin {
namespace {

static_assert(kDefaultLevel == Z_DEFAULT_COMPRESSION && kBestLevel == Z_BEST_COMPRESSION);

bool Saves(std::uint64_t original, std::uint64_t packed) {
    return packed < original && (original - packed) * kMinSavingDivisor >= original;
}

// One deflate stream with the fixed parameters the bytes depend on.
class Deflater {
public:
    explicit Deflater(int level) : out_(kPieceBytes) {
        const int rc = deflateInit2(&z_, level, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        if (rc == Z_STREAM_ERROR) throw std::invalid_argument("compression level " + std::to_string(level));
        if (rc != Z_OK) throw std::bad_alloc();
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // `in` is at most a piece; `finish` closes the stream (with the Adler-32).
    void Feed(std::span<const std::byte> in, bool finish, const Sink& sink) {
        z_.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        do {
            z_.next_out = reinterpret_cast<Bytef*>(out_.data());
            z_.avail_out = static_cast<uInt>(out_.size());
            if (deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) throw std::logic_error("deflate");
            const std::size_t n = out_.size() - z_.avail_out;
            total_ += n;
            if (n != 0 && sink) sink(std::span<const std::byte>(out_).first(n));
        } while (z_.avail_out == 0);
    }

    std::uint64_t Total() const { return total_; }

private:
    z_stream z_{};
    std::vector<std::byte> out_;
    std::uint64_t total_ = 0;
};

void ReadExactly(const PayloadReader& read, std::uint64_t offset, std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t n = read(offset + done, out.subspan(done));
        if (n == 0) throw std::runtime_error("the payload ends before its size");
        done += n;
    }
}

// Feeds [offset, offset + length) through `in`, a piece at a time.
void FeedRange(Deflater& deflater, const PayloadReader& read, std::uint64_t offset, std::uint64_t length,
               std::vector<std::byte>& in, const Sink& sink) {
    while (length > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), length));
        ReadExactly(read, offset, std::span(in).first(n));
        deflater.Feed(std::span<const std::byte>(in).first(n), false, sink);
        offset += n;
        length -= n;
    }
}

// The sample's ranges in the order deflate takes them: the first
// kSampleHeadBytes and the spread pieces; the whole payload when pieces
// closer together than their size would overlap.
template <typename Take>
void ForEachSampleRange(std::uint64_t size, const Take& take) {
    if (size <= kSampleHeadBytes + (kSamplePieces + 1) * kSamplePieceBytes) {
        take(0, size);
        return;
    }
    take(0, kSampleHeadBytes);
    const std::uint64_t rest = size - kSampleHeadBytes - kSamplePieceBytes;
    for (std::uint64_t k = 1; k <= kSamplePieces; ++k)
        take(kSampleHeadBytes + rest * k / kSamplePieces, kSamplePieceBytes);
}

// The quick look before deflating a sample: an upper estimate of the bits
// deflate could save on it, from the two things it saves by.
//   - Uneven byte values: Huffman codes save at most the entropy's shortfall
//     from 8 bits, which is at most chi^2 / ln 2 (Pearson's statistic against
//     evenly spread values, counted per block of the size deflate codes);
//     on near-even values about twice the shortfall itself.
//   - Repeats: bytes that repeat at least 4 earlier ones within the window,
//     counted as if they cost nothing, then doubled for the repeats the look
//     misses (see FindRepeats). Deflate takes a repeat of only 3 bytes no
//     further back than 4 KiB, and on data this even it costs about what it
//     saves.
// Random bytes come out near 0.3 %; samples that deflate brings anywhere near
// the 2 % border (tried on repeats from 4 to 200 bytes long, few byte values
// and the like) come out well above 1 % and are deflated.
class SampleLook {
public:
    // The look reads in steps of this size: small enough to stay in the
    // processor's cache and to come from the heap unzeroed.
    static constexpr std::size_t kStepBytes = std::size_t{64} << 10;

    SampleLook()
        : last_(std::size_t{1} << kHashBits),
          bytes_(std::make_unique_for_overwrite<std::byte[]>(kWindowBytes + kBatch + kMinRepeat + kStepBytes)) {}

    // The sample's bytes in order, at most kStepBytes at a time.
    std::span<std::byte> Room(std::size_t length) { return {bytes_.get() + held_, length}; }
    void Took(std::size_t length) {
        Count({bytes_.get() + held_, length});
        held_ += length;
        FindRepeats(false);
        Slide();
    }

    bool CannotSaveHalfTheBorder() {
        FindRepeats(true);
        EndBlock();
        // Anchors far rarer than one in 16 mean few distinct 4 bytes that
        // happen to hash past the anchor value (a counting pattern does): the
        // look has not seen the repeats, so it cannot vouch for the sample.
        if (anchors_ * kAnchorShare * 4 < total_) return false;
        const std::uint64_t estimate = unevenMillibits_ + 2 * 8000 * repeatedBytes_;
        // Under 1 % of the sample's bits: half of the 2 % that decides.
        return estimate * kMinSavingDivisor * 2 < 8000 * total_;
    }

private:
    static constexpr std::size_t kWindowBytes = std::size_t{32} << 10;  // deflate's window
    static constexpr std::size_t kBlockBytes = std::size_t{16} << 10;   // literals in one of zlib's blocks
    static constexpr std::size_t kMinRepeat = 4, kMaxRepeat = 258;
    static constexpr unsigned kHashBits = 13;
    static constexpr unsigned kAnchorBits = 4;  // one position in 16 is an anchor
    static constexpr std::uint64_t kAnchorShare = std::uint64_t{1} << kAnchorBits;
    static constexpr std::size_t kBatch = 64;  // positions whose anchors are found at once

    void Count(std::span<const std::byte> in) {
        total_ += in.size();
        while (!in.empty()) {
            const std::size_t n = std::min(in.size(), kBlockBytes - inBlock_);
            for (const std::byte b : in.first(n)) ++counts_[static_cast<unsigned char>(b)];
            in = in.subspan(n);
            inBlock_ += n;
            if (inBlock_ == kBlockBytes) EndBlock();
        }
    }

    // chi^2 * n of the block, in thousandths of a bit, rounded up; 1443/1000
    // is just above 1 / ln 2.
    void EndBlock() {
        if (inBlock_ == 0) return;
        std::uint64_t squares = 0;
        for (std::uint32_t& c : counts_) squares += std::uint64_t{c} * c, c = 0;
        const std::uint64_t n = inBlock_;
        const std::uint64_t chi2n = 256 * squares - n * n;  // >= 0: Cauchy-Schwarz
        unevenMillibits_ += (chi2n * 1443 + n - 1) / n;
        inBlock_ = 0;
    }

    static std::uint32_t Load4(const std::byte* p) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }

    // Mixed beyond one multiplication, whose high bits an arithmetic run of
    // values (1 2 3 4, 2 3 4 5, ...) can keep away from the anchor value.
    static std::uint32_t Hash(std::uint32_t fourBytes) {
        std::uint32_t h = fourBytes * 0x9E3779B1u;
        h ^= h >> 15;
        return h * 0x85EBCA77u;
    }

    // Positions up to where 4 bytes are held (all of them at the end). Only
    // anchors are looked up: the positions whose 4 bytes hash to one value
    // in 16, chosen by content alone, so that both copies of a repeat hold
    // the same anchors (a repeat of 40 bytes holds one but for about one time
    // in ten; shorter ones are found less often, but in numbers). A hit is
    // followed both ways. Each bucket keeps the 4 bytes it last saw with
    // their position, so that the usual case, no repeat, takes one branch
    // that is rarely wrong; anchors are found 64 at a time for the same
    // reason. All of it costs a small fraction of deflating the sample.
    void FindRepeats(bool atEnd) {
        const std::byte* b = bytes_.get();
        const std::size_t end = held_;
        std::size_t p = next_;
        while (p + kMinRepeat <= end) {
            const std::size_t span = std::min(kBatch, end + 1 - kMinRepeat - p);
            if (span < kBatch && !atEnd) break;
            std::uint64_t anchors = 0;
            for (std::size_t i = 0; i < span; ++i)
                anchors |= std::uint64_t{(Hash(Load4(b + p + i)) >> (32 - kAnchorBits)) == 0} << i;
            const std::size_t from = p;
            p += span;
            for (; anchors != 0; anchors &= anchors - 1) {
                ++anchors_;
                const std::size_t a = from + static_cast<std::size_t>(std::countr_zero(anchors));
                if (base_ + a < countedTo_) continue;  // within the repeat just counted
                const std::uint32_t v = Load4(b + a);
                Seen& seen = last_[(Hash(v) >> (32 - kAnchorBits - kHashBits)) & ((1u << kHashBits) - 1)];
                // Positions are kept kWindowBytes + 1 ahead, so that an unused
                // bucket (0) lies beyond the window.
                const std::uint64_t at = base_ + a + kWindowBytes + 1;
                const std::uint64_t back = at - seen.at;
                const Seen was = seen;
                seen = {v, static_cast<std::uint32_t>(at)};
                if (!((was.bytes == v) & (back <= kWindowBytes))) continue;
                const std::size_t q = a - static_cast<std::size_t>(back);
                std::size_t after = kMinRepeat;
                while (after < kMaxRepeat && a + after < end && b[q + after] == b[a + after]) ++after;
                const std::size_t counted = countedTo_ > base_ ? static_cast<std::size_t>(countedTo_ - base_) : 0;
                const std::size_t room = std::min({q, a - std::min(a, counted), kMaxRepeat});
                std::size_t before = 0;
                while (before < room && b[q - 1 - before] == b[a - 1 - before]) ++before;
                repeatedBytes_ += before + after;
                countedTo_ = base_ + a + after;
            }
            p = std::max(p, static_cast<std::size_t>(std::max(countedTo_, base_) - base_));
        }
        next_ = atEnd ? end : p;
    }

    // Keeps the window before the next position to look up, and what follows.
    void Slide() {
        if (next_ <= kWindowBytes) return;
        const std::size_t drop = next_ - kWindowBytes;
        std::memmove(bytes_.get(), bytes_.get() + drop, held_ - drop);
        base_ += drop;
        next_ -= drop;
        held_ -= drop;
    }

    struct Seen {
        std::uint32_t bytes = 0;
        std::uint32_t at = 0;
    };
    std::vector<Seen> last_;              // by hash of 4 bytes: the last ones seen, and where
    std::unique_ptr<std::byte[]> bytes_;  // the window, then the step being looked at
    std::size_t held_ = 0;                // bytes in bytes_
    std::size_t next_ = 0;                // first position in bytes_ not yet looked up
    std::uint64_t base_ = 0;              // sample position of bytes_[0]
    std::array<std::uint32_t, 256> counts_{};
    std::size_t inBlock_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t unevenMillibits_ = 0;
    std::uint64_t repeatedBytes_ = 0;
    std::uint64_t anchors_ = 0;
    std::uint64_t countedTo_ = 0;  // sample position where the last repeat counted ends
};

}  // namespace

PayloadReader ReaderOf(std::istream& in) {
    return [&in](std::uint64_t offset, std::span<std::byte> out) -> std::size_t {
        in.clear();
        if (!in.seekg(static_cast<std::streamoff>(offset))) throw std::runtime_error("cannot seek in the payload");
        in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
        if (in.bad()) throw std::runtime_error("cannot read the payload");
        return static_cast<std::size_t>(in.gcount());
    };
}

bool Sample::WorthCompressing() const { return compressedBytes && Saves(bytes, *compressedBytes); }

Sample SamplePayload(std::uint64_t size, const PayloadReader& read, int level) {
    Sample sample;
    {
        SampleLook look;
        ForEachSampleRange(size, [&](std::uint64_t offset, std::uint64_t length) {
            while (length > 0) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(SampleLook::kStepBytes, length));
                ReadExactly(read, offset, look.Room(n));
                look.Took(n);
                offset += n;
                length -= n;
                sample.bytes += n;
            }
        });
        if (look.CannotSaveHalfTheBorder()) return sample;
    }
    Deflater deflater(level);
    std::vector<std::byte> in(kPieceBytes);
    ForEachSampleRange(
        size, [&](std::uint64_t offset, std::uint64_t length) { FeedRange(deflater, read, offset, length, in, {}); });
    deflater.Feed({}, true, {});
    sample.compressedBytes = deflater.Total();
    return sample;
}

double Packed::Ratio() const {
    if (payloadBytes == 0 || resourceBytes == 0) return 0;
    return static_cast<double>(resourceBytes) / static_cast<double>(payloadBytes);
}

Packed Pack(std::uint64_t size, const PayloadReader& read, const PackOptions& options, const Sink& streamSink) {
    Packed packed;
    packed.payloadBytes = size;
    if (!options.forceCompressed) {
        packed.sample = options.sample ? *options.sample : SamplePayload(size, read, options.level);
        if (!packed.sample.WorthCompressing()) {
            packed.storedBySample = true;
            return packed;
        }
    }
    Deflater deflater(options.level);
    std::vector<std::byte> in(kPieceBytes);
    FeedRange(deflater, read, 0, size, in, streamSink);
    deflater.Feed({}, true, streamSink);
    packed.resourceBytes = kHeaderBytes + deflater.Total();
    packed.compressed = options.forceCompressed || Saves(size, packed.resourceBytes);
    if (packed.compressed) packed.header = EncodeHeader({size, deflater.Total()});
    return packed;
}

}  // namespace zbin
