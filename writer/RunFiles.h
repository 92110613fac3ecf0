// The names of the files a run makes in the game's directory, and the rules
// that tell them apart from the game's own: every one starts with "~vp~".
// "~vp~<run>_<n>.tmp" holds staged bytes, "~vp~<run>_<target name>.bak" the
// old content of a replaced target (run: 16 random hex digits); "~vp~journal"
// and "~vp~lock" stand in the game's directory itself.
#pragma once
#include <windows.h>

#include <string>
#include <string_view>

#include "win/Owners.h"
#include "win/WidePath.h"
#include "writer/PinnedDirectory.h"

inline constexpr wchar_t kPatchFilePrefix[] = L"~vp~";
inline constexpr wchar_t kJournalName[] = L"~vp~journal";
inline constexpr wchar_t kLockName[] = L"~vp~lock";
inline constexpr std::size_t kRunIdLength = 16;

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

// The directory's lock: held without sharing, gone with its last handle
// (also when the process is ended). Never written: a lock that is a second
// name of another file is refused (ERROR_INVALID_DATA), and only that name
// goes with it.
unique_hfile TakeLock(PinnedDirectory& pin, DWORD& error);
// Held by another run, or being deleted as one ends (which the system
// answers with "access denied"); a folder we may not write to also answers
// that, and then there is no lock file.
bool LockedByAnother(PinnedDirectory& pin, DWORD error);
void ReleaseLock(unique_hfile& lock);
