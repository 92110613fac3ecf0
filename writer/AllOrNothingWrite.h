// Writes a set of files into a game's directory so that either every one of
// them gets its new bytes or the directory keeps exactly what it held, also
// across a crash: staged beside the targets, then committed under a journal
// in the directory, which the next start reads to undo or finish the run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "writer/Hooks.h"
#include "writer/Outcome.h"
#include "writer/Payload.h"
#include "writer/PinnedDirectory.h"
#include "writer/Recovery.h"
#include "writer/RunFiles.h"

// Told between pieces how far the run has got: `done` of `total`, counted in
// payload bytes with the flushes and the commit as the last part; the last
// call, after the commit, has done == total. It is also called, with an
// unchanged `done`, while a flush that may block runs on another thread. It
// may dispatch messages; an exception from it before the commit point ends the
// run as a failure would (and goes on to the caller); from the last call the
// new files stay.
using WriteProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// What a successful run has left to do after its commit point: deleting the
// old files' backups and the journal, then letting the directory's lock go.
// None of it can fail the run (what cannot be deleted now, the next start
// deletes), so the outcome need not wait for it: the work runs on a thread of
// its own, beside whatever the caller shows, until Wait() or the destructor.
// Until then the work has the pinned directory and the lock: the caller leaves
// the directory alone, and a second run on it fails as while the first ran.
class DeferredTidy {
public:
    DeferredTidy() = default;
    ~DeferredTidy() { Wait(); }
    DeferredTidy(const DeferredTidy&) = delete;
    DeferredTidy& operator=(const DeferredTidy&) = delete;

    // Runs `work` on a new thread; here and now where none can be made.
    void Start(std::function<void()> work);
    // Returns once the work has run; at once when none was started.
    void Wait();

private:
    std::function<void()> work_;
    unique_handle thread_;
};

// The room a run wants on the volume beyond its payloads, checked before
// anything is staged.
inline constexpr std::uint64_t kFreeSpaceMarginBytes = std::uint64_t{16} << 20;

// A run that could not hold its directory: it fails its check, nothing
// changed, for the system's reason `systemError`.
WriteOutcome DirectoryNotHeld(unsigned long systemError);

// Writes every file, or leaves the directory as it was. Before anything
// changes: takes the directory's lock ("~vp~lock", held without sharing until
// the end, so a second run on the folder fails at once), recovers what an
// earlier run left (RecoverInterruptedRun), merges names that reach one file
// (ignoring case, or an alias that opens the same file), and checks each
// target: its folder exists; an existing target is no folder, not read-only,
// and can be opened for the access a replacement needs; a compressed payload
// has a header that fits its resource (its stream is proven only while it is
// staged: a broken one fails the run with WriteStep::Payload, every staged
// file removed). A name given twice is written once, with the last bytes
// given for it.
// Every change is made through the pinned directory's handle (see
// PinnedDirectory): a folder, target, staged file or backup that is a link
// stops the run before anything changes (ERROR_CANT_ACCESS_FILE, `file` the
// link). The path form pins the directory itself for the call.
// With `tidy`, a run that succeeds hands what is left after its commit point
// (see DeferredTidy) to it instead of doing it before it returns.
WriteOutcome WriteAllOrNothing(PinnedDirectory& directory, const std::vector<FileToWrite>& files,
                               const WriteProgress& progress = {}, DeferredTidy* tidy = nullptr);
WriteOutcome WriteAllOrNothing(const std::wstring& directory, const std::vector<FileToWrite>& files,
                               const WriteProgress& progress = {});
