// The control of the DLL trap: a program that loads the trapped names without
// restricting its DLL search, as an unprotected program would. Each trap that
// is live leaves its marker.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    static const char* const names[] = {"uxtheme.dll", "dwmapi.dll", "cryptbase.dll", "propsys.dll"};
    for (const char* name : names) LoadLibraryA(name);
    return 0;
}
