#include "writer/Recovery.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "writer/Durability.h"
#include "writer/FileOps.h"
#include "writer/Hooks.h"
#include "writer/Journal.h"
#include "writer/JournalKey.h"
#include "writer/PieceSource.h"
#include "writer/RunFiles.h"
#include "writer/WriteTiming.h"

namespace {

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
// while it is held) and believed only as writer/Journal.h says: signed with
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
    const std::optional<std::uint64_t> size = file ? SizeOf(file.get()) : std::nullopt;
    if (!size || *size != entry.newSize || size != FileSizeOf(payload->bytes, payload->encoding)) return false;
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

}  // namespace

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

std::vector<std::wstring> TargetsOfTrustedJournal(PinnedDirectory& directory) {
    unique_hfile file;
    Journal journal;
    std::vector<std::wstring> names;
    if (OpenTrustedJournal(directory, file, journal).result != RecoveryResult::NothingToDo || !file) return names;
    for (const JournalEntry& entry : journal.entries) names.push_back(entry.name);
    return names;
}
