// Arbitrary bytes as a ZBIN resource: the reader must never read outside
// them (ASan) nor yield more than its header promises, must end, and may call
// a resource good only when what it yielded has the header's size and the
// stream's Adler-32.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/Zbin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto resource = std::as_bytes(std::span<const std::uint8_t>(data, size));
    // Small pieces, so that a piece boundary falls inside the stream.
    std::vector<std::byte> buffer(1 + size % 4096);
    zbin::Inflater inflater(resource);
    std::uint64_t yielded = 0;
    std::uint32_t adler = static_cast<std::uint32_t>(adler32(0, nullptr, 0));
    while (const std::size_t n = inflater.Read(buffer)) {
        if (n > buffer.size()) std::abort();
        yielded += n;
        adler = static_cast<std::uint32_t>(
            adler32(adler, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n)));
        if (yielded > inflater.Sizes().uncompressedSize) std::abort();
        // A bomb's header may promise far more than a fuzz run should inflate.
        if (yielded > (std::uint64_t{64} << 20)) return 0;
    }
    if (inflater.Finished() != (inflater.Refusal() == zbin::Error::kNone)) std::abort();
    if (inflater.Finished()) {
        if (yielded != inflater.Sizes().uncompressedSize) std::abort();
        const auto trailer = resource.last(4);
        const std::uint32_t stored =
            std::to_integer<std::uint32_t>(trailer[0]) << 24 | std::to_integer<std::uint32_t>(trailer[1]) << 16 |
            std::to_integer<std::uint32_t>(trailer[2]) << 8 | std::to_integer<std::uint32_t>(trailer[3]);
        if (stored != adler) std::abort();
    }
    return 0;
}
