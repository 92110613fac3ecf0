/*
 * Checks the BMP parser and both comparisons on data built in memory, without a window or files on
 * disk. ReferenceFile writes the byte layout that ParseReference reads, and the comparison tests
 * run tables of 3 x 2 shots whose label is printed when a row fails.
 */
#include "tests/e2e/driver/PictureMatch.h"

#include <gtest/gtest.h>

namespace {

// A 32-bit reference file: 40-byte header, rows bottom-up (top-down when height < 0).
std::string ReferenceFile(int width, int height, const std::vector<std::uint32_t>& topRowFirst) {
    std::string b = "BM";
    // Appends the low n bytes of v, lowest first, the order in which the parser reads them back.
    auto put = [&b](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b += static_cast<char>(v >> (8 * i));
    };
    const int h = height < 0 ? -height : height;
    put(54 + width * h * 4, 4);
    put(0, 4);
    put(54, 4);
    put(40, 4);
    put(static_cast<std::uint32_t>(width), 4);
    put(static_cast<std::uint32_t>(height), 4);
    put(1, 2);
    put(32, 2);
    // Compression, image size, two resolutions and two colour counts, all zero, complete the
    // 40-byte header; the pixels then start at byte 54 as announced above.
    for (int i = 0; i < 6; ++i) put(0, 4);
    for (int row = 0; row < h; ++row) {
        const int y = height < 0 ? row : h - 1 - row;
        for (int x = 0; x < width; ++x) put(topRowFirst[static_cast<std::size_t>(y * width + x)], 4);
    }
    return b;
}

constexpr std::uint32_t kFace = 0xD4D0C8;

TEST(PictureMatchTest, ReadsRowsInEitherOrder) {
    // Four different pixels, one of them with alpha 0, so that swapped rows or columns or a lost
    // alpha would show.
    const std::vector<std::uint32_t> px = {0xFF102030, 0x00000000, 0xFF405060, 0xFF708090};
    for (const int height : {2, -2}) {
        const Reference ref = ParseReference(ReferenceFile(2, height, px));
        EXPECT_EQ(ref.width, 2);
        EXPECT_EQ(ref.height, 2);
        EXPECT_EQ(ref.pixels, px) << "height " << height;
    }
}

TEST(PictureMatchTest, RefusesOtherFiles) {
    const std::string good = ReferenceFile(1, 1, {0xFF000000});
    std::string bits24 = good;
    // Byte 28 is the low byte of the bits-per-pixel field.
    bits24[28] = 24;
    std::string halfAlpha = good;
    // The only pixel occupies bytes 54 to 57 as blue, green, red, alpha, so this makes its alpha
    // 0x80.
    halfAlpha[57] = '\x80';
    for (const std::string& bad : {std::string("BM"), bits24, halfAlpha, good.substr(0, good.size() - 1)})
        EXPECT_THROW(ParseReference(bad), std::runtime_error);
}

// The rule: drawn pixels within the tolerance per channel, undrawn ones the
// button face; the first mismatch row by row; pixels beyond the reference ignored.
TEST(PictureMatchTest, ComparesUnderTheRule) {
    const Reference ref = ParseReference(ReferenceFile(2, 2, {0xFF808080, 0x00000000, 0xFF102030, 0xFF405060}));
    // In "two off", 0x405062 is 2 away from 0x405060 with 1 allowed, so it counts as a mismatch
    // and maxDifference stays 0. In "face where the picture is", the button face fits the undrawn
    // pixel at (1, 0) but neither 0x808080 nor 0x102030, which makes two mismatches.
    const struct {
        const char* what;
        std::vector<std::uint32_t> shot;  // 3 x 2: the third column lies outside the reference
        int tolerance;
        long mismatches;
        int firstX, firstY;
        bool undrawn;
        int maxDifference;
    } cases[] = {
        {"same", {0x808080, kFace, 0x123456, 0x102030, 0x405060, 0}, 0, 0, 0, 0, false, 0},
        {"one off, allowed", {0x818080, kFace, 0, 0x10202F, 0x405060, 0}, 1, 0, 0, 0, false, 1},
        {"one off, exact", {0x818080, kFace, 0, 0x102030, 0x405060, 0}, 0, 1, 0, 0, false, 0},
        {"two off", {0x808080, kFace, 0, 0x102030, 0x405062, 0}, 1, 1, 1, 1, false, 0},
        {"drawn where nothing is", {0x808080, 0x000000, 0, 0x102030, 0x405060, 0}, 1, 1, 1, 0, true, 0},
        {"face where the picture is", {kFace, kFace, 0, kFace, 0x405060, 0}, 1, 2, 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        const PictureMatch m = ComparePicture(ref, c.shot, 3, 2, kFace, c.tolerance);
        EXPECT_EQ(m.drawn, 3) << c.what;
        EXPECT_EQ(m.undrawn, 1) << c.what;
        EXPECT_EQ(m.mismatches, c.mismatches) << c.what;
        EXPECT_EQ(m.maxDifference, c.maxDifference) << c.what;
        // Without a mismatch the position fields only hold their defaults, so there is nothing to
        // compare.
        if (c.mismatches) {
            EXPECT_EQ(m.firstX, c.firstX) << c.what;
            EXPECT_EQ(m.firstY, c.firstY) << c.what;
            EXPECT_EQ(m.expectedUndrawn, c.undrawn) << c.what;
        }
    }
    // A shot 1 pixel wide cannot cover the 2-pixel reference.
    EXPECT_THROW(ComparePicture(ref, {0, 0}, 1, 2, kFace, 0), std::runtime_error);
}

// A picture is found whole anywhere in the shot, the first place row by row;
// where it shows nowhere, the place where the fewest pixels differ.
TEST(PictureMatchTest, FindsAPictureWholeOrSaysWhereItComesNearest) {
    Reference picture;
    picture.width = 2;
    picture.height = 1;
    picture.pixels = {0xFF000000, 0xFFFFFFFF};
    const std::uint32_t o = kFace, k = 0x000000, w = 0xFFFFFF;
    // A 2 x 1 picture has four places in a 3 x 2 shot. In "one pixel off", the place (0, 1) has
    // one wrong pixel and the other three have two, so it is the nearest. In "nowhere" all four
    // tie at two, and the first, (0, 0), is kept.
    const struct {
        const char* what;
        std::vector<std::uint32_t> shot;  // 3 x 2
        int tolerance;
        bool found;
        int x, y;
        long mismatches;
    } cases[] = {
        {"at the end of the second row", {o, o, o, o, k, w}, 0, true, 1, 1, 0},
        {"twice: the first", {o, k, w, k, w, o}, 0, true, 1, 0, 0},
        {"within the tolerance", {o, o, o, 0x010101, 0xFEFEFE, o}, 1, true, 0, 1, 0},
        {"one pixel off", {o, o, o, k, 0xFEFEFE, o}, 0, false, 0, 1, 1},
        {"nowhere", {o, o, o, o, o, o}, 0, false, 0, 0, 2},
    };
    for (const auto& c : cases) {
        const PictureFound f = FindPicture(picture, c.shot, 3, 2, c.tolerance);
        EXPECT_EQ(f.found, c.found) << c.what;
        EXPECT_EQ(f.x, c.x) << c.what;
        EXPECT_EQ(f.y, c.y) << c.what;
        EXPECT_EQ(f.mismatches, c.mismatches) << c.what;
    }
    EXPECT_THROW(FindPicture(picture, {k}, 1, 1, 0), std::runtime_error);
}

}  // namespace
