#include "writer/AllOrNothingWrite.h"

#include <windows.h>
#include <ntsecapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "win/Owners.h"
#include "writer/Durability.h"
#include "writer/FileOps.h"
#include "writer/Journal.h"
#include "writer/JournalKey.h"
#include "writer/PieceSource.h"
#include "writer/StageLane.h"
#include "writer/WriteTiming.h"

namespace {

std::span<const std::byte> NextPiece(PieceSource& source) {
    const WriteSpan span(WritePhase::PieceWait);
    return source.Next();
}

std::wstring NewRunId() {
    unsigned long long random = 0;
    if (!RtlGenRandom(&random, sizeof random)) {
        // Never seen; the run id then still differs between runs and processes.
        random = (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^ GetTickCount64();
    }
    return Hex(random, kRunIdLength);
}

std::wstring WithTrailingBackslash(std::wstring directory) {
    if (!directory.empty() && directory.back() != L'\\' && directory.back() != L'/') directory += L'\\';
    return directory;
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
        std::vector<std::span<const std::byte>> payloads;
        for (const Target& target : targets_) payloads.push_back(target.bytes);
        StageLane lane(payloads, LaneShare(), staged_);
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
            AfterPiece();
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
