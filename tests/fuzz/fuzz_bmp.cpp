// Arbitrary bytes through the picture reader: it must never read outside the
// data (ASan), and what it accepts must be whole: rows of the promised size,
// a mask of the promised size, every pixel readable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/BmpReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto result = bmp::Read(std::as_bytes(std::span<const std::uint8_t>(data, size)));
    if (!result) {
        if (result.refusal.empty()) std::abort();
        return 0;
    }
    const bmp::Picture& p = result.picture;
    if (p.width <= 0 || p.height <= 0) std::abort();
    if (p.Rows().size() != p.Stride() * static_cast<std::size_t>(p.height)) std::abort();
    if (!p.undrawn.empty() && p.undrawn.size() != p.UndrawnStride() * static_cast<std::size_t>(p.height)) std::abort();
    // Every pixel of small pictures; the corners of large ones.
    if (static_cast<std::uint64_t>(p.width) * static_cast<std::uint64_t>(p.height) <= 4096) {
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) bmp::PixelAt(p, x, y);
    } else {
        bmp::PixelAt(p, 0, 0);
        bmp::PixelAt(p, p.width - 1, p.height - 1);
    }
    return 0;
}
