// The directory a run writes into, held open from Start to the end: it cannot
// be renamed or removed meanwhile, and every file the run opens, creates,
// renames or deletes is reached from this handle or from a sub-folder handle
// opened from it, one name at a time. No path is parsed again from the drive's
// root, so a link planted between two calls is never followed.
#pragma once
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win/Owners.h"

// Where a handle's file or folder really is, as the system names it: a drive
// letter or "\\server\share" form, without the "\\?\" prefix; empty when the
// system does not say.
std::wstring FinalPathOf(HANDLE handle);

// Whether the text typed for a directory names the place `finalPath` is, once
// made full and long, ignoring case and a trailing '\'.
bool NamesTheSamePlace(const std::wstring& typed, const std::wstring& finalPath);

// A link or junction (a name-surrogate reparse point), which a write would go
// through to somewhere else. Compressed or cloud files are no links.
bool IsLinkTag(DWORD attributes, DWORD reparseTag);

class PinnedDirectory {
public:
    // Opens `path` (sharing reads and writes but not deletes); an empty pin,
    // with the system's error in `error`, when it cannot.
    static PinnedDirectory Open(const std::wstring& path, DWORD& error);

    PinnedDirectory() = default;
    PinnedDirectory(PinnedDirectory&&) = default;
    PinnedDirectory& operator=(PinnedDirectory&&) = default;

    explicit operator bool() const { return static_cast<bool>(handle_); }
    HANDLE Handle() const { return handle_.get(); }
    // Where the directory is, without a trailing '\'.
    const std::wstring& FinalPath() const { return finalPath_; }

    // A folder below the directory ("" is the directory; "a\b\" or "a\b"),
    // opened one name at a time; none of them may be a link, and each lies
    // directly in the one before. Kept open, without sharing deletes, for the
    // pin's life. On failure nullptr, with `error` (ERROR_PATH_NOT_FOUND for a
    // missing folder or one that is a file, ERROR_CANT_ACCESS_FILE for a link)
    // and `blamed`, the folder the error is about (relative, no trailing '\').
    HANDLE Folder(const std::wstring& folder, DWORD& error, std::wstring* blamed = nullptr);

    // What stands at a relative name; a link at the last name is not followed.
    struct Entry {
        DWORD attributes = 0;
        DWORD reparseTag = 0;
        std::wstring identity;  // "<volume>:<file index>", empty where the system gives none
    };
    // nullopt with ERROR_FILE_NOT_FOUND when nothing is there, or with the error met.
    std::optional<Entry> Look(const std::wstring& name, DWORD& error);
    bool Exists(const std::wstring& name);
    bool Missing(const std::wstring& name);

    enum class Disposition { OpenExisting, CreateNew, OpenAlways };
    // A file (never a folder) at a relative name, opened for synchronous use;
    // a link at the last name is opened as itself and refused with
    // ERROR_CANT_ACCESS_FILE, and so is a file whose final path does not lie
    // in its folder (a link the system followed all the same).
    unique_hfile OpenFile(const std::wstring& name, ACCESS_MASK access, DWORD share, Disposition disposition,
                          DWORD& error, bool deleteOnClose = false);
    // A folder's own handle again, for writing (its flush needs that).
    unique_hfile ReopenFolderForWrite(const std::wstring& folder, DWORD& error);

    // Renames an open file (opened with DELETE) to a relative name in a folder
    // of the pin; the system's error, or ERROR_SUCCESS.
    DWORD Rename(HANDLE file, const std::wstring& to, bool replaceExisting);
    // Deletes the file at `name` when it is the file `identity` names (any file
    // where `identity` is empty); ERROR_FILE_NOT_FOUND when nothing is there,
    // ERROR_FILE_EXISTS when another file is.
    DWORD Delete(const std::wstring& name, const std::wstring& identity = {});
    // Marks an open file (opened with DELETE) for deletion when its last handle closes.
    static DWORD DeleteOpen(HANDLE file);

    // The names of the files (not folders) in a folder that start with `prefix`.
    std::vector<std::wstring> List(const std::wstring& folder, std::wstring_view prefix, DWORD& error);

    // The identity of a file or folder opened through the pin, as IdentityOf
    // gives it. Whatever the pin reaches is on its volume (no link or mount
    // point is followed on the way), so the volume is asked once and each file
    // only for its index: a question about the volume costs more (under Wine
    // a round trip to another process each).
    std::wstring Identity(HANDLE handle) const;
    // The same where the volume's file system keeps a file's index across
    // renames; empty elsewhere (FAT's is a place in a folder) and for a file
    // without an index.
    std::wstring StableIdentity(HANDLE handle) const;

private:
    // What the pin's volume says of itself, learnt from the first handle that
    // answers (under Wine not every one does). Like the folders, a cache of
    // the pin's, which one thread at a time uses.
    struct Volume {
        std::optional<DWORD> serial;
        std::optional<bool> keepsIndexes;  // across renames
    };
    mutable Volume volume_;
    std::optional<DWORD> SerialOf(HANDLE handle) const;
    bool KeepsIndexes(HANDLE handle) const;

    unique_hfile handle_;
    std::wstring finalPath_;
    struct OpenFolder {
        std::wstring name;  // relative, with its trailing '\'
        unique_hfile handle;
        std::wstring finalPath;
    };
    std::vector<OpenFolder> folders_;
    const OpenFolder* Find(const std::wstring& folder) const;
    std::wstring FinalPathOfFolder(const std::wstring& folder) const;
};

// The identity of an open file or folder: "<volume serial>:<file index>".
std::wstring IdentityOf(HANDLE handle);
