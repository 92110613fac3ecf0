/*
 * Builds and recognises the names a run gives its files, and takes and drops the directory's lock.
 * The builders and parsers are two halves of one format: TargetOfBackupLeaf gets back the leaf
 * BackupName put in, and IsStagedLeaf accepts what StagedName makes of a hex run, so the sweep in
 * recovery can tell leftovers by name without a journal. A change to one half needs the other. The
 * lock lives in the handle TakeLock returns, until ReleaseLock closes it.
 */
#include "writer/RunFiles.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "core/OutputName.h"
#include "win/WideText.h"
#include "writer/FileOps.h"
#include "writer/Hooks.h"

namespace {

constexpr wchar_t kTemporarySuffix[] = L".tmp";
constexpr wchar_t kBackupSuffix[] = L".bak";
constexpr std::size_t kPrefixLength = sizeof(kPatchFilePrefix) / sizeof(wchar_t) - 1;

bool EndsWith(std::wstring_view text, std::wstring_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool IsDigits(std::wstring_view text) {
    return !text.empty() && text.find_first_not_of(L"0123456789") == std::wstring_view::npos;
}

}  // namespace

bool PassesNameRule(const std::wstring& name) {
    if (name.empty()) return false;
    const std::string cp932 = Cp932FromWide(name);
    // A character CP932 cannot hold does not survive the round trip, so the comparison refuses it.
    return WideFromCp932(cp932) == name && !CheckOutputName(cp932);
}

bool IsRunFileOf(const std::wstring& file, const std::wstring& name, const std::wstring& run) {
    const std::wstring leaf = LeafOf(file);
    const std::wstring ours = kPatchFilePrefix + run + L"_";
    // The rule is the output list's, for the name without the prefix that
    // the output list refuses.
    return FolderOf(file) == FolderOf(name) && StartsWith(leaf, ours) && leaf.size() > ours.size() &&
           PassesNameRule(FolderOf(file) + leaf.substr(kPrefixLength));
}

bool IsStagedLeaf(std::wstring_view leaf) {
    if (!StartsWith(leaf, kPatchFilePrefix) || !EndsWith(leaf, kTemporarySuffix)) return false;
    // The prefix and suffix cannot overlap, so the length never wraps below zero.
    const std::wstring_view middle =
        leaf.substr(kPrefixLength, leaf.size() - kPrefixLength - std::wcslen(kTemporarySuffix));
    const std::size_t underscore = middle.find(L'_');
    return underscore != std::wstring_view::npos && IsHex(middle.substr(0, underscore)) &&
           IsDigits(middle.substr(underscore + 1));
}

std::wstring TargetOfBackupLeaf(std::wstring_view leaf) {
    if (!StartsWith(leaf, kPatchFilePrefix) || !EndsWith(leaf, kBackupSuffix)) return {};
    std::wstring_view target = leaf.substr(kPrefixLength, leaf.size() - kPrefixLength - std::wcslen(kBackupSuffix));
    // "~vp~0123456789abcdef_a.dat.bak" gives "a.dat", and so does "~vp~a.dat.bak". With nothing
    // after the underscore the text stays whole.
    if (target.size() > kRunIdLength + 1 && target[kRunIdLength] == L'_' && IsHex(target.substr(0, kRunIdLength)))
        target.remove_prefix(kRunIdLength + 1);
    return std::wstring(target);
}

std::wstring StagedName(const std::wstring& target, const std::wstring& run, unsigned long long number) {
    return FolderOf(target) + kPatchFilePrefix + run + L"_" + Digits(number) + kTemporarySuffix;
}

std::wstring BackupName(const std::wstring& target, const std::wstring& run) {
    return FolderOf(target) + kPatchFilePrefix + run + L"_" + LeafOf(target) + kBackupSuffix;
}

// With no folder and number 0, a target in the directory itself staged as number 0 would get this
// same name.
std::wstring StagedJournalName(const std::wstring& run) { return StagedName(L"", run, 0); }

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
    // Share mode 0 makes a second taker fail with the sharing violation LockedByAnother looks for;
    // a lock file left behind is simply opened again.
    unique_hfile lock =
        pin.OpenFile(kLockName, GENERIC_READ | DELETE, 0, PinnedDirectory::Disposition::OpenAlways, error, true);
    // Asked again on the held handle, as the name may have changed between the two opens.
    if (lock && LinksOf(lock.get()) != 1) {
        error = ERROR_INVALID_DATA;
        return {};
    }
    return lock;
}

bool LockedByAnother(PinnedDirectory& pin, DWORD error) {
    return error == ERROR_SHARING_VIOLATION || (error == ERROR_ACCESS_DENIED && pin.Exists(kLockName));
}

void ReleaseLock(unique_hfile& lock) {
    if (!lock) return;
    BeforeChange(L"unlock");
    lock.reset();
}
