// The window's client area against a reference decoding of its background.
// Portable: no <windows.h>; pixels are 0x00RRGGBB, top row first.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A reference: a 32-bit BMP (40-byte header, no compression), the fourth byte
// of each pixel 0 where the installer draws nothing, so that the window's own
// button-face colour must show there.
struct Reference {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0xAARRGGBB, alpha 0 or 255
};

// Throws std::runtime_error saying what is wrong with the file.
Reference ParseReference(const std::string& bytes);

struct PictureMatch {
    long drawn = 0, undrawn = 0;  // reference pixels of each kind compared
    long mismatches = 0;
    int maxDifference = 0;       // largest channel difference among the drawn pixels that matched
    int firstX = 0, firstY = 0;  // the first mismatch, row by row from the top
    std::uint32_t expected = 0, actual = 0;
    bool expectedUndrawn = false;
};

// Compares the reference's rectangle at (0, 0) of a shot at least that large.
// Drawn pixels may differ by tolerance in each channel; undrawn ones must be buttonFace.
PictureMatch ComparePicture(const Reference& ref, const std::vector<std::uint32_t>& shot, int shotWidth, int shotHeight,
                            std::uint32_t buttonFace, int tolerance);

struct PictureFound {
    bool found = false;
    int x = 0, y = 0;     // the picture's top-left in the shot: where it shows, or where it comes nearest
    long mismatches = 0;  // pixels that differ there
};

// Looks for a whole picture (its alpha ignored) in a shot at least that
// large, each channel within tolerance: the first place row by row; where it
// shows nowhere, the place where the fewest pixels differ.
PictureFound FindPicture(const Reference& picture, const std::vector<std::uint32_t>& shot, int shotWidth,
                         int shotHeight, int tolerance);

// "#RRGGBB".
std::string HexColour(std::uint32_t rgb);
