// The one reader of BMP files: the installer draws what it yields and the
// package tool checks with it. Every size and offset is checked against the
// bytes present before anything reads them; compressed streams are decoded
// here, so the platform only ever sees an uncompressed picture whose rows
// are all present.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bmp {

// Compression values as the headers store them.
enum Compression : std::uint32_t {
    kRgb = 0,
    kRle8 = 1,
    kRle4 = 2,
    kBitFields = 3,  // Huffman 1D under an OS/2 2.x header
    kJpeg = 4,       // RLE24 under an OS/2 2.x header
    kPng = 5,
};

// A compressed file can declare any size in a few bytes; its decoding is held
// to this many pixels (4096 x 4096: 16 MiB at 8 bits). An uncompressed
// picture is held only to 32767 on each side: its rows must be in the file.
constexpr std::uint64_t kMaxDecodedPixels = 4096ull * 4096ull;
constexpr std::int64_t kMaxSide = 32767;

// What the headers say, as far as they were read before the file was refused.
struct Facts {
    std::uint32_t headerSize = 0;  // 0 when not read
    bool os2 = false;              // an OS/2 2.x header (64 bytes)
    std::int64_t width = 0;
    std::int64_t height = 0;  // as stored: negative for top-down rows
    unsigned bitCount = 0;
    std::uint32_t compression = kRgb;
};

// "600 x 300, 8 bits, RLE8" (as much as is known).
std::string Describe(const Facts& facts);

// An uncompressed picture in the layout a device-independent bitmap has:
// rows of Stride() bytes, bottom-up unless topDown.
struct Picture {
    Facts facts;
    int width = 0;
    int height = 0;  // positive
    bool topDown = false;
    unsigned bitCount = 0;        // 1, 4, 8, 16, 24 or 32
    bool bitFields = false;       // masks come from the file rather than the defaults
    std::uint32_t masks[3] = {};  // red, green, blue, for 16 and 32 bits
    // 0x00RRGGBB, exactly 2^bitCount entries for 8 bits and fewer (entries the
    // file does not give are black); empty above 8 bits.
    std::vector<std::uint32_t> palette;
    // Pixels a compressed stream left undrawn: one bit per pixel (1 = undrawn),
    // most significant bit first, rows top-down, each row a whole number of
    // 16-bit words (the layout of a monochrome bitmap). Empty when every pixel
    // is drawn.
    std::vector<std::byte> undrawn;

    std::size_t Stride() const { return (static_cast<std::size_t>(width) * bitCount + 31) / 32 * 4; }
    std::size_t UndrawnStride() const { return (static_cast<std::size_t>(width) + 15) / 16 * 2; }
    // Stride() * height bytes: in the file read (which must outlive the
    // picture), or decoded from its compressed stream.
    std::span<const std::byte> Rows() const { return decoded_.empty() ? fileRows_ : decoded_; }
    bool Undrawn(int x, int y) const;  // y counts from the top

    std::span<const std::byte> fileRows_;
    std::vector<std::byte> decoded_;
};

struct ReadResult {
    Picture picture;      // valid when refusal is empty
    std::string refusal;  // why the file cannot be drawn; empty when it can
    explicit operator bool() const { return refusal.empty(); }
};

// Reads a whole BMP file, file header included. Fields that Windows ignores
// are ignored: the file size in the file header, the image size of an
// uncompressed picture, the resolution, the important-colour count.
ReadResult Read(std::span<const std::byte> file);

// The colour of pixel (x, y), y counting from the top, as 0xAARRGGBB: alpha
// 0xFF where the picture draws the pixel, 0 where it leaves it undrawn (then
// the rest is 0). Channels narrower than 8 bits are widened by repeating
// their bits, as the platform's drawing does.
std::uint32_t PixelAt(const Picture& picture, int x, int y);

}  // namespace bmp
