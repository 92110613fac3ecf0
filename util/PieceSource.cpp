#include "util/PieceSource.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "util/AllOrNothingWrite.h"
#include "util/WriteTiming.h"
#include "util/Owners.h"
#include "util/Zbin.h"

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

// Two slots: the caller holds one piece (being written) while the thread
// fills the other. Each slot has two events, so that the hand-over needs no
// lock: "filled" when its piece (empty at the end) is ready for the caller,
// "freed" when the caller is done with it.
struct PieceSource::Ahead {
    struct Slot {
        std::vector<std::byte> buffer;  // a compressed payload's
        std::span<const std::byte> piece;
        unique_handle filled;  // made only for a thread
        unique_handle freed;
    };

    Ahead(std::span<const std::byte> bytes, PayloadEncoding encoding, std::size_t pieceBytes)
        : bytes(bytes), pieceBytes(pieceBytes) {
        if (encoding == PayloadEncoding::Zbin) {
            inflater = std::make_unique<zbin::Inflater>(bytes);
            // Two halves: the memory of one piece, as without the thread.
            for (Slot& slot : slots) slot.buffer.resize(std::max<std::size_t>(pieceBytes / 2, 1));
        }
    }

    // The next piece into `slot`: on the thread (inflating), or on the
    // caller's (a stored payload, or no thread could be had).
    void Produce(Slot& slot) {
        if (inflater) {
            const WriteSpan span(WritePhase::Inflate);
            slot.piece = {slot.buffer.data(), inflater->Read(slot.buffer)};
            return;
        }
        const std::size_t size = std::min(pieceBytes, bytes.size() - offset);
        slot.piece = bytes.subspan(offset, size);
        // The piece after this one is read in while this one is written (the
        // first is asked for with it).
        ReadAhead(offset == 0 ? bytes.first(std::min(2 * pieceBytes, bytes.size()))
                              : bytes.subspan(offset + size, std::min(pieceBytes, bytes.size() - offset - size)));
        offset += size;
    }

    void ProduceAll() {
        for (std::size_t i = 0;; i ^= 1) {
            WaitForSingleObject(slots[i].freed.get(), INFINITE);
            if (stop.load()) return;
            bool end = false;
            try {
                Produce(slots[i]);
                end = slots[i].piece.empty();
            } catch (const std::bad_alloc&) {
                // The one exception inflating throws: the caller throws it
                // in place of the piece.
                outOfMemory = true;
                slots[i].piece = {};
                end = true;
            }
            SetEvent(slots[i].filled.get());
            if (end) return;
        }
    }

    static DWORD WINAPI Thread(void* ahead) {
        static_cast<Ahead*>(ahead)->ProduceAll();
        return 0;
    }

    bool MakeEvents() {
        for (Slot& slot : slots) {
            slot.filled.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
            slot.freed.reset(CreateEventW(nullptr, FALSE, TRUE, nullptr));
            if (!slot.filled || !slot.freed) return false;
        }
        return true;
    }

    std::span<const std::byte> bytes;
    const std::size_t pieceBytes;
    std::size_t offset = 0;
    std::unique_ptr<zbin::Inflater> inflater;
    Slot slots[2];
    std::size_t next = 0;              // the slot the caller takes next
    std::optional<std::size_t> held;  // the slot the caller holds
    std::atomic<bool> stop{false};
    bool ended = false;
    bool outOfMemory = false;  // set by the thread before it signals its slot
    unique_handle thread;
};

PieceSource::PieceSource(std::span<const std::byte> bytes, PayloadEncoding encoding, std::size_t pieceBytes)
    : ahead_(std::make_unique<Ahead>(bytes, encoding, pieceBytes)) {
    // Only inflating is worth a thread. A stored piece is read in by the
    // system ahead of the write (ReadAhead); handing each one over from a
    // thread that touched its pages cost more than the reads it hid (under
    // Wine about 0.8 ms a piece, a quarter of a 16 MiB run). A payload of one
    // piece has nothing to overlap.
    if (!ahead_->inflater || ahead_->inflater->Sizes().uncompressedSize <= pieceBytes || !ahead_->MakeEvents())
        return;
    ahead_->thread.reset(CreateThread(nullptr, 0, Ahead::Thread, ahead_.get(), 0, nullptr));
}

PieceSource::~PieceSource() {
    if (!ahead_->thread) return;
    ahead_->stop = true;
    for (Ahead::Slot& slot : ahead_->slots) SetEvent(slot.freed.get());
    WaitForSingleObject(ahead_->thread.get(), INFINITE);
}

std::span<const std::byte> PieceSource::Next() {
    Ahead& a = *ahead_;
    if (a.ended) return {};
    if (!a.thread) {
        // Without a thread the pieces come one at a time, as they are asked for.
        Ahead::Slot& slot = a.slots[0];
        a.Produce(slot);
        a.ended = slot.piece.empty();
        return slot.piece;
    }
    // The piece the caller held is written: its slot may be filled again.
    if (a.held) SetEvent(a.slots[*a.held].freed.get());
    a.held.reset();
    Ahead::Slot& slot = a.slots[a.next];
    WaitForSingleObject(slot.filled.get(), INFINITE);
    if (a.outOfMemory) {
        a.ended = true;
        throw std::bad_alloc();
    }
    a.held = a.next;
    a.next ^= 1;
    a.ended = slot.piece.empty();
    return slot.piece;
}

bool PieceSource::Broken() const { return ahead_->inflater && !ahead_->inflater->Finished(); }
