/*
 * Asks the Restart Manager, loaded at run time, which programs use a file, and returns the first
 * non-empty name. The steps run in a fixed order: load the library, find its entries, open a
 * session, register the file, fetch the list. A failure at any of them gives an empty string, so
 * the caller needs no error handling.
 */
#include "win/FileHolder.h"

#include <restartmanager.h>

#include <cwchar>
#include <vector>

#include "win/Owners.h"

namespace {

using StartSession = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR*);
using RegisterResources = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT, LPCWSTR*);
using GetList = DWORD(WINAPI*)(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, LPDWORD);
using EndSession = DWORD(WINAPI*)(DWORD);

template <typename F>
F Entry(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

std::wstring SystemLibrary(const wchar_t* leaf) {
    wchar_t folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    // When the buffer is too small, the call returns the size it needs, which is not a length to
    // copy.
    if (length == 0 || length >= MAX_PATH) return {};
    std::wstring path(folder, length);
    if (path.back() != L'\\') path += L'\\';
    return path + leaf;
}

}  // namespace

std::wstring ProgramHoldingFile(const std::wstring& path, const wchar_t* library) {
    const std::wstring file = library ? std::wstring(library) : SystemLibrary(L"rstrtmgr.dll");
    if (file.empty()) return {};
    const unique_hmodule module(LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!module) return {};
    const auto start = Entry<StartSession>(module.get(), "RmStartSession");
    const auto registerResources = Entry<RegisterResources>(module.get(), "RmRegisterResources");
    const auto getList = Entry<GetList>(module.get(), "RmGetList");
    const auto end = Entry<EndSession>(module.get(), "RmEndSession");
    if (!start || !registerResources || !getList || !end) return {};

    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (start(&session, 0, key) != ERROR_SUCCESS) return {};
    // Declared after `module`, so it runs first: the session ends while the library is still
    // loaded.
    const auto close = scope_exit([&] { end(session); });
    LPCWSTR files[] = {path.c_str()};
    if (registerResources(session, 1, files, 0, nullptr, 0, nullptr) != ERROR_SUCCESS) return {};
    // The list may grow between the two calls: asked again a few times.
    std::vector<RM_PROCESS_INFO> processes;
    // The first call offers no room and only learns the size. If that says 2 and a third program
    // appears, the second call asks for 3 and the last one succeeds.
    for (int attempt = 0; attempt < 3; ++attempt) {
        UINT needed = 0;
        UINT count = static_cast<UINT>(processes.size());
        DWORD reasons = 0;
        const DWORD result = getList(session, &needed, &count, processes.data(), &reasons);
        if (result == ERROR_SUCCESS) {
            // Bounded by the vector as well as by the reported count, so a wrong count cannot lead
            // past the entries.
            for (UINT i = 0; i < count && i < processes.size(); ++i)
                if (processes[i].strAppName[0] != L'\0')
                    return std::wstring(processes[i].strAppName, wcsnlen(processes[i].strAppName, CCH_RM_MAX_APP_NAME));
            return {};
        }
        // Without a needed size there is nothing to grow to, and the cap of 64 keeps an absurd one
        // from being allocated.
        if (result != ERROR_MORE_DATA || needed == 0 || needed > 64) return {};
        processes.resize(needed);
    }
    return {};
}
