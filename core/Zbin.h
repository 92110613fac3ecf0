// A compressed payload: the bytes of a ZBIN resource and their one reader.
// The package tool writes them (core/ZbinWriter.h), the installer inflates
// them into the file it stages, and the package check reads their headers.
//
// A ZBIN resource is a header of kHeaderBytes followed by one zlib stream
// (RFC 1950: deflate data closed by the Adler-32 of the uncompressed bytes).
// Every field is little-endian:
//
//   offset  size  field
//        0     4  format tag: "ZLIB" (5A 4C 49 42), the only one known
//        4     8  uncompressed size: the bytes the stream inflates to
//       12     8  compressed size: the stream's bytes, which fill the rest
//                 of the resource exactly (nothing after them)
//
// A reader that meets another tag refuses the resource (kUnknownTag): a later
// format gets a tag of its own rather than a version field.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace zbin {

inline constexpr std::size_t kHeaderBytes = 20;
inline constexpr std::array<std::byte, 4> kTagZlib = {std::byte{'Z'}, std::byte{'L'}, std::byte{'I'}, std::byte{'B'}};

// The installer's piece: inflating hands over at most this many bytes at a
// time (the writer's kWritePieceBytes), so memory stays flat whatever the size.
inline constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

struct Header {
    std::uint64_t uncompressedSize = 0;
    std::uint64_t compressedSize = 0;
};

std::array<std::byte, kHeaderBytes> EncodeHeader(const Header& header);

// Why a resource cannot be inflated, in the order the reader meets them.
enum class Error {
    kNone,
    kHeaderCutShort,     // fewer bytes than a header
    kUnknownTag,         // a format tag other than kTagZlib
    kTruncated,          // the resource ends before the stream does
    kBytesAfterStream,   // the resource holds bytes after the stream's end
    kCorrupt,            // not a zlib stream, or one whose data cannot be inflated
    kLongerThanHeader,   // the stream inflates to more bytes than the header says
    kShorterThanHeader,  // the stream ends having inflated fewer bytes than the header says
    kChecksumMismatch,   // the inflated bytes do not have the stream's Adler-32
};

// "truncated stream", "Adler-32 mismatch", ...: for logs and the package check.
const char* Describe(Error error);

// Reads and checks the header of a whole resource: the tag is known and the
// compressed size is exactly what follows the header (kTruncated when the
// resource holds fewer bytes, kBytesAfterStream when it holds more). `header`
// is set whenever the resource holds a whole header, even when refused.
// Reads nothing of the stream: the check before a run uses it for the sizes.
Error ReadHeader(std::span<const std::byte> resource, Header& header);

// Inflates one resource piece by piece into the caller's buffer: memory is
// zlib's window and state (about 40 KiB) whatever the size; the resource is
// read in place and must outlive the reader.
//
// What a caller may rely on: Read() never yields more bytes in all than the
// header's uncompressed size, and yields only what zlib inflated from a stream
// that was well formed up to that point. The Adler-32 covers the whole stream
// and is checked only at its end, so bytes already yielded are proven right
// only when Finished() is true; after any error they may be wrong and must be
// thrown away (the installer stages them in a temporary file and fails the
// run). Once Refusal() is set it stays set and Read() yields nothing more.
class Inflater {
public:
    explicit Inflater(std::span<const std::byte> resource);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    const Header& Sizes() const { return header_; }
    // kNone until the resource is refused; see Finished() for its success.
    Error Refusal() const { return error_; }
    // Every byte yielded, exactly the header's size, and the Adler-32 matched.
    bool Finished() const { return finished_; }
    std::uint64_t Yielded() const { return yielded_; }

    // Fills `out` with the next bytes, as many as there are up to its size.
    // Returns 0 only when the stream is finished or refused (see Refusal()):
    // the end is checked within the call that yields the last bytes when
    // `out` has room to spare, or else by the next call. Throws
    // std::bad_alloc when zlib cannot have its memory.
    std::size_t Read(std::span<std::byte> out);

private:
    struct Stream;
    Error Fail(Error error);
    void CheckEnd(std::size_t got);

    std::unique_ptr<Stream> stream_;
    Header header_;
    Error error_ = Error::kNone;
    std::uint32_t adler_ = 1;
    std::uint64_t yielded_ = 0;
    bool finished_ = false;
};

// The installer's way in: inflates the whole resource into `sink`, one piece
// of at most pieceBytes at a time, through one buffer of that size. The sink
// may show progress and pump messages between pieces; an exception from it
// ends the inflating and goes on to the caller. Returns kNone only when the
// sink has received exactly the header's size and the Adler-32 matched; the
// Inflater's guarantee on bytes received before an error holds here too.
using Sink = std::function<void(std::span<const std::byte> piece)>;
zbin::Error Inflate(std::span<const std::byte> resource, const Sink& sink, std::size_t pieceBytes = kPieceBytes);

}  // namespace zbin
