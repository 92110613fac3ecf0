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

constexpr std::size_t kPageBytes = 4096;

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

// Brings a view of the mapped resource into memory: one read of the range
// where the system offers it, then a touch of every page, so that writing it
// out meets no page fault.
void BringIn(std::span<const std::byte> piece) {
    if (piece.empty()) return;
    if (const PrefetchFunction prefetch = Prefetcher()) {
        MemoryRange range{const_cast<std::byte*>(piece.data()), piece.size()};
        prefetch(GetCurrentProcess(), 1, &range, 0);
    }
    unsigned sum = 0;
    for (std::size_t at = 0; at < piece.size(); at += kPageBytes)
        sum += static_cast<unsigned>(*static_cast<const volatile std::byte*>(piece.data() + at));
    static_cast<void>(sum);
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

    // The next piece into `slot`: runs on the thread, or on the caller's
    // when no thread could be had.
    void Produce(Slot& slot) {
        if (inflater) {
            const WriteSpan span(WritePhase::Inflate);
            slot.piece = {slot.buffer.data(), inflater->Read(slot.buffer)};
            return;
        }
        const std::size_t size = std::min(pieceBytes, bytes.size() - offset);
        slot.piece = bytes.subspan(offset, size);
        offset += size;
        // Ahead of the writer only: on the caller's thread the write itself reads it in.
        if (onThread) BringIn(slot.piece);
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
    bool onThread = false;  // set before the thread starts, so that it reads it safely
    unique_handle thread;
};

PieceSource::PieceSource(std::span<const std::byte> bytes, PayloadEncoding encoding, std::size_t pieceBytes)
    : ahead_(std::make_unique<Ahead>(bytes, encoding, pieceBytes)) {
    // A payload of one piece has nothing to overlap: no thread for it.
    const std::uint64_t size = ahead_->inflater ? ahead_->inflater->Sizes().uncompressedSize : bytes.size();
    if (size <= pieceBytes || !ahead_->MakeEvents()) return;
    ahead_->onThread = true;
    ahead_->thread.reset(CreateThread(nullptr, 0, Ahead::Thread, ahead_.get(), 0, nullptr));
    ahead_->onThread = static_cast<bool>(ahead_->thread);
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
