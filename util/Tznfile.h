// Finds a Start-menu shortcut by its path relative to a Programs folder and
// resolves a shortcut file to its target path. Paths are UTF-16 as the system
// gives them (a Programs folder under a profile "Zoë" stays a path); the
// relative path is the script's CP932.
#pragma once
#include <windows.h>
#include <objbase.h>

#include <string>

class TznFile {
public:
    // Answers the shell's special-folder question for FindProgramMenuLink:
    // true and path set, or false and path left as it was.
    using SpecialFolderQuery = bool (*)(int csidl, std::wstring& path);

    TznFile() = default;
    // Tests replace the shell's answer; nullptr means the shell itself.
    explicit TznFile(SpecialFolderQuery folderQuery) : folderQuery_(folderQuery) {}

    // Looks under the user's Programs folder, then the all-users one; either
    // comes from the registry when the shell gives none. True: linkPath is
    // folder + '\' + relativeLinkPath and that file exists (or the folder alone
    // for a relative path starting with '\'). False: linkPath left as it was.
    // An empty relativeLinkPath raises ERangeError once a folder was found.
    bool FindProgramMenuLink(std::string relativeLinkPath, std::wstring& linkPath);

    // linkPath: at most 259 UTF-16 units. target: the caller's buffer of 260
    // UTF-16 units. True when the shortcut loaded; target then holds the path
    // GetPath reported (possibly empty), or the item list's path where only
    // that one names an existing file or folder; findData is GetPath's. False
    // otherwise (target untouched).
    bool ResolveShortcut(const wchar_t* linkPath, wchar_t* target, WIN32_FIND_DATAW* findData);

    // The file-system path of a shell special folder; path set only on success.
    bool GetSpecialFolderPath(int csidl, std::wstring& path);
    // Expands %NAME% references in place; false and text unchanged on failure.
    bool ExpandEnvironment(std::wstring& text);
    // Loads widePath into object's IPersistFile; true exactly when Load gave S_OK.
    bool LoadPersistFile(IUnknown* object, const wchar_t* widePath, DWORD mode);

private:
    bool FindInProgramsFolder(int csidl, const char* registryFallback, const std::string& relativeLinkPath,
                              std::wstring& candidate);

    SpecialFolderQuery folderQuery_ = nullptr;
};
