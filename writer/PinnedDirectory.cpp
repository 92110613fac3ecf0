/*
 * Holds one directory open and reaches everything below it by handle, one folder at a time,
 * instead of by full path. Folder() opens each folder from its parent and keeps it in folders_;
 * Look, OpenFile, Rename and List start from the handle it gives. What was reached is then checked
 * by its reparse tag and final path, so that a link is refused or reported as one. Errors come
 * back as Win32 codes, also where an NT call made them. Volume facts are asked once and kept in
 * volume_ for the identity texts.
 */
#include "writer/PinnedDirectory.h"

#include "win/WidePath.h"

#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// ntdll's calls, looked up at run time in the ntdll every process has loaded:
// the exe gains no import.
using NtCreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                        ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtSetInformationFileFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
using NtQueryInformationFileFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(NTSTATUS);

// A pointer stays null where ntdll has no such export, so test before calling.
struct Ntdll {
    NtCreateFileFn createFile = nullptr;
    NtSetInformationFileFn setInformationFile = nullptr;
    NtQueryInformationFileFn queryInformationFile = nullptr;  // for identities only, which have another way
    RtlNtStatusToDosErrorFn toDosError = nullptr;
    // queryInformationFile is left out on purpose: IndexOf does without it, while opening,
    // renaming and deleting have no second way.
    bool Complete() const { return createFile && setInformationFile && toDosError; }
};

template <typename Fn>
Fn Lookup(HMODULE module, const char* name) {
    // The step through void* keeps compilers from warning about a cast between unrelated function
    // types.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The lookup runs once, on first use, and the language makes that first use thread-safe.
// GetModuleHandleW takes no reference, so there is nothing to release.
const Ntdll& Nt() {
    static const Ntdll nt = [] {
        Ntdll found;
        if (const HMODULE module = GetModuleHandleW(L"ntdll.dll")) {
            found.createFile = Lookup<NtCreateFileFn>(module, "NtCreateFile");
            found.setInformationFile = Lookup<NtSetInformationFileFn>(module, "NtSetInformationFile");
            found.queryInformationFile = Lookup<NtQueryInformationFileFn>(module, "NtQueryInformationFile");
            found.toDosError = Lookup<RtlNtStatusToDosErrorFn>(module, "RtlNtStatusToDosError");
        }
        return found;
    }();
    return nt;
}

// For failed statuses only. A failure whose translation is ERROR_SUCCESS becomes
// ERROR_GEN_FAILURE, since callers read ERROR_SUCCESS as done.
DWORD ErrorOf(NTSTATUS status) {
    const DWORD error = Nt().toDosError(status);
    return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
}

// Class numbers for the NT calls: the first for the query, the other two for the set call. They
// count differently from the FILE_INFO_BY_HANDLE_CLASS values used with
// GetFileInformationByHandleEx, so the two kinds cannot be exchanged.
constexpr ULONG kFileInternalInformation = 6;
constexpr ULONG kFileRenameInformation = 10;
constexpr ULONG kFileDispositionInformation = 13;

// Opens `name` relative to `root`, the last name not followed where it is a
// reparse point.
unique_hfile OpenRelative(HANDLE root, std::wstring_view name, ACCESS_MASK access, DWORD share, ULONG disposition,
                          ULONG options, DWORD& error) {
    const Ntdll& nt = Nt();
    if (!nt.Complete()) {
        error = ERROR_PROC_NOT_FOUND;
        return {};
    }
    // A counted string: Length is in bytes and no terminator is needed, so a view into a longer
    // string will do. "a.txt" gives 5 * 2 = 10. The const_cast is there because the field's type
    // is not const.
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(name.data());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    // With a root handle the name is resolved from that folder, not from the current directory. An
    // empty name opens the root object itself again, which EachEntry and ReopenFolderForWrite use.
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    // FILE_SYNCHRONOUS_IO_NONALERT requires SYNCHRONIZE access, so both are added here for every
    // caller. FILE_OPEN_REPARSE_POINT opens a link itself, which lets callers read its tag.
    const NTSTATUS status =
        nt.createFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                      disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (status < 0) {
        error = ErrorOf(status);
        return {};
    }
    error = ERROR_SUCCESS;
    return unique_hfile(handle);
}

// Stops at one character, so "\" stays, but "C:\" becomes "C:". FinalPathOf therefore keeps short
// paths away from it.
std::wstring WithoutTrailingBackslash(std::wstring path) {
    while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return path;
}

// Up to the last '\' (without it); empty where there is none.
std::wstring ParentOf(const std::wstring& path) {
    // "C:\x" gives "C:", without the backslash, which is why DirectlyIn strips the folder's too.
    const std::size_t last = path.find_last_of(L'\\');
    return last == std::wstring::npos ? std::wstring() : path.substr(0, last);
}

// The attributes and reparse tag; where the system gives no tag, the
// attributes alone (tag 0).
bool TagOf(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& tag) {
    if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return true;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return false;
    tag.FileAttributes = info.dwFileAttributes;
    tag.ReparseTag = 0;
    return true;
}

// Whether a final path names an entry directly in the folder of final path
// `folder` ("C:\" included).
bool DirectlyIn(const std::wstring& final, const std::wstring& folder) {
    // For the folder "C:\" this leaves "C:", the same as ParentOf gives for "C:\x". An empty final
    // path is never in a folder.
    std::wstring parent = folder;
    while (!parent.empty() && parent.back() == L'\\') parent.pop_back();
    return !final.empty() && SameName(ParentOf(final), parent);
}

// Calls `each` for every entry of a folder, read through a handle of its own
// so that the folder's stays at rest, until it returns false.
template <typename Each>
DWORD EachEntry(HANDLE folder, Each each) {
    // Returns ERROR_SUCCESS at the end of the listing and also when `each` stops it early;
    // otherwise the error that cut it short, by which time some entries may have been handed out.
    // An entry is valid only during its call, as the next read overwrites the buffer.
    DWORD error = ERROR_SUCCESS;
    unique_hfile listing =
        OpenRelative(folder, L"", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     FILE_OPEN, FILE_DIRECTORY_FILE, error);
    if (!listing) return error;
    // The entries hold 64-bit fields and are read in place, so the buffer needs their alignment.
    alignas(8) std::byte buffer[64 * 1024];
    // The first read uses the restart class to begin at the first entry, the later ones go on from
    // there. One read fills the buffer with as many entries as fit, chained by NextEntryOffset,
    // where 0 marks the last.
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
         GetFileInformationByHandleEx(listing.get(), kind, buffer, sizeof buffer); kind = FileIdBothDirectoryInfo) {
        for (std::size_t offset = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
            if (!each(*entry)) return ERROR_SUCCESS;
            if (entry->NextEntryOffset == 0) break;
            offset += entry->NextEntryOffset;
        }
    }
    return GetLastError() == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : GetLastError();
}

// Whether a handle opened as `leaf` in a folder reached that folder's own
// entry of the name: its final path lies directly in the folder and ends in
// `leaf`, or in the long name whose short name `leaf` is. A link the system
// followed all the same (a Unix link under Wine, which carries no reparse
// tag) fails this, wherever it leads.
bool ReachedByName(HANDLE folder, const std::wstring& leaf, const std::wstring& final,
                   const std::wstring& folderFinal) {
    // The cheap tests come first: the folder is listed only when the entry lies in it under
    // another name than `leaf`.
    if (!DirectlyIn(final, folderFinal)) return false;
    const std::wstring finalLeaf = final.substr(final.find_last_of(L'\\') + 1);
    if (SameName(finalLeaf, leaf)) return true;
    bool alias = false;
    // Looks for the entry with the long name reached and asks whether its short name is `leaf`:
    // "LONGNA~1" opened and "LongName.txt" reached pass if one entry carries both. A listing that
    // fails leaves `alias` false, so the name counts as not reached.
    EachEntry(folder, [&](const FILE_ID_BOTH_DIR_INFO& entry) {
        alias = SameName(std::wstring_view(entry.FileName, entry.FileNameLength / sizeof(wchar_t)), finalLeaf) &&
                SameName(std::wstring_view(entry.ShortName, entry.ShortNameLength / sizeof(wchar_t)), leaf);
        return !alias;
    });
    return alias;
}

}  // namespace

// The normalized path of what the handle is on, with a drive letter or as a UNC path and without
// the "\\?\" prefix; empty on failure, with the reason left in GetLastError().
std::wstring FinalPathOf(HANDLE handle) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return {};
        // On success the length leaves out the terminator and is below the buffer's size.
        // Otherwise it is the size needed, and the loop asks again, as often as the path has grown
        // in between.
        if (length < buffer.size()) {
            std::wstring path(buffer.data(), length);
            // The UNC form is tested first because it begins with "\\?\" too.
            // "\\?\UNC\server\share" loses 8 characters and gets "\\" back, giving
            // "\\server\share"; "\\?\C:\a" loses 4 and gives "C:\a".
            if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
                path = L"\\\\" + path.substr(8);
            else if (path.rfind(L"\\\\?\\", 0) == 0)
                path = path.substr(4);
            // "C:\" keeps its '\'.
            if (path.size() > 3) path = WithoutTrailingBackslash(path);
            return path;
        }
        buffer.resize(length + 1);
    }
}

// Makes the typed path absolute, then expands its short names, and compares the result with a
// final path. Links are not resolved, so a path typed through one differs from where it ends. A
// step that fails leaves the text from the step before.
bool NamesTheSamePlace(const std::wstring& typed, const std::wstring& finalPath) {
    std::wstring full = typed;
    // Asked with no buffer, the call returns the size including the terminator; with one, the
    // length without it. A second answer above `length` means that the path no longer fits, and it
    // is not used.
    if (const DWORD length = GetFullPathNameW(typed.c_str(), 0, nullptr, nullptr)) {
        std::vector<wchar_t> buffer(length + 1);
        const DWORD written = GetFullPathNameW(typed.c_str(), length + 1, buffer.data(), nullptr);
        if (written > 0 && written <= length) full.assign(buffer.data(), written);
    }
    if (const DWORD length = GetLongPathNameW(full.c_str(), nullptr, 0)) {
        std::vector<wchar_t> buffer(length + 1);
        const DWORD written = GetLongPathNameW(full.c_str(), buffer.data(), length + 1);
        if (written > 0 && written <= length) full.assign(buffer.data(), written);
    }
    return SameName(WithoutTrailingBackslash(full), WithoutTrailingBackslash(finalPath));
}

// Name surrogates are the tags that stand for another place, such as symbolic links and mount
// points. Reparse points of other kinds pass as ordinary entries, and so does the tag 0 that TagOf
// gives where it knows none.
bool IsLinkTag(DWORD attributes, DWORD reparseTag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparseTag);
}

// Every identity text is made here, so those from IdentityOf, Identity and StableIdentity can be
// compared with each other.
std::wstring IdentityText(DWORD volumeSerial, unsigned long long index) {
    return Hex(volumeSerial, 8) + L":" + Hex(index, 16);
}

unsigned long long IndexIn(const BY_HANDLE_FILE_INFORMATION& info) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 2 give 0x100000002.
    return (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// Needs no pinned directory: serial and index come from one call on the handle. Empty where that
// fails.
std::wstring IdentityOf(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return {};
    return IdentityText(info.dwVolumeSerialNumber, IndexIn(info));
}

// The index of a file on its volume, asked of the file alone; nullopt where
// the system does not say.
std::optional<unsigned long long> IndexOf(HANDLE handle) {
    FILE_INTERNAL_INFORMATION internal{};
    IO_STATUS_BLOCK io{};
    if (Nt().queryInformationFile &&
        Nt().queryInformationFile(handle, &io, &internal, sizeof internal, kFileInternalInformation) >= 0)
        return static_cast<unsigned long long>(internal.IndexNumber.QuadPart);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
    return IndexIn(info);
}

// Asks the first handle it gets and answers from volume_ afterwards, whatever the handle. This
// holds while all handles are on one volume, so do not pass one from elsewhere. A failed question
// is not kept, and the next call tries again.
std::optional<DWORD> PinnedDirectory::SerialOf(HANDLE handle) const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!volume_.serial && GetFileInformationByHandle(handle, &info)) volume_.serial = info.dwVolumeSerialNumber;
    return volume_.serial;
}

// Whether an index can be relied on to stay with its file. On FAT volumes it can change over time,
// so names beginning with "FAT" ("FAT32" too) and exFAT are answered no. The answer is kept for
// the volume.
bool PinnedDirectory::KeepsIndexes(HANDLE handle) const {
    if (!volume_.keepsIndexes) {
        wchar_t fileSystem[MAX_PATH + 1] = {};
        // A handle the question fails for is answered no, and the next one asked.
        if (!GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, fileSystem, MAX_PATH + 1))
            return false;
        const std::wstring_view name = fileSystem;
        volume_.keepsIndexes = !name.starts_with(L"FAT") && !SameName(name, L"exFAT");
    }
    return *volume_.keepsIndexes;
}

// For comparing files now: given on FAT volumes too, where StableIdentity is empty. Empty also
// where serial or index cannot be had.
std::wstring PinnedDirectory::Identity(HANDLE handle) const {
    const std::optional<DWORD> serial = SerialOf(handle);
    const std::optional<unsigned long long> index = serial ? IndexOf(handle) : std::nullopt;
    return index ? IdentityText(*serial, *index) : std::wstring();
}

// For an identity that has to hold later as well; empty means that there is none to rely on, not
// that the file is missing.
std::wstring PinnedDirectory::StableIdentity(HANDLE handle) const {
    if (!KeepsIndexes(handle)) return {};
    const std::optional<DWORD> serial = SerialOf(handle);
    const std::optional<unsigned long long> index = serial ? IndexOf(handle) : std::nullopt;
    // A file system that numbers no file gives 0.
    return index && *index != 0 ? IdentityText(*serial, *index) : std::wstring();
}

// Links in `path` itself are followed here, unlike those below the directory: finalPath_ is the
// place they lead to, and later checks compare with that. On failure the result is an empty object
// and `error` says why.
PinnedDirectory PinnedDirectory::Open(const std::wstring& path, DWORD& error) {
    PinnedDirectory pin;
    // Without FILE_SHARE_DELETE: nobody renames the directory away while it is held.
    pin.handle_.reset(
        CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!pin.handle_) {
        error = GetLastError();
        // A missing last folder and a missing parent are reported alike.
        if (error == ERROR_FILE_NOT_FOUND) error = ERROR_PATH_NOT_FOUND;
        return {};
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!TagOf(pin.handle_.get(), tag) || !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = ERROR_PATH_NOT_FOUND;
        return {};
    }
    pin.finalPath_ = FinalPathOf(pin.handle_.get());
    if (pin.finalPath_.empty()) {
        // Never lets a failure go out with the code 0, which would read as success.
        error = GetLastError() ? GetLastError() : ERROR_PATH_NOT_FOUND;
        return {};
    }
    error = ERROR_SUCCESS;
    return pin;
}

// Names in folders_ end in a backslash, so `folder` must too. The result points into folders_: use
// it before Folder() can add an entry.
const PinnedDirectory::OpenFolder* PinnedDirectory::Find(const std::wstring& folder) const {
    for (const OpenFolder& open : folders_)
        if (SameName(open.name, folder)) return &open;
    return nullptr;
}

// Knows only folders that Folder() has already opened and gives an empty path for others, so call
// Folder() first. The empty name is the pinned directory.
std::wstring PinnedDirectory::FinalPathOfFolder(const std::wstring& folder) const {
    if (folder.empty()) return finalPath_;
    const OpenFolder* open = Find(folder);
    return open ? open->finalPath : std::wstring();
}

// Gives the handle of a folder below the pinned directory, opening those on the way that are not
// open yet. The handle stays owned by this object and must not be closed by the caller. Nothing is
// created: a missing folder is an error. `blamed`, if given, receives the first folder on the way
// that failed: for "a\b" with "a" missing it is "a".
HANDLE PinnedDirectory::Folder(const std::wstring& folderName, DWORD& error, std::wstring* blamed) {
    std::wstring folder = folderName;
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    if (folder.empty()) {
        error = ERROR_SUCCESS;
        return handle_.get();
    }
    if (const OpenFolder* open = Find(folder)) {
        error = ERROR_SUCCESS;
        return open->handle.get();
    }
    // The folder before it first: each one is opened from the last.
    const std::wstring parentName = FolderOf(folder.substr(0, folder.size() - 1));
    // On failure the inner call has already set `error` and `blamed` for the folder at fault, so
    // they are passed on untouched.
    HANDLE parent = Folder(parentName, error, blamed);
    if (!parent) return nullptr;
    // Find() cannot return null here, since the call above has just found or added the parent.
    const std::wstring parentFinal = parentName.empty() ? finalPath_ : Find(parentName)->finalPath;
    // For "a\b\" the parent is "a\", so the leaf starts at 2 and has 4 - 2 - 1 = 1 character, "b".
    // This counts on FolderOf keeping the trailing backslash.
    const std::wstring leaf = folder.substr(parentName.size(), folder.size() - parentName.size() - 1);
    const auto blame = [&](DWORD why) {
        error = why;
        if (blamed) *blamed = folder.substr(0, folder.size() - 1);
        return nullptr;
    };
    // As in Open, FILE_SHARE_DELETE is left out, so that the folder cannot be renamed or deleted
    // while it is kept.
    unique_hfile handle = OpenRelative(parent, leaf, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_DIRECTORY_FILE, error);
    if (!handle) {
        // ERROR_DIRECTORY means that the name belongs to something other than a folder; for the
        // caller the path is missing all the same.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY)
            return blame(ERROR_PATH_NOT_FOUND);
        return blame(error);
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!TagOf(handle.get(), tag)) return blame(GetLastError());
    if (IsLinkTag(tag.FileAttributes, tag.ReparseTag)) return blame(ERROR_CANT_ACCESS_FILE);
    if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return blame(ERROR_PATH_NOT_FOUND);
    // A link the system followed anyway (a Unix one under Wine) shows as a
    // folder somewhere else.
    const std::wstring final = FinalPathOf(handle.get());
    if (!ReachedByName(parent, leaf, final, parentFinal)) return blame(ERROR_CANT_ACCESS_FILE);
    // Added only once every check has passed, so later calls can take the handle without repeating
    // them. A refused folder is not remembered and is tried afresh next time.
    folders_.push_back({folder, std::move(handle), final});
    error = ERROR_SUCCESS;
    return folders_.back().handle.get();
}

// Describes an entry, file or folder, without following a link. It asks for attributes only and
// shares everything, so as not to get in the way of others using the file. The entry's identity
// may be empty.
std::optional<PinnedDirectory::Entry> PinnedDirectory::Look(const std::wstring& name, DWORD& error) {
    HANDLE folder = Folder(FolderOf(name), error);
    if (!folder) return std::nullopt;
    unique_hfile handle = OpenRelative(folder, LeafOf(name), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, error);
    if (!handle) {
        // Here the folder has been opened, so only the last name can be missing. A missing folder
        // returned above with ERROR_PATH_NOT_FOUND, and callers can tell the two apart.
        if (error == ERROR_PATH_NOT_FOUND) error = ERROR_FILE_NOT_FOUND;
        return std::nullopt;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!TagOf(handle.get(), tag)) {
        error = GetLastError();
        return std::nullopt;
    }
    Entry entry{tag.FileAttributes, tag.ReparseTag, Identity(handle.get())};
    // Followed all the same (a Unix link under Wine): it lies elsewhere.
    const std::wstring final = FinalPathOf(handle.get());
    if (!final.empty() && !ReachedByName(folder, LeafOf(name), final, FinalPathOfFolder(FolderOf(name)))) {
        // The attributes read are those of the target, so the link is marked by hand; IsLinkTag
        // then answers for it as for a Windows link.
        entry.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        entry.reparseTag = IO_REPARSE_TAG_SYMLINK;
    }
    error = ERROR_SUCCESS;
    return entry;
}

// False also when the look fails for another reason, such as denied access; use Missing() to learn
// that a name is free.
bool PinnedDirectory::Exists(const std::wstring& name) {
    DWORD error = 0;
    return Look(name, error).has_value();
}

// True only when the system said that the file or its folder is not there. After any other error
// both this and Exists() are false.
bool PinnedDirectory::Missing(const std::wstring& name) {
    DWORD error = 0;
    return !Look(name, error) && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
}

// Opens or creates a file, never a folder, and hands the handle to the caller. With
// `deleteOnClose`, `access` must include DELETE.
unique_hfile PinnedDirectory::OpenFile(const std::wstring& name, ACCESS_MASK access, DWORD share,
                                       Disposition disposition, DWORD& error, bool deleteOnClose) {
    HANDLE folder = Folder(FolderOf(name), error);
    if (!folder) return {};
    const ULONG how = disposition == Disposition::OpenExisting ? FILE_OPEN
                      : disposition == Disposition::CreateNew  ? FILE_CREATE
                                                               : FILE_OPEN_IF;
    unique_hfile handle = OpenRelative(folder, LeafOf(name), access, share, how,
                                       FILE_NON_DIRECTORY_FILE | (deleteOnClose ? FILE_DELETE_ON_CLOSE : 0), error);
    if (!handle) {
        if (error == ERROR_PATH_NOT_FOUND) error = ERROR_FILE_NOT_FOUND;
        return {};
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const std::wstring final = FinalPathOf(handle.get());
    // Tested on the open handle rather than on the name beforehand, so the answer is about the
    // very file that the caller will use. A final path the system cannot give is no ground for
    // refusal.
    if ((TagOf(handle.get(), tag) && IsLinkTag(tag.FileAttributes, tag.ReparseTag)) ||
        (!final.empty() && !ReachedByName(folder, LeafOf(name), final, FinalPathOfFolder(FolderOf(name))))) {
        error = ERROR_CANT_ACCESS_FILE;
        return {};
    }
    return handle;
}

// The kept handle has no write access, so this opens the same folder a second time with it. The
// new handle belongs to the caller; the kept one stays open.
unique_hfile PinnedDirectory::ReopenFolderForWrite(const std::wstring& folder, DWORD& error) {
    HANDLE handle = Folder(folder, error);
    if (!handle) return {};
    // The empty name opens the folder the handle is on.
    return OpenRelative(handle, L"", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                        FILE_DIRECTORY_FILE, error);
}

// Moves the open file to `to`, below the pinned directory. `file` needs DELETE access, and the
// target folder must exist. Without `replaceExisting` a file already there makes it fail.
DWORD PinnedDirectory::Rename(HANDLE file, const std::wstring& to, bool replaceExisting) {
    DWORD error = ERROR_SUCCESS;
    HANDLE folder = Folder(FolderOf(to), error);
    if (!folder) return error;
    const std::wstring leaf = LeafOf(to);
    // FILE_RENAME_INFORMATION: the new name relative to RootDirectory. Not
    // through SetFileInformationByHandle, which makes the name a full path
    // under Wine.
    struct RenameHead {
        BOOLEAN replaceIfExists;
        HANDLE rootDirectory;
        ULONG fileNameLength;
        WCHAR fileName[1];
    };
    // Sized from where the name starts, not from sizeof, which would count padding: in a 64-bit
    // build the name starts at 20, so "a.txt" takes 20 + 6 * 2 = 32 bytes. The terminator has room
    // but is not counted in fileNameLength, here 10.
    std::vector<std::byte> buffer(offsetof(RenameHead, fileName) + (leaf.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<RenameHead*>(buffer.data());
    info->replaceIfExists = replaceExisting ? TRUE : FALSE;
    info->rootDirectory = folder;
    info->fileNameLength = static_cast<ULONG>(leaf.size() * sizeof(wchar_t));
    std::memcpy(info->fileName, leaf.c_str(), (leaf.size() + 1) * sizeof(wchar_t));
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        Nt().setInformationFile(file, &io, info, static_cast<ULONG>(buffer.size()), kFileRenameInformation);
    return status < 0 ? ErrorOf(status) : ERROR_SUCCESS;
}

// Marks the file for deletion, for which the handle needs DELETE access. The file goes when its
// handles are closed, not at this call.
DWORD PinnedDirectory::DeleteOpen(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        Nt().setInformationFile(file, &io, &disposition, sizeof disposition, kFileDispositionInformation);
    return status < 0 ? ErrorOf(status) : ERROR_SUCCESS;
}

// Deletes a file, provided it is still the one with `identity`; an empty `identity` skips that
// test.
DWORD PinnedDirectory::Delete(const std::wstring& name, const std::wstring& identity) {
    DWORD error = ERROR_SUCCESS;
    unique_hfile file =
        OpenFile(name, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 Disposition::OpenExisting, error);
    if (!file) return error;
    // Compared on the handle that is then deleted through, so no other file can take the name in
    // between. ERROR_FILE_EXISTS says that another file stands there; a file whose identity cannot
    // be read is left alone as well.
    if (!identity.empty() && !SameName(Identity(file.get()), identity)) return ERROR_FILE_EXISTS;
    return DeleteOpen(file.get());
}

// Gives bare names without their folder, and files only. Check `error` too: an empty list may be a
// failure, and a listing that breaks off returns the names found up to then.
std::vector<std::wstring> PinnedDirectory::List(const std::wstring& folder, std::wstring_view prefix, DWORD& error) {
    std::vector<std::wstring> names;
    HANDLE handle = Folder(folder, error);
    if (!handle) return names;
    error = EachEntry(handle, [&](const FILE_ID_BOTH_DIR_INFO& entry) {
        const std::wstring leaf(entry.FileName, entry.FileNameLength / sizeof(wchar_t));
        if (!(entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && leaf.size() >= prefix.size() &&
            SameName(std::wstring_view(leaf).substr(0, prefix.size()), prefix))
            names.push_back(leaf);
        return true;
    });
    return names;
}
