// Small file operations the run and recovery share, on handles the pinned
// directory opened.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "writer/PinnedDirectory.h"

// The identity of a file the pin opened, where the file system keeps one
// across renames (FAT's changes with the directory entry); kNoStableId elsewhere.
std::wstring StableFileId(const PinnedDirectory& pin, HANDLE file);
// The identity of whatever stands at a relative name (file or folder), to merge aliases.
std::wstring IdentityAt(PinnedDirectory& pin, const std::wstring& name);
// The id a deletion checks: the journal's where it has one.
std::wstring IdToCheck(const std::wstring& id);

bool WriteWhole(HANDLE file, const void* data, std::size_t size);
// How many names the file has; 0 where the system does not say.
DWORD LinksOf(HANDLE file);
std::optional<std::uint64_t> SizeOf(HANDLE file);

// Renames the file at `from` to `to`, both relative; the system's error or ERROR_SUCCESS.
DWORD Move(PinnedDirectory& pin, const std::wstring& from, const std::wstring& to, bool replaceExisting);
// Adds `folder` to `folders` unless a spelling of it is there.
void AddFolder(std::vector<std::wstring>& folders, const std::wstring& folder);
