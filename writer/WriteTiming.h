// Where a run of the writer (util/AllOrNothingWrite) spends its time, for the
// benchmarks. A build that defines VP_WRITE_TIMING (the bench tool's copy of
// the writer, and the bench's timed copy of the installer) adds each span's
// time to a process-wide table; every other build, the installer's included,
// compiles a span to nothing and measures nothing.
//
// A span's time is its own: a span opened inside another (on the same
// thread) is taken off the outer one. Spans on the run's own thread add up to
// at most the run's time; those on the threads beside it (the staged files'
// flushes) overlap it, and what the run waits for them is a phase of its own.
#pragma once

enum class WritePhase {
    Recover,          // dealing with what an earlier run left
    Check,            // checking the targets before anything changes
    StageWrites,      // the staged files' writes
    PieceWait,        // the run getting its next piece, inflating aside (a stored one: reading it from its
                      // file, or asking the mapped view's next to be read ahead)
    StageFlushes,     // the staged files' flushes (on the flushing thread)
    StageFlushWait,   // the run waiting for those: to hand another, and for the last before the journal
    Inflate,          // a compressed payload's inflating
    Journal,          // writing the journal and its commit mark
    CommitRenames,    // each target's commit: its old file set aside, its staged file renamed in
    FolderFlushes,    // the folders' (and the volume's) flushes that make renames durable
    BackupDeletion,   // after the commit point: the backups and the journal deleted (after the run returns,
                      // on the tidying thread, where it was given a DeferredTidy)
    StageBeside,      // a compressed payload inflated and written on the second staging thread (whole: the
                      // spans inside it count as this one)
    StageBesideWait,  // the run waiting for that thread's payload, having none left of its own
    Count
};

#ifdef VP_WRITE_TIMING

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdio>

struct WritePhaseTotal {
    double ms = 0;
    long long count = 0;
};

// The names the bench tool prints, in the order of WritePhase.
inline constexpr const char* kWritePhaseNames[] = {
    "recover", "check",  "stage_write",  "piece_wait",    "stage_flush",  "stage_flush_wait",  "inflate",
    "journal", "commit", "folder_flush", "backup_delete", "stage_beside", "stage_beside_wait",
};
static_assert(sizeof(kWritePhaseNames) / sizeof(kWritePhaseNames[0]) == static_cast<std::size_t>(WritePhase::Count));

// The phases timed on the threads beside the run's own: their time overlaps the run's.
inline constexpr bool RunsBeside(WritePhase phase) {
    return phase == WritePhase::StageFlushes || phase == WritePhase::StageBeside;
}

namespace write_timing {

struct Slot {
    std::atomic<long long> ticks{0};
    std::atomic<long long> count{0};
};

inline Slot table[static_cast<std::size_t>(WritePhase::Count)];

inline long long Now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

}  // namespace write_timing

class WriteSpan {
public:
    explicit WriteSpan(WritePhase phase) : phase_(phase), outer_(Current()), start_(write_timing::Now()) {
        // Inside a span of a thread beside the run, every span is that one's.
        if (outer_ && RunsBeside(outer_->phase_)) {
            phase_ = outer_->phase_;
            counted_ = false;
        }
        Current() = this;
    }
    ~WriteSpan() {
        const long long elapsed = write_timing::Now() - start_;
        write_timing::Slot& slot = write_timing::table[static_cast<std::size_t>(phase_)];
        slot.ticks += elapsed - inner_;
        if (counted_) ++slot.count;
        if (outer_) outer_->inner_ += elapsed;
        Current() = outer_;
    }
    WriteSpan(const WriteSpan&) = delete;
    WriteSpan& operator=(const WriteSpan&) = delete;

private:
    static WriteSpan*& Current() {
        thread_local WriteSpan* current = nullptr;
        return current;
    }

    WritePhase phase_;
    WriteSpan* outer_;
    long long start_;
    long long inner_ = 0;  // the time of the spans opened inside this one
    bool counted_ = true;
};

// The table as it stands, and back to zero (between runs).
inline WritePhaseTotal WriteTimingOf(WritePhase phase) {
    static const double ticksPerMs = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return static_cast<double>(frequency.QuadPart) / 1000.0;
    }();
    const write_timing::Slot& slot = write_timing::table[static_cast<std::size_t>(phase)];
    return {static_cast<double>(slot.ticks) / ticksPerMs, slot.count};
}

inline void ResetWriteTiming() {
    for (write_timing::Slot& slot : write_timing::table) {
        slot.ticks = 0;
        slot.count = 0;
    }
}

// For a timed build of the installer (the bench's): the table to the file
// that VP_WRITE_MARKS names, one "name milliseconds count" line a phase; at
// exit, once every run and its tidying are over.
inline void SaveWriteTiming() {
    char path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("VP_WRITE_MARKS", path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    if (std::FILE* file = std::fopen(path, "w")) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(WritePhase::Count); ++i) {
            const WritePhaseTotal total = WriteTimingOf(static_cast<WritePhase>(i));
            std::fprintf(file, "%s %.3f %lld\n", kWritePhaseNames[i], total.ms, total.count);
        }
        std::fclose(file);
    }
}

#else

class WriteSpan {
public:
    explicit constexpr WriteSpan(WritePhase) {}
    WriteSpan(const WriteSpan&) = delete;
    WriteSpan& operator=(const WriteSpan&) = delete;
};

inline void SaveWriteTiming() {}

#endif
