#include "win/DllSearch.h"

DllSearchRestriction RestrictDllSearchToSystem(HMODULE kernel) {
    if (!kernel) kernel = GetModuleHandleW(L"kernel32.dll");
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    // Windows 7 and Vista have it only with KB2533623.
    const FARPROC proc = kernel ? GetProcAddress(kernel, "SetDefaultDllDirectories") : nullptr;
    if (proc) {
        // Through void(*)(): the one function-pointer type GCC converts without a warning.
        const auto setDefaultDllDirectories =
            reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void (*)()>(proc));
        if (setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return DllSearchRestriction::SystemDirectoryOnly;
    }
    // The application directory stays searched here; the current one at least goes.
    return SetDllDirectoryW(L"") ? DllSearchRestriction::CurrentDirectoryRemoved : DllSearchRestriction::None;
}
