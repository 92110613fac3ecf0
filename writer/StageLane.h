// The second staging thread: compressed payloads inflated and written beside
// the run's own staging.
#pragma once
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "win/Owners.h"
#include "writer/FileOps.h"
#include "writer/Outcome.h"
#include "writer/Payload.h"
#include "writer/PieceSource.h"
#include "writer/WriteTiming.h"

// A second thread that stages compressed payloads while the run's own thread
// stages the others: inflating is the processor's work, not the disk's, and
// a second processor halves it. Its share is handed over whole before it
// starts: a hand-over a piece cost under Wine about what inflating the piece
// did. The lane only inflates and writes into files the run made; the run
// flushes them, names them in the journal and tells their progress.
class StageLane {
    // Its pieces are its own, beside the run's: smaller ones keep the run's
    // peak memory near a stored run's.
    static constexpr std::size_t kLanePieceBytes = kWritePieceBytes / 4;

public:
    struct Result {
        DWORD error = ERROR_SUCCESS;  // of a write, or ERROR_NOT_ENOUGH_MEMORY for zlib's
        bool broken = false;          // the stream is broken: the bytes written are not the file's
    };

    // The compressed payloads `share` (indexes into `payloads`, ZBIN
    // resources), whose staged files `files` holds (and keeps); the lane
    // writes them until they are collected.
    StageLane(const std::vector<std::span<const std::byte>>& payloads, std::vector<std::size_t> share,
              const std::vector<unique_hfile>& files)
        : share_(std::move(share)), results_(share_.size()) {
        for (std::size_t index : share_) {
            bytes_.push_back(payloads[index]);
            files_.push_back(files[index].get());
        }
        if (share_.empty()) return;
        thread_.reset(CreateThread(nullptr, 0, Run, this, 0, nullptr));
        if (thread_) return;
        // No thread: the share goes back to the run's own.
        share_.clear();
    }
    StageLane(const StageLane&) = delete;
    StageLane& operator=(const StageLane&) = delete;
    // On every way out of the staging, a failure's included: the lane is
    // done with the files before the rollback deletes them.
    ~StageLane() {
        cancel_ = true;
        if (thread_) WaitForSingleObject(thread_.get(), INFINITE);
    }

    bool Has(std::size_t index) const { return std::find(share_.begin(), share_.end(), index) != share_.end(); }

    // Its thread is still going.
    bool Busy() const { return thread_ && WaitForSingleObject(thread_.get(), 0) == WAIT_TIMEOUT; }

    // The payload bytes written since the last call.
    std::uint64_t TakeWritten() { return written_.exchange(0); }

    // Hands each target the lane has finished and not yet handed, in its
    // order, to `close` (its index and result); with `wait`, waits for
    // every one, calling `tell` now and then. Stops at the first `close` that
    // fails and gives that.
    template <typename Close>
    WriteOutcome Collect(bool wait, const std::function<void()>& tell, Close&& close) {
        while (collected_ < share_.size()) {
            if (collected_ == finished_.load(std::memory_order_acquire)) {
                if (!wait) return {};
                WaitForSingleObject(thread_.get(), 50);
                tell();
                continue;
            }
            const std::size_t i = collected_++;
            if (WriteOutcome outcome = close(share_[i], results_[i]); !outcome.Succeeded()) return outcome;
        }
        return {};
    }

private:
    static DWORD WINAPI Run(void* self) {
        auto& lane = *static_cast<StageLane*>(self);
        const WriteSpan span(WritePhase::StageBeside);
        for (std::size_t i = 0; i < lane.share_.size() && !lane.cancel_; ++i) {
            Result& result = lane.results_[i];
            try {
                PieceSource source(lane.bytes_[i], PayloadEncoding::Zbin, {}, kLanePieceBytes, lane.buffer_);
                for (std::span<const std::byte> piece; !lane.cancel_ && !(piece = source.Next()).empty();) {
                    if (!WriteWhole(lane.files_[i], piece.data(), piece.size())) {
                        result.error = GetLastError();
                        break;
                    }
                    lane.written_ += piece.size();
                }
                result.broken = result.error == ERROR_SUCCESS && source.Broken();
            } catch (const std::bad_alloc&) {
                result.error = ERROR_NOT_ENOUGH_MEMORY;
            }
            lane.finished_.store(i + 1, std::memory_order_release);
            // The run stops at the first failure: nothing after it is wanted.
            if (result.error != ERROR_SUCCESS || result.broken) break;
        }
        return 0;
    }

    std::vector<std::size_t> share_;
    std::vector<std::span<const std::byte>> bytes_;
    std::vector<HANDLE> files_;
    std::vector<Result> results_;
    std::vector<std::byte> buffer_;  // the thread's pieces
    unique_handle thread_;
    std::size_t collected_ = 0;
    std::atomic<std::size_t> finished_{0};
    std::atomic<bool> cancel_{false};
    std::atomic<std::uint64_t> written_{0};
};
