#include "core/Zbin.h"

#include <zlib.h>

#include <algorithm>
#include <new>
#include <vector>

namespace zbin {
namespace {

// zlib counts in 32-bit units: longer spans are handed over in slices.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

std::uint64_t GetU64(std::span<const std::byte> b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | std::to_integer<std::uint64_t>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

void PutU64(std::span<std::byte> b, std::size_t at, std::uint64_t v) {
    for (std::size_t i = 0; i < 8; ++i) b[at + i] = static_cast<std::byte>(v >> (8 * i) & 0xFF);
}

unsigned U8(std::span<const std::byte> b, std::size_t at) { return std::to_integer<unsigned>(b[at]); }

// RFC 1950's two leading bytes: deflate, a window zlib can hold, the check
// bits right, and no preset dictionary (we never write one).
bool ZlibHeaderValid(unsigned cmf, unsigned flg) {
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf << 8 | flg) % 31 == 0 && (flg & 0x20) == 0;
}

}  // namespace

std::array<std::byte, kHeaderBytes> EncodeHeader(const Header& header) {
    std::array<std::byte, kHeaderBytes> bytes{};
    std::copy(kTagZlib.begin(), kTagZlib.end(), bytes.begin());
    PutU64(bytes, 4, header.uncompressedSize);
    PutU64(bytes, 12, header.compressedSize);
    return bytes;
}

const char* Describe(Error error) {
    switch (error) {
        case Error::kNone:
            return "no error";
        case Error::kHeaderCutShort:
            return "header cut short";
        case Error::kUnknownTag:
            return "unknown format tag";
        case Error::kTruncated:
            return "truncated stream";
        case Error::kBytesAfterStream:
            return "bytes after the stream's end";
        case Error::kCorrupt:
            return "corrupt stream";
        case Error::kLongerThanHeader:
            return "stream longer than its header says";
        case Error::kShorterThanHeader:
            return "stream shorter than its header says";
        case Error::kChecksumMismatch:
            return "Adler-32 mismatch";
    }
    return "unknown error";
}

Error ReadHeader(std::span<const std::byte> resource, Header& header) {
    if (resource.size() < kHeaderBytes) return Error::kHeaderCutShort;
    header.uncompressedSize = GetU64(resource, 4);
    header.compressedSize = GetU64(resource, 12);
    if (!std::equal(kTagZlib.begin(), kTagZlib.end(), resource.begin())) return Error::kUnknownTag;
    const std::uint64_t present = resource.size() - kHeaderBytes;
    if (header.compressedSize > present) return Error::kTruncated;
    if (header.compressedSize < present) return Error::kBytesAfterStream;
    return Error::kNone;
}

struct Inflater::Stream {
    z_stream z{};
    bool initialised = false;
    bool ended = false;                // the deflate data's end was seen
    std::span<const std::byte> input;  // the deflate data and the trailer
    std::size_t handedOver = 0;        // bytes of input given to zlib so far

    ~Stream() {
        if (initialised) inflateEnd(&z);
    }

    std::size_t Unread() const { return z.avail_in + (input.size() - handedOver); }

    // Inflates into buf until it is full or the deflate data ends; `got` is
    // set to the bytes written either way.
    Error Fill(std::span<std::byte> buf, std::size_t& got) {
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        for (;;) {
            if (z.avail_in == 0 && handedOver < input.size()) {
                const std::size_t slice = std::min(kMaxSlice, input.size() - handedOver);
                z.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(input.data() + handedOver));
                z.avail_in = static_cast<uInt>(slice);
                handedOver += slice;
            }
            const int rc = inflate(&z, Z_NO_FLUSH);
            got = buf.size() - z.avail_out;
            switch (rc) {
                case Z_STREAM_END:
                    ended = true;
                    return Error::kNone;
                case Z_OK:
                    if (z.avail_out == 0) return Error::kNone;
                    continue;  // a slice of input used up: the next one
                case Z_BUF_ERROR:
                    // No progress was possible: with room to write, that means
                    // every byte of input is used and the data goes on.
                    if (z.avail_out == 0) return Error::kNone;
                    if (Unread() == 0) return Error::kTruncated;
                    if (z.avail_in != 0) return Error::kCorrupt;  // zlib stuck with input and room: never loop
                    continue;
                case Z_MEM_ERROR:
                    throw std::bad_alloc();
                default:  // Z_DATA_ERROR; Z_NEED_DICT cannot come from raw deflate
                    return Error::kCorrupt;
            }
        }
    }
};

Inflater::Inflater(std::span<const std::byte> resource) : stream_(std::make_unique<Stream>()) {
    if (Fail(ReadHeader(resource, header_)) != Error::kNone) return;
    const auto stream = resource.subspan(kHeaderBytes);
    if (stream.size() < 2) {
        Fail(Error::kTruncated);
        return;
    }
    if (!ZlibHeaderValid(U8(stream, 0), U8(stream, 1))) {
        Fail(Error::kCorrupt);
        return;
    }
    // Raw deflate: the Adler-32 is checked here, so that a wrong one is told
    // apart from data zlib cannot inflate.
    if (inflateInit2(&stream_->z, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
    stream_->initialised = true;
    stream_->input = stream.subspan(2);
}

Inflater::~Inflater() = default;

Error Inflater::Fail(Error error) {
    if (error_ == Error::kNone) error_ = error;
    return error;
}

std::size_t Inflater::Read(std::span<std::byte> out) {
    if (error_ != Error::kNone || finished_) return 0;
    Stream& s = *stream_;
    const std::uint64_t remaining = header_.uncompressedSize - yielded_;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({out.size(), remaining, kMaxSlice}));
    std::size_t got = 0;
    if (!s.ended && want > 0 && Fail(s.Fill(out.first(want), got)) != Error::kNone) return 0;
    if (!s.ended && got == remaining) {
        // The header's size is reached: the data must end here, before these
        // bytes are handed over.
        std::byte extra;
        std::size_t more = 0;
        if (Fail(s.Fill({&extra, 1}, more)) != Error::kNone) return 0;
        if (more != 0) {
            Fail(Error::kLongerThanHeader);
            return 0;
        }
    }
    adler_ =
        static_cast<std::uint32_t>(adler32(adler_, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(got)));
    if (s.ended) {
        CheckEnd(got);
        if (error_ != Error::kNone) return 0;
    }
    yielded_ += got;
    return got;
}

void Inflater::CheckEnd(std::size_t got) {
    const Stream& s = *stream_;
    const std::size_t unread = s.Unread();
    if (unread < 4) {
        Fail(Error::kTruncated);
        return;
    }
    if (unread > 4) {
        Fail(Error::kBytesAfterStream);
        return;
    }
    const auto trailer = s.input.last(4);
    const std::uint32_t stored =
        static_cast<std::uint32_t>(U8(trailer, 0)) << 24 | U8(trailer, 1) << 16 | U8(trailer, 2) << 8 | U8(trailer, 3);
    if (stored != adler_) {
        Fail(Error::kChecksumMismatch);
        return;
    }
    if (yielded_ + got != header_.uncompressedSize) {
        Fail(Error::kShorterThanHeader);
        return;
    }
    finished_ = true;
}

Error Inflate(std::span<const std::byte> resource, const Sink& sink, std::size_t pieceBytes) {
    Inflater inflater(resource);
    if (inflater.Refusal() != Error::kNone) return inflater.Refusal();
    const std::uint64_t size = inflater.Sizes().uncompressedSize;
    std::vector<std::byte> piece(
        static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, std::max<std::size_t>(pieceBytes, 1))));
    while (const std::size_t n = inflater.Read(piece)) sink(std::span<const std::byte>(piece).first(n));
    return inflater.Refusal();
}

}  // namespace zbin
