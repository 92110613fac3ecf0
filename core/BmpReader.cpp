/*
 * Turns a BMP file held in memory into a Picture, or into a text saying why it cannot be drawn.
 * Read hands the bytes to ReadInto, which checks the headers, records the facts, then fills in
 * masks and palette. Uncompressed rows stay a view into the caller's bytes, while RLE streams go
 * through DecodeRle, which builds rows in the same bottom-up layout, so PixelAt handles both
 * alike. The helpers report problems as strings, and an empty string means success. Byte access
 * goes through Bytes, which tests no bounds, so each length check must stay ahead of the reads it
 * covers.
 */
#include "core/BmpReader.h"

#include <bit>

namespace bmp {
namespace {

constexpr std::size_t kFileHeader = 14;

// Little-endian reads at a byte offset. Nothing here tests the offset: the caller must first have
// compared at plus the field's width with size().
class Bytes {
public:
    explicit Bytes(std::span<const std::byte> b) : b_(b) {}
    std::size_t size() const { return b_.size(); }
    unsigned U8(std::size_t at) const { return std::to_integer<unsigned>(b_[at]); }
    std::uint32_t U16(std::size_t at) const { return U8(at) | U8(at + 1) << 8; }
    std::uint32_t U32(std::size_t at) const { return U16(at) | U16(at + 2) << 16; }
    // Keeps the bit pattern, so a stored 0xFFFFFFFE becomes -2; this is how a top-down height
    // arrives as a negative number.
    std::int32_t I32(std::size_t at) const { return static_cast<std::int32_t>(U32(at)); }

private:
    std::span<const std::byte> b_;
};

std::string CompressionName(const Facts& f) {
    switch (f.compression) {
        case kRgb:
            return "uncompressed";
        case kRle8:
            return "RLE8";
        case kRle4:
            return "RLE4";
        case kBitFields:
            return f.os2 ? "Huffman 1D" : "bit fields";
        case kJpeg:
            return f.os2 ? "RLE24" : "JPEG";
        case kPng:
            return "PNG";
        default:
            return "compression " + std::to_string(f.compression);
    }
}

// Shifts the mask down to bit 0 and tests that it is then one less than a power of two. 0x07E0
// becomes 0x3F, and 0x3F & 0x40 is 0, so it passes; 0x0A becomes 5, and 5 & 6 is 4, so it fails.
// Zero has to return first, because countr_zero would give 32 and a shift by 32 is undefined.
bool Contiguous(std::uint32_t mask) {
    if (mask == 0) return true;
    const std::uint32_t shifted = mask >> std::countr_zero(mask);
    return (shifted & (shifted + 1)) == 0;
}

std::string Hex(std::uint32_t value) {
    const char* digits = "0123456789ABCDEF";
    std::string text = "0x";
    // Starts at the top four bits, so the text has eight digits with leading zeros: 0x7C00 gives
    // "0x00007C00".
    for (int k = 28; k >= 0; k -= 4) text += digits[(value >> k) & 15];
    return text;
}

std::string Point(std::int64_t x, std::int64_t row) {
    // Appended piece by piece: GCC 12's -Wrestrict misfires on "(" + std::string&&.
    std::string text = "(";
    text += std::to_string(x);
    text += ", ";
    text += std::to_string(row);
    text += ")";
    return text;
}

// Decodes an RLE4 or RLE8 stream into rows of the same depth. Runs that pass
// the end of a line or the last line, and codes cut off by the end of the
// data, refuse the file: GDI's own decoders disagree on them across versions.
// A stream that ends cleanly without its end-of-bitmap mark leaves the rest
// undrawn, as an early end-of-bitmap does.
std::string DecodeRle(Bytes data, Picture& p) {
    const bool rle8 = p.bitCount == 8;
    const std::int64_t w = p.width, h = p.height;
    const std::size_t stride = p.Stride(), maskStride = p.UndrawnStride();
    // The rows must start as zeros because RLE4 pixels are ORed into their half of a byte. The
    // mask starts with every pixel undrawn, and put clears the bits one by one.
    p.decoded_.assign(stride * static_cast<std::size_t>(h), std::byte{0});
    p.undrawn.assign(maskStride * static_cast<std::size_t>(h), std::byte{0xFF});
    // The position only moves right within a line or on to a higher one, so no pixel is put twice
    // and this count can be compared with w * h at the end.
    std::uint64_t drawn = 0;
    // x counts from the left, row from the bottom: the order the stream runs in.
    std::int64_t x = 0, row = 0;
    // Writes one pixel of the current row; checkRun must have accepted the run first, since
    // nothing is tested here. An even column takes the high half of an RLE4 byte, an odd one the
    // low half.
    auto put = [&](std::int64_t px, unsigned index) {
        const auto r = static_cast<std::size_t>(row), c = static_cast<std::size_t>(px);
        std::byte& pixel = p.decoded_[r * stride + (rle8 ? c : c / 2)];
        if (rle8)
            pixel = std::byte(index);
        else
            pixel |= std::byte(c % 2 ? index : index << 4);
        // The mask runs top-down while row counts from the bottom, hence the flip. With h = 3, row
        // 0 goes to mask row 2; column 10 is bit 0x20 of byte 1.
        std::byte& bit = p.undrawn[(static_cast<std::size_t>(h) - 1 - r) * maskStride + c / 8];
        bit &= ~std::byte(0x80u >> (c % 8));
        ++drawn;
    };
    // Judges a run before anything is written. x may rest at w and row at or past h between codes,
    // as after the last end of line, so only drawing from there is refused. With w = 5 and x = 3,
    // a run of 2 fits and a run of 3 does not.
    auto checkRun = [&](std::int64_t count) -> std::string {
        const std::string run = "a run of " + std::to_string(count) + " pixels at " + Point(x, row);
        if (row >= h) return run + " lies past the last line";
        if (x + count > w) return run + " passes the end of its line (width " + std::to_string(w) + ")";
        return {};
    };
    std::size_t pos = 0;
    while (pos < data.size()) {
        if (pos + 2 > data.size()) return "the compressed data ends inside a code at byte " + std::to_string(pos);
        const unsigned count = data.U8(pos), value = data.U8(pos + 1);
        pos += 2;
        if (count > 0) {
            if (auto problem = checkRun(count); !problem.empty()) return problem;
            // In RLE4 the two halves of value alternate from the start of the run, not by column:
            // 0x5A gives 5, 10, 5 even when x is odd.
            for (unsigned i = 0; i < count; ++i) put(x + i, rle8 ? value : i % 2 ? value & 15 : value >> 4);
            x += count;
        } else if (value == 0) {  // end of line
            x = 0;
            ++row;
        } else if (value == 1) {  // end of bitmap
            break;
        } else if (value == 2) {  // delta: right and up (down the file's rows)
            if (pos + 2 > data.size()) return "the compressed data ends inside a delta at byte " + std::to_string(pos);
            const std::int64_t dx = data.U8(pos), dy = data.U8(pos + 1);
            pos += 2;
            // Landing exactly on w or h is allowed here, because a delta draws nothing; checkRun
            // refuses a later run from that position.
            if (x + dx > w || row + dy > h)
                return "a delta of (" + std::to_string(dx) + ", " + std::to_string(dy) + ") at " + Point(x, row) +
                       " moves past the picture";
            x += dx;
            row += dy;
        } else {  // absolute run, padded to 16 bits
            // An RLE4 run of 5 pixels takes 3 bytes and is padded to 4. The padding must be
            // present too, even after the last run, and pos skips it so that the next code starts
            // in the right place.
            const std::size_t bytes = rle8 ? value : (value + 1) / 2;
            const std::size_t padded = (bytes + 1) / 2 * 2;
            if (pos + padded > data.size())
                return "an absolute run of " + std::to_string(value) + " pixels at byte " + std::to_string(pos - 2) +
                       " passes the end of the compressed data";
            if (auto problem = checkRun(value); !problem.empty()) return problem;
            for (unsigned i = 0; i < value; ++i) {
                const unsigned b = data.U8(pos + (rle8 ? i : i / 2));
                put(x + i, rle8 ? b : i % 2 ? b & 15 : b >> 4);
            }
            x += value;
            pos += padded;
        }
    }
    // An empty mask is the sign for a fully drawn picture, which lets Undrawn answer without a
    // lookup.
    if (drawn == static_cast<std::uint64_t>(w * h)) p.undrawn.clear();
    return {};
}

// Fills p step by step and returns the reason for refusal, or an empty text. On refusal p may be
// half filled; Read discards everything but the facts. b and file cover the same bytes: b is for
// reading fields, file for cutting out the pixel data.
std::string ReadInto(Bytes b, std::span<const std::byte> file, Picture& p) {
    Facts& f = p.facts;
    if (b.size() < 2 || b.U8(0) != 'B' || b.U8(1) != 'M') return "does not begin with \"BM\"";
    // The 4 bytes beyond the file header are the bitmap header's own size, which has to be read
    // before the rest can be measured.
    if (b.size() < kFileHeader + 4) return "the file ends inside its file header";
    const std::uint32_t hs = b.U32(kFileHeader);
    const bool core = hs == 12;
    const bool os2 = hs == 64;
    // Of the OS/2 2.x header only the full 64-byte form is read: shorter forms
    // are drawn neither by GDI nor by the reference decoders.
    if (!core && (hs < 40 || hs > 124))
        return "a " + std::to_string(hs) + "-byte bitmap header, which Windows does not draw";
    if (b.size() < kFileHeader + hs)
        return "the file ends inside its " + std::to_string(hs) + "-byte header (" + std::to_string(b.size()) +
               " bytes)";
    f.headerSize = hs;  // the facts are known from here on
    f.os2 = os2;
    const std::size_t h0 = kFileHeader;
    unsigned planes;
    std::uint32_t clrUsed = 0, sizeImage = 0;
    // The 12-byte header has unsigned 16-bit sides and no compression, image size or colour count.
    // Its pictures are therefore never top-down, and those values keep their defaults of 0.
    if (core) {
        f.width = b.U16(h0 + 4);
        f.height = b.U16(h0 + 6);
        planes = b.U16(h0 + 8);
        f.bitCount = b.U16(h0 + 10);
    } else {
        f.width = b.I32(h0 + 4);
        f.height = b.I32(h0 + 8);
        planes = b.U16(h0 + 12);
        f.bitCount = b.U16(h0 + 14);
        if (hs >= 40) {
            f.compression = b.U32(h0 + 16);
            sizeImage = b.U32(h0 + 20);
            clrUsed = b.U32(h0 + 32);
        }
    }
    if (planes != 1) return "the number of planes is " + std::to_string(planes) + ", not 1";
    if (f.width <= 0) return "the width is " + std::to_string(f.width);
    if (f.height == 0) return "the height is 0";
    // Both sides are held in 64 bits, so even the lowest 32-bit height, -2147483648, can be
    // negated before the size limit refuses it.
    const std::int64_t height = f.height < 0 ? -f.height : f.height;
    if (f.width > kMaxSide || height > kMaxSide) return "larger than " + std::to_string(kMaxSide) + " pixels on a side";

    const unsigned bits = f.bitCount;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return std::to_string(bits) + " bits per pixel, which Windows cannot draw";
    const bool rle = f.compression == kRle8 || f.compression == kRle4;
    switch (f.compression) {
        case kRgb:
            break;
        case kRle8:
        case kRle4:
            if (bits != (f.compression == kRle8 ? 8u : 4u))
                return CompressionName(f) + " with " + std::to_string(bits) + " bits per pixel";
            if (f.height < 0) return "top-down rows cannot be compressed";
            break;
        case kBitFields:
            if (f.os2) return "Huffman 1D compression, which Windows cannot draw";
            if (bits != 16 && bits != 32) return "bit fields need 16 or 32 bits per pixel";
            break;
        case kJpeg:
            return f.os2 ? "RLE24 compression, which Windows cannot draw"
                         : "JPEG data, which Windows cannot draw to a window";
        case kPng:
            return "PNG data, which Windows cannot draw to a window";
        default:
            return "compression " + std::to_string(f.compression) + ", which Windows cannot draw";
    }
    // Applies at every depth, and keeps the table size computed below to at most 1024 bytes.
    if (clrUsed > 256) return std::to_string(clrUsed) + " colours in its table, more than 256";

    p.width = static_cast<int>(f.width);
    p.height = static_cast<int>(height);
    p.topDown = f.height < 0;
    p.bitCount = bits;
    p.bitFields = f.compression == kBitFields;
    // Has to come before DecodeRle, which allocates for the declared size however short the stream
    // is.
    if (rle && static_cast<std::uint64_t>(f.width) * static_cast<std::uint64_t>(height) > kMaxDecodedPixels)
        return "a compressed picture of " + std::to_string(f.width) + " x " + std::to_string(height) +
               " pixels, more than " + std::to_string(kMaxDecodedPixels) + " pixels";

    // Masks follow a header too short to hold them; larger headers hold them.
    std::size_t tableAt = h0 + hs;
    if (p.bitFields) {
        // With a 40-byte header the masks start at byte 54 and push the colour table to byte 66.
        // From 52 bytes on they lie inside the header, also at byte 54, and the table follows the
        // header directly.
        const std::size_t maskAt = hs >= 52 ? h0 + 40 : tableAt;
        if (hs < 52) tableAt += 12;
        if (tableAt > b.size()) return "the file ends inside its colour masks";
        for (int i = 0; i < 3; ++i) {
            p.masks[i] = b.U32(maskAt + 4 * static_cast<std::size_t>(i));
            // A mask of 0 passes, and Widen then gives 0 for that channel. Widen relies on this
            // test, as it takes the number of set bits for the channel's width.
            if (!Contiguous(p.masks[i])) return "a colour mask (" + Hex(p.masks[i]) + ") whose bits are not contiguous";
        }
    } else if (bits == 16) {
        // Without masks in the file, 16 bits are read as 5 bits each of red, green and blue, with
        // the top bit unused.
        p.masks[0] = 0x7C00, p.masks[1] = 0x03E0, p.masks[2] = 0x001F;
    } else if (bits == 32) {
        p.masks[0] = 0xFF0000, p.masks[1] = 0xFF00, p.masks[2] = 0xFF;
    }
    const std::size_t entry = core ? 3 : 4;
    // The 12-byte header has a full table of 3-byte entries for 8 bits and fewer, so 4 bits means
    // 16 entries in 48 bytes. In the other headers a count of 0 means a full table up to 8 bits
    // and none above.
    const std::size_t entries = core      ? (bits <= 8 ? std::size_t{1} << bits : 0)
                                : clrUsed ? clrUsed
                                          : (bits <= 8 ? std::size_t{1} << bits : 0);
    if (tableAt + entries * entry > b.size())
        return "its colour table of " + std::to_string(entries) + " entries ends past the end of the file";
    if (bits <= 8) {
        // The palette gets its full size whatever the file supplies, so no pixel value can index
        // past it. At 4 bits, a count of 10 leaves the last 6 entries black, and a count of 20 has
        // only its first 16 read.
        p.palette.assign(std::size_t{1} << bits, 0);
        for (std::size_t i = 0; i < entries && i < p.palette.size(); ++i) {
            const std::size_t at = tableAt + i * entry;
            p.palette[i] = b.U8(at + 2) << 16 | b.U8(at + 1) << 8 | b.U8(at);
        }
    }

    const std::uint64_t offset = b.U32(10);
    if (offset < h0 + hs) return "its pixel data offset (" + std::to_string(offset) + ") points into its headers";
    if (offset > b.size())
        return "its pixel data offset (" + std::to_string(offset) + ") lies past the end of the file (" +
               std::to_string(b.size()) + " bytes)";
    // Cannot wrap below zero, since the offset was just compared with the file's size.
    const std::size_t available = b.size() - static_cast<std::size_t>(offset);
    if (rle) {
        // The image size is the length of the compressed stream; 0 leaves it to the file's end.
        if (sizeImage > available)
            return "its compressed data of " + std::to_string(sizeImage) + " bytes runs past the end of the file (" +
                   std::to_string(available) + " bytes from its offset)";
        const std::size_t length = sizeImage ? sizeImage : available;
        return DecodeRle(Bytes(file.subspan(static_cast<std::size_t>(offset), length)), p);
    }
    // Rows are padded to 4 bytes: 5 pixels at 24 bits take 15 bytes, stored as 16, so 3 rows need
    // 48. The last row's padding must be in the file as well.
    const std::uint64_t need = static_cast<std::uint64_t>(p.Stride()) * static_cast<std::uint64_t>(p.height);
    if (need > available)
        return "its pixel rows end at byte " + std::to_string(offset + need) + ", past the end of the file (" +
               std::to_string(b.size()) + " bytes)";
    p.fileRows_ = file.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(need));
    return {};
}

// Brings one channel to 8 bits. Wider channels keep their top 8 bits; narrower ones are repeated
// downwards until the byte is full. For 5 bits holding 22, the loop ORs 22 << 3 = 176 with 22 >> 2
// = 5 and gives 181; a single set bit gives 255.
unsigned Widen(std::uint32_t pixel, std::uint32_t mask) {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask), n = std::popcount(mask);
    const std::uint32_t v = (pixel & mask) >> shift;
    if (n >= 8) return v >> (n - 8);
    std::uint32_t out = 0;
    for (int at = 8 - n; at > -n; at -= n) out |= at >= 0 ? v << at : v >> -at;
    return out & 0xFF;
}

}  // namespace

std::string Describe(const Facts& f) {
    if (f.headerSize == 0) return "no header";
    std::string text = std::to_string(f.width) + " x " + std::to_string(f.height < 0 ? -f.height : f.height);
    if (f.height < 0) text += " top-down";
    text += ", " + std::to_string(f.bitCount) + (f.bitCount == 1 ? " bit, " : " bits, ") + CompressionName(f);
    // The os2 flag marks only the 64-byte header, so the older form has to be recognised by its
    // size.
    if (f.headerSize == 12)
        text += ", OS/2 1.x header";
    else if (f.os2)
        text += ", OS/2 2.x header";
    return text;
}

bool Picture::Undrawn(int x, int y) const {
    if (undrawn.empty()) return false;
    const auto at = static_cast<std::size_t>(y) * UndrawnStride() + static_cast<std::size_t>(x) / 8;
    return (std::to_integer<unsigned>(undrawn[at]) & (0x80u >> (x % 8))) != 0;
}

// A refused file gives back a blank picture with only the facts kept, so no partial palette, masks
// or decoded rows reach the caller, while Describe can still tell what the headers said.
ReadResult Read(std::span<const std::byte> file) {
    ReadResult result;
    result.refusal = ReadInto(Bytes(file), file, result.picture);
    if (!result.refusal.empty()) {
        Facts facts = result.picture.facts;
        result.picture = Picture();
        result.picture.facts = facts;
    }
    return result;
}

// x and y must lie inside the picture; they are not tested. In a bottom-up picture of height 3, y
// = 0 reads stored row 2.
std::uint32_t PixelAt(const Picture& p, int x, int y) {
    // Must be asked first: an undrawn pixel is stored as index 0 and would otherwise come out as
    // the first palette colour.
    if (p.Undrawn(x, y)) return 0;
    const auto row = static_cast<std::size_t>(p.topDown ? y : p.height - 1 - y);
    const Bytes line(p.Rows().subspan(row * p.Stride(), p.Stride()));
    const auto c = static_cast<std::size_t>(x);
    std::uint32_t rgb;
    switch (p.bitCount) {
        case 1:
            // The leftmost pixel is the highest bit: x = 10 reads byte 1 shifted right by 5.
            rgb = p.palette[line.U8(c / 8) >> (7 - c % 8) & 1];
            break;
        case 4:
            rgb = p.palette[line.U8(c / 2) >> (c % 2 ? 0 : 4) & 15];
            break;
        case 8:
            rgb = p.palette[line.U8(c)];
            break;
        case 24:
            rgb = line.U8(3 * c + 2) << 16 | line.U8(3 * c + 1) << 8 | line.U8(3 * c);
            break;
        // Only 16 and 32 bits get here, because ReadInto refuses other depths; both take their
        // channels from the masks.
        default: {
            const std::uint32_t v = p.bitCount == 16 ? line.U16(2 * c) : line.U32(4 * c);
            rgb = Widen(v, p.masks[0]) << 16 | Widen(v, p.masks[1]) << 8 | Widen(v, p.masks[2]);
        }
    }
    return 0xFF000000u | rgb;
}

}  // namespace bmp
