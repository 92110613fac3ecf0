#include "writer/Payload.h"

// The size of the file a payload makes; nullopt for a compressed payload
// whose header does not fit its resource.
std::optional<std::uint64_t> FileSizeOf(std::span<const std::byte> bytes, PayloadEncoding encoding) {
    if (encoding == PayloadEncoding::Raw) return bytes.size();
    zbin::Header header;
    if (zbin::ReadHeader(bytes, header) != zbin::Error::kNone) return std::nullopt;
    return header.uncompressedSize;
}
