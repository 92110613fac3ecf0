/*
 * Decodes a 32-bit BMP into top-row-first pixels and checks a captured shot against it in two
 * ways: with the picture fixed at the shot's top-left corner, or slid across the shot until it
 * fits. Both comparisons address picture and shot row by row, each with its own width, so the shot
 * vector must hold shotWidth * shotHeight pixels. Unsuitable files and too small shots throw,
 * while differing pixels are only counted and returned for the caller to judge.
 */
#include "tests/e2e/driver/PictureMatch.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Builds the value from the highest byte down, so the bytes 36 00 00 00 give 54. The cast to
// unsigned char keeps bytes of 0x80 and above from sign-extending into the higher bits. The caller
// makes sure that at + n stays inside b.
std::uint32_t Le(const std::string& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

// The worst single channel counts, not the sum: 0x102030 against 0x10202F gives 1. The loop ends
// before bit 24, so callers may pass pixels with alpha still in them.
int ChannelDifference(std::uint32_t a, std::uint32_t b) {
    int most = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        const int d = std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF));
        if (d > most) most = d;
    }
    return most;
}

}  // namespace

Reference ParseReference(const std::string& b) {
    // The length test comes first because the header fields read below lie within these 54 bytes
    // (14 of file header, 40 of picture header).
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') throw std::runtime_error("not a BMP file with a 40-byte header");
    const std::uint32_t offset = Le(b, 10, 4);
    const auto width = static_cast<std::int32_t>(Le(b, 18, 4));
    const auto height = static_cast<std::int32_t>(Le(b, 22, 4));
    if (Le(b, 14, 4) != 40 || Le(b, 28, 2) != 32 || Le(b, 30, 4) != 0)
        throw std::runtime_error("not a 32-bit uncompressed BMP with a 40-byte header");
    const int h = height < 0 ? -height : height;
    if (width <= 0 || h == 0 || width > 4096 || h > 4096) throw std::runtime_error("size out of range");
    // Testing offset first matters: the subtraction is unsigned and would wrap to a huge number if
    // offset lay beyond the end.
    if (offset > b.size() || b.size() - offset < static_cast<std::size_t>(width) * h * 4)
        throw std::runtime_error("pixels missing");
    Reference ref;
    ref.width = width;
    ref.height = h;
    ref.pixels.resize(static_cast<std::size_t>(width) * h);
    for (int y = 0; y < h; ++y) {
        // A positive height means the bottom row is stored first: with h = 2, output row 0 comes
        // from file row 1. Rows of 4-byte pixels need no padding, so width alone gives the stride.
        const int row = height < 0 ? y : h - 1 - y;
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = Le(b, offset + (static_cast<std::size_t>(row) * width + x) * 4, 4);
            // ComparePicture treats alpha as a plain yes or no, so values in between are refused
            // here.
            if (p >> 24 != 0 && p >> 24 != 0xFF) throw std::runtime_error("alpha neither 0 nor 255");
            ref.pixels[static_cast<std::size_t>(y) * width + x] = p;
        }
    }
    return ref;
}

PictureMatch ComparePicture(const Reference& ref, const std::vector<std::uint32_t>& shot, int shotWidth, int shotHeight,
                            std::uint32_t buttonFace, int tolerance) {
    if (shotWidth < ref.width || shotHeight < ref.height)
        throw std::runtime_error("the client area (" + std::to_string(shotWidth) + " x " + std::to_string(shotHeight) +
                                 ") is smaller than the reference (" + std::to_string(ref.width) + " x " +
                                 std::to_string(ref.height) + ")");
    PictureMatch m;
    for (int y = 0; y < ref.height; ++y)
        for (int x = 0; x < ref.width; ++x) {
            const std::uint32_t want = ref.pixels[static_cast<std::size_t>(y) * ref.width + x];
            const std::uint32_t got = shot[static_cast<std::size_t>(y) * shotWidth + x] & 0xFFFFFF;
            const bool undrawn = want >> 24 == 0;
            bool ok;
            if (undrawn) {
                ++m.undrawn;
                ok = got == (buttonFace & 0xFFFFFF);
            } else {
                ++m.drawn;
                const int d = ChannelDifference(want, got);
                ok = d <= tolerance;
                // Differences beyond the tolerance are left out, so maxDifference never exceeds it
                // and tells how much of it was used.
                if (ok && d > m.maxDifference) m.maxDifference = d;
            }
            if (ok) continue;
            // The post-increment yields 0 only for the first mismatch, so later ones raise the
            // count without overwriting its details.
            if (m.mismatches++ == 0) {
                m.firstX = x;
                m.firstY = y;
                m.expected = undrawn ? buttonFace & 0xFFFFFF : want & 0xFFFFFF;
                m.actual = got;
                m.expectedUndrawn = undrawn;
            }
        }
    return m;
}

PictureFound FindPicture(const Reference& picture, const std::vector<std::uint32_t>& shot, int shotWidth,
                         int shotHeight, int tolerance) {
    if (shotWidth < picture.width || shotHeight < picture.height)
        throw std::runtime_error("the shot (" + std::to_string(shotWidth) + " x " + std::to_string(shotHeight) +
                                 ") is smaller than the picture (" + std::to_string(picture.width) + " x " +
                                 std::to_string(picture.height) + ")");
    PictureFound nearest;
    // -1 stands for "no place tried yet"; the size check above guarantees at least one place,
    // which replaces it.
    nearest.mismatches = -1;
    for (int top = 0; top + picture.height <= shotHeight; ++top)
        for (int left = 0; left + picture.width <= shotWidth; ++left) {
            long mismatches = 0;
            for (int y = 0; y < picture.height; ++y)
                for (int x = 0; x < picture.width; ++x) {
                    const std::uint32_t want = picture.pixels[static_cast<std::size_t>(y) * picture.width + x];
                    const std::uint32_t got = shot[static_cast<std::size_t>(top + y) * shotWidth + left + x];
                    if (ChannelDifference(want, got) > tolerance) ++mismatches;
                }
            // The strict comparison keeps the earliest of equally near places.
            if (nearest.mismatches < 0 || mismatches < nearest.mismatches)
                nearest = {mismatches == 0, left, top, mismatches};
            if (nearest.found) return nearest;
        }
    return nearest;
}

std::string HexColour(std::uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof(text), "#%06X", static_cast<unsigned>(rgb & 0xFFFFFF));
    return text;
}
