#include "util/AllOrNothingWrite.h"

#include <windows.h>
#include <ntsecapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "util/Journal.h"
#include "util/JournalKey.h"
#include "util/Owners.h"
#include "util/PieceSource.h"
#include "util/PinnedDirectory.h"
#include "util/RunFiles.h"
#include "util/WideText.h"
#include "util/WriteTiming.h"
#include "util/Zbin.h"

namespace {

PieceHook& CurrentPieceHook() {
    static PieceHook hook;
    return hook;
}

ChangeHook& CurrentChangeHook() {
    static ChangeHook hook;
    return hook;
}

FolderFlushHook& CurrentFolderFlushHook() {
    static FolderFlushHook hook;
    return hook;
}

void BeforeChange(const wchar_t* change) {
    if (const ChangeHook& hook = CurrentChangeHook()) hook(change);
}

std::span<const std::byte> NextPiece(PieceSource& source) {
    const WriteSpan span(WritePhase::PieceWait);
    return source.Next();
}

// The size of the file a payload makes; nullopt for a compressed payload
// whose header does not fit its resource.
std::optional<std::uint64_t> FileSizeOf(std::span<const std::byte> bytes, PayloadEncoding encoding) {
    if (encoding == PayloadEncoding::Raw) return bytes.size();
    zbin::Header header;
    if (zbin::ReadHeader(bytes, header) != zbin::Error::kNone) return std::nullopt;
    return header.uncompressedSize;
}

std::wstring NewRunId() {
    unsigned long long random = 0;
    if (!RtlGenRandom(&random, sizeof random)) {
        // Never seen; the run id then still differs between runs and processes.
        random = (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^ GetTickCount64();
    }
    return Hex(random, kRunIdLength);
}

// The identity of a file the pin opened, where the file system keeps one
// across renames (FAT's changes with the directory entry); kNoStableId elsewhere.
std::wstring StableFileId(const PinnedDirectory& pin, HANDLE file) {
    std::wstring identity = pin.StableIdentity(file);
    return identity.empty() ? kNoStableId : identity;
}

// The identity of whatever stands at a relative name (file or folder), to merge aliases.
std::wstring IdentityAt(PinnedDirectory& pin, const std::wstring& name) {
    DWORD error = 0;
    const std::optional<PinnedDirectory::Entry> entry = pin.Look(name, error);
    return entry ? entry->identity : std::wstring();
}

bool WriteWhole(HANDLE file, const void* data, std::size_t size) {
    DWORD written = 0;
    return WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) && written == size;
}

// How many names the file has; 0 where the system does not say.
DWORD LinksOf(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(file, &info) ? info.nNumberOfLinks : 0;
}

std::optional<std::uint64_t> SizeOf(HANDLE file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

// The directory's lock: held without sharing, gone with its last handle
// (also when the process is ended). Never written: a lock that is a second
// name of another file is refused, and only that name goes with it.
unique_hfile TakeLock(PinnedDirectory& pin, DWORD& error) {
    // Asked before the lock is taken, which would delete the name at its end.
    if (const unique_hfile there =
            pin.OpenFile(kLockName, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         PinnedDirectory::Disposition::OpenExisting, error);
        there && LinksOf(there.get()) != 1) {
        error = ERROR_INVALID_DATA;
        return {};
    }
    BeforeChange(L"lock");
    unique_hfile lock =
        pin.OpenFile(kLockName, GENERIC_READ | DELETE, 0, PinnedDirectory::Disposition::OpenAlways, error, true);
    if (lock && LinksOf(lock.get()) != 1) {
        error = ERROR_INVALID_DATA;
        return {};
    }
    return lock;
}

// Held by another run, or being deleted as one ends (which the system
// answers with "access denied"); a folder we may not write to also answers
// that, and then there is no lock file.
bool LockedByAnother(PinnedDirectory& pin, DWORD error) {
    return error == ERROR_SHARING_VIOLATION || (error == ERROR_ACCESS_DENIED && pin.Exists(kLockName));
}

void ReleaseLock(unique_hfile& lock) {
    if (!lock) return;
    BeforeChange(L"unlock");
    lock.reset();
}

// The folders' handles for writing, opened on this thread: the pin's own
// bookkeeping is not shared with the flush's thread.
struct FolderHandles {
    std::vector<unique_hfile> handles;
    DWORD error = ERROR_SUCCESS;
    std::wstring volume;  // "\\.\C:" where the directory is on a drive letter
    bool remote = false;  // on a network drive
};

// A network drive: the directory's path is a share's, or its drive letter
// one the system says is remote. Decided per volume: every folder of the pin
// is on the directory's.
bool OnNetworkDrive(const std::wstring& root) {
    if (StartsWith(root, L"\\\\")) return true;
    if (root.size() < 2 || root[1] != L':') return false;
    const std::wstring drive = root.substr(0, 2) + L"\\";
    return GetDriveTypeW(drive.c_str()) == DRIVE_REMOTE;
}

// A network file system answers a directory's flush (or the open for it)
// with "not supported" where it offers none; the file flushes still stand.
bool FlushNotOffered(const FolderHandles& open, DWORD error) {
    return open.remote && (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED);
}

FolderHandles OpenFoldersToFlush(PinnedDirectory& pin, const std::vector<std::wstring>& folders) {
    FolderHandles open;
    const std::wstring& root = pin.FinalPath();
    open.remote = OnNetworkDrive(root);
    if (const FolderFlushHook& hook = CurrentFolderFlushHook()) {
        bool remote = false;
        open.error = hook(remote);
        open.remote = remote;
        return open;
    }
    for (const std::wstring& folder : folders) {
        DWORD error = ERROR_SUCCESS;
        unique_hfile handle = pin.ReopenFolderForWrite(folder, error);
        if (!handle) {
            if (FlushNotOffered(open, error)) continue;
            open.error = error;
            return open;
        }
        open.handles.push_back(std::move(handle));
    }
    if (!open.remote && root.size() >= 2 && root[1] == L':') open.volume = std::wstring(L"\\\\.\\") + root[0] + L":";
    return open;
}

// Flushes each folder (its metadata: the renames in it) and the volume where
// the system lets us open it. Under Wine a directory's flush is what makes a
// rename durable.
DWORD FlushFolders(const FolderHandles& open) {
    if (open.error != ERROR_SUCCESS) return FlushNotOffered(open, open.error) ? ERROR_SUCCESS : open.error;
    for (const unique_hfile& handle : open.handles)
        if (!FlushFileBuffers(handle.get()) && !FlushNotOffered(open, GetLastError())) return GetLastError();
    if (!open.volume.empty()) {
        // Only an elevated process may open it; without, the folders' flushes stand.
        unique_hfile handle(CreateFileW(open.volume.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
        if (handle) FlushFileBuffers(handle.get());
    }
    return ERROR_SUCCESS;
}

DWORD FlushFolders(PinnedDirectory& pin, const std::vector<std::wstring>& folders) {
    const WriteSpan span(WritePhase::FolderFlushes);
    return FlushFolders(OpenFoldersToFlush(pin, folders));
}

// Runs the flushes on a thread of their own while this one keeps telling the
// progress (which lets the window answer); a flush may block for seconds.
struct FlushWork {
    const FolderHandles& open;
    DWORD result = ERROR_SUCCESS;
};

DWORD WINAPI FlushOnThread(void* work) {
    auto& flush = *static_cast<FlushWork*>(work);
    flush.result = FlushFolders(flush.open);
    return 0;
}

DWORD FlushFoldersWhileTelling(PinnedDirectory& pin, const std::vector<std::wstring>& folders,
                               const std::function<void()>& tell) {
    const WriteSpan span(WritePhase::FolderFlushes);
    const FolderHandles open = OpenFoldersToFlush(pin, folders);
    FlushWork work{open};
    unique_handle thread(CreateThread(nullptr, 0, FlushOnThread, &work, 0, nullptr));
    if (!thread) return FlushFolders(open);
    const auto join = scope_exit([&] { WaitForSingleObject(thread.get(), INFINITE); });
    while (WaitForSingleObject(thread.get(), 50) == WAIT_TIMEOUT)
        if (tell) tell();
    return work.result;
}

RecoveryOutcome Failed(RecoveryResult result, std::wstring file, DWORD error, WriteFault fault = WriteFault::None) {
    return {result, std::move(file), error, fault};
}

std::optional<std::wstring> ReadText(HANDLE file, DWORD& error) {
    const std::optional<std::uint64_t> size = SizeOf(file);
    if (!size || *size % 2 != 0 || *size > (64 << 20)) {
        error = ERROR_INVALID_DATA;
        return std::nullopt;
    }
    std::wstring text(static_cast<std::size_t>(*size / 2), L'\0');
    DWORD read = 0;
    if (!ReadFile(file, text.data(), static_cast<DWORD>(*size), &read, nullptr) || read != *size) {
        error = GetLastError();
        return std::nullopt;
    }
    return text;
}

// The journal, opened without sharing (nobody changes, links or swaps it
// while it is held) and believed only as util/Journal.h says: signed with
// this machine's key, naming the id of the very file read, with that one
// name. Nothing there: NothingToDo, with no handle.
RecoveryOutcome OpenTrustedJournal(PinnedDirectory& pin, unique_hfile& file, Journal& journal) {
    DWORD error = ERROR_SUCCESS;
    file = pin.OpenFile(kJournalName, GENERIC_READ | DELETE, 0, PinnedDirectory::Disposition::OpenExisting, error);
    if (!file) {
        if (error == ERROR_FILE_NOT_FOUND) return {};
        // A link in its place is no journal of ours.
        if (error == ERROR_CANT_ACCESS_FILE)
            return Failed(RecoveryResult::Refused, kJournalName, error, WriteFault::Untrusted);
        return Failed(RecoveryResult::Refused, kJournalName, error);
    }
    const std::optional<std::wstring> text = ReadText(file.get(), error);
    const auto untrusted = [&] {
        file.reset();
        return Failed(RecoveryResult::Refused, kJournalName, ERROR_INVALID_DATA, WriteFault::Untrusted);
    };
    if (!text) {
        if (error == ERROR_INVALID_DATA) return untrusted();
        file.reset();
        return Failed(RecoveryResult::Refused, kJournalName, error);
    }
    JournalKey key{};
    std::optional<Journal> parsed;
    if (LinksOf(file.get()) != 1 || !MachineJournalKey(key, error) || !(parsed = ParseJournal(*text, key)) ||
        parsed->self != StableFileId(pin, file.get()))
        return untrusted();
    journal = std::move(*parsed);
    return {};
}

// The id a deletion checks: the journal's where it has one.
std::wstring IdToCheck(const std::wstring& id) { return id == kNoStableId ? std::wstring() : id; }

// A backup the journal names, as recovery finds it.
enum class BackupState { Missing, TheOldFile, AnotherFile, Unreachable };

// The backup opened for its rename or deletion, held without write or delete
// sharing, and whether it is the old file the run moved aside: its id (where
// the file system keeps ids), its size and its one name as the journal says.
unique_hfile OpenBackup(PinnedDirectory& pin, const JournalEntry& entry, BackupState& state, DWORD& error) {
    unique_hfile file = pin.OpenFile(entry.backup, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                     PinnedDirectory::Disposition::OpenExisting, error);
    if (!file) {
        state = error == ERROR_FILE_NOT_FOUND     ? BackupState::Missing
                : error == ERROR_CANT_ACCESS_FILE ? BackupState::AnotherFile
                                                  : BackupState::Unreachable;
        return {};
    }
    const bool theOldFile = (entry.oldId == kNoStableId || StableFileId(pin, file.get()) == entry.oldId) &&
                            SizeOf(file.get()) == entry.oldSize && LinksOf(file.get()) == 1;
    state = theOldFile ? BackupState::TheOldFile : BackupState::AnotherFile;
    if (!theOldFile) file.reset();
    return file;
}

// Whether the file at `name` is still the one the run made.
bool IsTheRunsFile(PinnedDirectory& pin, const std::wstring& name, const JournalEntry& entry,
                   const std::vector<FileToWrite>& files) {
    if (entry.fileId != kNoStableId) return IdentityAt(pin, name) == entry.fileId;
    // Without ids: the payload's bytes, where this run knows the name.
    const auto payload = std::find_if(files.rbegin(), files.rend(),
                                      [&](const FileToWrite& f) { return SameName(Backslashes(f.name), entry.name); });
    if (payload == files.rend()) return false;
    DWORD error = 0;
    unique_hfile file =
        pin.OpenFile(name, GENERIC_READ, FILE_SHARE_READ, PinnedDirectory::Disposition::OpenExisting, error);
    if (!file || SizeOf(file.get()) != entry.newSize ||
        SizeOf(file.get()) != FileSizeOf(payload->bytes, payload->encoding))
        return false;
    std::vector<std::byte> onDisk(kWritePieceBytes);
    std::vector<std::byte> buffer;
    PieceSource source(payload->bytes, payload->encoding, payload->source, kWritePieceBytes, buffer);
    for (std::span<const std::byte> piece; !(piece = source.Next()).empty();) {
        const DWORD want = static_cast<DWORD>(piece.size());
        DWORD read = 0;
        if (!ReadFile(file.get(), onDisk.data(), want, &read, nullptr) || read != want ||
            std::memcmp(onDisk.data(), piece.data(), want) != 0)
            return false;
    }
    return !source.Broken();
}

// Renames the file at `from` to `to`, both relative; the system's error or ERROR_SUCCESS.
DWORD Move(PinnedDirectory& pin, const std::wstring& from, const std::wstring& to, bool replaceExisting) {
    DWORD error = ERROR_SUCCESS;
    unique_hfile file = pin.OpenFile(from, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     PinnedDirectory::Disposition::OpenExisting, error);
    if (!file) return error;
    return pin.Rename(file.get(), to, replaceExisting);
}

void AddFolder(std::vector<std::wstring>& folders, const std::wstring& folder) {
    if (std::none_of(folders.begin(), folders.end(), [&](const std::wstring& f) { return SameName(f, folder); }))
        folders.push_back(folder);
}

// Undoes or finishes the journal's run, then deletes the journal through
// `journalFile`; the lock is held.
RecoveryOutcome ReplayJournal(PinnedDirectory& pin, const Journal& journal, unique_hfile& journalFile,
                              const std::vector<FileToWrite>& files) {
    RecoveryOutcome outcome{journal.done ? RecoveryResult::Finished : RecoveryResult::Undone, {}, 0};
    std::vector<std::wstring> folders;
    bool complete = true;
    const auto keep = [&](const std::wstring& file, DWORD error, WriteFault fault = WriteFault::None) {
        if (complete) outcome = Failed(RecoveryResult::Incomplete, file, error, fault);
        complete = false;
    };
    for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
        const JournalEntry& entry = *it;
        BackupState backup = BackupState::Missing;
        DWORD error = ERROR_SUCCESS;
        unique_hfile old = entry.existed ? OpenBackup(pin, entry, backup, error) : unique_hfile();
        if (journal.done) {
            // Another file at a backup's name is not ours to delete; it stays, as a leftover.
            if (old) {
                BeforeChange(L"recovery: delete backup");
                if (const DWORD deleted = PinnedDirectory::DeleteOpen(old.get())) keep(entry.backup, deleted);
            } else if (backup == BackupState::Unreachable) {
                keep(entry.backup, error);
            }
        } else if (backup == BackupState::AnotherFile) {
            keep(entry.name, ERROR_FILE_EXISTS, WriteFault::ReplacedBackup);
        } else if (backup == BackupState::Unreachable) {
            keep(entry.name, error);
        } else if (old) {
            BeforeChange(L"recovery: restore backup");
            if (const DWORD renamed = pin.Rename(old.get(), entry.name, true)) keep(entry.name, renamed);
            AddFolder(folders, FolderOf(entry.name));
        } else if (!entry.existed && pin.Exists(entry.name) && IsTheRunsFile(pin, entry.name, entry, files)) {
            BeforeChange(L"recovery: delete created");
            if (const DWORD deleted = pin.Delete(entry.name, IdToCheck(entry.fileId))) keep(entry.name, deleted);
            AddFolder(folders, FolderOf(entry.name));
        }
        old.reset();
        if (pin.Exists(entry.staged)) {
            BeforeChange(L"recovery: delete staged");
            // A stray staged file harms nothing: no reason to stop; another file there is left alone.
            pin.Delete(entry.staged, IdToCheck(entry.fileId));
        }
    }
    if (!complete) return outcome;
    // The undo is durable before the journal that asks for it goes.
    if (!folders.empty()) FlushFolders(pin, folders);
    BeforeChange(L"recovery: delete journal");
    if (const DWORD error = PinnedDirectory::DeleteOpen(journalFile.get()))
        return Failed(RecoveryResult::Incomplete, kJournalName, error);
    journalFile.reset();
    return outcome;
}

// Without a journal nothing says which backups a run made: one whose target
// is missing may be the only copy and goes back; the others stay.
RecoveryOutcome SweepLeftovers(PinnedDirectory& pin, const std::wstring& folder) {
    DWORD error = 0;
    // A folder that is missing, or a link, holds nothing of ours to sweep.
    const std::vector<std::wstring> leaves = pin.List(folder, kPatchFilePrefix, error);
    for (const std::wstring& leaf : leaves) {
        const std::wstring name = folder + leaf;
        const std::wstring target = TargetOfBackupLeaf(leaf);
        if (!target.empty() && PassesNameRule(folder + target)) {
            if (!pin.Missing(folder + target)) continue;
            BeforeChange(L"sweep: put back backup");
            if (const DWORD moved = Move(pin, name, folder + target, false))
                return Failed(RecoveryResult::Incomplete, folder + target, moved);
        } else if (IsStagedLeaf(leaf)) {
            BeforeChange(L"sweep: delete staged");
            pin.Delete(name);
        }
    }
    return {};
}

std::wstring WithTrailingBackslash(std::wstring directory) {
    if (!directory.empty() && directory.back() != L'\\' && directory.back() != L'/') directory += L'\\';
    return directory;
}

// Recovery with the lock held.
RecoveryOutcome RecoverLocked(PinnedDirectory& pin, const std::vector<FileToWrite>& files) {
    const WriteSpan span(WritePhase::Recover);
    unique_hfile journalFile;
    Journal journal;
    RecoveryOutcome outcome = OpenTrustedJournal(pin, journalFile, journal);
    if (outcome.result == RecoveryResult::Refused) return outcome;
    if (journalFile) {
        outcome = ReplayJournal(pin, journal, journalFile, files);
        if (outcome.result == RecoveryResult::Incomplete) return outcome;
    }
    std::vector<std::wstring> folders{L""};
    for (const FileToWrite& file : files) {
        const std::wstring name = Backslashes(file.name);
        if (PassesNameRule(name)) AddFolder(folders, FolderOf(name));
    }
    for (const std::wstring& folder : folders) {
        const RecoveryOutcome swept = SweepLeftovers(pin, folder);
        if (swept.result != RecoveryResult::NothingToDo) return swept;
    }
    return outcome;
}

// What the system's replace keeps of the old file, put on its replacement:
// the permissions (the DACL as it stands, inherited entries and protection
// included), the attributes a player or the game may have set, and the
// creation time. Without it a rename gives the new file its folder's
// permissions.
DWORD CopyMetadata(HANDLE from, HANDLE to) {
    DWORD needed = 0;
    GetKernelObjectSecurity(from, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (needed > 0) {
        std::vector<std::byte> descriptor(needed);
        // A file system without permissions (FAT) takes none: nothing to keep there.
        if (GetKernelObjectSecurity(from, DACL_SECURITY_INFORMATION, descriptor.data(), needed, &needed) &&
            !SetKernelObjectSecurity(to, DACL_SECURITY_INFORMATION, descriptor.data()) &&
            GetLastError() != ERROR_INVALID_FUNCTION && GetLastError() != ERROR_NOT_SUPPORTED)
            return GetLastError();
    }
    FILE_BASIC_INFO old{};
    if (!GetFileInformationByHandleEx(from, FileBasicInfo, &old, sizeof old)) return GetLastError();
    FILE_BASIC_INFO kept{};  // zero: left as it is
    kept.CreationTime = old.CreationTime;
    kept.FileAttributes = old.FileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                                FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (!SetFileInformationByHandle(to, FileBasicInfo, &kept, sizeof kept)) return GetLastError();
    return ERROR_SUCCESS;
}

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

// ---- The run ----

struct Target {
    std::wstring name;  // relative, '\' between folders
    std::span<const std::byte> bytes;
    PayloadEncoding encoding = PayloadEncoding::Raw;
    SourceFile source;
    std::uint64_t size = 0;  // of the file: a compressed payload's uncompressed size
    bool existed = false;
    std::wstring identity;  // the file's (existing) or its folder's (new), to merge aliases
    std::wstring staged;    // relative, until committed
    std::wstring backup;    // relative, for an existing target
    std::wstring fileId = kNoStableId;
    std::wstring oldId = kNoStableId;
    std::uint64_t oldSize = 0;
    bool replaceTried = false;  // its backup name holds its old content, if anything
    bool committed = false;
};

// Counts the run's progress: each payload byte is one unit, and each file's
// last flush and its commit take a share that grows with its size (at least
// one unit each, so that empty files move the bar too).
class Meter {
public:
    Meter(const WriteProgress& progress, const std::vector<Target>& targets) : progress_(progress) {
        for (const Target& target : targets) total_ += target.size + 2 * FinishShare(target);
    }
    static std::uint64_t FinishShare(const Target& target) { return target.size / 64 + 1; }
    void Add(std::uint64_t units) {
        done_ += units;
        Tell();
    }
    void Tell() const {
        if (progress_) progress_(done_, total_);
    }

private:
    const WriteProgress& progress_;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
};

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

    // The targets `share` (indexes into `targets`), whose staged files
    // `files` holds (and keeps); the lane writes them until they are collected.
    StageLane(const std::vector<Target>& targets, std::vector<std::size_t> share,
              const std::vector<unique_hfile>& files)
        : share_(std::move(share)), results_(share_.size()) {
        for (std::size_t index : share_) {
            bytes_.push_back(targets[index].bytes);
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

// After the commit point nothing can fail the run: what cannot be deleted
// now is deleted by the next start, which finds the journal.
struct TidyWork {
    struct Backup {
        std::wstring name;  // relative
        std::wstring oldId;
    };
    PinnedDirectory& pin;
    std::vector<Backup> backups;
    unique_hfile journal;  // the journal's own handle, when the run wrote one
    unique_hfile lock;

    void operator()() {
        const WriteSpan span(WritePhase::BackupDeletion);
        bool clean = true;
        for (const Backup& backup : backups) {
            BeforeChange(L"delete backup");
            clean = pin.Delete(backup.name, IdToCheck(backup.oldId)) == ERROR_SUCCESS && clean;
        }
        if (clean && journal) {
            BeforeChange(L"delete journal");
            PinnedDirectory::DeleteOpen(journal.get());
        }
        journal.reset();
        ReleaseLock(lock);
    }
};

class Run {
public:
    Run(PinnedDirectory& pin, const WriteProgress& progress) : pin_(pin), progress_(progress), run_(NewRunId()) {}

    WriteOutcome Write(const std::vector<FileToWrite>& files, DeferredTidy* tidy) {
        for (const FileToWrite& file : files) {
            const std::wstring name = Backslashes(file.name);
            if (!PassesNameRule(name)) return Fail(WriteStep::Name, name, 0);
            // A compressed payload's header is read before anything changes;
            // its stream is proven as it is staged.
            const std::optional<std::uint64_t> size = FileSizeOf(file.bytes, file.encoding);
            if (!size) return Fail(WriteStep::Payload, name, 0);
            // The later bytes win, as writing the files in order would leave them.
            std::erase_if(targets_, [&](const Target& t) { return SameName(t.name, name); });
            Target& target = targets_.emplace_back();
            target.name = name;
            target.bytes = file.bytes;
            target.encoding = file.encoding;
            target.source = file.source;
            target.size = *size;
        }
        DWORD lockError = ERROR_SUCCESS;
        lock_ = TakeLock(pin_, lockError);
        if (!lock_) {
            if (LockedByAnother(pin_, lockError)) return Fail(WriteStep::Lock, kLockName, lockError);
            if (lockError == ERROR_INVALID_DATA)
                return Fail(WriteStep::Check, kLockName, lockError, WriteFault::Untrusted);
            return Fail(WriteStep::Check, {}, lockError);
        }
        const RecoveryOutcome recovered = RecoverLocked(pin_, files);
        if (recovered.result == RecoveryResult::Incomplete || recovered.result == RecoveryResult::Refused)
            return Fail(WriteStep::Recover, recovered.file, recovered.systemError, recovered.fault);
        // Without the key no journal could be believed: the run stops before anything changes.
        if (DWORD keyError = ERROR_SUCCESS; !MachineJournalKey(key_, keyError))
            return Fail(WriteStep::Journal, kJournalName, keyError);
        {
            const WriteSpan span(WritePhase::Check);
            for (Target& target : targets_)
                if (WriteOutcome outcome = Check(target); !outcome.Succeeded()) return outcome;
            MergeAliases();
            for (Target& target : targets_) {
                target.backup = BackupName(target.name, run_);
                if (target.existed && !pin_.Missing(target.backup))
                    return Fail(WriteStep::Check, target.backup, ERROR_FILE_EXISTS);
                if (!target.existed) target.backup.clear();
            }
            if (const std::uint64_t shortBy = SpaceShort()) {
                WriteOutcome outcome = Fail(WriteStep::Check, {}, ERROR_DISK_FULL);
                outcome.bytesShort = shortBy;
                return outcome;
            }
        }

        Meter meter(progress_, targets_);
        try {
            WriteOutcome outcome = StageAndCommit(meter);
            if (!outcome.Succeeded()) {
                RollBack(outcome);
                // The disk filled up since the check (another program wrote
                // meanwhile): with the staged files gone, what is missing now.
                if (outcome.systemError == ERROR_DISK_FULL || outcome.systemError == ERROR_HANDLE_DISK_FULL)
                    outcome.bytesShort = std::max<std::uint64_t>(SpaceShort(), 1);
                return outcome;
            }
        } catch (...) {
            // From the progress: the run ends as a failure does.
            WriteOutcome ignored;
            RollBack(ignored);
            throw;
        }
        if (tidy) {
            auto work = std::make_shared<TidyWork>(TakeTidyWork());
            tidy->Start([work] { (*work)(); });
        } else {
            TakeTidyWork()();
        }
        meter.Tell();
        return {};
    }

private:
    WriteOutcome Fail(WriteStep step, std::wstring file, DWORD error, WriteFault fault = WriteFault::None) {
        WriteOutcome outcome;
        outcome.step = step;
        outcome.file = std::move(file);
        outcome.systemError = error;
        outcome.fault = fault;
        return outcome;
    }

    // Everything that would stop the commit, found before anything changes.
    WriteOutcome Check(Target& target) {
        const std::wstring folderName = FolderOf(target.name);
        // Named without its trailing '\'; the directory itself is "".
        const std::wstring folderShown = folderName.empty() ? folderName : folderName.substr(0, folderName.size() - 1);
        DWORD error = ERROR_SUCCESS;
        std::wstring blamed;
        const HANDLE folder = pin_.Folder(folderName, error, &blamed);
        if (!folder) {
            if (error == ERROR_PATH_NOT_FOUND) return Fail(WriteStep::Check, folderShown, ERROR_PATH_NOT_FOUND);
            if (error == ERROR_CANT_ACCESS_FILE) return Fail(WriteStep::Check, blamed, ERROR_CANT_ACCESS_FILE);
            return Fail(WriteStep::Check, target.name, error);
        }
        const std::optional<PinnedDirectory::Entry> entry = pin_.Look(target.name, error);
        target.existed = entry.has_value();
        if (!target.existed) {
            if (error != ERROR_FILE_NOT_FOUND) return Fail(WriteStep::Check, target.name, error);
            target.identity = pin_.Identity(folder) + L"\\" + LeafOf(target.name);
            return {};
        }
        if (IsLinkTag(entry->attributes, entry->reparseTag))
            return Fail(WriteStep::Check, target.name, ERROR_CANT_ACCESS_FILE);
        // Read-only is checked here: a rename does not refuse it (nor does Wine
        // running as root).
        if (entry->attributes & FILE_ATTRIBUTE_DIRECTORY) return Fail(WriteStep::Check, target.name, ERROR_CANNOT_MAKE);
        if (entry->attributes & FILE_ATTRIBUTE_READONLY)
            return Fail(WriteStep::Check, target.name, ERROR_ACCESS_DENIED, WriteFault::ReadOnly);
        // Sharing everything, the probe fails exactly when another holder's
        // sharing forbids what the replacement does.
        unique_hfile probe =
            pin_.OpenFile(target.name, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          PinnedDirectory::Disposition::OpenExisting, error);
        if (!probe) return Fail(WriteStep::Check, target.name, error);
        target.identity = entry->identity;
        target.oldId = StableFileId(pin_, probe.get());
        target.oldSize = SizeOf(probe.get()).value_or(0);
        return {};
    }

    // How many bytes the volume lacks for the staged files and some room to
    // spare; 0 when it has them, or when the system does not say. The old
    // files' room comes back only after the commit, so it does not count.
    std::uint64_t SpaceShort() const {
        ULARGE_INTEGER available{};
        const std::wstring root = WithTrailingBackslash(pin_.FinalPath());
        if (!GetDiskFreeSpaceExW(root.c_str(), &available, nullptr, nullptr)) return 0;
        std::uint64_t needed = kFreeSpaceMarginBytes;
        for (const Target& target : targets_) needed += target.size;
        return needed > available.QuadPart ? needed - available.QuadPart : 0;
    }

    // Two spellings of one file (an 8.3 alias of it or of a folder on its way)
    // are one target: the later bytes win.
    void MergeAliases() {
        std::vector<Target> merged;
        for (Target& target : targets_) {
            std::erase_if(merged, [&](const Target& t) {
                return !target.identity.empty() && SameName(t.identity, target.identity);
            });
            merged.push_back(std::move(target));
        }
        targets_ = std::move(merged);
        // An existing target keeps the name it has, whichever spelling reached it.
        for (Target& target : targets_) {
            if (!target.existed) continue;
            DWORD error = 0;
            const unique_hfile file =
                pin_.OpenFile(target.name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              PinnedDirectory::Disposition::OpenExisting, error);
            const std::wstring final = file ? FinalPathOf(file.get()) : std::wstring();
            const std::wstring leaf = final.substr(final.find_last_of(L'\\') + 1);
            if (!final.empty() && PassesNameRule(FolderOf(target.name) + leaf))
                target.name = FolderOf(target.name) + leaf;
        }
    }

    // Stages every target: its bytes go to a new file of our own beside it,
    // flushed to disk. Every staged file is made first, in order; then
    // a share of the compressed payloads, from the end, is staged on the lane
    // while this thread stages the rest from the start.
    WriteOutcome StageAll(Meter& meter) {
        staged_.resize(targets_.size());
        for (std::size_t i = 0; i < targets_.size(); ++i)
            if (WriteOutcome outcome = Create(targets_[i], i, staged_[i]); !outcome.Succeeded()) return outcome;
        StageLane lane(targets_, LaneShare(), staged_);
        const auto tell = [&] { meter.Add(lane.TakeWritten()); };
        const auto close = [&](std::size_t index, const StageLane::Result& result) {
            Target& target = targets_[index];
            if (result.error != ERROR_SUCCESS) return Fail(WriteStep::Stage, target.name, result.error);
            return Close(target, index, result.broken, meter, lane);
        };
        for (std::size_t i = 0; i < targets_.size(); ++i) {
            if (lane.Has(i)) continue;
            Target& target = targets_[i];
            bool broken = false;
            if (WriteOutcome outcome = Fill(target, i, staged_[i], broken, meter, lane); !outcome.Succeeded())
                return outcome;
            if (WriteOutcome outcome = Close(target, i, broken, meter, lane); !outcome.Succeeded()) return outcome;
            if (WriteOutcome outcome = lane.Collect(false, tell, close); !outcome.Succeeded()) return outcome;
        }
        const WriteSpan span(WritePhase::StageBesideWait);
        WriteOutcome outcome = lane.Collect(true, tell, close);
        tell();
        return outcome;
    }

    // The lane's share: compressed payloads of more than a piece, taken from
    // the end while they come to at most half of all such payloads' bytes
    // (none where there is one: this thread would only wait).
    std::vector<std::size_t> LaneShare() const {
        const auto eligible = [](const Target& t) {
            return t.encoding == PayloadEncoding::Zbin && t.size > kWritePieceBytes;
        };
        std::uint64_t all = 0;
        for (const Target& target : targets_)
            if (eligible(target)) all += target.size;
        std::vector<std::size_t> share;
        std::uint64_t taken = 0;
        for (std::size_t i = targets_.size(); i-- > 0;) {
            if (!eligible(targets_[i])) continue;
            if (taken + targets_[i].size > all / 2) break;
            taken += targets_[i].size;
            share.push_back(i);
        }
        return share;
    }

    // While the lane's thread runs, one flush at a time: three threads beside
    // the run's cost memory (about 1 MiB each under Wine), and two processors
    // are busy inflating then.
    static std::size_t FlushesAtOnce(const StageLane& lane) { return lane.Busy() ? 1 : Flusher::kAtOnce; }

    // The target's staged file, made new under the next free staged name,
    // with its folder's inherited permissions. Its handle, held without
    // sharing until the file is committed or deleted, is the run's only way
    // to it: nobody else may open, change, link or delete it meanwhile. Each
    // staged file is one open handle: a run of more files than the system
    // lets a process hold fails here, naming the file, before anything
    // changes.
    WriteOutcome Create(Target& target, std::size_t index, unique_hfile& file) {
        DWORD error = ERROR_SUCCESS;
        for (int attempt = 0; attempt < 100 && !file; ++attempt) {
            target.staged = StagedName(target.name, run_, index + 1 + attempt * targets_.size());
            BeforeChange(L"stage");
            file = pin_.OpenFile(target.staged, GENERIC_WRITE | GENERIC_READ | DELETE | WRITE_DAC, 0,
                                 PinnedDirectory::Disposition::CreateNew, error);
            // A file planted at the name stays; the next number is tried.
            if (!file && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
        }
        if (!file) {
            target.staged.clear();
            return Fail(WriteStep::Stage, target.name, error);
        }
        return {};
    }

    // Writes the payload's bytes into its staged file on this thread; the
    // progress counts the lane's bytes too. In pieces: one large write takes a
    // slower path than several small ones, and the caller gets control back
    // between them.
    WriteOutcome Fill(Target& target, std::size_t index, const unique_hfile& file, bool& broken, Meter& meter,
                      StageLane& lane) {
        std::size_t unflushed = 0;
        std::uint64_t written = 0;
        PieceSource source(target.bytes, target.encoding, target.source, kWritePieceBytes, pieces_);
        for (std::span<const std::byte> piece; !(piece = NextPiece(source)).empty();) {
            if (const WriteSpan span(WritePhase::StageWrites); !WriteWhole(file.get(), piece.data(), piece.size()))
                return Fail(WriteStep::Stage, target.name, GetLastError());
            written += piece.size();
            // A flush now and then bounds what the last one must push to the
            // disk; it runs beside the writes, through a second handle.
            unflushed += piece.size();
            if (unflushed >= kFlushEveryBytes && written < target.size) {
                unique_hfile again = Duplicate(file.get());
                if (!again) return Fail(WriteStep::Stage, target.name, GetLastError());
                flusher_.Hand(std::move(again), index, FlushesAtOnce(lane));
                unflushed = 0;
            }
            if (const PieceHook& hook = CurrentPieceHook()) hook();
            meter.Add(piece.size() + lane.TakeWritten());
        }
        broken = source.Broken();
        return {};
    }

    // A second handle on a staged file, for a flush on another thread: the
    // staged file's own stays with the run.
    static unique_hfile Duplicate(HANDLE file) {
        HANDLE again = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &again, 0, FALSE, DUPLICATE_SAME_ACCESS))
            return {};
        return unique_hfile(again);
    }

    // A staged file whose bytes are all written: flushed, and counted done.
    WriteOutcome Close(Target& target, std::size_t index, bool broken, Meter& meter, const StageLane& lane) {
        // What went out of a broken stream is thrown away with the staged file.
        if (broken) return Fail(WriteStep::Payload, target.name, 0);
        const HANDLE file = staged_[index].get();
        target.fileId = StableFileId(pin_, file);
        // A file of more than a piece is flushed while the next is written
        // (the journal waits for it); a smaller one costs less to flush than
        // a thread to start.
        if (target.size > kWritePieceBytes) {
            unique_hfile again = Duplicate(file);
            if (!again) return Fail(WriteStep::Stage, target.name, GetLastError());
            flusher_.Hand(std::move(again), index, FlushesAtOnce(lane));
        } else if (!FlushFileBuffers(file)) {
            return Fail(WriteStep::Stage, target.name, GetLastError());
        }
        meter.Add(Meter::FinishShare(target));
        return {};
    }

    // Written whole under a staged name, flushed, then renamed in and its
    // folder flushed: a journal is never seen half written. Its handle is
    // kept, without sharing, for the commit mark and its deletion: the name
    // is never opened again.
    WriteOutcome WriteJournal() {
        const WriteSpan span(WritePhase::Journal);
        BeforeChange(L"journal: stage");
        DWORD error = ERROR_SUCCESS;
        journal_ = pin_.OpenFile(StagedJournalName(run_), GENERIC_WRITE | GENERIC_READ | DELETE, 0,
                                 PinnedDirectory::Disposition::CreateNew, error);
        if (!journal_) return Fail(WriteStep::Journal, kJournalName, error);
        Journal journal{run_, StableFileId(pin_, journal_.get()), false, {}};
        for (std::size_t i = 0; i < targets_.size(); ++i) {
            const Target& target = targets_[i];
            journal.entries.push_back({target.existed, target.fileId, target.oldId, target.size, target.oldSize,
                                       target.name, target.backup, target.staged});
        }
        journalText_ = SerializeJournal(journal, key_);
        if (!WriteWhole(journal_.get(), journalText_.data(), journalText_.size() * sizeof(wchar_t)) ||
            !FlushFileBuffers(journal_.get()))
            return Fail(WriteStep::Journal, kJournalName, GetLastError());
        BeforeChange(L"journal: rename in");
        if (const DWORD renamed = pin_.Rename(journal_.get(), kJournalName, false))
            return Fail(WriteStep::Journal, kJournalName, renamed);
        journalWritten_ = true;
        // The journal is durable before the first rename it accounts for.
        if (const DWORD flushed = FlushFolders(pin_, {L""})) return Fail(WriteStep::Journal, kJournalName, flushed);
        return {};
    }

    WriteOutcome Commit(Target& target, unique_hfile& staged) {
        const WriteSpan span(WritePhase::CommitRenames);
        BeforeChange(L"commit");
        DWORD error = ERROR_SUCCESS;
        if (!target.existed) {
            // Not replacing: something that appeared since the check stays.
            if (const DWORD renamed = pin_.Rename(staged.get(), target.name, false))
                return Fail(WriteStep::Commit, target.name, renamed);
            target.committed = true;
            staged.reset();
            return {};
        }
        // A file planted at the backup name since the check is not ours to replace.
        if (!pin_.Missing(target.backup)) return Fail(WriteStep::Commit, target.backup, ERROR_FILE_EXISTS);
        // As the check's probe: a holder whose sharing stops the rename fails the open.
        unique_hfile old = pin_.OpenFile(target.name, DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         PinnedDirectory::Disposition::OpenExisting, error);
        if (!old) return Fail(WriteStep::Commit, target.name, error);
        if (target.oldId != kNoStableId && StableFileId(pin_, old.get()) != target.oldId)
            return Fail(WriteStep::Commit, target.name, ERROR_FILE_EXISTS);
        // What the system's replace would keep: a rename alone would give the
        // new file the folder's permissions and a new creation time.
        if (const DWORD copied = CopyMetadata(old.get(), staged.get()))
            return Fail(WriteStep::Commit, target.name, copied);
        target.replaceTried = true;
        BeforeChange(L"commit: set aside");
        if (const DWORD renamed = pin_.Rename(old.get(), target.backup, false))
            return Fail(WriteStep::Commit, target.name, renamed);
        old.reset();
        BeforeChange(L"commit: rename in");
        if (const DWORD renamed = pin_.Rename(staged.get(), target.name, false))
            return Fail(WriteStep::Commit, target.name, renamed);
        target.committed = true;
        staged.reset();
        return {};
    }

    std::vector<std::wstring> Folders() const {
        std::vector<std::wstring> folders;
        for (const Target& target : targets_) AddFolder(folders, FolderOf(target.name));
        return folders;
    }

    WriteOutcome StageAndCommit(Meter& meter) {
        if (WriteOutcome outcome = StageAll(meter); !outcome.Succeeded()) return outcome;
        // Every staged file is on the disk before the journal names it.
        if (const WriteSpan span(WritePhase::StageFlushWait); const auto failed = flusher_.Wait([&] { meter.Tell(); }))
            return Fail(WriteStep::Stage, targets_[failed->first].name, failed->second);
        if (targets_.empty()) return {};
        if (WriteOutcome outcome = WriteJournal(); !outcome.Succeeded()) return outcome;
        for (std::size_t i = 0; i < targets_.size(); ++i) {
            if (WriteOutcome outcome = Commit(targets_[i], staged_[i]); !outcome.Succeeded()) return outcome;
            meter.Add(Meter::FinishShare(targets_[i]));
        }
        if (const DWORD error = FlushFoldersWhileTelling(pin_, Folders(), [&] { meter.Tell(); }))
            return Fail(WriteStep::Flush, {}, error);
        return MarkDone();
    }

    // The commit point: from here on the next start finishes the run instead
    // of undoing it. One small write, through the journal's own handle.
    WriteOutcome MarkDone() {
        const WriteSpan span(WritePhase::Journal);
        const std::wstring state = JournalStateField(journalText_, true, key_);
        LARGE_INTEGER offset{};
        offset.QuadPart = static_cast<LONGLONG>(kJournalStateOffset * sizeof(wchar_t));
        if (!SetFilePointerEx(journal_.get(), offset, nullptr, FILE_BEGIN))
            return Fail(WriteStep::Journal, kJournalName, GetLastError());
        BeforeChange(L"journal: done");
        if (!WriteWhole(journal_.get(), state.data(), state.size() * sizeof(wchar_t)) ||
            !FlushFileBuffers(journal_.get()))
            return Fail(WriteStep::Journal, kJournalName, GetLastError());
        return {};
    }

    // What is left after the commit point, with the journal and the lock.
    TidyWork TakeTidyWork() {
        TidyWork work{pin_, {}, std::move(journal_), std::move(lock_)};
        for (const Target& target : targets_)
            if (target.existed) work.backups.push_back({target.backup, target.oldId});
        return work;
    }

    // Before the commit point: every target gets its old state back, in
    // reverse order. Where one cannot, the journal stays and the next start
    // finishes the undo.
    void RollBack(WriteOutcome& outcome) {
        // The flushes' handles are let go before the staged files are deleted.
        flusher_.Wait({});
        std::vector<std::wstring> folders;
        for (std::size_t i = targets_.size(); i-- > 0;) {
            Target& target = targets_[i];
            if (target.replaceTried && pin_.Exists(target.backup)) {
                // Also where the replace failed half-way, leaving the old file under its backup name only.
                BeforeChange(L"rollback: restore backup");
                if (Move(pin_, target.backup, target.name, true) == ERROR_SUCCESS) {
                    AddFolder(folders, FolderOf(target.name));
                } else if (outcome.everyOldFileBack) {
                    outcome.everyOldFileBack = false;
                    outcome.keptBackup = target.backup;
                    outcome.keptBackupOf = target.name;
                }
            } else if (!target.existed && target.committed) {
                BeforeChange(L"rollback: delete created");
                if (pin_.Delete(target.name, IdToCheck(target.fileId)) == ERROR_SUCCESS)
                    AddFolder(folders, FolderOf(target.name));
                else
                    outcome.everyOldFileBack = false;
            }
            if (i < staged_.size() && staged_[i]) {
                BeforeChange(L"rollback: delete staged");
                PinnedDirectory::DeleteOpen(staged_[i].get());
                staged_[i].reset();
            }
        }
        if (journal_ && !journalWritten_) {
            BeforeChange(L"rollback: delete staged journal");
            PinnedDirectory::DeleteOpen(journal_.get());
        } else if (journal_ && outcome.everyOldFileBack) {
            if (!folders.empty()) FlushFolders(pin_, folders);
            BeforeChange(L"rollback: delete journal");
            PinnedDirectory::DeleteOpen(journal_.get());
        }
        journal_.reset();
        ReleaseLock(lock_);
    }

    PinnedDirectory& pin_;
    const WriteProgress& progress_;
    std::wstring run_;
    std::vector<Target> targets_;
    unique_hfile lock_;
    JournalKey key_{};
    std::vector<unique_hfile> staged_;  // each target's staged file, held until it is committed or deleted
    unique_hfile journal_;              // the journal's own handle, from its creation on
    std::wstring journalText_;
    bool journalWritten_ = false;  // renamed in: the next start acts on it
    Flusher flusher_;
    std::vector<std::byte> pieces_;  // this thread's, for every target's pieces
};

}  // namespace

WriteOutcome WriteAllOrNothing(PinnedDirectory& directory, const std::vector<FileToWrite>& files,
                               const WriteProgress& progress, DeferredTidy* tidy) {
    Run run(directory, progress);
    return run.Write(files, tidy);
}

namespace {

DWORD WINAPI RunTidyWork(void* work) {
    // Nothing of the work throws but a failed allocation; what it leaves
    // undone, the next start does.
    try {
        (*static_cast<std::function<void()>*>(work))();
    } catch (...) {
    }
    return 0;
}

}  // namespace

void DeferredTidy::Start(std::function<void()> work) {
    Wait();
    work_ = std::move(work);
    thread_.reset(CreateThread(nullptr, 0, RunTidyWork, &work_, 0, nullptr));
    if (thread_) return;
    RunTidyWork(&work_);
    work_ = nullptr;
}

void DeferredTidy::Wait() {
    if (!thread_) return;
    WaitForSingleObject(thread_.get(), INFINITE);
    thread_.reset();
    work_ = nullptr;
}

WriteOutcome WriteAllOrNothing(const std::wstring& directory, const std::vector<FileToWrite>& files,
                               const WriteProgress& progress) {
    DWORD error = ERROR_SUCCESS;
    PinnedDirectory pin = PinnedDirectory::Open(directory, error);
    if (!pin) return DirectoryNotHeld(error);
    return WriteAllOrNothing(pin, files, progress);
}

WriteOutcome DirectoryNotHeld(unsigned long systemError) {
    WriteOutcome outcome;
    outcome.step = WriteStep::Check;
    outcome.systemError = systemError;
    return outcome;
}

RecoveryOutcome RecoverInterruptedRun(PinnedDirectory& directory, const std::vector<FileToWrite>& files) {
    DWORD error = ERROR_SUCCESS;
    unique_hfile lock = TakeLock(directory, error);
    if (!lock)
        return Failed(LockedByAnother(directory, error) ? RecoveryResult::Locked : RecoveryResult::NothingToDo, {},
                      error);
    RecoveryOutcome outcome = RecoverLocked(directory, files);
    ReleaseLock(lock);
    return outcome;
}

RecoveryOutcome RecoverInterruptedRun(const std::wstring& directory, const std::vector<FileToWrite>& files) {
    DWORD error = ERROR_SUCCESS;
    PinnedDirectory pin = PinnedDirectory::Open(directory, error);
    if (!pin) return Failed(RecoveryResult::NothingToDo, {}, error);
    return RecoverInterruptedRun(pin, files);
}

PieceHook SetPieceHook(PieceHook hook) { return std::exchange(CurrentPieceHook(), std::move(hook)); }

ChangeHook SetChangeHook(ChangeHook hook) { return std::exchange(CurrentChangeHook(), std::move(hook)); }

FolderFlushHook SetFolderFlushHook(FolderFlushHook hook) {
    return std::exchange(CurrentFolderFlushHook(), std::move(hook));
}

std::vector<std::wstring> TargetsOfTrustedJournal(PinnedDirectory& directory) {
    unique_hfile file;
    Journal journal;
    std::vector<std::wstring> names;
    if (OpenTrustedJournal(directory, file, journal).result != RecoveryResult::NothingToDo || !file) return names;
    for (const JournalEntry& entry : journal.entries) names.push_back(entry.name);
    return names;
}
