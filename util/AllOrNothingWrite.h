// Writes a set of files so that either every one of them gets its new bytes
// or the directories keep exactly what they held: staged beside the targets,
// then committed one by one with the old contents kept as backups until the
// whole set has gone in.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <vector>

// One file of the set: its full path (UTF-16, as the system gives paths) and
// its bytes (a view the caller keeps alive for the call).
struct FileToWrite {
    std::wstring path;
    std::span<const std::byte> bytes;
};

// Every temporary and backup file of a run starts with this prefix:
// "~vp~<process>_<n>.tmp" for staged bytes, "~vp~<target name>.bak" for the old
// content of a replaced target.
inline constexpr wchar_t kPatchFilePrefix[] = L"~vp~";

// True when every file holds its bytes. False when anything failed: then every
// target already replaced has its old content back, every target that did not
// exist is gone again, and no temporary or backup file is left (a backup stays
// only where its old content could not be put back: it is then the only copy).
//
// Before anything is changed, in each directory that holds a target, the
// leftovers of a run that was killed are dealt with (a backup whose target is
// missing is put back, every other leftover is removed), and each target is
// checked: its directory exists; an existing target is no directory, not
// read-only, and can be opened for the access a replacement needs. A path
// listed twice is written once, with the last bytes given for it.
bool WriteAllOrNothing(const std::vector<FileToWrite>& files);
