#include "writer/PieceSource.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "writer/Payload.h"
#include "writer/WriteTiming.h"
#include "core/Zbin.h"

namespace {

// Kernel32's own since Windows 8, looked up so that the exe still starts on 7.
struct MemoryRange {
    void* address;
    SIZE_T bytes;
};
using PrefetchFunction = BOOL(WINAPI*)(HANDLE, ULONG_PTR, MemoryRange*, ULONG);

PrefetchFunction Prefetcher() {
    static const auto prefetch = reinterpret_cast<PrefetchFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "PrefetchVirtualMemory")));
    return prefetch;
}

// Asks the system to read a coming piece of the mapped resource in, in one
// large read where it offers that (Windows 8 on; Wine reads ahead), instead
// of a fault for every few pages when the write reaches them. A hint only:
// a failure changes nothing.
void ReadAhead(std::span<const std::byte> piece) {
    const PrefetchFunction prefetch = Prefetcher();
    if (piece.empty() || !prefetch) return;
    MemoryRange range{const_cast<std::byte*>(piece.data()), piece.size()};
    prefetch(GetCurrentProcess(), 1, &range, 0);
}

}  // namespace

struct PieceSource::State {
    State(std::span<const std::byte> bytes, PayloadEncoding encoding, const SourceFile& file, std::size_t pieceBytes,
          std::vector<std::byte>& pieces)
        : bytes(bytes), pieceBytes(pieceBytes) {
        std::size_t size = 0;
        if (encoding == PayloadEncoding::Zbin) {
            inflater = std::make_unique<zbin::Inflater>(bytes);
            size = pieceBytes;
        } else if (file.handle && !bytes.empty()) {
            source = file;
            size = std::min(pieceBytes, bytes.size());
        }
        if (pieces.size() < size) pieces.resize(size);
        buffer = std::span(pieces).first(size);
    }

    // The stored piece at `offset`: read from the source file, or where that
    // fails (or there is none) the view of the resource.
    std::span<const std::byte> StoredPiece(std::size_t size) {
        if (source.handle) {
            const std::uint64_t at = source.offset + offset;
            OVERLAPPED where{};
            where.Offset = static_cast<DWORD>(at);
            where.OffsetHigh = static_cast<DWORD>(at >> 32);
            DWORD read = 0;
            if (ReadFile(source.handle, buffer.data(), static_cast<DWORD>(size), &read, &where) && read == size)
                return {buffer.data(), size};
            source.handle = nullptr;
        }
        // The piece after this one is read in while this one is written (the
        // first is asked for with it).
        ReadAhead(offset == 0 ? bytes.first(std::min(2 * pieceBytes, bytes.size()))
                              : bytes.subspan(offset + size, std::min(pieceBytes, bytes.size() - offset - size)));
        return bytes.subspan(offset, size);
    }

    std::span<const std::byte> bytes;
    const std::size_t pieceBytes;
    std::size_t offset = 0;                    // of the next stored piece
    SourceFile source;                         // a stored payload's, while reads from it work
    std::unique_ptr<zbin::Inflater> inflater;  // a compressed payload's
    std::span<std::byte> buffer;               // the piece, when not a view
    bool ended = false;
};

PieceSource::PieceSource(std::span<const std::byte> bytes, PayloadEncoding encoding, const SourceFile& file,
                         std::size_t pieceBytes, std::vector<std::byte>& buffer)
    : state_(std::make_unique<State>(bytes, encoding, file, pieceBytes, buffer)) {}

PieceSource::~PieceSource() = default;

std::span<const std::byte> PieceSource::Next() {
    State& s = *state_;
    if (s.ended) return {};
    std::span<const std::byte> piece;
    if (s.inflater) {
        const WriteSpan span(WritePhase::Inflate);
        piece = {s.buffer.data(), s.inflater->Read(s.buffer)};
    } else {
        piece = s.StoredPiece(std::min(s.pieceBytes, s.bytes.size() - s.offset));
        s.offset += piece.size();
    }
    s.ended = piece.empty();
    return piece;
}

bool PieceSource::Broken() const { return state_->inflater && !state_->inflater->Finished(); }
