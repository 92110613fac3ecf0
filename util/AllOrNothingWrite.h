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

#include "util/PinnedDirectory.h"
#include "util/RunFiles.h"

// How a file's bytes are given: as they are, or as a ZBIN resource
// (util/Zbin.h) that is inflated piece by piece straight into the staged file.
enum class PayloadEncoding { Raw, Zbin };

// Where a payload's bytes also stand in a file: an open handle with read
// access whose bytes at `offset` are the payload's and cannot change during
// the call (see ImageFile). A stored payload is then read from it piece by
// piece instead of through its mapped view, whose page faults cost more than
// the reads under Wine. A read that fails falls back to the view.
struct SourceFile {
    void* handle = nullptr;  // none: the view only
    std::uint64_t offset = 0;
};

// One file of the set: its name relative to the game's directory ('\' or '/'
// between folders; it must pass the output-name rule) and its bytes (a view
// the caller keeps alive for the call).
struct FileToWrite {
    std::wstring name;
    std::span<const std::byte> bytes;
    PayloadEncoding encoding = PayloadEncoding::Raw;
    SourceFile source{};  // optional, for a stored payload
};

// Each payload goes out in pieces of at most this size (a compressed one
// inflated a piece at a time into one buffer), and is flushed after this
// many bytes, so that no flush has much to push even on a slow disk (at most
// about 33 MiB: under 2 s at 20 MB/s). The flushes run on a thread of their
// own beside the writes; the journal waits for them. Measured under Wine:
// from 256 KiB to one whole 64 MiB write the time hardly changes; a flush in
// the middle of a file costs about 30% of a 64 MiB write. `vpbench split`
// shows where a run's time goes (util/WriteTiming.h).
inline constexpr std::size_t kWritePieceBytes = std::size_t{1} << 20;
inline constexpr std::size_t kFlushEveryBytes = std::size_t{32} << 20;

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

// The part of a run that failed.
enum class WriteStep {
    None,     // nothing failed
    Name,     // a name the output-name rule refuses, or an empty set of a name
    Lock,     // another run holds the directory
    Recover,  // a journal or leftover of an earlier run that could not be dealt with
    Check,    // a target that would stop the commit
    Payload,  // a compressed payload that cannot be inflated (a bad header, a broken stream)
    Stage,    // writing a staged file
    Journal,  // writing the journal
    Commit,   // a target taking its staged file's place
    Flush,    // making the commit durable
};

// What a run or a recovery found that the system's error does not say.
enum class WriteFault {
    None,
    Untrusted,       // a journal that is no proof of an administrator's run on this machine (its
                     // signature, its format, a second name, a name reaching outside), or a lock
                     // that is a second name of another file: left alone, nothing starts
    ReplacedBackup,  // a backup that is there but is not the old file its journal names
    ReadOnly,        // a target with the read-only attribute (ERROR_ACCESS_DENIED beside it)
};

// The room a run wants on the volume beyond its payloads, checked before
// anything is staged.
inline constexpr std::uint64_t kFreeSpaceMarginBytes = std::uint64_t{16} << 20;

// What the check reports, besides the system's own errors: a missing folder
// gives ERROR_PATH_NOT_FOUND with `file` the folder ("" for the directory
// itself); too little room gives ERROR_DISK_FULL with `bytesShort`; a target
// or its folder that is a link or junction gives ERROR_CANT_ACCESS_FILE.
struct WriteOutcome {
    WriteStep step = WriteStep::None;
    std::wstring file;              // relative to the game's directory; empty when none is to blame
    unsigned long systemError = 0;  // the system's error code, 0 when the system gave none
    bool everyOldFileBack = true;   // false: the journal stays and the next start undoes the rest
    std::wstring keptBackup;        // where an old content that could not go back stays (relative)
    std::wstring keptBackupOf;      // the target whose old content that is (relative)
    std::uint64_t bytesShort = 0;   // with a full disk: how many more bytes the run needs there
    WriteFault fault = WriteFault::None;
    bool Succeeded() const { return step == WriteStep::None; }
};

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

enum class RecoveryResult {
    NothingToDo,  // no journal (leftovers without one are dealt with all the same)
    Undone,       // a run cut before its commit point was undone: the old files are back
    Finished,     // a run cut after its commit point had its backups removed
    Locked,       // another run holds the directory: nothing was touched
    Incomplete,   // the undo could not finish (a file is held, or with WriteFault::ReplacedBackup a
                  // backup is not the old file): `file` names the target; the journal stays
    Refused,      // the journal cannot be read, or (WriteFault::Untrusted) is not to be
                  // believed: left alone, `file` names it; no run may start here
};

struct RecoveryOutcome {
    RecoveryResult result = RecoveryResult::NothingToDo;
    std::wstring file;  // relative to the directory
    unsigned long systemError = 0;
    WriteFault fault = WriteFault::None;
};

// Deals with what a cut run left in the directory, under its lock. Only a
// journal that proves itself is acted upon: signed with the machine's journal
// key (util/JournalKey.h), naming its own file's id, with one name, read and
// deleted through one handle held without sharing. One that never reached its
// commit point is undone in reverse order: a backup goes back only while it
// is the old file (its id, size and one name as the journal records; a
// missing one was never set aside, one that is another file stops the undo
// with WriteFault::ReplacedBackup), and a created target is deleted only
// while it is still the file the run made (the same file id, or where the
// file system keeps no ids, the payload's size and bytes); a committed one has
// its backups deleted. Without a journal, in the directory and each folder
// `files` reaches, a backup whose target is missing is put back, every other
// backup is kept, and staged files are deleted. Every step gives the same
// result when run twice.
RecoveryOutcome RecoverInterruptedRun(PinnedDirectory& directory, const std::vector<FileToWrite>& files);
RecoveryOutcome RecoverInterruptedRun(const std::wstring& directory, const std::vector<FileToWrite>& files);

// Runs after every piece the run's own thread has written, before the
// progress is told (a compressed payload staged on the second thread calls
// it for none of its pieces); empty unless set. Tests slow each piece with it
// to make a run long without a slow disk. Returns the previous one.
using PieceHook = std::function<void()>;
PieceHook SetPieceHook(PieceHook hook);

// Runs before every call that changes the directory (a create, rename, delete,
// the journal's commit mark, the lock's release), told what the call is;
// empty unless set. The kill-point tests end the process there.
using ChangeHook = std::function<void(const wchar_t* change)>;
ChangeHook SetChangeHook(ChangeHook hook);

// The targets a trusted journal in the directory names (relative), read
// without its lock and changing nothing; none where there is no such journal
// or a run holds it. The installer asks it before recovering at start-up.
std::vector<std::wstring> TargetsOfTrustedJournal(PinnedDirectory& directory);

// Stands in for each flush of a folder or the volume when set: its error is
// the flush's (ERROR_SUCCESS: the flush is made for real), and with `remote`
// set the volume counts as a network one. Empty unless set; tests fake a
// network drive's answers with it.
using FolderFlushHook = std::function<unsigned long(bool& remote)>;
FolderFlushHook SetFolderFlushHook(FolderFlushHook hook);
