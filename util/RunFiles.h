// The names of the files a run makes in the game's directory, and the rules
// that tell them apart from the game's own: every one starts with "~vp~".
// "~vp~<run>_<n>.tmp" holds staged bytes, "~vp~<run>_<target name>.bak" the
// old content of a replaced target (run: 16 random hex digits); "~vp~journal"
// and "~vp~lock" stand in the game's directory itself.
#pragma once
#include <string>
#include <string_view>

inline constexpr wchar_t kPatchFilePrefix[] = L"~vp~";
inline constexpr wchar_t kJournalName[] = L"~vp~journal";
inline constexpr wchar_t kLockName[] = L"~vp~lock";
inline constexpr std::size_t kRunIdLength = 16;

bool SameName(std::wstring_view a, std::wstring_view b);  // ignoring case, as the file system does
bool StartsWith(std::wstring_view text, std::wstring_view prefix);
bool IsHex(std::wstring_view text);  // lower-case hex digits, at least one

// Relative names use '\' only.
std::wstring Backslashes(std::wstring name);
// Up to and including the last '\'; empty for a name in the directory itself.
std::wstring FolderOf(const std::wstring& name);
std::wstring LeafOf(const std::wstring& name);

// `value` as `digits` lower-case hex digits; a number in decimal digits.
std::wstring Hex(unsigned long long value, int digits);
std::wstring Digits(unsigned long long number);

// A name the output list may hold: CP932 through and through, and passing
// the output-name rule vpack applies to the output list.
bool PassesNameRule(const std::wstring& name);

// A run's own file beside `name`: "~vp~<run>_" then more, in the same folder,
// a name that could stand in the output list but for its prefix.
bool IsRunFileOf(const std::wstring& file, const std::wstring& name, const std::wstring& run);

// A run's staged file or the staged journal: "~vp~<run>_<n>.tmp", run being
// hex or (from earlier versions) a process number.
bool IsStagedLeaf(std::wstring_view leaf);

// The target a backup leaf stands for: "~vp~<run>_<name>.bak" or, from
// earlier versions, "~vp~<name>.bak"; empty when the leaf is no backup.
std::wstring TargetOfBackupLeaf(std::wstring_view leaf);

// The names a run gives its files.
std::wstring StagedName(const std::wstring& target, const std::wstring& run, unsigned long long number);
std::wstring BackupName(const std::wstring& target, const std::wstring& run);
std::wstring StagedJournalName(const std::wstring& run);
