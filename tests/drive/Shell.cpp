/*
 * Prepares folders and shortcuts through the shell API before a program is driven. MakeShortcut
 * first has MakeDirs provide the link's folder, then fills a COM shell link object and writes it
 * out through that object's IPersistFile interface.
 */
#include "tests/drive/Shell.h"

#include <windows.h>
#include <shlobj.h>

#include <stdexcept>

#include "tests/drive/Gui.h"
#include "win/Owners.h"

void MakeDirs(const std::wstring& dir) {
    const int rc = SHCreateDirectoryExW(nullptr, dir.c_str(), nullptr);
    // A folder that is there already comes back as an error code, so a second call for the same
    // dir passes too.
    if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS && rc != ERROR_FILE_EXISTS)
        throw std::runtime_error("cannot make folder " + Narrow(dir) + ": error " + std::to_string(rc));
}

std::wstring ProgramsFolder(bool common) {
    wchar_t path[MAX_PATH] = L"";
    const int folder = (common ? CSIDL_COMMON_PROGRAMS : CSIDL_PROGRAMS) | CSIDL_FLAG_CREATE;
    if (FAILED(SHGetFolderPathW(nullptr, folder, nullptr, 0, path)))
        throw std::runtime_error(std::string("no ") + (common ? "all-users" : "user") + " Programs folder");
    return path;
}

void MakeShortcut(const std::wstring& link, const std::wstring& target) {
    // Saving a link does not make its folder, so that comes first: for C:\a\b.lnk it is C:\a.
    MakeDirs(link.substr(0, link.find_last_of(L'\\')));
    ComPtr<IShellLinkW> shellLink;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, shellLink.put_void())))
        throw std::runtime_error("no shell link object");
    // SetPath takes only a path; an item without one has to be given by its ID list.
    if (target == L"(computer)") {
        unique_itemlist computer;
        if (FAILED(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, computer.put())))
            throw std::runtime_error("no computer folder");
        shellLink->SetIDList(computer.get());
    } else {
        // Not checked: a target that does not exist yet (made later) still
        // gives the shortcut its path.
        shellLink->SetPath(target.c_str());
    }
    ComPtr<IPersistFile> file;
    if (FAILED(shellLink.QueryTo(IID_IPersistFile, file)) || FAILED(file->Save(link.c_str(), TRUE)))
        throw std::runtime_error("cannot save shortcut " + Narrow(link));
}
