#include "util/Tznfile.h"

#include <shlobj.h>
#include <shobjidl.h>

#include <cstring>
#include <vector>

#include "win/Owners.h"
#include "core/TextRules.h"
#include "util/Tznregistry.h"
#include "win/WideText.h"

namespace {

const char kUserProgramsFallback[] =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders\\Programs";
const char kCommonProgramsFallback[] =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders\\Programs";

// The first entry the pattern matches ("*" and "?" are wildcards) exists and
// is no directory.
bool FirstMatchIsFile(const std::wstring& pattern) {
    WIN32_FIND_DATAW data;
    unique_hfind find(FindFirstFileW(pattern.c_str(), &data));
    return find && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A file or folder of exactly that name exists.
bool Exists(const wchar_t* path) { return path[0] != L'\0' && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

// The target as the shortcut's item list names it; empty when it has none or
// the list names no file-system path.
std::wstring ItemListTarget(IShellLinkW& link) {
    unique_itemlist items;
    wchar_t path[MAX_PATH] = {};
    if (FAILED(link.GetIDList(items.put())) || !items || !SHGetPathFromIDListW(items.get(), path)) return {};
    return path;
}

}  // namespace

bool TznFile::FindProgramMenuLink(std::string relativeLinkPath, std::wstring& linkPath) {
    // One candidate for both stages: a stage that finds no folder leaves what
    // the former stage put there.
    std::wstring candidate;
    bool found = FindInProgramsFolder(CSIDL_PROGRAMS, kUserProgramsFallback, relativeLinkPath, candidate);
    if (!found)
        found = FindInProgramsFolder(CSIDL_COMMON_PROGRAMS, kCommonProgramsFallback, relativeLinkPath, candidate);
    if (found) linkPath = candidate;
    return found;
}

bool TznFile::FindInProgramsFolder(int csidl, const char* registryFallback, const std::string& relativeLinkPath,
                                   std::wstring& candidate) {
    bool found = folderQuery_ ? folderQuery_(csidl, candidate) : GetSpecialFolderPath(csidl, candidate);
    if (!found) {
        TznRegistry registry;
        found = registry.ReadStringByPath(registryFallback, candidate);
        ExpandEnvironment(candidate);
    }
    // Bounds-tested on purpose: an empty relative path is an error once a
    // folder is known.
    if (found && CharAt(relativeLinkPath, 1) != '\\') {
        candidate = IncludeTrailingPathDelimiter(candidate) + WideFromCp932(relativeLinkPath);
        found = FirstMatchIsFile(candidate);
    }
    return found;
}

bool TznFile::GetSpecialFolderPath(int csidl, std::wstring& path) {
    wchar_t buffer[MAX_PATH] = {};
    unique_itemlist folder;
    if (FAILED(SHGetSpecialFolderLocation(GetDesktopWindow(), csidl, folder.put())) || !folder) return false;
    // A folder without a file-system path (a virtual one) gives false here.
    if (!SHGetPathFromIDListW(folder.get(), buffer)) return false;
    path = buffer;
    return true;
}

bool TznFile::ExpandEnvironment(std::wstring& text) {
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD needed = ExpandEnvironmentStringsW(text.c_str(), buffer.data(), MAX_PATH);
    if (needed > MAX_PATH) {
        buffer.assign(static_cast<std::size_t>(needed) + 1, L'\0');
        needed = ExpandEnvironmentStringsW(text.c_str(), buffer.data(), needed + 1);
    }
    if (needed == 0) return false;
    // Bounded: should the environment grow between the two calls, the
    // buffer may hold no terminator.
    text.assign(buffer.data(), wcsnlen(buffer.data(), buffer.size()));
    return true;
}

bool TznFile::ResolveShortcut(const wchar_t* linkPath, wchar_t* target, WIN32_FIND_DATAW* findData) {
    // The shell's own limit for a path.
    if (!linkPath || wcsnlen(linkPath, MAX_PATH) >= MAX_PATH) return false;
    ComApartment apartment;
    // Declared after the apartment: released before COM is uninitialised.
    ComPtr<IShellLinkW> link;
    if (CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void()) != S_OK)
        return false;
    if (!LoadPersistFile(link.get(), linkPath, STGM_READ)) return false;
    // The shell may store nothing when it reports no path or fails outright;
    // the caller then sees an empty text rather than stale bytes.
    target[0] = L'\0';
    if (FAILED(link->GetPath(target, MAX_PATH, findData, SLGP_UNCPRIORITY))) target[0] = L'\0';
    // The item list keeps the whole Unicode path, where GetPath may give only
    // what the ANSI code page of the writer could hold (Wine); but a reader may
    // also misread a list another system wrote. So the list is taken only
    // when GetPath's target does not exist and the list's does.
    if (!Exists(target)) {
        const std::wstring listed = ItemListTarget(*link.get());
        if (!listed.empty() && Exists(listed.c_str())) lstrcpynW(target, listed.c_str(), MAX_PATH);
    }
    return true;
}

bool TznFile::LoadPersistFile(IUnknown* object, const wchar_t* widePath, DWORD mode) {
    if (!object) return false;
    ComPtr<IPersistFile> file;
    if (FAILED(object->QueryInterface(IID_IPersistFile, file.put_void()))) return false;
    return file->Load(widePath, mode) == S_OK;
}
