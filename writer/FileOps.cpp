#include "writer/FileOps.h"

#include <algorithm>

#include "writer/Journal.h"
#include "writer/RunFiles.h"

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

// The id a deletion checks: the journal's where it has one.
std::wstring IdToCheck(const std::wstring& id) { return id == kNoStableId ? std::wstring() : id; }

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
