// Durability: the flushes that make staged files, renames and the journal
// reach the disk, the folders' (with the volume's where allowed) and the
// staged files' beside the run.
#pragma once
#include <windows.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "win/Owners.h"
#include "writer/PinnedDirectory.h"
#include "writer/WriteTiming.h"

// Flushes each folder (its metadata: the renames in it) and the volume where
// the system lets us open it; the first error, or ERROR_SUCCESS. On a network
// drive a folder flush the file system does not offer is no error.
DWORD FlushFolders(PinnedDirectory& pin, const std::vector<std::wstring>& folders);
// The same on a thread of its own, calling `tell` now and then meanwhile
// (which lets the window answer): a flush may block for seconds.
DWORD FlushFoldersWhileTelling(PinnedDirectory& pin, const std::vector<std::wstring>& folders,
                               const std::function<void()>& tell);

// Flushes staged files beside the run while it writes on: each file handed
// over is flushed on a short thread of its own, at most two at a time, and
// Wait() returns once every one is on the disk (and closes them). Nothing is
// renamed before that, so a cut run still finds each staged file whole or
// never named by a journal.
class Flusher {
public:
    Flusher() = default;
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;
    ~Flusher() { Wait({}); }

    // Two flushes at once keep the disk busier than one.
    static constexpr std::size_t kAtOnce = 2;

    // Takes `file` and flushes it, with at most `atOnce` flushes going; a
    // failure is charged to the target `index`.
    void Hand(unique_hfile file, std::size_t index, std::size_t atOnce) {
        // The oldest is waited for first: a flush pushes at most what was
        // written since the one before.
        if (jobs_.size() >= atOnce) {
            const WriteSpan span(WritePhase::StageFlushWait);
            while (jobs_.size() >= atOnce) JoinOldest({});
        }
        auto job = std::make_unique<Job>(Job{file.get(), index, ERROR_SUCCESS, {}});
        handed_.push_back(std::move(file));
        job->thread.reset(CreateThread(nullptr, 0, Run, job.get(), 0, nullptr));
        if (!job->thread) {
            // Without a thread the flush is the caller's, at once.
            Run(job.get());
            Record(*job);
            return;
        }
        jobs_.push_back(std::move(job));
    }

    // Waits for every flush handed over, calling `tell` now and then; the
    // first that failed, as its target's index and the system's error.
    std::optional<std::pair<std::size_t, DWORD>> Wait(const std::function<void()>& tell) {
        while (!jobs_.empty()) JoinOldest(tell);
        handed_.clear();
        return std::exchange(failure_, std::nullopt);
    }

private:
    struct Job {
        HANDLE file;
        std::size_t index;
        DWORD result = ERROR_SUCCESS;
        unique_handle thread;
    };

    static DWORD WINAPI Run(void* job) {
        const WriteSpan span(WritePhase::StageFlushes);
        auto& flush = *static_cast<Job*>(job);
        if (!FlushFileBuffers(flush.file)) flush.result = GetLastError();
        return 0;
    }

    void Record(const Job& job) {
        if (job.result != ERROR_SUCCESS && !failure_) failure_ = {job.index, job.result};
    }

    // Waits for the oldest job's thread (telling meanwhile), then drops the job.
    void JoinOldest(const std::function<void()>& tell) {
        const Job& job = *jobs_.front();
        while (WaitForSingleObject(job.thread.get(), 50) == WAIT_TIMEOUT)
            if (tell) tell();
        Record(job);
        jobs_.erase(jobs_.begin());
    }

    std::vector<std::unique_ptr<Job>> jobs_;  // oldest first
    std::vector<unique_hfile> handed_;        // every file handed over, closed by Wait()
    std::optional<std::pair<std::size_t, DWORD>> failure_;
};
