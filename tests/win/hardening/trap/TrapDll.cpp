// A booby-trapped DLL: copied under the name of a DLL that the shell or the
// common controls look for, it leaves "<its own path>.loaded" holding the text
// "loaded" as soon as any process loads it. It exports nothing.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t path[MAX_PATH + 8] = {};
    const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return TRUE;
    lstrcatW(path, L".loaded");
    const HANDLE marker = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(marker, "loaded", 6, &written, nullptr);
        CloseHandle(marker);
    }
    // Loading succeeds: whatever the process does next, the marker is there.
    return TRUE;
}
