/*
 * Builds the leaf names of staged and backup files and takes them apart again, by string work
 * alone without touching the disk. The builders join folder, prefix, run, underscore, tail and
 * suffix, and the recognisers strip those parts in turn, so both sides must change together.
 * Folders are split at backslashes only, so a name with '/' has to go through Backslashes first.
 */
#include "util/RunFiles.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "script/PatchScript.h"
#include "util/WideText.h"

namespace {

constexpr wchar_t kTemporarySuffix[] = L".tmp";
constexpr wchar_t kBackupSuffix[] = L".bak";
// sizeof counts the terminator, hence the minus one: 4 for "~vp~".
constexpr std::size_t kPrefixLength = sizeof(kPatchFilePrefix) / sizeof(wchar_t) - 1;

bool EndsWith(std::wstring_view text, std::wstring_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool IsDigits(std::wstring_view text) {
    return !text.empty() && text.find_first_not_of(L"0123456789") == std::wstring_view::npos;
}

}  // namespace

bool SameName(std::wstring_view a, std::wstring_view b) {
    // Lengths are passed because a view need not end in a null; a failed call returns 0 and so
    // counts as different.
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// substr stops at the end of the text, so a text shorter than the prefix compares unequal instead
// of throwing.
bool StartsWith(std::wstring_view text, std::wstring_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool IsHex(std::wstring_view text) {
    return !text.empty() && text.find_first_not_of(L"0123456789abcdef") == std::wstring_view::npos;
}

std::wstring Backslashes(std::wstring name) {
    std::replace(name.begin(), name.end(), L'/', L'\\');
    return name;
}

std::wstring FolderOf(const std::wstring& name) {
    const std::size_t last = name.find_last_of(L'\\');
    return last == std::wstring::npos ? std::wstring() : name.substr(0, last + 1);
}

std::wstring LeafOf(const std::wstring& name) { return name.substr(FolderOf(name).size()); }

// Fills from the right and drops higher digits that do not fit: 0x1a3 gives "01a3" for 4 digits
// and "a3" for 2.
std::wstring Hex(unsigned long long value, int digits) {
    std::wstring text(static_cast<std::size_t>(digits), L'0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = L"0123456789abcdef"[value & 15];
    return text;
}

// Not std::to_wstring: through the C library's wide printf it breaks the
// i686 link-time optimisation (an internal compiler error in GCC 12).
std::wstring Digits(unsigned long long number) {
    const std::string digits = std::to_string(number);
    return std::wstring(digits.begin(), digits.end());
}

bool PassesNameRule(const std::wstring& name) {
    if (name.empty()) return false;
    // A character CP932 lacks is substituted on the way out, so the name no longer matches when
    // converted back.
    const std::string cp932 = Cp932FromWide(name);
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
    // The prefix ends in '~' and the suffix starts with '.', so they cannot overlap and the length
    // cannot wrap; "~vp~.tmp" leaves an empty middle, refused below.
    const std::wstring_view middle =
        leaf.substr(kPrefixLength, leaf.size() - kPrefixLength - std::wcslen(kTemporarySuffix));
    const std::size_t underscore = middle.find(L'_');
    return underscore != std::wstring_view::npos && IsHex(middle.substr(0, underscore)) &&
           IsDigits(middle.substr(underscore + 1));
}

std::wstring TargetOfBackupLeaf(std::wstring_view leaf) {
    if (!StartsWith(leaf, kPatchFilePrefix) || !EndsWith(leaf, kBackupSuffix)) return {};
    std::wstring_view target = leaf.substr(kPrefixLength, leaf.size() - kPrefixLength - std::wcslen(kBackupSuffix));
    // Something must follow the underscore: "0123456789abcdef_a.dat" becomes "a.dat", while a
    // shorter or non-hex start is kept whole as the older form.
    if (target.size() > kRunIdLength + 1 && target[kRunIdLength] == L'_' && IsHex(target.substr(0, kRunIdLength)))
        target.remove_prefix(kRunIdLength + 1);
    return std::wstring(target);
}

std::wstring StagedName(const std::wstring& target, const std::wstring& run, unsigned long long number) {
    return FolderOf(target) + kPatchFilePrefix + run + L"_" + Digits(number) + kTemporarySuffix;
}

// The target's extension stays in the name, so TargetOfBackupLeaf can recover the whole leaf,
// though not its folder.
std::wstring BackupName(const std::wstring& target, const std::wstring& run) {
    return FolderOf(target) + kPatchFilePrefix + run + L"_" + LeafOf(target) + kBackupSuffix;
}

std::wstring StagedJournalName(const std::wstring& run) { return StagedName(L"", run, 0); }
