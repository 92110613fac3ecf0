/*
 * Checks bmp::Read on files held in memory: the pixels it decodes, the malformed files it refuses
 * and in what words, how it meets truncated files, and what it reports about them. InfoFile,
 * RleFile and CoreFile build small base files; With, Cut and WithoutFileHeader take one by value
 * and return a changed copy, so table rows cannot affect each other. One test reads base files
 * unchanged, to show that refusals come from the damage and not from the builders.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/BmpReader.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The name is more than a label: the truncation test takes a case whose name begins with "rle" as
// compressed and then does not insist on a refusal.
struct DecodedCase {
    const char* name;
    int width, height;
    int tolerance;  // channels of other than 8 bits: the reference may scale, GDI repeats or drops bits
    Bytes file;
    std::vector<std::uint32_t> pixels;  // 0xAARRGGBB top row first, 0 = undrawn
};

const DecodedCase kDecoded[] = {
#include "tests/core/BmpCases.inc"
};

// The span only views the caller's bytes. Several tests pass a temporary and use the result after
// it is gone, so a result must not point into the file.
bmp::ReadResult ReadBytes(const Bytes& file) { return bmp::Read(std::as_bytes(std::span<const unsigned char>(file))); }

TEST(BmpReader, DecodesLikeTheReference) {
    for (const auto& c : kDecoded) {
        SCOPED_TRACE(c.name);
        const auto result = ReadBytes(c.file);
        ASSERT_TRUE(result) << result.refusal;
        const auto& p = result.picture;
        // The size has to be settled before the loops, which index c.pixels and the picture by the
        // expected width and height. A failed ASSERT leaves the whole test, later cases included.
        ASSERT_EQ(p.width, c.width);
        ASSERT_EQ(p.height, c.height);
        int wrong = 0;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const std::uint32_t want = c.pixels[static_cast<std::size_t>(y * c.width + x)];
                const std::uint32_t got = bmp::PixelAt(p, x, y);
                // The top byte must match exactly, so the tolerance cannot hide a pixel drawn on
                // one side only. It applies to the three colour channels: with a tolerance of 8,
                // 0xF8 against 0xFF passes.
                bool same = (want >> 24) == (got >> 24);
                for (int shift = 0; shift < 24 && same; shift += 8)
                    same = std::abs(int(want >> shift & 0xFF) - int(got >> shift & 0xFF)) <= c.tolerance;
                if (!same && ++wrong <= 3)
                    ADD_FAILURE() << "(" << x << ", " << y << "): want " << std::hex << want << " got " << got;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Malformed files, each a small valid file with one thing broken.

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
    // Little-endian, as BMP fields are: 0x0000F00F at 54 becomes the bytes 0F F0 00 00. The vector
    // must already reach at + 4.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}

// A 4 x 2 picture with a 40-byte header; bit-field files carry masks behind it.
Bytes InfoFile(unsigned bits, std::uint32_t compression = bmp::kRgb, std::uint32_t colours = 0) {
    const std::size_t table = compression == bmp::kBitFields ? 12 : colours * 4;
    // Rows are padded to whole 4-byte units: at 24 bits (96 + 31) / 32 * 4 is 12 bytes. That file
    // is 54 + 2 * 12 = 78 bytes long, the figure the refused table expects for cut pixels.
    const std::size_t stride = (4 * bits + 31) / 32 * 4;
    Bytes b(14 + 40 + table + stride * 2, 0);
    b[0] = 'B', b[1] = 'M';
    Put32(b, 2, static_cast<std::uint32_t>(b.size()));
    Put32(b, 10, static_cast<std::uint32_t>(14 + 40 + table));
    Put32(b, 14, 40);
    Put32(b, 18, 4);
    Put32(b, 22, 2);
    Put16(b, 26, 1);
    Put16(b, 28, bits);
    Put32(b, 30, compression);
    Put32(b, 46, colours);
    if (compression == bmp::kBitFields) Put32(b, 54, 0xF800), Put32(b, 58, 0x07E0), Put32(b, 62, 0x001F);
    return b;
}

// A 4 x 2 RLE picture (16 colours) whose stream is the given codes.
Bytes RleFile(unsigned bits, const Bytes& codes) {
    Bytes b = InfoFile(bits, bits == 8 ? bmp::kRle8 : bmp::kRle4, 16);
    // Keeps the headers and the 64-byte palette, 118 bytes, and drops the zero rows InfoFile
    // added, so the codes begin exactly at the pixel offset already written.
    b.resize(14 + 40 + 64);
    b.insert(b.end(), codes.begin(), codes.end());
    Put32(b, 34, static_cast<std::uint32_t>(codes.size()));
    return b;
}

// Width is the field's size in bytes. Planes and depth are neighbours of two bytes each, so
// writing four at 26 would also overwrite the depth at 28.
Bytes With(Bytes b, std::size_t at, std::uint32_t v, int width = 4) {
    if (width == 4)
        Put32(b, at, v);
    else
        Put16(b, at, v);
    return b;
}
Bytes Cut(Bytes b, std::size_t size) {
    b.resize(size);
    return b;
}

Bytes WithoutFileHeader(Bytes b) {
    b.erase(b.begin(), b.begin() + 14);
    return b;
}

// 2 x 1 pixels, 1 bit, behind a 12-byte header: header, two 3-byte colours, one row.
Bytes CoreFile() {
    // The pixel offset 32 is 14 + 12 + 2 * 3. The fields after the header size are two bytes wide
    // here: width at 18, planes at 22, depth at 24.
    return {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 32, 0,   0,   0,   12,   0, 0, 0,
            2,   0,   1, 0, 1, 0, 1, 0, 0, 0, 0,  255, 255, 255, 0x40, 0, 0, 0};
}

struct RefusedCase {
    const char* name;
    Bytes file;
    const char* reason;  // a part of the refusal
};

// Numbers in the reasons follow from the base files: three 24-bit rows end at 54 + 3 * 12 = 90.
// RLE positions are (x, line), lines counted from the first one stored, so two end-of-line codes
// lead to (0, 2), past a picture of 2 lines. The cap row sets both sides to 32767, the largest
// side allowed, so that only their product is too large.
const RefusedCase kRefused[] = {
    // Signature and headers.
    {"empty", {}, "does not begin with \"BM\""},
    {"bare DIB", WithoutFileHeader(InfoFile(24)), "does not begin with \"BM\""},
    {"file header cut", Cut(InfoFile(24), 16), "ends inside its file header"},
    {"info header cut", Cut(InfoFile(24), 30), "ends inside its 40-byte header"},
    {"header size 0", With(InfoFile(24), 14, 0), "a 0-byte bitmap header"},
    {"header size 39", With(InfoFile(24), 14, 39), "a 39-byte bitmap header"},
    {"header size 125", With(InfoFile(24), 14, 125), "a 125-byte bitmap header"},
    {"short OS/2 2.x header", With(InfoFile(24), 14, 16), "a 16-byte bitmap header, which Windows does not draw"},
    {"header size past the file", With(InfoFile(24), 14, 124), "ends inside its 124-byte header"},
    {"core header planes", With(CoreFile(), 22, 2, 2), "number of planes is 2"},
    {"core width 0", With(CoreFile(), 18, 0, 2), "width is 0"},
    {"core 2 bits", With(CoreFile(), 24, 2, 2), "2 bits per pixel"},
    {"core table cut", Cut(CoreFile(), 29), "colour table of 2 entries ends past the end"},
    // Fields of the info header.
    {"planes 0", With(InfoFile(24), 26, 0, 2), "number of planes is 0"},
    {"width 0", With(InfoFile(24), 18, 0), "width is 0"},
    {"width negative", With(InfoFile(24), 18, 0xFFFFFFFF), "width is -1"},
    {"height 0", With(InfoFile(24), 22, 0), "height is 0"},
    {"width past 32767", With(InfoFile(1), 18, 32768), "larger than 32767"},
    {"height -2^31", With(InfoFile(24), 22, 0x80000000), "larger than 32767"},
    {"0 bits (JPEG or PNG)", With(InfoFile(24), 28, 0, 2), "0 bits per pixel"},
    {"2 bits", With(InfoFile(24), 28, 2, 2), "2 bits per pixel"},
    {"64 bits", With(InfoFile(24), 28, 64, 2), "64 bits per pixel"},
    {"JPEG inside", With(InfoFile(24), 30, bmp::kJpeg), "JPEG data"},
    {"PNG inside", With(InfoFile(24), 30, bmp::kPng), "PNG data"},
    {"alpha bit fields", With(InfoFile(32), 30, 6), "compression 6"},
    {"OS/2 2.x Huffman 1D", With(With(InfoFile(24), 14, 64), 30, 3), "Huffman 1D"},
    {"OS/2 2.x RLE24", With(With(InfoFile(24), 14, 64), 30, 4), "RLE24"},
    {"RLE8 of 4 bits", With(InfoFile(4), 30, bmp::kRle8), "RLE8 with 4 bits"},
    {"RLE4 of 8 bits", With(InfoFile(8), 30, bmp::kRle4), "RLE4 with 8 bits"},
    {"bit fields of 24 bits", With(InfoFile(24), 30, bmp::kBitFields), "16 or 32 bits"},
    {"mask not contiguous", With(InfoFile(16, bmp::kBitFields), 54, 0xF00F), "0x0000F00F) whose bits are not"},
    {"masks cut", Cut(InfoFile(16, bmp::kBitFields), 60), "ends inside its colour masks"},
    {"257 colours", With(InfoFile(8, bmp::kRgb, 256), 46, 257), "257 colours"},
    {"palette past the file", With(InfoFile(24), 46, 200), "colour table of 200 entries"},
    {"offset into headers", With(InfoFile(24), 10, 53), "offset (53) points into its headers"},
    {"offset past the file", With(InfoFile(24), 10, 1000), "offset (1000) lies past the end"},
    {"pixels cut", Cut(InfoFile(24), 14 + 40 + 23), "rows end at byte 78"},
    {"last row's padding cut", Cut(InfoFile(1, bmp::kRgb, 2), 69), "rows end at byte 70"},
    {"height beyond rows", With(InfoFile(24), 22, 3), "rows end at byte 90"},
    // Compressed streams.
    {"RLE top-down", With(RleFile(8, {0, 1}), 22, 0xFFFFFFFE), "top-down rows cannot be compressed"},
    {"RLE size past the cap", With(With(RleFile(8, {0, 1}), 18, 32767), 22, 32767), "more than 16777216 pixels"},
    {"RLE image size past the file", With(RleFile(8, {0, 1}), 34, 3), "compressed data of 3 bytes runs past"},
    {"RLE8 run past the line", RleFile(8, {5, 1, 0, 1}), "a run of 5 pixels at (0, 0) passes the end of its line"},
    {"RLE8 run past the line after pixels", RleFile(8, {3, 1, 2, 1}), "a run of 2 pixels at (3, 0) passes"},
    {"RLE4 run past the line", RleFile(4, {3, 0x11, 2, 0x11}), "a run of 2 pixels at (3, 0) passes"},
    {"RLE8 absolute run past the line", RleFile(8, {2, 1, 0, 3, 1, 1, 1, 0}), "a run of 3 pixels at (2, 0) passes"},
    {"RLE8 run past the picture", RleFile(8, {0, 0, 0, 0, 1, 1}), "a run of 1 pixels at (0, 2) lies past the last"},
    {"RLE8 delta past the line", RleFile(8, {0, 2, 5, 0}), "a delta of (5, 0) at (0, 0) moves past the picture"},
    {"RLE8 delta past the picture", RleFile(8, {0, 2, 0, 3}), "a delta of (0, 3) at (0, 0) moves past"},
    {"RLE8 run after a delta to the top", RleFile(8, {0, 2, 0, 2, 1, 1}), "lies past the last line"},
    {"RLE8 code cut", RleFile(8, {4, 1, 0}), "ends inside a code at byte 2"},
    {"RLE8 delta cut", RleFile(8, {0, 2, 1}), "ends inside a delta at byte 2"},
    {"RLE8 absolute run cut", RleFile(8, {0, 3, 1, 1}), "absolute run of 3 pixels at byte 0 passes the end"},
    {"RLE8 absolute padding cut", RleFile(8, {0, 3, 1, 1, 1}), "absolute run of 3 pixels at byte 0 passes the end"},
    {"RLE4 absolute run cut", RleFile(4, {0, 4, 0x11}), "absolute run of 4 pixels at byte 0 passes the end"},
};

TEST(BmpReader, RefusesMalformedFiles) {
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.name);
        const auto result = ReadBytes(c.file);
        ASSERT_FALSE(result);
        // The reason is looked for as a part of the message, so rewording a message in the reader
        // means changing the table too.
        EXPECT_NE(result.refusal.find(c.reason), std::string::npos) << result.refusal;
    }
}

TEST(BmpReader, BaseFilesOfTheRefusedTableAreAccepted) {
    // Both RLE streams finish with 0, 1, the end-of-picture code, so unlike the cut streams of the
    // refused table they are complete.
    for (const Bytes& file :
         {InfoFile(24), InfoFile(1, bmp::kRgb, 2), InfoFile(16, bmp::kBitFields), InfoFile(8, bmp::kRgb, 256),
          CoreFile(), RleFile(8, {4, 1, 0, 0, 4, 2, 0, 1}), RleFile(4, {4, 0x12, 0, 1})}) {
        const auto result = ReadBytes(file);
        EXPECT_TRUE(result) << result.refusal;
    }
}

// Every proper prefix of every accepted case is refused (or, for a stream
// cut at a code boundary, read), and nothing reads past it (ASan in the
// native tier).
TEST(BmpReader, EveryTruncationIsRefusedOrRead) {
    for (const auto& c : kDecoded) {
        for (std::size_t size = 0; size < c.file.size(); ++size) {
            // A copy of just this length, not a view of the whole file, so that a read past the
            // end leaves the buffer and ASan can notice it.
            const Bytes cut(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(size));
            const auto result = ReadBytes(cut);
            const bool compressed = std::string(c.name).rfind("rle", 0) == 0;
            if (!compressed) {
                // Holds while each uncompressed case ends with its last row: with spare bytes
                // behind the rows, a prefix could still contain the whole picture.
                EXPECT_FALSE(result) << c.name << " cut to " << size;
            }
        }
    }
}

TEST(BmpReader, DescribesWhatItRead) {
    const auto rle = ReadBytes(With(RleFile(8, {5, 1, 0, 1}), 18, 600));
    EXPECT_EQ(bmp::Describe(rle.picture.facts), "600 x 2, 8 bits, RLE8");
    // The height 0xFFFFFFFE is -2, which makes the rows top-down. The broken mask gets the file
    // refused, yet the facts read from its header are still there to describe.
    const auto topDown = ReadBytes(With(With(InfoFile(16, bmp::kBitFields), 22, 0xFFFFFFFE), 54, 0xF00F));
    EXPECT_FALSE(topDown);
    EXPECT_EQ(bmp::Describe(topDown.picture.facts), "4 x 2 top-down, 16 bits, bit fields");
    EXPECT_EQ(bmp::Describe(ReadBytes(CoreFile()).picture.facts), "2 x 1, 1 bit, uncompressed, OS/2 1.x header");
    EXPECT_EQ(bmp::Describe(ReadBytes(Bytes{'B', 'M'}).picture.facts), "no header");
}

TEST(BmpReader, UndrawnMaskIsEmptyWhenEveryPixelIsDrawn) {
    const auto full = ReadBytes(RleFile(8, {4, 1, 0, 0, 4, 2, 0, 1}));
    ASSERT_TRUE(full);
    EXPECT_TRUE(full.picture.undrawn.empty());
    // The stream ends the picture after one line of two; the mask still has a row for each line.
    const auto part = ReadBytes(RleFile(8, {4, 1, 0, 1}));
    ASSERT_TRUE(part);
    EXPECT_EQ(part.picture.undrawn.size(), 2 * part.picture.UndrawnStride());
    EXPECT_TRUE(part.picture.Undrawn(3, 0));   // the top line, never reached
    EXPECT_FALSE(part.picture.Undrawn(3, 1));  // the bottom line, drawn first
}

}  // namespace
