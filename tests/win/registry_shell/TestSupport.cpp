/*
 * Test helpers that patch the running executable's import table, build and remove scratch files,
 * write shortcuts, and restore registry values. The hooks and the handle counter both go through
 * SwapImport, which exchanges one address and returns the previous one, so undoing a hook is the
 * same call with the old address. The counter keeps its state in file-level globals, because a
 * replaced system function has no object to reach. The file helpers mostly ignore errors, while
 * the objects that change the process or the registry undo it in their destructors.
 */
#include "TestSupport.h"

#include <shlobj.h>
#include <shobjidl.h>

#include <cstring>

#include "win/Owners.h"

namespace {

using OpenKeyFn = LONG(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
using CloseKeyFn = LONG(WINAPI*)(HKEY);

// These globals serve one counter at a time: a second live one would take CountingOpen for the
// real function, which would then call itself without end.
OpenKeyFn g_realOpen = nullptr;
CloseKeyFn g_realClose = nullptr;
int g_opened = 0;
int g_closed = 0;

LONG WINAPI CountingOpen(HKEY key, LPCWSTR name, DWORD options, REGSAM access, PHKEY result) {
    const LONG status = g_realOpen(key, name, options, access, result);
    // A failed open yields no key to close, so counting it would upset the comparison with the
    // closes.
    if (status == ERROR_SUCCESS) ++g_opened;
    return status;
}

LONG WINAPI CountingClose(HKEY key) {
    ++g_closed;
    return g_realClose(key);
}

// Swaps the import-table slot of dll!name in this executable; returns the old
// address, or nullptr when the executable does not import it.
void* SwapImport(const char* dll, const char* name, void* replacement) {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name; ++imp) {
        // The loader overwrites FirstThunk with addresses, so names can only be looked up through
        // OriginalFirstThunk; a descriptor without it is skipped.
        if (_stricmp(reinterpret_cast<char*>(base + imp->Name), dll) != 0 || !imp->OriginalFirstThunk) continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // An import by ordinal holds a number where the others hold the offset of a name.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<char*>(byName->Name), name) != 0) continue;
            DWORD protection = 0;
            // The slot may lie in a read-only page, so it is made writable for the store and then
            // given its former protection.
            VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &protection);
            void* old = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), protection, &protection);
            return old;
        }
    }
    return nullptr;
}

}  // namespace

// Only the pointers dll and name are kept, and the destructor reads them again, so the strings
// must outlive the hook, as literals do.
ImportHook::ImportHook(const char* dll, const char* name, void* replacement)
    : dll_(dll), name_(name), original_(SwapImport(dll, name, replacement)) {}

ImportHook::~ImportHook() {
    if (original_) SwapImport(dll_, name_, original_);
}

RegistryHandleCounter::RegistryHandleCounter() {
    g_opened = g_closed = 0;
    g_realOpen = reinterpret_cast<OpenKeyFn>(
        SwapImport("advapi32.dll", "RegOpenKeyExW", reinterpret_cast<void*>(&CountingOpen)));
    g_realClose = reinterpret_cast<CloseKeyFn>(
        SwapImport("advapi32.dll", "RegCloseKey", reinterpret_cast<void*>(&CountingClose)));
}

RegistryHandleCounter::~RegistryHandleCounter() {
    // The slots go back before the pointers are cleared, since CountingOpen and CountingClose call
    // through those pointers.
    if (g_realOpen) SwapImport("advapi32.dll", "RegOpenKeyExW", reinterpret_cast<void*>(g_realOpen));
    if (g_realClose) SwapImport("advapi32.dll", "RegCloseKey", reinterpret_cast<void*>(g_realClose));
    g_realOpen = nullptr;
    g_realClose = nullptr;
}

bool RegistryHandleCounter::Installed() const { return g_realOpen && g_realClose; }
int RegistryHandleCounter::Opened() const { return g_opened; }
int RegistryHandleCounter::Closed() const { return g_closed; }

std::wstring ScratchName(const std::wstring& stem) { return stem + std::to_wstring(GetCurrentProcessId()); }

void MakeDirectories(const std::wstring& path) {
    // Starts past a drive root: for C:\a\b the backslash at index 4 creates C:\a, and the call
    // after the loop creates C:\a\b. A level that already exists just fails, which is ignored.
    for (std::size_t i = 3; i < path.size(); ++i)
        if (path[i] == L'\\') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    CreateDirectoryW(path.c_str(), nullptr);
}

void WriteBytes(const std::wstring& path, const std::string& bytes) {
    unique_hfile file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (file) WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void RemoveTree(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // DeleteFileW refuses a read-only file, so the attributes are reset first.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
        return;
    }
    WIN32_FIND_DATAW data;
    unique_hfind find(FindFirstFileW((path + L"\\*").c_str(), &data));
    if (find) {
        do {
            const std::wstring name = data.cFileName;
            // Following these two entries would recurse into the same folder or its parent.
            if (name != L"." && name != L"..") RemoveTree(path + L"\\" + name);
        } while (FindNextFileW(find.get(), &data));
    }
    // An open search keeps the folder in use, so it ends before the folder is removed.
    find.reset();
    RemoveDirectoryW(path.c_str());
}

bool MakeShortcut(const std::wstring& linkPath, const std::wstring& target) {
    const HRESULT init = CoInitialize(nullptr);
    bool saved = false;
    {
        // The inner block releases both interfaces before CoUninitialize runs.
        ComPtr<IShellLinkW> link;
        ComPtr<IPersistFile> file;
        saved = SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                           link.put_void())) &&
                SUCCEEDED(link->SetPath(target.c_str())) && SUCCEEDED(link.QueryTo(IID_IPersistFile, file)) &&
                SUCCEEDED(file->Save(linkPath.c_str(), TRUE));
    }
    // Only a successful CoInitialize, including one on an already initialised thread, needs its
    // matching call.
    if (SUCCEEDED(init)) CoUninitialize();
    return saved;
}

std::wstring ShellFolder(int csidl) {
    wchar_t buffer[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, buffer))) return {};
    return buffer;
}

std::wstring ModuleFolder() {
    wchar_t buffer[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    std::wstring path = buffer;
    // Without a backslash, npos + 1 wraps to 0 and the result is empty.
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

bool RunningUnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

SavedRegistryValue::SavedRegistryValue(HKEY root, std::wstring key, std::wstring name)
    : root_(root), key_(std::move(key)), name_(std::move(name)) {
    DWORD size = 0;
    // The first call only asks for the size. RRF_NOEXPAND keeps variables such as %PATH% as
    // written, so the destructor puts back the original text.
    if (RegGetValueW(root_, key_.c_str(), name_.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type_, nullptr, &size) ==
        ERROR_SUCCESS) {
        data_.resize(size);
        existed_ = RegGetValueW(root_, key_.c_str(), name_.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type_, data_.data(),
                                &size) == ERROR_SUCCESS;
        data_.resize(size);
    }
}

SavedRegistryValue::~SavedRegistryValue() {
    if (existed_) {
        RegSetKeyValueW(root_, key_.c_str(), name_.c_str(), type_, data_.data(), static_cast<DWORD>(data_.size()));
    } else {
        Delete();
    }
}

void SavedRegistryValue::SetString(const std::wstring& text, DWORD type) {
    // The size is in bytes with the terminator: "ab" takes (2 + 1) * 2 = 6.
    RegSetKeyValueW(root_, key_.c_str(), name_.c_str(), type, text.c_str(),
                    static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

void SavedRegistryValue::SetDword(DWORD number) {
    RegSetKeyValueW(root_, key_.c_str(), name_.c_str(), REG_DWORD, &number, sizeof number);
}

void SavedRegistryValue::Delete() {
    HKEY key = nullptr;
    // A missing key means there is nothing to delete. The key itself stays even when its last
    // value goes.
    if (RegOpenKeyExW(root_, key_.c_str(), 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, name_.c_str());
        RegCloseKey(key);
    }
}
