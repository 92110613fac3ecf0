/*
 * Deflates a payload in two passes: a trial over parts of it decides whether compression pays,
 * then a full pass streams the result to the caller's sink. Both passes pull bytes through a
 * reader that takes absolute offsets, so the payload is read again from its start and never held
 * whole in memory. The header needs the final stream length, so it is built last and returned
 * apart from the stream.
 */
#include "util/ZbinWriter.h"

#include <zlib.h>

#include <algorithm>
#include <istream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace zbin {
namespace {

static_assert(kDefaultLevel == Z_DEFAULT_COMPRESSION && kBestLevel == Z_BEST_COMPRESSION);

// True when the saving is at least one part in kMinSavingDivisor. With a divisor of 10, 1000 bytes
// packed to 900 pass (100 * 10 >= 1000) and 901 fail. The first test keeps the unsigned
// subtraction from wrapping, and makes an empty payload fail.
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
    // zlib's state points back at z_, and a copy would end the same stream twice.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // `in` is at most a piece; `finish` closes the stream (with the Adler-32).
    void Feed(std::span<const std::byte> in, bool finish, const Sink& sink) {
        z_.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        do {
            z_.next_out = reinterpret_cast<Bytef*>(out_.data());
            z_.avail_out = static_cast<uInt>(out_.size());
            // Z_BUF_ERROR is harmless: it comes when the previous round filled out_ exactly and
            // nothing was left, and n is then 0.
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

// A reader may return fewer bytes than asked; only 0 counts as the end.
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

}  // namespace

PayloadReader ReaderOf(std::istream& in) {
    return [&in](std::uint64_t offset, std::span<std::byte> out) -> std::size_t {
        // A read that reached the end leaves eofbit and failbit set, and the next seek would fail.
        // The stream itself is held by reference and must outlive the reader.
        in.clear();
        if (!in.seekg(static_cast<std::streamoff>(offset))) throw std::runtime_error("cannot seek in the payload");
        in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
        if (in.bad()) throw std::runtime_error("cannot read the payload");
        return static_cast<std::size_t>(in.gcount());
    };
}

bool Sample::WorthCompressing() const { return Saves(bytes, compressedBytes); }

Sample SamplePayload(std::uint64_t size, const PayloadReader& read, int level) {
    Deflater deflater(level);
    std::vector<std::byte> in(kPieceBytes);
    Sample sample;
    // All samples go through one deflater, so the total carries one stream's overhead rather than
    // one per piece. The empty sink drops the output; only its length counts.
    const auto take = [&](std::uint64_t offset, std::uint64_t length) {
        FeedRange(deflater, read, offset, length, in, {});
        sample.bytes += length;
    };
    // Pieces closer together than their size would overlap: such a payload
    // is sampled whole.
    if (size <= kSampleHeadBytes + (kSamplePieces + 1) * kSamplePieceBytes) {
        take(0, size);
    } else {
        take(0, kSampleHeadBytes);
        // The last piece ends exactly at the payload's end. With a head of 100, 4 pieces of 10 and
        // a size of 200, rest is 90 and the pieces start at 122, 145, 167 and 190.
        const std::uint64_t rest = size - kSampleHeadBytes - kSamplePieceBytes;
        for (std::uint64_t k = 1; k <= kSamplePieces; ++k)
            take(kSampleHeadBytes + rest * k / kSamplePieces, kSamplePieceBytes);
    }
    // Deflate holds back output until it is finished, so the total is right only after this.
    deflater.Feed({}, true, {});
    sample.compressedBytes = deflater.Total();
    return sample;
}

double Packed::Ratio() const {
    if (payloadBytes == 0 || resourceBytes == 0) return 0;
    return static_cast<double>(resourceBytes) / static_cast<double>(payloadBytes);
}

// The sink receives the stream before the final verdict: when `compressed` comes back false, the
// caller must discard what it got. A payload rejected by its sample never reaches the sink.
Packed Pack(std::uint64_t size, const PayloadReader& read, const PackOptions& options, const Sink& streamSink) {
    Packed packed;
    packed.payloadBytes = size;
    if (!options.forceCompressed) {
        packed.sample = SamplePayload(size, read, options.level);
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
    // The sample was only an estimate; the real size, header included, is tested again. Forcing
    // skips both tests, even if the result is larger than the payload.
    packed.compressed = options.forceCompressed || Saves(size, packed.resourceBytes);
    if (packed.compressed) packed.header = EncodeHeader({size, deflater.Total()});
    return packed;
}

}  // namespace zbin
